// The session server loop on its own thread, driven the way the page and the LAN server drive
// it: a local host connection and joiner connections made on the running server.
#include "live/server/live_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "joiner.h"
#include "live/live_threads.h"
#include "support/eventually.h"

using namespace vt;
using namespace vt::live;
using namespace vt::live::testing;
using namespace std::chrono_literals;

namespace {

using vt::testing::eventually;

class LiveServerTest : public ::testing::Test {
 protected:
  ServerHandle start(ServerHooks hooks = {}) {
    ServerStart s;
    s.config.app = "oskelt";
    s.bind_address = {boost::asio::ip::address_v4::loopback(), 0};
    s.hooks = std::move(hooks);
    auto h = start_live_server(std::move(s));
    EXPECT_TRUE(h) << h.error();
    return *h;
  }
  static Value hello_host() { return M({{"v", U(1)}, {"schema", U(1)}, {"role", T("host")}, {"app", T("oskelt")}}); }
};

}  // namespace

TEST_F(LiveServerTest, PairingHelloApproveAndAnEditCommittedToBoth) {
  ServerHandle server = start();
  EXPECT_EQ(server.session_id.size(), 16u);
  EXPECT_NE(server.port(), 0);
  Conn host(server, "local", true);
  ASSERT_EQ(host.id(), 1u);
  host.send(msg("hello", hello_host()));
  host.until("welcome");
  host.send(msg("invite"));
  Envelope code = host.until("code");
  Conn ann(server, "lan", false);
  ASSERT_EQ(ann.id(), 2u);
  ann.pair(std::string(code.b.find("code")->as_text()));
  ann.send(msg("hello", M({{"v", U(1)}, {"schema", U(1)}, {"name", T("Ann")}, {"app", T("oskelt")}})));
  ann.until("waiting");
  Envelope join = host.until("join");
  const auto c = join.b.find("c")->as_uint();
  host.send(msg("approve", M({{"c", U(c)}})));
  ann.until("welcome");
  Envelope edit = msg("edit", M({{"label", T("e")}, {"ops", Value::array({U(1)})},
                                 {"touched", Value::array({M({{"k", T("k")}, {"m", T("c")}})})}}));
  edit.n = 1;
  ann.send(edit);
  Envelope to_host = host.until("commit");
  Envelope to_ann = ann.until("commit");
  EXPECT_EQ(to_host.q, 1u);
  EXPECT_EQ(to_ann.q, 1u);
  EXPECT_EQ(to_host.c, c);
}

TEST_F(LiveServerTest, AFloodOfEventsStillLetsPingsGoOut) {
  ServerHandle server = start();
  Conn host(server, "local", true);
  host.send(msg("hello", hello_host()));
  host.until("welcome");
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    // Frames for a connection that was never opened: each one is a whole pass of the loop.
    while (flooding) server.events.send(LiveEvent::frame(999, {0x80}));
  });
  Envelope first = host.until("ping");
  Envelope second = host.until("ping");
  flooding = false;
  flood.join();
  EXPECT_GE(second.n, first.n + 2000);
}

TEST_F(LiveServerTest, AStalledLoopSkipsTheTicksItMissed) {
  std::mutex mu;
  std::vector<std::uint64_t> ticks;
  ServerHooks hooks;
  hooks.on_tick = [&](std::uint64_t now) {
    std::lock_guard lock(mu);
    ticks.push_back(now);
  };
  ServerHandle server = start(std::move(hooks));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return ticks.size() >= 3;
  }));
  boost::asio::post(*server.runtime, [] { std::this_thread::sleep_for(100ms); });
  std::size_t before = 0;
  {
    std::lock_guard lock(mu);
    before = ticks.size();
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return ticks.size() >= before + 20;
  }));
  // The hook watches this test's locals: the loop ends before they do.
  server.events.send(LiveEvent::stop());
  ASSERT_TRUE(eventually([&] { return !server.events.receiver_alive(); }));
  std::lock_guard lock(mu);
  // Every tick falls in a later 8 ms slot of the clock than the one before: none bunched.
  for (std::size_t i = 1; i < ticks.size(); ++i) EXPECT_GT(ticks[i] / 8, ticks[i - 1] / 8) << i;
  bool gap = false;
  for (std::size_t i = 1; i < ticks.size(); ++i) gap = gap || ticks[i] - ticks[i - 1] >= 90;
  EXPECT_TRUE(gap) << "the stall did not show";
}

