// Starting and stopping a window's relay client through the live state.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include "live/live_relay.h"
#include "live/relay/relay_rig.h"

using namespace vt::live;
using namespace vt::net;
using namespace vt::live::testing;
using namespace std::chrono_literals;

namespace {

// A session server that is only its queues: the test reads what reaches it.
struct FakeServer {
  // The handle is filled by hand as a started server would give it; the test keeps the receiving
  // end. The thread starts last, after the fields above are set.
  FakeServer() {
    auto [tx, rx] = make_channel<LiveEvent>();
    handle.runtime = io;
    handle.session_id = "0123456789abcdef";
    handle.events = std::move(tx);
    handle.next_conn = std::make_shared<std::atomic<std::uint64_t>>(1);
    events = std::move(rx);
    // The work guard was made with the members, before this body, so run() has work to wait for
    // and does not return at once on an idle context.
    runner = std::thread([this] { io->run(); });
  }
  // Dropping the guard comes before the join: while it is held, run() cannot return by itself and
  // the join would wait for ever. Handlers still pending on io are finished first.
  ~FakeServer() {
    work.reset();
    runner.join();
  }
  // The next notice, passing over everything else; throws when none comes.
  std::string next_notice() {
    // The 30 seconds count afresh for each event, so a stream of other events can lengthen the
    // wait. An ended channel throws just like a silent one, as only Got::item goes on.
    for (;;) {
      std::optional<LiveEvent> e;
      if (events.recv_for(e, 30s) != Receiver<LiveEvent>::Got::item) throw std::runtime_error("no notice came");
      if (e->kind == LiveEvent::Kind::inject) return describe(*e);
    }
  }

  std::shared_ptr<boost::asio::io_context> io = std::make_shared<boost::asio::io_context>(1);
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(*io);
  ServerHandle handle;
  Receiver<LiveEvent> events;
  std::thread runner;
};

// The server is declared before the sessions, so the sessions are destroyed first, while the
// server's thread still runs its context.
struct Hosting {
  explicit Hosting(bool suite = true) : live(std::filesystem::temp_directory_path(), suite) {
    // Each start answers with a copy of the one handle, so windows opened here share one event
    // queue and one connection counter. The lambda keeps this, so a Hosting must stay where it was
    // built.
    live.start_server = [this](ServerStart) -> vt::Result<ServerHandle> { return server.handle; };
  }
  FakeServer server;
  LiveSessions live;
};

}  // namespace

TEST(RelayStart, ChecksInOrder) {
  Hosting h;
  ASSERT_TRUE(vt_live_open(h.live, "app-oskelt-1", OpenArgs{"local", "", "", std::nullopt}));
  h.live.window_sessions["app-oskelt-3"];  // a window whose server never started
  const std::string base = "https://relay.example";
  const std::string url = "wss://relay.example/live/relay/host/ABCDEFGH";
  struct Case {
    const char* label;
    std::string url;
    std::string ticket;
    const char* answer;
  };
  // The row with room ABCDEFGI also has an empty ticket, and the answer names the address: that is
  // checked first. A ticket of 257 bytes is refused, while one of 256 gets as far as the missing
  // session.
  const Case cases[] = {
      {"main", url, "t", "not_allowed: app windows only"},
      {"pop-1", url, "t", "not_allowed: app windows only"},
      {"app-oskelt-1", "ws://relay.example/live/relay/host/ABCDEFGH", "t", "not_allowed: not the site's relay"},
      {"app-oskelt-1", "wss://relay.example/live/relay/join/ABCDEFGH", "t", "not_allowed: not the site's relay"},
      {"app-oskelt-1", "wss://relay.example/live/relay/host/ABCDEFGI", "", "not_allowed: not the site's relay"},
      {"app-oskelt-1", url, "", "error: bad ticket"},
      {"app-oskelt-1", url, std::string(257, 'x'), "error: bad ticket"},
      {"app-oskelt-2", url, std::string(256, 'x'), "error: no session in this window"},
      {"app-oskelt-3", url, "t", "error: no session in this window"},
  };
  for (const auto& c : cases) {
    auto s = relay_start(h.live, c.label, RelayArgs{c.url, c.ticket}, base);
    ASSERT_FALSE(s) << c.label << " " << c.url;
    EXPECT_EQ(s.error(), c.answer) << c.label << " " << c.url;
  }
  EXPECT_EQ(h.live.window_sessions["app-oskelt-1"].relay_stop, nullptr);

  Hosting off(false);
  // No window was opened in this Hosting, yet the answer is not about a missing session: the suite
  // check comes before the session check.
  auto s = relay_start(off.live, "app-oskelt-1", RelayArgs{url, "t"}, base);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "off: not the suite");
}

TEST(RelayStart, ATicketOf256BytesReachesTheRelay) {
  RelayStandIn relay;
  Hosting h;
  ASSERT_TRUE(vt_live_open(h.live, "app-oskelt-1", OpenArgs{"local", "", "", std::nullopt}));
  const std::string base = "http://127.0.0.1:" + std::to_string(relay.port());
  const std::string ticket(256, 'k');
  ASSERT_TRUE(relay_start(h.live, "app-oskelt-1", RelayArgs{host_url(relay.port()), ticket}, base));
  EXPECT_EQ(relay.take("hello").at("ticket"), ticket);
  // Waiting for ready before the stop makes the stop meet a linked relay and fixes the order of
  // the two notices.
  EXPECT_EQ(h.server.next_notice(), "relay state=ready room=ABCDEFGH");
  EXPECT_TRUE(vt_live_relay_stop(h.live, "app-oskelt-1"));
  EXPECT_EQ(h.server.next_notice(), "relay state=stopped");
}

