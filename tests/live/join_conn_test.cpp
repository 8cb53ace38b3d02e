// Join connections: the URL rule, and the socket task against a far end on python3-websockets
// (tests/live/peers/ws_far_end.py) on loopback, plain and over TLS with a test CA.
#include "live/join_conn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/window_cleanup.h"
#include "live/live_sessions.h"
#include "live/page_records.h"
#include "net/io_thread.h"
#include "shell/states.h"
#include "support/scratch_dir.h"
#include "support/stdout_child.h"
#include "support/test_scale.h"
#include "support/website_double.h"

using namespace vt;
using namespace vt::live;
using namespace vt::net;
using namespace std::chrono_literals;

namespace {

// An https base, so the relay addresses accepted for it must begin with wss.
constexpr const char* kSite = "https://veltrane.example";

// The far end: one behaviour per process; reads its report lines.
class FarEnd {
 public:
  explicit FarEnd(const std::string& behaviour, const vt::testing::TestCa::Leaf* tls = nullptr)
      : FarEnd(argv_for(behaviour, tls)) {}
  // Blocks until the child's first report line. "port 5123" gives 5123; if another line or none
  // comes, port_ stays 0, which the tests that assert on port() turn into an early failure.
  explicit FarEnd(std::vector<std::string> argv) : child_(std::move(argv)) {
    auto first = line();
    if (first.starts_with("port ")) port_ = std::stoi(first.substr(5));
  }

  int port() const { return port_; }
  // The host is a parameter so that a test can reach the same listener under another name, which
  // is what the certificate check depends on.
  std::string url(const std::string& host = "127.0.0.1", bool tls = false) const {
    return std::string(tls ? "wss://" : "ws://") + host + ":" + std::to_string(port_) + "/live";
  }

  // The next report line; empty when none comes within `limit`.
  std::string line(std::chrono::milliseconds limit = 20s) { return child_.line(limit); }
  // Skips report lines up to the first that begins with `prefix`.
  std::string until(const std::string& prefix) {
    // The bound keeps a chatty child from holding the test for ever. Empty comes back both when a
    // wait runs out and when 50 other lines came first, so a caller comparing with the wanted text
    // fails in either case.
    for (int i = 0; i < 50; ++i) {
      auto l = line();
      if (l.empty() || l.starts_with(prefix)) return l;
    }
    return "";
  }

 private:
  static std::vector<std::string> argv_for(const std::string& behaviour, const vt::testing::TestCa::Leaf* tls) {
    std::vector<std::string> argv = {VT_PYTHON, VT_LIVE_PEERS "/ws_far_end.py", behaviour};
    if (tls) {
      argv.push_back(tls->cert.string());
      argv.push_back(tls->key.string());
    }
    return argv;
  }

  // Must be ready before the constructor's body runs, since that body already reads a line from
  // it.
  vt::testing::StdoutChild child_;
  int port_ = 0;
};

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One join connection driven straight through its two queues.
struct Conn {
  // Keeps the page's end of each queue and moves the other ends into the task. No flow object is
  // passed here, unlike in the flood test. The frames queue can be used at once, before the socket
  // is up.
  explicit Conn(IoThread& io, const std::string& url, WsOptions options = join_ws_options()) {
    auto [page_tx, page_rx] = make_channel<PageRecord>();
    auto [frames_tx, frames_rx] = make_channel<Bytes>();
    page = std::move(page_rx);
    frames = std::move(frames_tx);
    join_conn_task(io.executor(), url, std::move(page_tx), std::move(frames_rx), options);
  }
  // The next record; none when the queue ended (or nothing came within the limit).
  std::optional<PageRecord> next(std::chrono::milliseconds limit = 20s) {
    std::optional<PageRecord> r;
    // The outcome is ignored, so an ended queue and a timeout look alike to the caller; ended()
    // tells them apart.
    page.recv_for(r, limit);
    return r;
  }
  // True only for a queue that has ended. A further record or 20 s of silence gives false, so a
  // test that calls this after a close record also proves that nothing followed it.
  bool ended() {
    std::optional<PageRecord> r;
    return page.recv_for(r, 20s) == Receiver<PageRecord>::Got::ended;
  }
  Receiver<PageRecord> page;
  // Resetting this sender is how a test plays the page closing its side.
  Sender<Bytes> frames;
};

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A loopback port nobody listens on.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind lets the kernel choose a free one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname writes the chosen port back into the address. The socket was bound but never put
  // into listening, and it is closed before the port is returned, so a connect there is refused.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class JoinConnTest : public ::testing::Test {
 protected:
  // A fixture member, so the thread outlives the connections and far ends that a test body holds
  // as locals.
  IoThread io{"vt-join-test"};
};

}  // namespace

