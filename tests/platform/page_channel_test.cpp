// The direct page-call channel without a display: its frames, and the shell's end against a
// test that plays the web process (well-behaved, hostile, slow or gone).
#include "platform/page_channel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_scale.h"

using namespace vt;
using namespace vt::platform;
namespace ch = vt::fast::channel;
using namespace std::chrono_literals;

namespace {

std::string chan_le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}
std::string chan_le64(std::uint64_t v) { return chan_le32(static_cast<std::uint32_t>(v)) + chan_le32(static_cast<std::uint32_t>(v >> 32)); }

// A frame written by hand, so that a test can write what encode() never would.
std::string chan_raw_frame(std::uint32_t length, std::uint8_t type, std::uint64_t id, const std::string& body) {
  return chan_le32(length) + std::string(1, static_cast<char>(type)) + chan_le64(id) + body;
}

ch::Frame chan_frame(ch::Type type, std::uint64_t id, std::string name, std::string text) {
  ch::Frame f;
  f.type = type;
  f.id = id;
  f.name = std::move(name);
  f.text = std::move(text);
  return f;
}

std::string chan_encoded(const ch::Frame& f) {
  if (f.type == ch::Type::Invoke) return *ch::encode_invoke(f.id, f.key, f.name, f.headers, f.raw, f.text);
  if (f.type == ch::Type::Reply) return *ch::encode_reply(f.id, f.kind, f.text);
  return *ch::encode(f.type, f.id, f.name, f.text);
}

TEST(ChannelFrames, FramesComeBackWholeAndInOrderFromAnyCutOfTheStream) {
  std::string stream;
  std::vector<ch::Frame> sent = {
      chan_frame(ch::Type::Call, 1, "__hook", R"([1,"{\"a\":1}",{"id":"s"}])"),
      chan_frame(ch::Type::Answered, 1, "", "{\"id\":1,\"answer\":null}"),
      chan_frame(ch::Type::Answered, 7, "", ""),
      chan_frame(ch::Type::NotTaken, 0xffffffffffffffffull, "", ""),
      chan_frame(ch::Type::Gone, 3, "", ""),
      chan_frame(ch::Type::Call, 2, "", "[]"),
      chan_frame(ch::Type::Answered, 9, "", std::string("nul\0inside", 10)),
      chan_frame(ch::Type::Invoke, 4, "vt_live_send", std::string("\0\0\0\1\x80", 5)),
      chan_frame(ch::Type::Invoke, 5, "", ""),
      chan_frame(ch::Type::Reply, 4, "", std::string("\0\0\0\0\5pong!", 10)),
      chan_frame(ch::Type::Reply, 5, "", ""),
  };
  sent[7].key = "k3y";
  sent[7].headers = "x-vt-live\n7\nx-vt-live-take\n1\n";
  sent[7].raw = true;
  sent[9].kind = 1;
  sent[10].kind = 2;
  for (const auto& f : sent) stream += chan_encoded(f);
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{13}, stream.size()}) {
    SCOPED_TRACE(piece);
    ch::Reader reader;
    std::vector<ch::Frame> got;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      reader.feed(stream.data() + at, std::min(piece, stream.size() - at));
      ch::Frame f;
      ch::Reader::Step step;
      while ((step = reader.next(f)) == ch::Reader::Step::Frame) got.push_back(f);
      ASSERT_EQ(step, ch::Reader::Step::More);
    }
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(got[i].type, sent[i].type) << i;
      EXPECT_EQ(got[i].id, sent[i].id) << i;
      EXPECT_EQ(got[i].name, sent[i].name) << i;
      EXPECT_EQ(got[i].text, sent[i].text) << i;
      EXPECT_EQ(got[i].key, sent[i].key) << i;
      EXPECT_EQ(got[i].headers, sent[i].headers) << i;
      EXPECT_EQ(got[i].raw, sent[i].raw) << i;
      EXPECT_EQ(got[i].kind, sent[i].kind) << i;
    }
  }
}

