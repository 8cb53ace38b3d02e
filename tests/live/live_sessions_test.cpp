/*
 * Exercises the live sessions of app windows: opening, sending, polling, closing, exporting and
 * starting from a state, mostly against real servers on loopback. A test opens a connection under
 * a window label, uses the returned id to send length-prefixed envelopes, and reads what comes
 * back as records from a poll or from a send's own answer. Servers work on their own threads, so
 * their effects are awaited through futures or repeated checks. Session and connection maps belong
 * to one test, but server threads are counted for the whole process, so thread checks need a
 * baseline or a wait for zero first. The last test drives the record queue directly, without a
 * server.
 */
#include "live/live_sessions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "app/window_cleanup.h"
#include "live/live_threads.h"
#include "live/page_records.h"
#include "shell/states.h"
#include "support/eventually.h"

using namespace vt;
using namespace vt::live;
using namespace vt::net;
using namespace std::chrono_literals;
using vt::live::testing::records;

namespace {

using vt::testing::eventually;
using vt::live::testing::live_threads;

Value U(std::uint64_t v) { return Value::uint(v); }
Value T(std::string s) { return Value::text(std::move(s)); }

// Gives one frame behind its four-byte, big-endian length. Results can be appended to each other
// to make a batch of several frames, which the later tests do.
Bytes batch_of(const Envelope& e) {
  Bytes frame = encode_envelope(e);
  Bytes b;
  // Takes the high byte first, the cast keeping the low eight bits of each shift: a frame of 300
  // bytes gets the prefix 0, 0, 1, 44.
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(frame.size() >> shift));
  b.insert(b.end(), frame.begin(), frame.end());
  return b;
}

// Holds one LiveSessions per test, with a start function that keeps servers local and counts them.
// Tests either go through open() for a real server or plant bare entries with add_conn() and
// host() when the bookkeeping alone matters.
class LiveSessionsTest : public ::testing::Test {
 protected:
  LiveSessionsTest() {
    // Servers listen on loopback only in tests.
    live.start_server = [this](ServerStart s) {
      // Port 0 lets the system pick a free port, so several servers can run side by side.
      s.bind_address = {boost::asio::ip::address_v4::loopback(), 0};
      // Counted before the start is tried, so this is the number of attempts, whether or not they
      // succeed.
      ++starts;
      return start_live_server(std::move(s));
    };
    // How long a server outlives the close of its own connection. Tests that look at a server
    // inside that gap set a longer delay before they close.
    live.stop_delay = 20ms;
  }
  // Ends the sessions under the labels listed here. A test that starts servers under other labels
  // has to end them itself, as the one with many senders does.
  ~LiveSessionsTest() override {
    for (auto id : page_conn_ids_of(live, "app-oskelt-1")) close_page_conn(live, id);
    for (const char* w : {"app-oskelt-1", "app-oskelt-2", "app-", "app-x"}) end_window_session(live, w);
  }

  // Plants a joined connection without open(): no server starts and the id counter stays put.
  // emplace keeps an entry already under the id, so tests that also open connections pick ids far
  // from the counter, such as 100 or 4242. The queue's sending half is dropped here, so nothing
  // writes to it.
  void add_conn(std::uint64_t id, std::string window) {
    live.page_conns.emplace(id, PageConn{std::move(window), PageQueue::make().second, PageConn::Join{}});
  }
  // Plants a session that has no server. With own left out, the session has no connection of its
  // own, so closing a connection of the window must not end it.
  void host(std::string window, std::optional<std::uint64_t> own = std::nullopt) {
    WindowSession s;
    s.app = "cad";
    s.own_conn = own;
    live.window_sessions[std::move(window)] = std::move(s);
  }