TEST(JoinUrlRule, Table) {
  struct Case {
    const char* url;
    bool accepted;
  };
  const std::string relay = "wss://veltrane.example/live/relay/join/";
  // The rows come in near pairs around each edge: port 65535 passes and 65536 does not, one plus
  // sign passes and two do not, "/live" passes and "/live/" does not. An IPv6 address needs its
  // brackets and may not carry a zone such as %eth0.
  const Case cases[] = {
      {"ws://192.168.1.20:8123/live", true},
      {"ws://192.168.1.20:+8123/live", true},
      {"ws://192.168.1.20:0/live", false},
      {"ws://192.168.1.20/live", false},
      {"ws://192.168.1.20:65536/live", false},
      {"ws://192.168.1.20:65535/live", true},
      {"ws://192.168.1.20:8123", false},
      {"ws://192.168.1.20:8123/live/", false},
      {"ws://192.168.1.20:8123/LIVE", false},
      {"ws://192.168.1.20:++1/live", false},
      {"ws://192.168.1.20:-1/live", false},
      {"ws://192.168.1.20:+/live", false},
      {"ws://192.168.1.20: 80/live", false},
      {"ws://:8123/live", false},
      {"ws://[fd00:231:1::2]:8123/live", true},
      {"ws://[::1]:1/live", true},
      {"ws://[not-v6]:8123/live", false},
      {"ws://[fd00::1%eth0]:8123/live", false},
      {"ws://[fd00::1:8123/live", false},
      {"ws://host_name:8123/live", false},
      {"ws://hôte:8123/live", false},
      {"ws://user@host:8123/live", false},
      // A public name passes: the rule checks syntax only and looks nothing up.
      {"ws://sessions.veltrane.example:8123/live", true},
      {"ws://no-such-name.invalid:8123/live", true},
      {"wss://192.168.1.20:8123/live", false},
      {"WS://192.168.1.20:8123/live", false},
      {"http://192.168.1.20:8123/live", false},
      {"", false},
      {"ws://", false},
  };
  for (const auto& c : cases) EXPECT_EQ(join_url_accepted(c.url, kSite), c.accepted) << c.url;

  // Hosts of 64 and 65 bytes.
  const std::string h64 = std::string(30, 'a') + "-" + std::string(30, '0') + ".b9";
  // 30 + 1 + 30 + 3 = 64, the longest host accepted; the x appended further down makes it 65.
  ASSERT_EQ(h64.size(), 64u);
  EXPECT_TRUE(join_url_accepted("ws://" + h64 + ":80/live", kSite));
  EXPECT_FALSE(join_url_accepted("ws://" + h64 + "x:80/live", kSite));

  // Relay join addresses on the site's base.
  EXPECT_TRUE(join_url_accepted(relay + "ABCDEFGH", kSite));
  EXPECT_TRUE(join_url_accepted(relay + "0123Z9XY", kSite));
  // Seven characters, nine, and lowercase are refused. The last four have the right length but end
  // in I, L, O or U, the letters that Crockford's base32 leaves out.
  for (const char* room : {"ABCDEFG", "ABCDEFGHJ", "abcdefgh", "ABCDEFGI", "ABCDEFGL", "ABCDEFGO", "ABCDEFGU"})
    EXPECT_FALSE(join_url_accepted(relay + room, kSite)) << room;
  // Each of these differs from a good address in one part: the scheme, which must match the https
  // site, then the host role in the path, then the host name. With an empty site there is no base
  // to match, so even the good form is refused.
  EXPECT_FALSE(join_url_accepted("ws://veltrane.example/live/relay/join/ABCDEFGH", kSite));
  EXPECT_FALSE(join_url_accepted("wss://veltrane.example/live/relay/host/ABCDEFGH", kSite));
  EXPECT_FALSE(join_url_accepted("wss://other.example/live/relay/join/ABCDEFGH", kSite));
  EXPECT_FALSE(join_url_accepted(relay + "ABCDEFGH", ""));
}