TEST(RelayStart, ASecondStartStopsTheFirstAndOneTaskRuns) {
  RelayStandIn relay;
  Hosting h;
  ASSERT_TRUE(vt_live_open(h.live, "app-oskelt-1", OpenArgs{"local", "", "", std::nullopt}));
  const std::string base = "http://127.0.0.1:" + std::to_string(relay.port());
  ASSERT_TRUE(relay_start(h.live, "app-oskelt-1", RelayArgs{host_url(relay.port()), "first"}, base));
  EXPECT_EQ(relay.take("hello").at("ticket"), "first");
  EXPECT_EQ(h.server.next_notice(), "relay state=ready room=ABCDEFGH");

  ASSERT_TRUE(relay_start(h.live, "app-oskelt-1", RelayArgs{host_url(relay.port()), "second"}, base));
  // The first says goodbye and stops; the second links up alone.
  EXPECT_EQ(relay.take("text").at("hex"), hex_of(std::string(R"({"t":"end"})")));
  // 1005 is WebSocket's code for a close frame that carried no status.
  EXPECT_EQ(relay.take("host_closed").at("code"), 1005);
  EXPECT_EQ(relay.take("hello").at("ticket"), "second");
  // One upgrade for each of the two starts. Both are taken here so that the empty check at the end
  // would show a third connection.
  relay.take("upgrade");
  relay.take("upgrade");
  // The first relay's stop and the second's link-up may be told in either order, so the two
  // notices are sorted before comparing; ready sorts ahead of stopped.
  std::vector<std::string> notices = {h.server.next_notice(), h.server.next_notice()};
  std::sort(notices.begin(), notices.end());
  EXPECT_EQ(notices, (std::vector<std::string>{"relay state=ready room=ABCDEFGH", "relay state=stopped"}));

  // The window's end stops the one that is left, then the server.
  h.live.stop_delay = 0ms;
  end_window_session(h.live, "app-oskelt-1");
  EXPECT_EQ(h.server.next_notice(), "relay state=stopped");
  EXPECT_EQ(relay.take("host_closed").at("code"), 1005);
  EXPECT_TRUE(relay.untaken("hello").empty());
  EXPECT_TRUE(relay.untaken("upgrade").empty());
}

TEST(RelayStart, StoppingWithoutARelayAnswersNull) {
  Hosting h;
  // A window without an entry and, below, an open one without a relay both succeed, while a label
  // that is not an app window's is still refused.
  EXPECT_TRUE(vt_live_relay_stop(h.live, "app-oskelt-1"));
  ASSERT_TRUE(vt_live_open(h.live, "app-oskelt-1", OpenArgs{"local", "", "", std::nullopt}));
  EXPECT_TRUE(vt_live_relay_stop(h.live, "app-oskelt-1"));
  auto hub = vt_live_relay_stop(h.live, "main");
  ASSERT_FALSE(hub);
  EXPECT_EQ(hub.error(), "not_allowed: app windows only");
}

// Through the stand-in's join path to a real session server: the joiner's bytes reach the
// session, whose close of the connection goes back out as the channel's end.
TEST(RelayStart, AJoinerThroughTheRelayReachesTheSessionServer) {
  RelayStandIn relay;
  LiveSessions live(std::filesystem::temp_directory_path(), true);
  live.stop_delay = 0ms;
  auto own = vt_live_open(live, "app-oskelt-1", OpenArgs{"local", "", "", std::nullopt});
  ASSERT_TRUE(own);
  const std::string base = "http://127.0.0.1:" + std::to_string(relay.port());
  ASSERT_TRUE(relay_start(live, "app-oskelt-1", RelayArgs{host_url(relay.port()), "ticket"}, base));
  // The host's hello is awaited before the joiner is launched, so that the joiner finds a host in
  // the room.
  relay.take("hello");

  // The script sits inside the shell's single quotes, so it must hold none itself. It prints only
  // the close's code and reason, the one line compared below.
  const std::string joiner =
      "/usr/bin/python3 -c '\n"
      "import asyncio, sys, websockets\n"
      "async def main():\n"
      "    async with websockets.connect(sys.argv[1]) as ws:\n"
      "        await ws.send(bytes([0xC1]))\n"
      "        try:\n"
      "            await ws.recv()\n"
      "        except websockets.ConnectionClosed as e:\n"
      "            print(e.code, e.reason)\n"
      "asyncio.run(main())\n' ws://127.0.0.1:" +
      std::to_string(relay.port()) + "/live/relay/join/ABCDEFGH";
  std::string said;
  if (FILE* p = ::popen(joiner.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) said += buf;
    ::pclose(p);
  }
  EXPECT_EQ(said, "1000 host ended the channel\n");
  EXPECT_EQ(relay.take("joiner_open").at("channel"), 1);
  auto gone = relay.take("binary");
  // Kind 2, then channel 1 in four big-endian bytes, and no payload.
  EXPECT_EQ(gone.at("hex"), "0200000001");

  vt_live_close(live, "app-oskelt-1", *own);  // the window's session ends: relay first, then server
  EXPECT_EQ(relay.take("host_closed").at("code"), 1005);
}