  // The schema is passed on as absent when left out, because an absent one and a zero mean
  // different things to the session.
  Result<std::uint64_t> open(std::string window = "app-oskelt-1", std::string kind = "local", std::string app = "",
                             std::optional<std::uint32_t> schema = std::nullopt) {
    return vt_live_open(live, window, OpenArgs{std::move(kind), "", std::move(app), schema});
  }
  // vt_live_recv answers through a callback; this turns that answer into a list of records the
  // test can look at.
  std::vector<vt::live::testing::Rec> poll(std::uint64_t id, std::string window = "app-oskelt-1") {
    return records(vt::live::testing::poll_answer(
        [&](PollReply r) { vt_live_recv(live, window, id, std::move(r)); }));
  }
  // Reads the connection until a message of type `t`.
  Envelope until(std::uint64_t id, const std::string& t) {
    // The limit is 100 answers, not a span of time. Records behind the match in the same answer
    // are lost when this returns, so wait for messages in the order they are made.
    for (int i = 0; i < 100; ++i) {
      for (auto& r : poll(id)) {
        // Kind 1 records carry an envelope. Kind 0 is what a fresh connection gives first, and
        // kind 2 is its end.
        if (r.kind != 1) continue;
        auto e = decode_envelope(r.payload);
        if (e && e->envelope.t == t) return e->envelope;
      }
    }
    ADD_FAILURE() << "no " << t;
    // ADD_FAILURE does not leave the test, so the caller goes on with an envelope of empty type.
    return Envelope("");
  }
  // A failed assertion here leaves this helper, not the test that called it.
  void send(std::uint64_t id, const Envelope& e) {
    auto s = vt_live_send(live, "app-oskelt-1", std::to_string(id), batch_of(e));
    ASSERT_TRUE(s) << s.error();
  }
  // Copies the handle under the lock, so a test can go on asking about a server after its session
  // was removed. Nothing is returned both for an unknown window and for a session without a
  // server.
  std::optional<ServerHandle> server_of(const std::string& window) {
    std::lock_guard lock(live.window_sessions_mu);
    auto it = live.window_sessions.find(window);
    if (it == live.window_sessions.end()) return std::nullopt;
    return it->second.server;
  }

  LiveSessions live{"/srv/site", true};
  // Atomic because one test opens sessions from several threads at once.
  std::atomic<int> starts{0};
};

}  // namespace

TEST_F(LiveSessionsTest, KeepsWhatSetupGave) {
  EXPECT_EQ(live.site_folder, "/srv/site");
  EXPECT_TRUE(live.suite);
  EXPECT_EQ(live.next_page_conn.load(), 1u);
  EXPECT_TRUE(live.page_conns.empty());
  EXPECT_TRUE(live.window_sessions.empty());
}

// "app-cad-10" begins with the wanted label and "APP-cad-1" differs in case, yet neither may
// match. The ids come back in ascending order although 7 was added before 3.
TEST_F(LiveSessionsTest, WindowConnectionsAreFoundByExactLabel) {
  add_conn(7, "app-cad-1");
  add_conn(3, "app-cad-1");
  add_conn(5, "app-cad-10");
  add_conn(9, "APP-cad-1");
  EXPECT_EQ(page_conn_ids_of(live, "app-cad-1"), (std::vector<std::uint64_t>{3, 7}));
  EXPECT_TRUE(page_conn_ids_of(live, "main").empty());
}

// The session here names no own connection, so losing connection 1 must leave it in place. Closing
// the own connection does end a session, as a later test shows.
TEST_F(LiveSessionsTest, ClosingAJoinedConnectionLeavesTheSession) {
  add_conn(1, "app-cad-1");
  host("app-cad-1");
  close_page_conn(live, 1);
  EXPECT_TRUE(live.page_conns.empty());
  EXPECT_EQ(live.window_sessions.count("app-cad-1"), 1u);
}

TEST_F(LiveSessionsTest, UnknownIdsAndWindowsChangeNothing) {
  add_conn(1, "app-cad-1");
  host("app-cad-1", 1);
  close_page_conn(live, 42);
  end_window_session(live, "app-cad-2");
  EXPECT_EQ(live.page_conns.size(), 1u);
  EXPECT_EQ(live.window_sessions.size(), 1u);
  end_window_session(live, "app-cad-1");
  EXPECT_TRUE(live.window_sessions.empty());
}