TEST_F(JoinConnTest, FramesGoOutInOrderAndThePagesCloseSendsACloseWithoutCode) {
  FarEnd far("echo");
  ASSERT_GT(far.port(), 0);
  Conn c(io, far.url());
  // Frames sent before the socket is up wait and go out in order.
  c.frames.send(bytes("one"));
  c.frames.send(bytes("two"));
  auto open = c.next();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->kind, PageRecord::Kind::open);
  c.frames.send(bytes("three"));
  for (const char* want : {"one", "two", "three"}) {
    auto r = c.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, PageRecord::Kind::message);
    EXPECT_EQ(text_of(r->bytes), want);
  }
  // The far end reports payloads in hex: 6f 6e 65 is "one". The lines for "two" and "three" are
  // skipped by the next until().
  EXPECT_EQ(far.until("binary"), "binary 6f6e65");
  // The page closes: the far end gets a close frame that carries no code, the page nothing.
  c.frames.reset();
  // 1005 is WebSocket's reserved status for a close frame without a code; it is reported locally
  // and not sent on the wire.
  EXPECT_EQ(far.until("closed"), "closed 1005 ");
  // The page's own close yields no close record; its queue just ends.
  EXPECT_TRUE(c.ended());
}

TEST_F(JoinConnTest, AFloodingFarEndWaitsWhileThePageQueueIsFullAndLosesNothing) {
  constexpr std::size_t kMessage = std::size_t{1} << 20;
  const std::size_t count = vt::testing::volume<std::size_t>(256, 24);  // 256 MiB, or 24 MiB
  FarEnd far({VT_PYTHON, VT_LIVE_PEERS "/ws_far_end.py", "flood", std::to_string(count), std::to_string(kMessage)});
  ASSERT_GT(far.port(), 0);
  // This uses the real page queue instead of a bare channel, because its flow object, handed to
  // the task below, is what ties reading from the socket to the bytes still queued for the page.
  auto [page_tx, queue] = PageQueue::make();
  auto [frames_tx, frames_rx] = make_channel<Bytes>();
  join_conn_task(io.executor(), far.url(), std::move(page_tx), std::move(frames_rx), join_ws_options(), queue->flow());
  // The page drains slowly: it starts late, then takes a batch every 50 ms.
  std::this_thread::sleep_for(1s);
  // `most` is the highest queued size seen, `next` the index expected of the coming message, and
  // `bad` the number that were out of place or of the wrong size. The first sample is taken after
  // the one second in which nobody polled.
  std::size_t most = queue->flow()->queued(), next = 0, bad = 0;
  bool opened = false;
  const auto end = std::chrono::steady_clock::now() + 240s;
  // The deadline ends the loop if messages go missing, so the count check fails instead of the
  // test hanging.
  while (next < count && std::chrono::steady_clock::now() < end) {
    // Sampled just before a poll, when the queue has had the whole pause to refill and nothing has
    // been taken out yet.
    most = std::max(most, queue->flow()->queued());
    auto recs = vt::live::testing::records(
        vt::live::testing::poll_answer([&](auto reply) { queue->poll(std::move(reply)); }));
    for (const auto& rec : recs) {
      // Kind 0 is the open record and kind 1 a message.
      if (rec.kind == 0) opened = true;
      if (rec.kind != 1) continue;
      std::uint64_t index = 0;
      // The first eight bytes carry the message's index, high byte first: six zeros, then 1 and 2,
      // read as 258. The size test keeps a short payload from being read past its end.
      for (int i = 0; i < 8 && i < static_cast<int>(rec.payload.size()); ++i) index = index << 8 | rec.payload[i];
      // `next` advances whatever the index was, so one lost message makes each later one count as
      // bad too.
      bad += rec.payload.size() != kMessage || index != next;
      ++next;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(opened);
  EXPECT_EQ(next, count);
  EXPECT_EQ(bad, 0u) << "messages out of order or cut";
  // The queue filled to its limit, and never held more than one message past it.
  EXPECT_GE(most, kPageQueueLimit);
  // Room is judged before a message goes in, so the one that crosses the limit is still taken
  // whole: with 1 MiB messages the peak may pass the limit by up to 1 MiB.
  EXPECT_LE(most, kPageQueueLimit + kMessage);
  EXPECT_EQ(far.until("sent"), "sent");
  // Held until now because dropping the sender closes the connection, which would cut the flood
  // short.
  frames_tx.reset();
}

TEST_F(JoinConnTest, TheFarEndsClosesReachThePage) {
  struct Case {
    const char* behaviour;
    std::uint16_t code;
    const char* reason;
  };
  // The three ways a connection can end from the far side: a close frame with a code, one without
  // (1005), and a connection lost with no close frame at all (1006). The last two codes are
  // reserved for local reporting.
  const Case cases[] = {
      {"close", 1000, "bye now"},
      {"nocode", 1005, ""},
      {"drop", 1006, "closed"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.behaviour);
    FarEnd far(k.behaviour);
    Conn c(io, far.url());
    auto open = c.next();
    ASSERT_TRUE(open);
    EXPECT_EQ(open->kind, PageRecord::Kind::open);
    auto close = c.next();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->kind, PageRecord::Kind::close);
    EXPECT_EQ(close->code, k.code);
    EXPECT_EQ(close->reason, k.reason);
    EXPECT_TRUE(c.ended());
  }
}

TEST_F(JoinConnTest, TextNeverReachesThePage) {
  FarEnd far("text");
  Conn c(io, far.url());
  auto open = c.next();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->kind, PageRecord::Kind::open);
  // The record right after the open is already the binary message, so the text message was dropped
  // without leaving a record or ending the connection.
  auto first = c.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, PageRecord::Kind::message);
  EXPECT_EQ(text_of(first->bytes), "after-text");
  // A round trip after the dropped text shows that the socket still works in both directions.
  c.frames.send(bytes("x"));
  auto echo = c.next();
  ASSERT_TRUE(echo);
  EXPECT_EQ(text_of(echo->bytes), "x");
}