TEST_F(LiveServerTest, StopEndsEveryQueueWithoutACloseThenTheThread) {
  const int others = live_threads();  // earlier tests' servers may still be ending
  ServerHandle server = start();
  Conn host(server, "local", true);
  Conn lan(server, "lan", false);
  host.send(msg("hello", hello_host()));
  host.until("welcome");
  server.events.send(LiveEvent::stop());
  EXPECT_EQ(host.rest(), "end");
  EXPECT_EQ(lan.rest(), "end");
  EXPECT_FALSE(server.events.receiver_alive());
  EXPECT_TRUE(eventually([&] { return live_threads() <= others; }));
  // Events for the stopped server are dropped without a word.
  EXPECT_FALSE(server.events.send(LiveEvent::frame(1, {1})));
  Conn late(server, "lan", false);
  EXPECT_EQ(late.next(), "end");
  EXPECT_FALSE(export_from(server));
  EXPECT_EQ(export_from(server).error(), "error: the session has stopped");
}

TEST_F(LiveServerTest, TheLoopEndsWhenEverySenderIsGone) {
  ASSERT_TRUE(eventually([] { return live_threads() == 0; })) << "earlier tests' servers did not end";
  {
    ServerHandle server = start();
    EXPECT_EQ(live_threads(), 1);
  }
  EXPECT_TRUE(eventually([] { return live_threads() == 0; }));
}

TEST_F(LiveServerTest, BindingATakenAddressGivesTheSystemsText) {
  ServerHandle first = start();
  ServerStart s;
  s.bind_address = {boost::asio::ip::address_v4::loopback(), first.port()};
  // The first server's listener holds the port; a second bind of it is refused.
  auto second = start_live_server(std::move(s));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), boost::system::error_code(EADDRINUSE, boost::system::system_category()).message());
}

TEST_F(LiveServerTest, ExportAndStartFromKeepTheSessionId) {
  ServerHandle server = start();
  Conn host(server, "local", true);
  host.send(msg("hello", hello_host()));
  host.until("welcome");
  auto state = export_from(server);
  ASSERT_TRUE(state) << state.error();
  ServerStart s;
  s.config.app = "oskelt";
  s.imported_state = *state;
  auto again = start_live_server(std::move(s));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->session_id, server.session_id);
  EXPECT_NE(again->port(), server.port());

  ServerStart other;
  other.config.app = "quenlin";
  other.imported_state = *state;
  auto refused = start_live_server(std::move(other));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "another app or schema");
}

TEST_F(LiveServerTest, ManySendersWhileConnectionsComeAndGo) {
  const int others = live_threads();
  ServerHandle server = start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&server] {
      for (int i = 0; i < 50; ++i) {
        Conn c(server, "lan", false);
        c.send(msg("hello", M({{"v", U(1)}})));
        c.ends().events.send(LiveEvent::closed(c.id()));
      }
    });
  for (auto& t : threads) t.join();
  server.events.send(LiveEvent::stop());
  EXPECT_TRUE(eventually([&] { return live_threads() <= others; }));
}

namespace {

// A ping of the connection's own, sent the way the page's sends go: handled on this thread when
// the loop is idle, queued otherwise.
Envelope ping_of(std::uint64_t n, std::size_t padding = 0) {
  Envelope e = msg("ping", padding ? M({{"pad", Value::bytes(Bytes(padding, 7))}}) : Value{});
  e.n = n;
  return e;
}

void ping_here(Conn& c, std::uint64_t n, std::shared_ptr<void> after = nullptr, std::size_t padding = 0) {
  Envelope e = ping_of(n, padding);
  LiveEvent ev = LiveEvent::frame(c.id(), encode_envelope(e), true);
  ev.after = std::move(after);
  send_frame_to_loop(c.ends().events, c.ends().gate, std::move(ev));
}

void ping_queued(Conn& c, std::uint64_t n, std::size_t padding = 0) { c.send(ping_of(n, padding)); }

// The pongs' numbers up to `last` (the session's other messages in between are skipped).
std::vector<std::uint64_t> pongs_until(Conn& c, std::uint64_t last) {
  std::vector<std::uint64_t> seen;
  for (;;) {
    Envelope got("");
    const std::string kind = c.next(&got);
    if (kind == "end" || kind == "nothing" || kind.starts_with("close:") || kind == "bad frame") {
      ADD_FAILURE() << "got " << kind << " after " << seen.size() << " pongs";
      return seen;
    }
    if (kind != "pong") continue;  // the loop's own pings, a snapshot request

    seen.push_back(got.n);
    if (got.n == last) return seen;
  }
}

}  // namespace