TEST_F(LiveSessionsTest, Gate) {
  struct Case {
    bool suite;
    const char* label;
    bool allow_main;
    const char* answer;  // the label, or the error
  };
  // The prefix is matched with its dash and its case: "app-" passes with nothing after it, while
  // "app" and "APP-oskelt-1" do not. Allowing main lets in that one label and leaves "account"
  // refused.
  const Case cases[] = {
      {false, "app-oskelt-1", false, "off: not the suite"},
      {true, "app-oskelt-1", false, "app-oskelt-1"},
      {true, "app-", false, "app-"},
      {true, "app", false, "not_allowed: app windows only"},
      {true, "main", false, "not_allowed: app windows only"},
      {true, "main", true, "main"},
      {true, "account", true, "not_allowed: app windows only"},
      {true, "APP-oskelt-1", false, "not_allowed: app windows only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = live_window_gate(c.suite, c.label, c.allow_main);
    EXPECT_EQ(r ? *r : r.error(), c.answer);
  }
}

TEST_F(LiveSessionsTest, OpenRefusals) {
  struct Case {
    const char* window;
    const char* kind;
    const char* app;
    const char* error;
    // Whether the refusal comes after an id was taken. A label the gate refuses costs none; a
    // wrong kind or app does.
    bool uses_id;
  };
  const Case cases[] = {
      {"main", "local", "", "not_allowed: app windows only", false},
      {"app-oskelt-1", "LOCAL", "", "error: kind is local or join", true},
      {"app-oskelt-1", "", "", "error: kind is local or join", true},
      {"app-oskelt-1", "local", "quenlin", "not_allowed: another app's session", true},
      {"app-x", "local", "x", "not_allowed: another app's session", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.kind + " " + c.app);
    // Read anew for each case, so a case does not depend on how many ids the earlier ones used.
    const auto before = live.next_page_conn.load();
    auto r = open(c.window, c.kind, c.app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(live.next_page_conn.load(), before + (c.uses_id ? 1 : 0));
    EXPECT_TRUE(live.page_conns.empty());
  }
  // The next open that succeeds takes the next id: the refused ones stay used.
  auto ok = open();
  ASSERT_TRUE(ok) << ok.error();
  // Ids start at 1. The refusal for "main" took none and the other four took 1 to 4, which leaves
  // 5.
  EXPECT_EQ(*ok, 5u);
}

TEST_F(LiveSessionsTest, AnAppLabelWithoutSlugHostsWithAnEmptyApp) {
  auto id = open("app-");
  ASSERT_TRUE(id) << id.error();
  auto info = vt_live_session(live, "app-");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["app"], "");
  EXPECT_EQ((*info)["running"], true);
}

// An absent schema becomes 1 but a given 0 stays 0, so zero cannot stand in for "not given". The
// exported state is where the value in use can be read back.
TEST_F(LiveSessionsTest, SchemaNullGivesOneAndZeroGivesZero) {
  struct Case {
    std::optional<std::uint32_t> schema;
    std::uint64_t want;
  };
  for (const Case c : {Case{std::nullopt, 1}, Case{0, 0}, Case{7, 7}}) {
    SCOPED_TRACE(c.want);
    auto id = open("app-oskelt-1", "local", "oskelt", c.schema);
    ASSERT_TRUE(id) << id.error();
    auto state = vt_live_export(live, "app-oskelt-1");
    ASSERT_TRUE(state) << state.error();
    auto v = decode_value(*state);
    ASSERT_TRUE(v);
    EXPECT_EQ(body_u64(v->value, "schema"), c.want);
    EXPECT_EQ(body_str(v->value, "app"), "oskelt");
    // Frees the window for the next round: while its own connection is open, another open would be
    // refused as busy. The server may still be ending, which does not hold up the next open.
    vt_live_close(live, "app-oskelt-1", *id);
  }
}

TEST_F(LiveSessionsTest, BusyWhileTheOwnConnectionIsOpen) {
  auto first = open();
  ASSERT_TRUE(first);
  auto second = open();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "busy: this window already has a session");
  // The own connection of another window is its own business.
  EXPECT_TRUE(open("app-oskelt-2"));
  // Two and not three: the refused open is turned away before a server is started for it.
  EXPECT_EQ(starts.load(), 2);
}

TEST_F(LiveSessionsTest, HostPageHelloInviteAndPingThroughTheQueues) {
  auto id = open("app-oskelt-1", "local", "oskelt");
  ASSERT_TRUE(id);
  auto first = poll(*id);
  ASSERT_FALSE(first.empty());
  // The opening record comes ahead of any message. Several tests take it off first so that later
  // answers hold just what they caused.
  EXPECT_EQ(first[0].kind, 0);
  Envelope hello("hello");
  hello.b = map_body({{"v", U(1)}, {"schema", U(1)}, {"role", T("host")}, {"app", T("oskelt")}});
  send(*id, hello);
  until(*id, "welcome");
  send(*id, Envelope("invite"));
  Envelope code = until(*id, "code");
  EXPECT_EQ(code.b.find("code")->as_text().size(), 8u);
  // The page sent no ping, so this one is the server's own. The wait reads past whatever else
  // arrives before it.
  Envelope ping = until(*id, "ping");
  EXPECT_GE(ping.n, 2000u);
}

TEST_F(LiveSessionsTest, SendRefusals) {
  auto id = open();
  ASSERT_TRUE(id);
  struct Case {
    std::optional<std::string> header;
    const char* window;
    Bytes body;
    const char* error;
  };
  const Case cases[] = {
      {std::nullopt, "app-oskelt-1", {}, "missing id"},
      {"-1", "app-oskelt-1", {}, "missing id"},
      {"+" + std::to_string(*id), "app-oskelt-2", {}, "closed: no such connection"},
      {"999", "app-oskelt-1", {}, "closed: no such connection"},
      {std::to_string(*id), "app-oskelt-1", {0, 0, 0, 5, 1}, "error: truncated batch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("<none>"));
    // The view points into the case's own string, which outlives the call.
    std::optional<std::string_view> h;
    if (c.header) h = *c.header;
    auto s = vt_live_send(live, c.window, h, c.body);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.error);
  }
  // Three bytes are too few for a length prefix. They count as a batch without frames, not as a
  // truncated one.
  EXPECT_TRUE(vt_live_send(live, "app-oskelt-1", "+" + std::to_string(*id), Bytes{0, 0, 0}));
}

