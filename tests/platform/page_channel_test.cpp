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

TEST(ChannelFrames, FramesComeBackWholeAndInOrderFromAnyCutOfTheStream) {
  std::string stream;
  const std::vector<ch::Frame> sent = {
      {ch::Type::Call, 1, "__hook", R"([1,"{\"a\":1}",{"id":"s"}])"},
      {ch::Type::Answered, 1, "", "{\"id\":1,\"answer\":null}"},
      {ch::Type::Answered, 7, "", ""},
      {ch::Type::NotTaken, 0xffffffffffffffffull, "", ""},
      {ch::Type::Gone, 3, "", ""},
      {ch::Type::Call, 2, "", "[]"},
      {ch::Type::Answered, 9, "", std::string("nul\0inside", 10)},
  };
  for (const auto& f : sent) stream += *ch::encode(f.type, f.id, f.name, f.text);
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
      {"unknown type 5", chan_raw_frame(9, 5, 1, "")},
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
  ChanPair() {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    page.fd = UniqueFd(ends[1]);
    shell = PageChannel::open(UniqueFd(ends[0]), "main");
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

}  // namespace