TEST_F(JoinConnTest, AVanishedHostAndAnOversizedMessageCloseWithTheirText) {
  struct Case {
    const char* behaviour;
    const char* reason;
  };
  // Short limits stand in for the join socket's 30 s and 256 MiB: the same code paths.
  const Case cases[] = {
      {"mute", "The socket was closed due to a timeout"},  // pings go unanswered
      {"big", "The WebSocket message exceeded the locally configured limit"},  // 2,048 bytes against 1,024
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.behaviour);
    FarEnd far(k.behaviour);
    // Starts from the real join options and changes just the two limits, so the rest behaves as in
    // a real join.
    WsOptions o = join_ws_options();
    o.idle_limit = 600ms;
    o.max_message = 1024;
    Conn c(io, far.url(), o);
    auto open = c.next();
    ASSERT_TRUE(open);
    EXPECT_EQ(open->kind, PageRecord::Kind::open);
    auto close = c.next();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->kind, PageRecord::Kind::close);
    // Code 0 marks a close decided on this side, with the reason saying why; the far end's closes
    // above carry 1000, 1005 or 1006.
    EXPECT_EQ(close->code, 0);
    EXPECT_EQ(close->reason, k.reason);
    EXPECT_TRUE(c.ended());
  }
}

TEST_F(JoinConnTest, AClosedPortClosesWithTheConnectError) {
  Conn c(io, "ws://127.0.0.1:" + std::to_string(closed_port()) + "/live");
  // The first record is the close itself: a connect that fails yields no open record before it.
  auto close = c.next();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->kind, PageRecord::Kind::close);
  EXPECT_EQ(close->code, 0);
  EXPECT_EQ(close->reason, "connect: Connection refused");
  EXPECT_TRUE(c.ended());
}

