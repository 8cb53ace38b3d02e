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