TEST(ChannelFrames, AFrameNoSideSendsBreaksTheReaderForGood) {
  const std::string good = *ch::encode(ch::Type::Gone, 1, {}, {});
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"shorter than type and id", chan_le32(8) + std::string(8, '\0')},
      {"longer than any frame", chan_le32(static_cast<std::uint32_t>(ch::kFrameMax + 1))},
      {"the largest length a header holds", chan_le32(0xffffffffu)},
      {"unknown type 0", chan_raw_frame(9, 0, 1, "")},
      {"unknown type 7", chan_raw_frame(9, 7, 1, "")},
      {"an invoke shorter than its key length", chan_raw_frame(9 + 2, 5, 1, "ab")},
      {"an invoke whose key runs past the frame", chan_raw_frame(9 + 4 + 1, 5, 1, chan_le32(5) + "a")},
      {"an invoke whose headers run past the frame",
       chan_raw_frame(9 + 12 + 1, 5, 1, chan_le32(0) + chan_le32(0) + chan_le32(2) + "h")},
      {"an invoke without its raw flag", chan_raw_frame(9 + 12, 5, 1, chan_le32(0) + chan_le32(0) + chan_le32(0))},
      {"an invoke whose raw flag is not 0 or 1",
       chan_raw_frame(9 + 13, 5, 1, chan_le32(0) + chan_le32(0) + chan_le32(0) + "\x02")},
      {"a reply without its kind", chan_raw_frame(9, 6, 1, "")},
      {"a call shorter than its name length", chan_raw_frame(9 + 2, 1, 1, "ab")},
      {"a call whose name runs past the frame", chan_raw_frame(9 + 4 + 2, 1, 1, chan_le32(3) + "ab")},
      {"a not-taken with a body", chan_raw_frame(9 + 1, 3, 1, "x")},
      {"a gone with a body", chan_raw_frame(9 + 1, 4, 1, "x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ch::Reader reader;
    reader.feed(c.bytes.data(), c.bytes.size());
    ch::Frame f;
    EXPECT_EQ(reader.next(f), ch::Reader::Step::Broken);
    // Nothing after it is read, a good frame included.
    reader.feed(good.data(), good.size());
    EXPECT_EQ(reader.next(f), ch::Reader::Step::Broken);
  }
}

TEST(ChannelFrames, NothingLongerThanAFrameIsEncoded) {
  const std::string big(ch::kFrameMax, 'x');
  EXPECT_FALSE(ch::encode(ch::Type::Answered, 1, {}, big));
  EXPECT_TRUE(ch::encode(ch::Type::Answered, 1, {}, std::string_view(big).substr(0, ch::kFrameMax - ch::kFixed)));
  EXPECT_FALSE(ch::encode(ch::Type::Call, 1, "f", std::string_view(big).substr(0, ch::kFrameMax - ch::kFixed - 4)));
  EXPECT_FALSE(ch::encode_reply(1, 1, std::string_view(big).substr(0, ch::kFrameMax - ch::kFixed)));
  EXPECT_TRUE(ch::encode_reply(1, 1, std::string_view(big).substr(0, ch::kFrameMax - ch::kFixed - 1)));
  EXPECT_FALSE(ch::encode_invoke(1, "", "", "", true, std::string_view(big).substr(0, ch::kFrameMax - ch::kFixed - 12)));
}