TEST_F(LiveSessionsTest, PollsAfterCloseAnswerGoneAndAWaitingPollAnswers) {
  auto id = open();
  ASSERT_TRUE(id);
  // Takes the opening record off; otherwise the poll below would be answered with it at once
  // instead of waiting.
  EXPECT_EQ(poll(*id)[0].kind, 0);
  // Another window's poll of it is told the connection is gone.
  auto other = poll(*id, "app-oskelt-2");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].text(), R"({"code":0,"reason":"gone"})");
  // Shared with the reply, so the promise stays alive for as long as the callback does.
  auto p = std::make_shared<std::promise<Bytes>>();
  auto waiting = p->get_future();
  vt_live_recv(live, "app-oskelt-1", *id, [p](Bytes b) { p->set_value(std::move(b)); });
  EXPECT_NE(waiting.wait_for(0ms), std::future_status::ready);
  vt_live_close(live, "app-oskelt-2", *id);  // another window's close changes nothing
  EXPECT_EQ(live.page_conns.count(*id), 1u);
  vt_live_close(live, "app-oskelt-1", *id);
  // The close itself has to answer the poll that was waiting. The 20 seconds are an upper limit
  // for a slow machine, not an expected wait.
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  auto last = records(waiting.get());
  ASSERT_FALSE(last.empty());
  // Messages may come before it in the same answer, but the end is the last record.
  EXPECT_EQ(last.back().kind, 2);
  auto after = poll(*id);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].text(), R"({"code":0,"reason":"gone"})");
}

TEST_F(LiveSessionsTest, ClosingTheOwnConnectionStopsTheServerAfterTheDelay) {
  // Long enough for the checks below to run while the first server is still up; with the fixture's
  // 20ms it could be gone before they look.
  live.stop_delay = 3000ms;
  const int others = live_threads();  // servers of earlier tests in this process may still be ending
  auto id = open();
  ASSERT_TRUE(id);
  // Copied before the close, which removes the session at once and with it the way to look the
  // server up.
  const ServerHandle first = *server_of("app-oskelt-1");
  vt_live_close(live, "app-oskelt-1", *id);
  EXPECT_FALSE(server_of("app-oskelt-1"));
  auto info = vt_live_session(live, "app-oskelt-1");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->dump(), R"({"running":false,"port":0,"addrs":[],"app":""})");
  // The server runs on for the delay; a local open within it gets a server of its own.
  EXPECT_TRUE(first.events.receiver_alive());
  auto again = open();
  ASSERT_TRUE(again);
  const ServerHandle second = *server_of("app-oskelt-1");
  // Both servers are up at this moment, so they cannot share a port, and the second open must not
  // have taken over the first session.
  EXPECT_NE(second.port(), first.port());
  EXPECT_NE(second.session_id, first.session_id);
  EXPECT_TRUE(eventually([&] { return !first.events.receiver_alive(); }));
  EXPECT_TRUE(second.events.receiver_alive());
  vt_live_close(live, "app-oskelt-1", *again);
  EXPECT_TRUE(eventually([&] { return !second.events.receiver_alive(); }));
  // No "vt-live" thread of this test is left.
  EXPECT_TRUE(eventually([&] { return live_threads() <= others; }));
}

TEST_F(LiveSessionsTest, TheExitEndsEverySessionAtOnceAndJoinsTheirServersBeforeItReturns) {
  // A server that held the exit would hold it for twice the bound.
  const auto bound = vt::testing::scaled(1500ms);
  live.stop_delay = 2 * bound;
  // The counts below are exact, 2 and then 0, so a baseline is not enough here.
  ASSERT_TRUE(eventually([] { return live_threads() == 0; })) << "earlier tests' servers did not end";
  auto lingering = open("app-oskelt-1");
  auto hosting = open("app-oskelt-2");
  ASSERT_TRUE(lingering);
  ASSERT_TRUE(hosting);
  vt_live_close(live, "app-oskelt-1", *lingering);  // its server runs on for the delay
  // The closed window has no session any more, yet its server still counts. The exit therefore has
  // to find servers that no window leads to.
  ASSERT_EQ(live_threads(), 2);
  const auto began = std::chrono::steady_clock::now();
  stop_live_sessions(live);
  EXPECT_LT(std::chrono::steady_clock::now() - began, bound) << "the delay held the exit";
  // Joined, not merely told: no server thread is left when it returns.
  EXPECT_EQ(live_threads(), 0);
  EXPECT_TRUE(live.page_conns.empty());
  EXPECT_TRUE(live.window_sessions.empty());
  // An open after the exit must be refused without starting a server, since nothing would be left
  // to join its thread.
  auto late = open("app-oskelt-1");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "error: the program is ending");
  EXPECT_EQ(live_threads(), 0);
}