TEST_F(JoinConnTest, AnUnansweredUpgradeTimesOutAtTheConnectLimit) {
  FarEnd far("silent");
  // Taken before the connection is started, so the measured time covers the whole connect limit
  // and cannot come out short of it.
  const auto start = std::chrono::steady_clock::now();
  Conn c(io, far.url());
  // The TCP connect has succeeded by now, so what times out below is the WebSocket upgrade and not
  // the connect itself.
  EXPECT_EQ(far.line(), "accepted");
  // The page sends while the socket is not up; nothing goes out and nothing comes back early.
  c.frames.send(bytes("early"));
  // Waits longer than the default 20 s to leave a slow machine room beyond the 10 s connect limit.
  auto close = c.next(30s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(close);
  EXPECT_EQ(close->kind, PageRecord::Kind::close);
  EXPECT_EQ(close->code, 0);
  EXPECT_EQ(close->reason, "connect: timed out");
  EXPECT_GE(took, 10s);  // the limit, never before it
  EXPECT_TRUE(c.ended());
  EXPECT_EQ(far.line(), "gone");  // the half-open socket was dropped
}

TEST_F(JoinConnTest, APageClosedWhileConnectingStillSendsWhatItQueuedThenCloses) {
  FarEnd far("echo");
  Conn c(io, far.url());
  c.frames.send(bytes("queued"));
  // The page is gone before the connection is up. Dropping the sender does not discard what is
  // queued, so the task must still connect, send the frame and only then close.
  c.frames.reset();
  // With the receiving end closed too, the open record has no reader, and that must not make the
  // task give up early.
  c.page.close();
  // The digits spell "queued" in hex.
  EXPECT_EQ(far.until("binary"), "binary " + std::string("717565756564"));
  EXPECT_EQ(far.until("closed"), "closed 1005 ");
}

TEST_F(JoinConnTest, WssWithTheTestCaOpensAndAnotherHostNameDoesNot) {
  vt::testing::ScratchDir dir;
  vt::testing::TestCa ca(dir.path() / "ca");
  auto leaf = ca.issue("join", "join.test");  // names join.test and 127.0.0.1
  // Started before SSL_CERT_FILE is changed, so the child runs with the unchanged environment.
  FarEnd far("echo", &leaf);
  ASSERT_GT(far.port(), 0);
  const char* old = std::getenv("SSL_CERT_FILE");
  // Copied because setenv may invalidate the pointer that getenv returned. OpenSSL reads this
  // variable to find its default CA file, so setting it makes the test CA trusted in this process.
  const std::string saved = old ? old : "";
  ::setenv("SSL_CERT_FILE", ca.cert().c_str(), 1);
  {
    Conn c(io, far.url("127.0.0.1", true));
    auto open = c.next();
    ASSERT_TRUE(open);
    EXPECT_EQ(open->kind, PageRecord::Kind::open) << open->reason;
    c.frames.send(bytes("sealed"));
    auto echo = c.next();
    ASSERT_TRUE(echo);
    EXPECT_EQ(text_of(echo->bytes), "sealed");
  }
  {
    // localhost is 127.0.0.1 too, but the certificate does not name it.
    Conn c(io, far.url("localhost", true));
    // No open record comes first: the certificate is checked during the connect, before the page
    // is told of any socket.
    auto close = c.next();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->kind, PageRecord::Kind::close);
    EXPECT_EQ(close->code, 0);
    EXPECT_TRUE(close->reason.starts_with("connect: ")) << close->reason;
    // A name mismatch must fail at once with the TLS error and not by running into the connect
    // limit.
    EXPECT_NE(close->reason, "connect: timed out");
    EXPECT_NE(close->reason.find("certificate verify failed"), std::string::npos) << close->reason;
  }
  // Puts the process's environment back, including the case where the variable was not set. The
  // next test needs the test CA to be unknown again.
  if (old)
    ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  else
    ::unsetenv("SSL_CERT_FILE");
}