// Frames handled on the sender's thread and frames queued for the loop's thread, in any mix, are
// handled in the order they were sent: each reply once, none overtaking another.
TEST_F(LiveServerTest, FramesHandledOnTheSendersThreadKeepTheQueuesOrder) {
  struct Case {
    const char* name;
    bool (*here)(std::uint64_t n);  // this ping goes through the sender's thread
    bool stall;                      // the loop's thread is held for a while before the pings
    std::size_t padding = 0;         // every fifth ping is this much longer
  };
  const Case cases[] = {
      {"all on the sender's thread", [](std::uint64_t) { return true; }, false},
      {"all queued", [](std::uint64_t) { return false; }, false},
      {"alternating", [](std::uint64_t n) { return n % 2 == 0; }, false},
      {"bursts of each", [](std::uint64_t n) { return (n / 7) % 2 == 0; }, false},
      {"alternating behind a held loop", [](std::uint64_t n) { return n % 2 == 0; }, true},
      {"queued first, behind a held loop", [](std::uint64_t n) { return n > 1; }, true},
      {"long frames among short ones", [](std::uint64_t) { return true; }, false, 100 << 10},
  };
  constexpr std::uint64_t kPings = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerHandle server = start();
    Conn host(server, "local", true);
    host.send(msg("hello", hello_host()));
    host.until("welcome");
    if (c.stall) boost::asio::post(*server.runtime, [] { std::this_thread::sleep_for(50ms); });
    for (std::uint64_t n = 1; n <= kPings; ++n) {
      const std::size_t padding = n % 5 == 0 ? c.padding : 0;
      c.here(n) ? ping_here(host, n, nullptr, padding) : ping_queued(host, n, padding);
    }
    auto seen = pongs_until(host, kPings);
    std::vector<std::uint64_t> want(kPings);
    for (std::uint64_t n = 1; n <= kPings; ++n) want[n - 1] = n;
    EXPECT_EQ(seen, want);
    server.events.send(LiveEvent::stop());
  }
}

// A page's sends and a second connection's queued frames from two threads at once: each
// connection gets every reply once and in its own order.
TEST_F(LiveServerTest, SendersThreadAndQueuedFramesOfTwoConnectionsAtOnce) {
  ServerHandle server = start();
  Conn host(server, "local", true);
  host.send(msg("hello", hello_host()));
  host.until("welcome");
  constexpr std::uint64_t kPings = 2000;
  // A connection that never said hello: its frames are whole passes of the loop with no reply,
  // interleaved with the host's.
  Conn other(server, "lan", false);
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    while (flooding) other.send(msg("ping"));
  });
  std::thread page([&] {
    for (std::uint64_t n = 1; n <= kPings; ++n) n % 3 ? ping_here(host, n) : ping_queued(host, n);
  });
  auto seen = pongs_until(host, kPings);
  page.join();
  flooding = false;
  flood.join();
  ASSERT_EQ(seen.size(), kPings);
  for (std::uint64_t n = 1; n <= kPings; ++n) EXPECT_EQ(seen[n - 1], n);
  server.events.send(LiveEvent::stop());
}

// A stop while senders hand frames to the loop from their own threads: every frame's `after` is
// let go exactly once, handled or dropped, and the connection's queue ends.
TEST_F(LiveServerTest, AStopWhileSendersRunFramesOnTheirThreadsLetsEveryAfterGoOnce) {
  const int others = live_threads();
  ServerHandle server = start();
  Conn host(server, "local", true);
  host.send(msg("hello", hello_host()));
  host.until("welcome");
  std::atomic<int> made{0}, released{0};
  std::atomic<bool> go{true};
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t)
    senders.emplace_back([&, t] {
      for (std::uint64_t n = 1; go && n < 100000; ++n) {
        ++made;
        ping_here(host, n * 4 + t, std::shared_ptr<void>(nullptr, [&released](void*) { ++released; }));
      }
    });
  std::this_thread::sleep_for(20ms);
  server.events.send(LiveEvent::stop());
  ASSERT_TRUE(eventually([&] { return !server.events.receiver_alive(); }));
  std::this_thread::sleep_for(10ms);  // sends after the stop: dropped at once
  go = false;
  for (auto& s : senders) s.join();
  EXPECT_GT(made.load(), 0);
  // Frames still queued at the stop are dropped by the loop as it ends, a little later.
  EXPECT_TRUE(eventually([&] { return released.load() == made.load(); }))
      << released.load() << " of " << made.load() << " let go";
  std::string last;
  for (int i = 0; i < 1000000 && last != "end"; ++i) last = host.next(nullptr, 1s);
  EXPECT_EQ(last, "end");
  EXPECT_TRUE(eventually([&] { return live_threads() <= others; }));
}