TEST_F(LiveSessionsTest, SessionInfoOfARunningSession) {
  auto id = open("app-oskelt-1", "local", "oskelt");
  ASSERT_TRUE(id);
  auto info = vt_live_session(live, "app-oskelt-1");
  ASSERT_TRUE(info);
  std::vector<std::string> keys;
  for (auto it = info->begin(); it != info->end(); ++it) keys.push_back(it.key());
  // The keys come back in the order they were put in. An object that sorted its keys would give
  // addrs, app, port, running and fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "port", "addrs", "app"}));
  EXPECT_EQ((*info)["port"], server_of("app-oskelt-1")->port());
  EXPECT_EQ((*info)["app"], "oskelt");
  EXPECT_FALSE(vt_live_session(live, "main"));
  EXPECT_EQ(vt_live_session(live, "main").error(), "not_allowed: app windows only");
  EXPECT_TRUE(vt_live_relay_stop(live, "app-oskelt-1"));
  // Nothing was opened in this window: the stop succeeds without a session too.
  EXPECT_TRUE(vt_live_relay_stop(live, "app-oskelt-9"));
}

#ifndef VT_WITHOUT_WINDOW_CLEANUP  // the thread sanitizer binary has no device layer
TEST_F(LiveSessionsTest, DestroyingTheWindowClosesItsConnections) {
  auto id = open();
  ASSERT_TRUE(id);
  add_conn(100, "app-oskelt-1");  // a join connection of the same window
  EXPECT_EQ(poll(*id)[0].kind, 0);
  shell::StateRegistry registry;
  // The fixture owns live, so this pointer gets a deleter that does nothing. Both it and the
  // registry are gone when the test body ends, before live is destroyed.
  std::shared_ptr<LiveSessions> shared(&live, [](LiveSessions*) {});
  registry.manage(shared);
  // Taken first, because destroying the window removes the session that holds it.
  const ServerHandle server = *server_of("app-oskelt-1");
  app::window_destroyed(registry, "app-oskelt-1");
  EXPECT_TRUE(page_conn_ids_of(live, "app-oskelt-1").empty());
  EXPECT_FALSE(server_of("app-oskelt-1"));
  EXPECT_TRUE(eventually([&] { return !server.events.receiver_alive(); }));
}
#endif