TEST_F(JoinConnTest, WithoutTheTestCaTheSameServerIsRefused) {
  vt::testing::ScratchDir dir;
  vt::testing::TestCa ca(dir.path() / "ca");
  auto leaf = ca.issue("join", "join.test");
  FarEnd far("echo", &leaf);
  // The address is one the certificate names, so the untrusted CA is the only thing that differs
  // from the connection that opened in the test before.
  Conn c(io, far.url("127.0.0.1", true));
  auto close = c.next();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->kind, PageRecord::Kind::close);
  EXPECT_TRUE(close->reason.starts_with("connect: ")) << close->reason;
}

// Through the live commands: a join open, its records, its sends and its close.
class JoinOpenTest : public ::testing::Test {
 protected:
  JoinOpenTest() {
    live.start_server = [](ServerStart s) {
      // Loopback with port 0 gives each test's server its own free port, so tests running side by
      // side do not collide.
      s.bind_address = {boost::asio::ip::address_v4::loopback(), 0};
      return start_live_server(std::move(s));
    };
    // Shortens the server's stop delay for the tests.
    live.stop_delay = 20ms;
  }
  ~JoinOpenTest() override {
    // Joins are closed one by one before the window's session is ended, and both happen while
    // `live` still exists, since members are destroyed after this body.
    for (auto id : page_conn_ids_of(live, "app-oskelt-1")) close_page_conn(live, id);
    end_window_session(live, "app-oskelt-1");
  }
  // Goes through the same command as the page. The url stays empty for a "local" open, which
  // starts the window's own session instead of joining one.
  Result<std::uint64_t> open(std::string kind, std::string url = "") {
    return vt_live_open(live, "app-oskelt-1", OpenArgs{std::move(kind), std::move(url), "", std::nullopt}, kSite);
  }
  // Returns the records of one poll, which may hold several, so callers that expect more than one
  // must loop.
  std::vector<vt::live::testing::Rec> poll(std::uint64_t id) {
    return vt::live::testing::records(vt::live::testing::poll_answer(
        [&](PollReply r) { vt_live_recv(live, "app-oskelt-1", id, std::move(r)); }));
  }
  LiveSessions live{"/srv/site", true};
};

TEST_F(JoinOpenTest, ARefusedAddressUsesUpItsIdAndTheRelayFormOpens) {
  auto bad = open("join", "ws://192.168.1.20:0/live");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "not_allowed: not a live session's address");
  // The room is in lowercase, so this is refused as well and uses up a second id.
  EXPECT_FALSE(open("join", "wss://veltrane.example/live/relay/join/abcdefgh"));
  EXPECT_TRUE(page_conn_ids_of(live, "app-oskelt-1").empty());
  // A relay join address of a site on loopback (http, so ws) reaches the relay's far end.
  FarEnd relay("echo");
  // The site's scheme is http, so its relay address must begin with ws, where the https site above
  // needs wss.
  const std::string site = "http://127.0.0.1:" + std::to_string(relay.port());
  auto good = vt_live_open(live, "app-oskelt-1", OpenArgs{"join", "ws://127.0.0.1:" + std::to_string(relay.port()) +
                                                                      "/live/relay/join/ABCDEFGH", "", std::nullopt},
                           site);
  ASSERT_TRUE(good) << good.error();
  // Ids 1 and 2 went to the two refused opens, so the first accepted one gets 3.
  EXPECT_EQ(*good, 3u);
  // The far end reports the path it was asked for, which shows that the room reached it unchanged.
  EXPECT_EQ(relay.line(), "path /live/relay/join/ABCDEFGH");
  EXPECT_EQ(poll(*good)[0].kind, 0);
}