// The header list an Invoke carries, as both ends read it.
TEST(ChannelFrames, HeaderListsReadPairByPairAndACutOrLongListIsRefused) {
  std::string many;
  for (int i = 0; i < ch::kHeaderPairsMax; ++i) many += "x-vt-" + std::to_string(i) + "\nv\n";
  struct Case {
    const char* what;
    std::string list;
    bool read;
    std::vector<std::pair<std::string, std::string>> pairs;
  } cases[] = {
      {"none", "", true, {}},
      {"two, one value empty", "x-vt-live\n7\nX-VT-Take\n\n", true, {{"x-vt-live", "7"}, {"X-VT-Take", ""}}},
      {"a value holding blanks and colons", "x-vt-a\n a: b \n", true, {{"x-vt-a", " a: b "}}},
      {"a name without its value", "x-vt-live\n7\nx-vt-take", false, {}},
      {"a value without its end", "x-vt-live\n7", false, {}},
      {"as many pairs as allowed", many, true, {}},
      {"one pair more", many + "x\ny\n", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<std::string, std::string>> got;
    const bool read = ch::read_headers(c.list, [&](std::string_view name, std::string_view value) {
      got.emplace_back(std::string(name), std::string(value));
    });
    EXPECT_EQ(read, c.read);
    if (c.read && !c.pairs.empty()) {
      EXPECT_EQ(got, c.pairs);
    }
    if (c.list == many) {
      EXPECT_EQ(got.size(), static_cast<std::size_t>(ch::kHeaderPairsMax));
    }
  }
}

// A stream socket pair whose first end takes little before a send would wait.
struct ChanSmallPair {
  UniqueFd ours, theirs;
  ChanSmallPair() {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ours = UniqueFd(ends[0]);
    theirs = UniqueFd(ends[1]);
    const int size = 4096;
    EXPECT_EQ(setsockopt(ours.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
  }
};

std::string chan_filler(std::uint64_t id) {
  return *ch::encode(ch::Type::Answered, id, {}, std::string(60000, static_cast<char>('a' + id % 26)));
}

// A peer that reads nothing: every put returns at once, the frames wait up to the limit, and
// the one that would pass it is refused with nothing of it queued. Once the peer reads, flushes
// send the rest whole and in order.
TEST(ChannelOutbox, APeerThatDoesNotReadNeverHoldsAPutAndTheLimitHolds) {
  ChanSmallPair p;
  ch::Outbox out;
  const std::size_t limit = std::size_t{1} << 20;
  std::string taken;
  std::uint64_t id = 1;
  for (;; ++id) {
    ASSERT_LT(id, 100u) << "the limit never held";
    const std::string frame = chan_filler(id);
    const auto put = out.put(p.ours.get(), frame, limit);
    if (put == ch::Outbox::Put::Over) break;
    ASSERT_EQ(put, ch::Outbox::Put::Taken);
    taken += frame;
  }
  EXPECT_LE(out.size(), limit);
  EXPECT_GT(out.size() + chan_filler(id).size(), limit);
  const std::size_t waiting = out.size();
  EXPECT_EQ(out.put(p.ours.get(), chan_filler(id), limit), ch::Outbox::Put::Over);
  EXPECT_EQ(out.size(), waiting);

  std::string got;
  char buf[65536];
  const auto until = std::chrono::steady_clock::now() + 10s * vt::testing::time_scale();
  while (got.size() < taken.size() && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(out.flush(p.ours.get()));
    const ssize_t n = ::recv(p.theirs.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    if (n <= 0) {
      pollfd w{p.ours.get(), POLLOUT, 0};
      (void)::poll(&w, 1, 10);
    }
  }
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(got == taken) << got.size() << " of " << taken.size() << " bytes, or not in order";
}

// A peer that is gone: a put on an idle box fails at once; behind waiting bytes it queues, and
// the next flush fails. Neither raises SIGPIPE (which would end the test).
TEST(ChannelOutbox, APeerThatIsGoneFailsThePutOrTheFlush) {
  {
    ChanSmallPair p;
    p.theirs.reset();
    ch::Outbox out;
    EXPECT_EQ(out.put(p.ours.get(), chan_filler(1), ch::kFrameMax), ch::Outbox::Put::Failed);
  }
  ChanSmallPair p;
  ch::Outbox out;
  std::uint64_t id = 1;
  while (out.empty()) ASSERT_EQ(out.put(p.ours.get(), chan_filler(id++), ch::kFrameMax), ch::Outbox::Put::Taken);
  p.theirs.reset();
  EXPECT_EQ(out.put(p.ours.get(), chan_filler(id), ch::kFrameMax), ch::Outbox::Put::Taken);
  EXPECT_FALSE(out.flush(p.ours.get()));
}

// ChanAnswers handed to `done`, as they come, on the channel's thread.
struct ChanAnswers {
  std::mutex mu;
  std::condition_variable cv;
  std::map<int, std::vector<PageAnswer>> by_call;
  std::function<void(PageAnswer)> done(int call) {
    return [this, call](PageAnswer a) {
      std::lock_guard lock(mu);
      by_call[call].push_back(std::move(a));
      cv.notify_all();
    };
  }
  // Waits until `n` calls have had an answer; false when they did not in time.
  bool wait(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit * vt::testing::time_scale(), [&] { return by_call.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    std::size_t total = 0;
    for (auto& [k, v] : by_call) total += v.size();
    return total;
  }
};

// The web process's end: reads the calls and writes whatever the test says.
struct ChanPage {
  UniqueFd fd;
  ch::Reader reader;
  std::vector<ch::Frame> read_calls(std::size_t n) {
    std::vector<ch::Frame> out;
    char buf[65536];
    const auto until = std::chrono::steady_clock::now() + 10s * vt::testing::time_scale();
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
      ch::Frame f;
      while (out.size() < n && reader.next(f) == ch::Reader::Step::Frame) out.push_back(f);
      if (out.size() >= n) break;
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t got = ::recv(fd.get(), buf, sizeof buf, 0);
      if (got <= 0) break;
      reader.feed(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  void write(const std::string& bytes) {
    ASSERT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void answer(std::uint64_t id, const std::string& text) { write(*ch::encode(ch::Type::Answered, id, {}, text)); }
};

struct ChanPair {
  std::shared_ptr<PageChannel> shell;
  ChanPage page;
  explicit ChanPair(PageChannel::Lane lane = {}) {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    page.fd = UniqueFd(ends[1]);
    shell = PageChannel::open(UniqueFd(ends[0]), "main", std::move(lane));
    EXPECT_TRUE(shell);
    shell->set_answerable(true);
  }
  ~ChanPair() {
    if (shell) shell->close();
  }
};

PageCall chan_call_of(const std::string& args) { return PageCall{"__hook", args}; }

TEST(PageChannel, EachCallGetsItsOwnAnswerOnceWhateverTheOrderOrTheJunkAround) {
  ChanPair p;
  ChanAnswers answers;
  const int n = 16;
  std::vector<std::thread> callers;
  for (int i = 0; i < n; ++i)
    callers.emplace_back([&, i] { EXPECT_TRUE(p.shell->call(chan_call_of("[" + std::to_string(i) + "]"), answers.done(i))); });
  for (auto& t : callers) t.join();
  auto calls = p.page.read_calls(n);
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(n));
  // Answered last to first, with an answer for an id never asked before them, and each
  // answered twice: only the first answer of each call counts.
  p.page.answer(999999, "[\"stray\"]");
  for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
    EXPECT_EQ(it->type, ch::Type::Call);
    EXPECT_EQ(it->name, "__hook");
    p.page.answer(it->id, "echo " + it->text);
    p.page.answer(it->id, "again " + it->text);
  }
  ASSERT_TRUE(answers.wait(n));
  // A call after them proves every frame above was read before it.
  ASSERT_TRUE(p.shell->call(chan_call_of("[\"last\"]"), answers.done(n)));
  auto last = p.page.read_calls(1);
  ASSERT_EQ(last.size(), 1u);
  p.page.answer(last[0].id, "done");
  ASSERT_TRUE(answers.wait(n + 1));
  std::lock_guard lock(answers.mu);
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(answers.by_call[i].size(), 1u) << i;
    EXPECT_EQ(answers.by_call[i][0].kind, PageAnswer::Kind::Answered);
    EXPECT_EQ(answers.by_call[i][0].text, "echo [" + std::to_string(i) + "]");
    EXPECT_EQ(answers.by_call[i][0].window, "main");
  }
}

// What ends a call other than an answer: every waiting call ends once, none hangs, and later
// calls take the other route.
TEST(PageChannel, ABrokenOrClosedPageEndsEveryWaitingCall) {
  struct Case {
    const char* what;
    std::function<void(ChanPair&)> act;
    bool channel_ends;
  } cases[] = {
      {"the page closes its end", [](ChanPair& p) { p.page.fd.reset(); }, true},
      {"the page shuts its end for writing", [](ChanPair& p) { ::shutdown(p.page.fd.get(), SHUT_WR); }, true},
      {"a frame longer than any frame", [](ChanPair& p) { p.page.write(chan_le32(static_cast<std::uint32_t>(ch::kFrameMax + 1))); },
       true},
      {"a frame of unknown type", [](ChanPair& p) { p.page.write(chan_raw_frame(9, 7, 1, "")); }, true},
      {"a call from the page", [](ChanPair& p) { p.page.write(*ch::encode(ch::Type::Call, 1, "x", "[]")); }, true},
      {"a reply from the page", [](ChanPair& p) { p.page.write(*ch::encode_reply(1, 0, "null")); }, true},
      {"the shell closes it", [](ChanPair& p) { p.shell->close(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChanPair p;
    ChanAnswers answers;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.shell->call(chan_call_of("[]"), answers.done(i)));
    ASSERT_EQ(p.page.read_calls(3).size(), 3u);
    c.act(p);
    ASSERT_TRUE(answers.wait(3)) << "a waiting call hung";
    {
      std::lock_guard lock(answers.mu);
      for (auto& [i, got] : answers.by_call) {
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].kind, PageAnswer::Kind::Gone);
      }
    }
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!p.shell->closed() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(p.shell->closed());
    bool called = false;
    EXPECT_FALSE(p.shell->call(chan_call_of("[]"), [&](PageAnswer) { called = true; }));
    EXPECT_FALSE(called);
  }
}

TEST(PageChannel, AnswersAreTakenOnlyWhileTheWindowMayCallFromTheOrigin) {
  ChanPair p;
  ChanAnswers answers;
  ASSERT_TRUE(p.shell->call(chan_call_of("[1]"), answers.done(0)));
  ASSERT_TRUE(p.shell->call(chan_call_of("[2]"), answers.done(1)));
  auto calls = p.page.read_calls(2);
  ASSERT_EQ(calls.size(), 2u);
  // The view left the shell's origin: an answer then is not taken, and no call leaves.
  p.shell->set_answerable(false);
  p.page.answer(calls[0].id, "after leaving");
  ASSERT_TRUE(answers.wait(1));
  bool called = false;
  EXPECT_FALSE(p.shell->call(chan_call_of("[3]"), [&](PageAnswer) { called = true; }));
  // Back on the origin: the other waiting call is answered as usual.
  p.shell->set_answerable(true);
  p.page.write(*ch::encode(ch::Type::NotTaken, calls[1].id, {}, {}));
  ASSERT_TRUE(answers.wait(2));
  std::lock_guard lock(answers.mu);
  EXPECT_EQ(answers.by_call[0].at(0).kind, PageAnswer::Kind::Gone);
  EXPECT_TRUE(answers.by_call[0].at(0).text.empty());
  EXPECT_EQ(answers.by_call[1].at(0).kind, PageAnswer::Kind::NotTaken);
  EXPECT_FALSE(called);
}

// A page that never answers: its calls stay waiting (the caller's own deadline ends them), and
// one that stops reading never blocks the caller; past the queue's limit calls go elsewhere.
TEST(PageChannel, APageThatNeitherAnswersNorReadsNeverBlocksTheCaller) {
  ChanPair p;
  ChanAnswers answers;
  const std::string args = "[\"" + std::string(vt::testing::volume<std::size_t>(1 << 20, 1 << 20), 'x') + "\"]";
  int sent = 0;
  bool refused = false;
  std::thread caller([&] {
    for (int i = 0; i < 64 && !refused; ++i) {
      if (p.shell->call(chan_call_of(args), answers.done(i)))
        ++sent;
      else
        refused = true;
    }
  });
  caller.join();  // a blocked send would hang here
  EXPECT_TRUE(refused);
  EXPECT_GT(sent, 0);
  EXPECT_EQ(answers.count(), 0u);
  // Once the page reads again, every queued call reaches it whole and in order.
  auto calls = p.page.read_calls(static_cast<std::size_t>(sent));
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(sent));
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_LT(calls[i - 1].id, calls[i].id);
  for (auto& c : calls) EXPECT_EQ(c.text, args);
  p.shell->close();
  ASSERT_TRUE(answers.wait(static_cast<std::size_t>(sent)));
}

TEST(PageChannel, CallsGoToTheWindowsCurrentChannelOnly) {
  ChanPair first, second;
  ChanAnswers answers;
  int tag = 0;
  set_page_channel("test-window", &tag, first.shell);
  std::function<void(PageAnswer)> done = answers.done(0);
  ASSERT_TRUE(call_page_channel("test-window", chan_call_of("[1]"), done));
  EXPECT_FALSE(done);  // taken by the channel
  // A new channel for the window (a new page process) closes the old one and its calls.
  set_page_channel("test-window", &tag, second.shell);
  ASSERT_TRUE(answers.wait(1));
  EXPECT_TRUE(first.shell->closed());
  done = answers.done(1);
  ASSERT_TRUE(call_page_channel("test-window", chan_call_of("[2]"), done));
  auto calls = second.page.read_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].text, "[2]");
  // The view goes: no channel, and the caller keeps its callback for the other route.
  drop_page_channel(&tag);
  EXPECT_TRUE(second.shell->closed());
  done = answers.done(2);
  EXPECT_FALSE(call_page_channel("test-window", chan_call_of("[3]"), done));
  EXPECT_TRUE(done);
  ASSERT_TRUE(answers.wait(2));
  std::lock_guard lock(answers.mu);
  EXPECT_EQ(answers.by_call[0].at(0).kind, PageAnswer::Kind::Gone);
  EXPECT_EQ(answers.by_call[1].at(0).kind, PageAnswer::Kind::Gone);
}

// --- The page's invokes on the channel ------------------------------------------------------

// The shell's side as the channel sees it: each invoke is kept, and answered with its command's
// name as JSON, except "later" (kept to be answered by the test) and "big" (1 MiB of bytes).
struct LaneShell {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Invoke> seen;
  std::vector<InvokeResponder> later;
  PageChannel::Lane lane() {
    PageChannel::Lane l;
    l.key = "k3y";
    l.limits = [](const std::string& command, bool) {
      return BodyLimit{command == "small" ? 4u : 1u << 20, "too_large: " + command};
    };
    l.handler = [this](Invoke inv, InvokeResponder respond) {
      const std::string command = inv.command;
      {
        std::lock_guard lock(mu);
        seen.push_back(std::move(inv));
        if (command == "later") later.push_back(respond);
        cv.notify_all();
      }
      if (command == "big") return respond(InvokeReply::bytes(Bytes(1u << 20, 7)));
      if (command != "later") respond(InvokeReply::json("\"" + command + "\""));
    };
    return l;
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

std::string lane_invoke(std::uint64_t id, const std::string& command, const std::string& body = "",
                        const std::string& headers = "", const std::string& key = "k3y") {
  return *ch::encode_invoke(id, key, command, headers, true, body);
}

TEST(PageChannelLane, InvokesAreCheckedAsMessagesAreThenAnsweredUnderTheirId) {
  struct Case {
    const char* what;
    bool answerable;
    std::string frame;
    std::uint8_t kind;  // of the reply
    std::string text;   // of the reply
  } cases[] = {
      {"taken", true, lane_invoke(7, "echo", "ab", "X-VT-Live\n7\nx-vt-key\nk3y\ncontent-type\nx\n"), 0, "\"echo\""},
      {"from a window that may not call the shell now", false, lane_invoke(7, "echo"), 2,
       "not_allowed: this window cannot call the shell"},
      {"with another key", true, lane_invoke(7, "echo", "", "", "k3z"), 2, "not_allowed: wrong invoke key"},
      {"over its command's limit", true, lane_invoke(7, "small", "12345"), 2, "too_large: small"},
      {"longer than the channel takes", true, lane_invoke(7, "echo", std::string(ch::kInvokeBodyMax + 1, 'x')), 2,
       "invalid: malformed invoke message"},
      {"with headers cut short", true, lane_invoke(7, "echo", "", "x-vt-live\n7"), 2,
       "invalid: malformed invoke message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LaneShell shell;
    ChanPair p(shell.lane());
    p.shell->set_answerable(c.answerable);
    p.page.write(c.frame);
    auto replies = p.page.read_calls(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].type, ch::Type::Reply);
    EXPECT_EQ(replies[0].id, 7u);
    EXPECT_EQ(replies[0].kind, c.kind);
    EXPECT_EQ(replies[0].text, c.text);
    std::lock_guard lock(shell.mu);
    ASSERT_EQ(shell.seen.size(), c.kind == 0 ? 1u : 0u);
    if (c.kind != 0) continue;
    const Invoke& inv = shell.seen[0];
    EXPECT_EQ(inv.command, "echo");
    EXPECT_EQ(inv.window, "main");
    EXPECT_TRUE(inv.lane);
    EXPECT_TRUE(inv.raw);
    EXPECT_EQ(inv.body, (Bytes{'a', 'b'}));
    // Only the shell's own headers, by their lower-case names; never the key.
    EXPECT_EQ(inv.headers, (std::map<std::string, std::string>{{"x-vt-live", "7"}}));
  }
}

TEST(PageChannelLane, WithoutAHandlerEveryInvokeIsRefused) {
  PageChannel::Lane lane;
  lane.key = "k3y";
  ChanPair p(lane);
  p.page.write(lane_invoke(1, "echo"));
  auto replies = p.page.read_calls(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].kind, 2);
  EXPECT_EQ(replies[0].text, "error: no handler");
}

// An answer given later, from another thread, goes back under its own id after answers given
// since; one given after the channel closed goes nowhere.
TEST(PageChannelLane, LaterAnswersComeFromAnyThreadAndNeverAfterTheClose) {
  LaneShell shell;
  ChanPair p(shell.lane());
  p.page.write(lane_invoke(1, "later") + lane_invoke(2, "echo"));
  auto first = p.page.read_calls(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].id, 2u);
  InvokeResponder later;
  {
    std::lock_guard lock(shell.mu);
    ASSERT_EQ(shell.later.size(), 1u);
    later = shell.later[0];
  }
  std::thread([&] { later(InvokeReply::bytes(Bytes{1, 2, 3})); }).join();
  auto second = p.page.read_calls(1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].id, 1u);
  EXPECT_EQ(second[0].kind, 1);
  EXPECT_EQ(second[0].text, std::string("\1\2\3", 3));
  p.page.write(lane_invoke(3, "later"));
  {
    std::unique_lock lock(shell.mu);
    ASSERT_TRUE(shell.cv.wait_for(lock, 10s * vt::testing::time_scale(), [&] { return shell.later.size() == 2; }));
    later = shell.later[1];
  }
  p.shell->close();
  later(InvokeReply::json("null"));
  EXPECT_TRUE(p.page.read_calls(1).empty());
}

// An answer longer than a reply may be goes to the lane's `large` (which sends it as a message)
// under its id; one that fits, and any answer of a lane without `large`, comes as a reply.
TEST(PageChannelLane, AnAnswerTooLongForAReplyGoesToLargeUnderItsId) {
  for (bool with_large : {true, false}) {
    SCOPED_TRACE(with_large);
    LaneShell shell;
    PageChannel::Lane lane = shell.lane();
    std::mutex mu;
    std::vector<std::pair<std::uint64_t, std::size_t>> large;
    if (with_large)
      lane.large = [&](std::uint64_t id, InvokeReply r) {
        std::lock_guard lock(mu);
        large.emplace_back(id, r.data().size());
      };
    ChanPair p(lane);
    p.page.write(lane_invoke(5, "big") + lane_invoke(6, "echo"));
    auto replies = p.page.read_calls(with_large ? 1 : 2);
    ASSERT_EQ(replies.size(), with_large ? 1u : 2u);
    EXPECT_EQ(replies.back().id, 6u);
    std::lock_guard lock(mu);
    if (with_large) {
      EXPECT_EQ(large, (std::vector<std::pair<std::uint64_t, std::size_t>>{{5, 1u << 20}}));
    } else {
      EXPECT_EQ(replies[0].id, 5u);
      EXPECT_EQ(replies[0].text.size(), 1u << 20);
      EXPECT_TRUE(large.empty());
    }
  }
}

// A page that sends invokes and leaves their answers unread is no longer read once its unread
// answers pass the limit, so the shell holds a bounded amount for it; once it reads, the rest
// of its invokes are handled.
TEST(PageChannelLane, APageThatLeavesItsAnswersUnreadIsNotReadUntilItReads) {
  LaneShell shell;
  ChanPair p(shell.lane());
  const std::size_t sent = 64;  // 64 MiB of answers, four times the limit
  std::string burst;
  for (std::size_t i = 1; i <= sent; ++i) burst += lane_invoke(i, "big");
  p.page.write(burst);
  // Handled until the unread answers reach the limit, then no further.
  const std::size_t most = PageChannel::kRepliesMax / (1u << 20) + 1;
  const auto until = std::chrono::steady_clock::now() + 10s * vt::testing::time_scale();
  while (shell.count() < most && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(shell.count(), most);
  EXPECT_GE(shell.count(), most - 2);  // the socket's own buffers hold a little
  EXPECT_FALSE(p.shell->closed());
  // Reading them all lets the rest through, each answered once and in order.
  auto replies = p.page.read_calls(sent);
  ASSERT_EQ(replies.size(), sent);
  for (std::size_t i = 0; i < sent; ++i) {
    EXPECT_EQ(replies[i].id, i + 1);
    EXPECT_EQ(replies[i].text.size(), 1u << 20);
  }
  EXPECT_EQ(shell.count(), sent);
}

// Answers given later (from other threads) to a page that reads none of them: past twice the
// limit the page loses the channel rather than the shell holding ever more for it, and no
// answering thread waits for the page.
TEST(PageChannelLane, LaterAnswersPilingUpUnreadEndTheChannel) {
  LaneShell shell;
  ChanPair p(shell.lane());
  const std::size_t sent = 40;  // 40 MiB of answers, past twice the 16 MiB limit
  std::string burst;
  for (std::size_t i = 1; i <= sent; ++i) burst += lane_invoke(i, "later");
  p.page.write(burst);
  std::vector<InvokeResponder> later;
  {
    std::unique_lock lock(shell.mu);
    ASSERT_TRUE(shell.cv.wait_for(lock, 10s * vt::testing::time_scale(), [&] { return shell.later.size() == sent; }));
    later = shell.later;
  }
  std::thread([&] {
    for (auto& answer : later) answer(InvokeReply::bytes(Bytes(1u << 20, 7)));
  }).join();  // a blocked answer would hang here
  EXPECT_TRUE(p.shell->closed());
  // What the socket had taken before the end still reads whole; then the page sees the end.
  auto replies = p.page.read_calls(sent);
  EXPECT_LT(replies.size(), sent);
  for (const auto& r : replies) EXPECT_EQ(r.text.size(), 1u << 20);
}

}  // namespace