TEST_F(LiveSessionsTest, ExportAndStartFrom) {
  auto id = open("app-oskelt-1", "local", "oskelt");
  ASSERT_TRUE(id);
  auto state = vt_live_export(live, "app-oskelt-1");
  ASSERT_TRUE(state) << state.error();
  struct Case {
    const char* window;
    Bytes body;
    const char* error;
  };
  // The state belongs to the app "oskelt", so a window of another app may not start from it. In
  // the last case the window's own open connection stands in the way, not the state.
  const Case refusals[] = {
      {"app-quenlin-1", *state, "not_allowed: another app's session"},
      {"app-oskelt-2", {}, "error: not a session state"},
      {"app-oskelt-2", {0xC1}, "error: not a session state"},
      {"main", *state, "not_allowed: app windows only"},
      {"app-oskelt-1", *state, "busy: this window already has a session"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.window);
    auto r = vt_live_start_from(live, c.window, c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  auto info = vt_live_start_from(live, "app-oskelt-2", *state);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["running"], true);
  EXPECT_EQ((*info)["app"], "oskelt");
  // The session id travels in the exported state, so both windows now run a session under the same
  // one.
  EXPECT_EQ(server_of("app-oskelt-2")->session_id, server_of("app-oskelt-1")->session_id);
  // The started session takes the window's own connection.
  auto local = open("app-oskelt-2");
  ASSERT_TRUE(local) << local.error();
  // One start for the first open and one for the start from the state. The open just above found a
  // running session without an own connection and joined it, so it was neither busy nor a third
  // start.
  EXPECT_EQ(starts.load(), 2);
  EXPECT_EQ(vt_live_export(live, "app-oskelt-9").error(), "error: no session in this window");
  end_window_session(live, "app-oskelt-2");
}

TEST_F(LiveSessionsTest, StartFromRaceLeavesOneServer) {
  auto id = open("app-oskelt-1", "local", "oskelt");
  ASSERT_TRUE(id);
  auto state = vt_live_export(live, "app-oskelt-1");
  ASSERT_TRUE(state);
  // While the started server comes up, another one appears in the window.
  std::optional<ServerHandle> started;
  // Replaces the fixture's function, so the loopback address is set again here and these starts
  // are not counted. It is put in place after the first open, which needs the ordinary one.
  live.start_server = [this, &started](ServerStart s) {
    s.bind_address = {boost::asio::ip::address_v4::loopback(), 0};
    // Passed as a copy, since the address in s is still read below.
    auto mine = start_live_server(s);
    if (mine) started = *mine;
    ServerStart other;
    other.bind_address = s.bind_address;
    auto theirs = start_live_server(std::move(other));
    // Taken inside the start function, so a caller that held this mutex while starting a server
    // would risk a deadlock.
    std::lock_guard lock(live.window_sessions_mu);
    live.window_sessions["app-oskelt-2"].server = *theirs;
    return mine;
  };
  // The window is free when the call begins and taken when the server is up. The session map
  // therefore has to be looked at again after the start, and the server that came too late
  // stopped.
  auto r = vt_live_start_from(live, "app-oskelt-2", *state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "busy: this window already has a session");
  // The window's server runs on; the refused one stopped.
  ASSERT_TRUE(started);
  EXPECT_TRUE(eventually([&] { return !started->events.receiver_alive(); }));
  ASSERT_TRUE(server_of("app-oskelt-2"));
  EXPECT_TRUE(server_of("app-oskelt-2")->events.receiver_alive());
  // The server left in the window was started without the exported state, so a shared id would
  // mean the wrong one survived.
  EXPECT_NE(server_of("app-oskelt-2")->session_id, started->session_id);
}

// Six threads run ten rounds each on a label of their own, 10 to 15, so they meet in the shared
// maps and not in one window. It checks that nothing is left behind, not what the messages say.
TEST_F(LiveSessionsTest, ManySendersAndPollersWhileWindowsEnd) {
  const int others = live_threads();
  std::vector<std::thread> threads;
  for (int w = 0; w < 6; ++w)
    threads.emplace_back([this, w] {
      const std::string label = "app-oskelt-" + std::to_string(10 + w);
      for (int round = 0; round < 10; ++round) {
        auto id = open(label);
        // A refused open skips the round without failing the test.
        if (!id) continue;
        std::thread poller([&] {
          for (int i = 0; i < 20; ++i) {
            auto recs = poll(*id, label);
            if (!recs.empty() && recs.back().kind == 2) break;
          }
        });
        Envelope hello("hello");
        hello.b = map_body({{"v", U(1)}, {"role", T("host")}});
        for (int i = 0; i < 20; ++i) (void)vt_live_send(live, label, std::to_string(*id), batch_of(hello));
        // Closing comes before the join: it answers a poll that is still waiting, which lets the
        // poller see the end and return.
        for (auto c : page_conn_ids_of(live, label)) close_page_conn(live, c);
        end_window_session(live, label);
        // The poller uses the id and the label by reference, so it must finish before the round's
        // id goes out of scope.
        poller.join();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(live.page_conns.empty());
  EXPECT_TRUE(eventually([&] { return live_threads() <= others; }));
}

namespace {

// What a send that takes its reply saw: whether its answer was asked for, and the records it
// was answered with.
struct TakeProbe {
  // A plain bool that tests read as soon as the send returns, so the answer has to be asked for
  // within that call.
  bool made = false;
  std::shared_ptr<std::promise<std::optional<Bytes>>> taken = std::make_shared<std::promise<std::optional<Bytes>>>();
  // Members are set up in the order they are declared, so this has to stay below the promise it
  // comes from.
  std::future<std::optional<Bytes>> result = taken->get_future();
  SendOptions after() {
    return {.answer_with_ready = [this]() -> ReadyAnswer {
      made = true;
      // Holds the promise and not the probe, so a late answer does not depend on the probe. The
      // promise takes one value; a second answer would throw.
      return [p = taken](std::optional<Bytes> ready) { p->set_value(std::move(ready)); };
    }};
  }
};

}  // namespace

// A send may take the reply to its frames with its answer: the records ready once the session
// handled the last frame, each record given once, in order with the polls, and never while a
// poll waits for them.
TEST_F(LiveSessionsTest, SendTakesTheRecordsReadyAfterItsFrames) {
  auto id = open("app-oskelt-1", "local", "oskelt");
  ASSERT_TRUE(id);
  ASSERT_EQ(poll(*id)[0].kind, 0);
  Envelope hello("hello");
  hello.b = map_body({{"v", U(1)}, {"schema", U(1)}, {"role", T("host")}, {"app", T("oskelt")}});
  // Two frames in one batch: the answer comes after both were handled.
  Bytes batch = batch_of(hello);
  Bytes second = batch_of(Envelope("invite"));
  batch.insert(batch.end(), second.begin(), second.end());
  TakeProbe probe;
  // No poll is out at this point, so the replies gather in the queue until the send takes them.
  ASSERT_TRUE(vt_live_send(live, "app-oskelt-1", std::to_string(*id), batch, probe.after()));
  EXPECT_TRUE(probe.made);
  ASSERT_EQ(probe.result.wait_for(20s), std::future_status::ready);
  auto taken = probe.result.get();
  ASSERT_TRUE(taken);
  auto types = [](Bytes b) {
    std::vector<std::string> out;
    for (auto& r : records(std::move(b))) {
      auto e = decode_envelope(r.payload);
      // Anything that is not a readable message shows up as "?", so it counts in the size without
      // passing for a type.
      out.push_back(r.kind == 1 && e ? e->envelope.t : "?");
    }
    return out;
  };
  auto first = types(std::move(*taken));
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first[0], "welcome");
  EXPECT_EQ(std::count(first.begin(), first.end(), "code"), 1);  // the last frame's reply

  // A waiting poll takes the reply as it is made; the send's answer has at most what came after.
  auto p = std::make_shared<std::promise<Bytes>>();
  auto waiting = p->get_future();
  vt_live_recv(live, "app-oskelt-1", *id, [p](Bytes b) { p->set_value(std::move(b)); });
  TakeProbe second_probe;
  ASSERT_TRUE(vt_live_send(live, "app-oskelt-1", std::to_string(*id), batch_of(Envelope("invite")),
                           second_probe.after()));
  ASSERT_EQ(second_probe.result.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  auto polled = types(waiting.get());
  ASSERT_FALSE(polled.empty());
  EXPECT_EQ(polled[0], "code");
  auto rest = second_probe.result.get();
  // The answer may hold no records at all, when the poll has already taken them.
  auto later = rest ? types(std::move(*rest)) : std::vector<std::string>{};
  // The one code may reach the page by either way, but the two together must hold it exactly once.
  EXPECT_EQ(std::count(polled.begin(), polled.end(), "code") + std::count(later.begin(), later.end(), "code"), 1);
}

// No answer is asked for a send that fails, carries no frame or goes to another copy's session: such a
// send is answered at once, as before.
TEST_F(LiveSessionsTest, SendMakesNoAfterWhereNoSessionAnswers) {
  auto id = open();
  ASSERT_TRUE(id);
  add_conn(4242, "app-oskelt-1");  // a joined connection
  struct Case {
    const char* name;
    std::string id;
    Bytes body;
    bool ok;
  };
  const Case cases[] = {
      {"truncated", std::to_string(*id), {0, 0, 0, 1, 7, 0, 0, 0, 5, 1}, false},
      {"no frame", std::to_string(*id), {}, true},
      {"joined", "4242", {0, 0, 0, 1, 7}, true},
      {"other window's", "999", {0, 0, 0, 1, 7}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TakeProbe probe;
    auto s = vt_live_send(live, "app-oskelt-1", c.id, c.body, probe.after());
    EXPECT_EQ(static_cast<bool>(s), c.ok);
    EXPECT_FALSE(probe.made);
  }
}

// A session that went still answers the send: its frame is dropped and the answer given at once.
TEST_F(LiveSessionsTest, SendToASessionThatWentIsAnswered) {
  auto id = open();
  ASSERT_TRUE(id);
  ASSERT_EQ(poll(*id)[0].kind, 0);
  const ServerHandle server = *server_of("app-oskelt-1");
  // Stops the server directly instead of closing the connection, so the id is still known to the
  // window when the send below looks for it.
  server.events.send(LiveEvent::stop());
  ASSERT_TRUE(eventually([&] { return !server.events.receiver_alive(); }));
  TakeProbe probe;
  ASSERT_TRUE(vt_live_send(live, "app-oskelt-1", std::to_string(*id), batch_of(Envelope("ping")), probe.after()));
  EXPECT_TRUE(probe.made);
  ASSERT_EQ(probe.result.wait_for(20s), std::future_status::ready);
}

// Sends that take the replies ready after their frames while a poller keeps a poll out: every
// pong reaches the page once, through a send's answer or through a poll, never both and never
// neither, and each answer holds its pongs in the order they were made.
TEST_F(LiveSessionsTest, ABurstOfSendsWithAPollOutGivesEveryReplyOnce) {
  struct Case {
    const char* name;
    std::uint64_t per_batch;
    bool take;
  };
  const Case cases[] = {
      {"one ping a batch, taking", 1, true},
      {"five pings a batch, taking", 5, true},
      {"one ping a batch, polls only", 1, false},
  };
  // With five pings a batch this makes 200 sends, the last one carrying 996 to 1000.
  constexpr std::uint64_t kPings = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = open("app-oskelt-1", "local", "oskelt");
    ASSERT_TRUE(id);
    ASSERT_EQ(poll(*id)[0].kind, 0);
    Envelope hello("hello");
    hello.b = map_body({{"v", U(1)}, {"schema", U(1)}, {"role", T("host")}, {"app", T("oskelt")}});
    send(*id, hello);
    until(*id, "welcome");

    // Guards seen and ended, which the poller and the sends' answers both write.
    std::mutex mu;
    std::vector<std::uint64_t> seen;
    bool ended = false;
    std::atomic<int> afters_made{0}, afters_gone{0};
    // One answer's records: its pongs in order, and whether the connection ended.
    auto take = [&](const Bytes& b) {
      std::vector<std::uint64_t> pongs;
      bool end = false;
      for (auto& r : records(b)) {
        if (r.kind == 2) end = true;
        if (r.kind != 1) continue;
        auto e = decode_envelope(r.payload);
        if (e && e->envelope.t == "pong") pongs.push_back(e->envelope.n);
      }
      // Order is checked within one answer. Two answers may be handled at the same time, so seen
      // as a whole need not be sorted.
      EXPECT_TRUE(std::is_sorted(pongs.begin(), pongs.end()));
      std::lock_guard lock(mu);
      seen.insert(seen.end(), pongs.begin(), pongs.end());
      ended = ended || end;
      return end;
    };
    std::thread poller([&] {
      for (;;) {
        Bytes b = vt::live::testing::poll_answer([&](PollReply r) { vt_live_recv(live, "app-oskelt-1", *id, std::move(r)); });
        // The end record is the poller's one way out, so the connection must be closed before the
        // thread is joined.
        if (take(b)) return;
      }
    });
    for (std::uint64_t n = 1; n <= kPings; n += c.per_batch) {
      Bytes batch;
      for (std::uint64_t k = n; k < n + c.per_batch && k <= kPings; ++k) {
        Envelope ping("ping");
        ping.n = k;
        Bytes one = batch_of(ping);
        batch.insert(batch.end(), one.begin(), one.end());
      }
      SendOptions after;
      if (c.take)
        after.answer_with_ready = [&]() -> ReadyAnswer {
          ++afters_made;
          // Refers to variables of this round, which is why the round waits for the answers to be
          // given before it goes on.
          return [&take, &afters_gone](std::optional<Bytes> ready) {
            if (ready) take(*ready);
            // Raised after the records are stored, so equal counts mean that their pongs are in
            // seen already.
            ++afters_gone;
          };
        };
      ASSERT_TRUE(vt_live_send(live, "app-oskelt-1", std::to_string(*id), batch, after));
    }
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      // "At least" lets a duplicate through this wait; the exact count further down then catches
      // it.
      return seen.size() >= kPings;
    }));
    // Every send was answered (what it holds may only go now that the last reply is in).
    EXPECT_TRUE(eventually([&] { return afters_gone.load() == afters_made.load(); }));
    EXPECT_EQ(afters_made.load() > 0, c.take);
    close_page_conn(live, *id);
    poller.join();
    std::lock_guard lock(mu);
    EXPECT_TRUE(ended);
    std::vector<std::uint64_t> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted.size(), kPings);
    // A thousand sorted entries that read 1 to 1000 leave no room for a missing or a doubled pong.
    for (std::uint64_t n = 1; n <= kPings; ++n) EXPECT_EQ(sorted[n - 1], n);
    end_window_session(live, "app-oskelt-1");
  }
}