#ifndef VT_WITHOUT_WINDOW_CLEANUP  // the thread sanitizer binary has no device layer
TEST_F(JoinOpenTest, DestroyingTheWindowClosesItsJoinSockets) {
  FarEnd far("echo");
  auto id = open("join", far.url());
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(poll(*id)[0].kind, 0);
  shell::StateRegistry registry;
  // The registry wants shared ownership, but `live` belongs to the fixture, so the deleter does
  // nothing and the object is not freed twice.
  std::shared_ptr<LiveSessions> shared(&live, [](LiveSessions*) {});
  registry.manage(shared);
  app::window_destroyed(registry, "app-oskelt-1");
  // The ids are gone as soon as the call returns, while the socket's close reaches the far end a
  // little later.
  EXPECT_TRUE(page_conn_ids_of(live, "app-oskelt-1").empty());
  EXPECT_EQ(far.until("closed"), "closed 1005 ");
}
#endif

TEST_F(JoinOpenTest, SendPollAndCloseThroughTheCommands) {
  FarEnd far("echo");
  auto id = open("join", far.url());
  ASSERT_TRUE(id) << id.error();
  auto first = poll(*id);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0].kind, 0);
  // A batch is a run of messages, each after its length in four bytes, high byte first: 0 0 0 2
  // then "hi", and 0 0 0 0 for an empty message, which must be sent too.
  Bytes batch = {0, 0, 0, 2, 'h', 'i', 0, 0, 0, 0};
  ASSERT_TRUE(vt_live_send(live, "app-oskelt-1", std::to_string(*id), batch));
  std::vector<std::string> got;
  // The two echoes may come in one poll or in two. The check for an empty answer stops the loop
  // from spinning if the records run out.
  while (got.size() < 2) {
    auto recs = poll(*id);
    ASSERT_FALSE(recs.empty());
    for (auto& r : recs) {
      ASSERT_EQ(r.kind, 1);
      got.push_back(r.text());
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"hi", ""}));
  vt_live_close(live, "app-oskelt-1", *id);
  EXPECT_EQ(far.until("closed"), "closed 1005 ");
  // A poll after the close still gets an answer, a close record with code 0, so a page that keeps
  // polling learns that the connection is gone.
  EXPECT_EQ(poll(*id)[0].text(), R"({"code":0,"reason":"gone"})");
}

TEST_F(JoinOpenTest, AJoinStillOpeningNeitherMakesTheWindowBusyNorIsRefusedByIt) {
  FarEnd silent("silent");
  auto join = open("join", silent.url());
  ASSERT_TRUE(join) << join.error();
  // Once accepted, the far end does not answer the upgrade, so the join stays in its connecting
  // state for the steps below.
  EXPECT_EQ(silent.line(), "accepted");
  // The join is still connecting: the window's own session opens beside it.
  auto local = open("local");
  ASSERT_TRUE(local) << local.error();
  // Only a second session of the window's own is refused as busy; the join opened after this still
  // succeeds.
  auto again = open("local");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "busy: this window already has a session");
  auto second = open("join", silent.url());
  // An open returns its id without waiting for the socket, so it succeeds even though this far end
  // leaves upgrades unanswered.
  ASSERT_TRUE(second) << second.error();
  // Closing the join while it connects leaves the session; the socket goes once the connect ends.
  vt_live_close(live, "app-oskelt-1", *join);
  // Asks for the window's own session, which must still be running after the join beside it was
  // closed.
  auto info = vt_live_session(live, "app-oskelt-1");
  ASSERT_TRUE(info);
  EXPECT_TRUE((*info)["running"].get<bool>());
}