// Records taken by sends and by polls, mixed: each once, all in the order they were made.
TEST(PageQueueTake, SendsAndPollsShareTheRecordsInOrder) {
  auto [tx, q] = PageQueue::make();
  // Below 256, so each record's single byte is a different number.
  constexpr int kRecords = 200;
  std::vector<std::uint8_t> seen;
  auto take = [&](Bytes b) {
    for (auto& r : records(std::move(b))) seen.push_back(r.payload.at(0));
  };
  // Comes back empty at once instead of waiting for a record.
  EXPECT_FALSE(q->take_ready());  // nothing yet
  for (int i = 0; i < kRecords; ++i) {
    tx.send(PageRecord::message({static_cast<std::uint8_t>(i)}));
    // Every third record is left in the queue, so the next take gets two: record 2 waits and comes
    // out with record 3. Records 0 and 3 are taken directly, 1 and 4 by a poll.
    if (i % 3 == 0) {
      if (auto b = q->take_ready()) take(std::move(*b));
      EXPECT_FALSE(q->take_ready());
    } else if (i % 3 == 1) {
      take(vt::live::testing::poll_answer([&](PageQueue::Reply r) { q->poll(std::move(r)); }));
    }
  }
  if (auto b = q->take_ready()) take(std::move(*b));
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) EXPECT_EQ(seen[i], static_cast<std::uint8_t>(i));
  // The end is a poll's to tell.
  tx.reset();
  EXPECT_FALSE(q->take_ready());
  auto last = records(vt::live::testing::poll_answer([&](PageQueue::Reply r) { q->poll(std::move(r)); }));
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].kind, 2);
}
