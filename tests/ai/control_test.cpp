/*
 * Exercises the control commands, the connect file, the hand-over of messages to the hub window
 * and the choice of listening port, mostly through direct calls instead of HTTP. Most tests build
 * a Fixture, which points the connect file into a scratch directory and wires the hub callback to
 * a fake window layer. A hand-over then runs from forward_to_hub through that callback into the
 * fake window's script list, and vt_control_reply brings the answer back to a Waiter. The port
 * tests replace the fixture's ephemeral port with the real range, and the last one also sends
 * requests over real connections.
 */
#include "ai/control.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>

#include "ai/control_pipeline.h"
#include "ai/control_server.h"
#include "shell/window_state.h"
#include "support/file_text.h"
#include "support/http_client.h"
#include "support/private_network.h"
#include "support/scratch_dir.h"
#include "shell/windows_fake_host.h"

namespace vt::ai {
namespace {

namespace fs = std::filesystem;

using vt::testing::slurp;

// Uses lstat, so a symlink reports its own mode and not its target's. The mask drops the file type
// bits, which lets a regular file compare equal to plain 0600. A path that does not exist leaves
// the zeroed struct as it is and gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A Control on an ephemeral port whose hand-overs go to a fake window layer, run in place.
struct Fixture {
  // Declared first because suite and connect are initialised from its path. Members are destroyed
  // in reverse order, so control goes before host, which its hub callback uses through the
  // captured this.
  testing::ScratchDir dir;
  shell::Suite suite{dir.path(), std::nullopt, {}, true};
  shell::testing::FakeHost host;
  Control control;
  // Two directory levels that do not exist yet, so a start has to create both and their modes can
  // be checked.
  fs::path connect = dir.path() / "cfg" / "nested" / "connect.json";
  Fixture() {
    ::setenv("VELTRANE_CONNECT_FILE", connect.c_str(), 1);
    // Port 0 lets the system pick a free port, so one attempt is enough and tests running side by
    // side do not compete for a fixed number.
    control.first_port = 0;
    control.port_count = 1;
    control.hub = [this](std::string script, std::function<void(bool)> done) {
      // Stays false when there is no "main" window, which is how a test without host.add("main")
      // gets the no-hub path. The closure writes it by reference, so it must have run before done
      // is called.
      bool ran = false;
      host.on_main([&] {
        if (!host.exists("main")) return;
        host.eval("main", script);
        ran = true;
      });
      done(ran);
    };
  }
  ~Fixture() { ::unsetenv("VELTRANE_CONNECT_FILE"); }
  Json start() { return vt_control_start(control, suite, "main")->json(); }
};

TEST(ControlCommands, GateComesFirst) {
  Fixture f;
  shell::Suite off{f.dir.path(), std::nullopt, {}, false};
  using Fn = CommandResult (*)(Control&, const shell::Suite&, const std::string&);
  // The cast gives the four commands one pointer type for the loop. Dropping a session takes an
  // extra key argument and is therefore checked separately below.
  for (Fn fn : {Fn(&vt_control_start), Fn(&vt_control_stop), Fn(&vt_control_server), Fn(&vt_control_new_token)}) {
    EXPECT_EQ(fn(f.control, off, "main").error(), "off: not the suite");
    EXPECT_EQ(fn(f.control, f.suite, "app-oskelt-1").error(), "not_allowed: only the hub");
  }
  EXPECT_EQ(vt_control_drop_session(f.control, off, "main", "x").error(), "off: not the suite");
  EXPECT_EQ(vt_control_drop_session(f.control, f.suite, "popup-1", "x").error(), "not_allowed: only the hub");
  // A refused command must leave no trace: no server, no token made on the way, and no connect
  // file.
  EXPECT_FALSE(f.control.server);
  EXPECT_FALSE(f.control.token);
  EXPECT_FALSE(fs::exists(f.connect));
}

// Walks one Control through its whole life. The steps build on each other: the token made first is
// the one expected in the start answer, in the file and after the restart, until a new one
// replaces it.
TEST(ControlCommands, StartStopAndTokens) {
  Fixture f;
  // A token made while stopped writes nothing; the next start uses it.
  auto early = vt_control_new_token(f.control, f.suite, "main")->json().get<std::string>();
  EXPECT_EQ(early.size(), 43u);
  // Letters, digits, "-" and "_" need no escaping, so the token can be pasted unchanged into the
  // expected JSON texts below.
  EXPECT_EQ(early.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(f.connect));
  EXPECT_EQ(vt_control_server(f.control, f.suite, "main")->json_text(), R"({"running":false})");

  auto started = vt_control_start(f.control, f.suite, "main");
  ASSERT_TRUE(started) << started.error();
  auto port = started->json()["port"].get<int>();
  // Compared as text and not as parsed JSON, so the key order and the absence of extra fields are
  // checked too.
  EXPECT_EQ(started->json_text(), R"({"port":)" + std::to_string(port) + R"(,"running":true,"token":")" + early +
                                      R"(","url":"http://127.0.0.1:)" + std::to_string(port) + R"(/mcp"})");
  auto first = slurp(f.connect);
  auto doc = Json::parse(first);
  // startedAt cannot be known beforehand, so it is read back from the file and put into the
  // expected text. The pid is this process's own, since the server runs inside the test.
  EXPECT_EQ(first, R"({"pid":)" + std::to_string(::getpid()) + R"(,"startedAt":)" +
                       std::to_string(doc["startedAt"].get<long long>()) + R"(,"token":")" + early +
                       R"(","url":"http://127.0.0.1:)" + std::to_string(port) + R"(/mcp"})");
  EXPECT_EQ(mode_of(f.connect), 0600u);
  EXPECT_EQ(mode_of(f.connect.parent_path()), 0700u);
  EXPECT_EQ(mode_of(f.connect.parent_path().parent_path()), 0700u);

  // A second start changes nothing and leaves the file alone.
  fs::last_write_time(f.connect, fs::file_time_type::clock::now() - std::chrono::hours(1));
  // Read back after being set an hour into the past, because the file system may round the time.
  // Any rewrite would move it to about now, so even a write with identical content shows up.
  auto stamp = fs::last_write_time(f.connect);
  EXPECT_EQ(vt_control_start(f.control, f.suite, "main")->json_text(), started->json_text());
  EXPECT_EQ(fs::last_write_time(f.connect), stamp);
  EXPECT_EQ(slurp(f.connect), first);

  // Stop removes the file; a start keeps the token and writes a new startedAt.
  EXPECT_TRUE(vt_control_stop(f.control, f.suite, "main")->json().is_null());
  EXPECT_FALSE(fs::exists(f.connect));
  // Stopping a server that is already stopped succeeds with the same null answer.
  EXPECT_TRUE(vt_control_stop(f.control, f.suite, "main")->json().is_null());
  // The check below wants a strictly larger startedAt, so the clock must move on between the two
  // starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  auto again = vt_control_start(f.control, f.suite, "main")->json();
  EXPECT_EQ(again["token"], early);
  auto doc2 = Json::parse(slurp(f.connect));
  EXPECT_GT(doc2["startedAt"].get<long long>(), doc["startedAt"].get<long long>());

  // A new token while running ends every session and rewrites the file.
  {
    // The session is planted straight into the server's map, without a client. The lock is needed
    // because the server is running and has its own thread.
    std::lock_guard lock(f.control.server->sessions_mu);
    f.control.server->sessions["abc"] = ControlServer::Clock::now();
  }
  auto fresh = vt_control_new_token(f.control, f.suite, "main")->json().get<std::string>();
  EXPECT_NE(fresh, early);
  EXPECT_TRUE(f.control.server->sessions.empty());
  EXPECT_EQ(Json::parse(slurp(f.connect))["token"], fresh);
  EXPECT_EQ(vt_control_server(f.control, f.suite, "main")->json()["token"], fresh);

  // Dropping a session.
  {
    std::lock_guard lock(f.control.server->sessions_mu);
    f.control.server->sessions["control:me"] = ControlServer::Clock::now();
  }
  // The answer tells whether a session was really removed: true the first time, false once it is
  // gone, and false again below when no server is running.
  EXPECT_EQ(vt_control_drop_session(f.control, f.suite, "main", "control:me")->json(), true);
  EXPECT_EQ(vt_control_drop_session(f.control, f.suite, "main", "control:me")->json(), false);
  EXPECT_TRUE(vt_control_stop(f.control, f.suite, "main"));
  EXPECT_EQ(vt_control_drop_session(f.control, f.suite, "main", "control:me")->json(), false);
}

TEST(ControlConnectFile, PrivateOverAnOldFileAndNeverThroughALink) {
  Fixture f;
  fs::create_directories(f.connect.parent_path());
  { std::ofstream(f.connect) << "old"; }
  ::chmod(f.connect.c_str(), 0644);
  write_connect_file("http://127.0.0.1:1/mcp", "t");
  EXPECT_EQ(mode_of(f.connect), 0600u);
  EXPECT_EQ(Json::parse(slurp(f.connect))["token"], "t");

  // A link planted at the target is replaced, and what it pointed at is untouched.
  fs::path victim = f.dir.path() / "victim";
  { std::ofstream(victim) << "keep"; }
  // create_symlink fails if the name is already taken, so the file from the first half has to go
  // first.
  fs::remove(f.connect);
  fs::create_symlink(victim, f.connect);
  write_connect_file("http://127.0.0.1:1/mcp", "t2");
  EXPECT_FALSE(fs::is_symlink(f.connect));
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_EQ(Json::parse(slurp(f.connect))["token"], "t2");
  // No temporary file is left beside it.
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(f.connect.parent_path())) ++entries;
  // Only connect.json itself may be there; a leftover temporary file would make the count 2.
  EXPECT_EQ(entries, 1);
}

TEST(ControlConnectFile, Path) {
  testing::ScratchDir dir;
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  // An empty value and a relative path are both ignored, and the path falls back to the one under
  // XDG_CONFIG_HOME, just as when the variable is unset.
  for (const char* v : {"", "relative/connect.json"}) {
    ::setenv("VELTRANE_CONNECT_FILE", v, 1);
    EXPECT_EQ(connect_file_path(), dir.path() / "Veltrane Brevan" / "connect.json") << v;
  }
  ::setenv("VELTRANE_CONNECT_FILE", "/x/y.txt", 1);
  EXPECT_EQ(connect_file_path(), fs::path("/x/y.txt"));
  ::unsetenv("VELTRANE_CONNECT_FILE");
  EXPECT_EQ(connect_file_path(), dir.path() / "Veltrane Brevan" / "connect.json");
  ::unsetenv("XDG_CONFIG_HOME");
}

// Turns the hand-over callback into a future a test can wait on. The callback keeps a pointer to
// the Waiter, so the Waiter must outlive any call to it. A second delivery would make set_value
// throw. p comes before f because f is initialised from it.
struct Waiter {
  std::promise<HubResult> p;
  std::future<HubResult> f = p.get_future();
  std::function<void(HubResult)> done() {
    return [this](HubResult r) { p.set_value(std::move(r)); };
  }
};

TEST(ControlHandOver, NoHubAnswersAtOnceAndLeavesNoSlot) {
  Fixture f;
  Waiter w;
  forward_to_hub(f.control, Json{{"id", 1}}, "k", w.done());
  // A zero wait demands that the answer was already given when forward_to_hub returned.
  ASSERT_EQ(w.f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(w.f.get().kind, HubResult::Kind::None);
  EXPECT_EQ(f.control.reply_slots->size(), 0u);
}

TEST(ControlHandOver, RepliesReachTheirSlotOnce) {
  Fixture f;
  f.host.add("main");
  f.host.add("app-oskelt-1");
  Waiter w;
  Json message = {{"jsonrpc", "2.0"}, {"id", 5}, {"method", "tools/list"}};
  // The key holds a quote and a backslash to show that it is escaped before it goes into the
  // script. The message is dumped twice in the expected text: once into JSON, then into a quoted
  // string literal the page receives as one argument.
  auto id = forward_to_hub(f.control, message, "ke\"y\\", w.done());
  EXPECT_EQ(id, 1u);
  ASSERT_EQ(f.host.scripts("main").size(), 1u);
  EXPECT_EQ(f.host.scripts("main")[0],
            "window.__vtDesktopControl?window.__vtDesktopControl(1," + Json(message.dump()).dump() +
                R"(,{id:"ke\"y\\"}):window.__vtIpc.invoke("vt_control_reply",{id:1,answer:null,missing:true}))");
  // An app window cannot answer; the slot stays.
  EXPECT_EQ(vt_control_reply(f.control, "app-oskelt-1", id, Json{{"x", 1}}, false).error(), "not_allowed: only the hub");
  // The refused reply must not use up the slot, or the hub's real answer just below would find
  // nothing to complete.
  EXPECT_EQ(f.control.reply_slots->size(), 1u);
  EXPECT_TRUE(vt_control_reply(f.control, "main", id, Json{{"ok", true}}, false)->json().is_null());
  auto r = w.f.get();
  EXPECT_EQ(r.kind, HubResult::Kind::Answer);
  EXPECT_EQ(r.answer, (Json{{"ok", true}}));
  // A second reply is dropped and still answers null.
  EXPECT_TRUE(vt_control_reply(f.control, "main", id, Json{{"ok", false}}, false)->json().is_null());
  EXPECT_EQ(f.control.reply_slots->size(), 0u);
}

TEST(ControlHandOver, LateMissingAndNullReplies) {
  Fixture f;
  f.host.add("main");
  // Late: the hand-over ended first.
  Waiter late;
  auto id = forward_to_hub(f.control, Json{{"id", 1}}, "k", late.done());
  drop_reply_slot(f.control, id);
  EXPECT_TRUE(vt_control_reply(f.control, "main", id, Json{{"ok", true}}, false));
  // The promise lives in the Waiter, so dropping the slot leaves the future pending and a timeout
  // proves that the late reply was not delivered.
  EXPECT_EQ(late.f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Missing: the hub is not listening, answered with the message's own id.
  Waiter missing;
  // A string id shows that the error answer echoes the id with its type. The missing flag wins
  // over the answer passed along with it, so {"ignored":1} does not appear in the result.
  id = forward_to_hub(f.control, Json{{"id", "m-7"}, {"method", "ping"}}, "k", missing.done());
  EXPECT_TRUE(vt_control_reply(f.control, "main", id, Json{{"ignored", 1}}, true));
  auto r = missing.f.get();
  EXPECT_EQ(r.answer.dump(),
            R"({"error":{"code":-32603,"message":"Brevan's hub is not listening"},"id":"m-7","jsonrpc":"2.0"})");
  // The page's null.
  Waiter null;
  id = forward_to_hub(f.control, Json{{"id", 2}}, "k", null.done());
  EXPECT_TRUE(vt_control_reply(f.control, "main", id, nullptr, false));
  // A null from the page is a kind of its own, distinct from Kind::None, which means that no hub
  // took the message.
  EXPECT_EQ(null.f.get().kind, HubResult::Kind::Null);
  EXPECT_EQ(f.control.reply_slots->size(), 0u);
}

// The program's hub runner goes through the window layer from a worker.
TEST(ControlHandOver, HubRunnerUsesTheWindowLayer) {
  // The runner calls on_main from another thread while the test adds a window and reads the
  // scripts, so both sides take the same mutex.
  struct LockedHost : shell::testing::FakeHost {
    std::mutex mu;
    bool on_main(const std::function<void()>& fn) override {
      std::lock_guard lock(mu);
      fn();
      return true;
    }
  } host;
  auto run = hub_runner(host);
  std::promise<bool> none;
  run("1", [&](bool ran) { none.set_value(ran); });
  EXPECT_FALSE(none.get_future().get());
  {
    std::lock_guard lock(host.mu);
    host.add("main");
  }
  std::promise<bool> some;
  run("2", [&](bool ran) { some.set_value(ran); });
  EXPECT_TRUE(some.get_future().get());
  std::lock_guard lock(host.mu);
  // Script "1" was handed over before the window existed and must not be kept and run later.
  EXPECT_EQ(host.scripts("main"), std::vector<std::string>{"2"});
}

}  // namespace
}  // namespace vt::ai

namespace vt::ai {
namespace {

// Binds the real port range: these tests share a CTest resource lock, and each runs in a network
// of its own where it can (other tests' ephemeral ports come from a range that covers it).
TEST(ControlPorts, TakesTheLastFreePortAndFailsWhenAllAreHeld) {
  vt::testing::enter_private_network();
  namespace asio = boost::asio;
  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> held;
  // Adds to held only when open, bind and listen all succeed. A port that is already taken is
  // skipped without failing the test, and its acceptor is closed when it goes out of scope.
  auto hold = [&](std::uint16_t port) {
    auto a = std::make_unique<asio::ip::tcp::acceptor>(io);
    boost::system::error_code ec;
    a->open(asio::ip::tcp::v4(), ec);
    a->bind({asio::ip::address_v4::loopback(), port}, ec);
    if (!ec) a->listen(16, ec);
    if (!ec) held.push_back(std::move(a));
  };
  // The bound stops one short of the range's end, so 47634 stays free and the server has to try
  // its way past the earlier ports to reach it.
  for (std::uint16_t p = kFirstControlPort; p < kFirstControlPort + kControlPortCount - 1; ++p) hold(p);
  Fixture f;
  f.control.first_port = kFirstControlPort;
  f.control.port_count = kControlPortCount;
  auto started = vt_control_start(f.control, f.suite, "main");
  if (!started) GTEST_SKIP() << "47634 is held by another program";
  EXPECT_EQ(started->json()["port"], 47634);
  ASSERT_TRUE(vt_control_stop(f.control, f.suite, "main"));
  // The listener closes on the server's thread; wait until the port can be bound.
  for (int i = 0; i < 200 && held.size() < kControlPortCount; ++i) {
    hold(47634);
    if (held.size() < kControlPortCount) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Reached only if the first loop also got each of its ports. From here on the test itself holds
  // the full range, so the next start has nowhere to go.
  ASSERT_EQ(held.size(), static_cast<std::size_t>(kControlPortCount));
  auto failed = vt_control_start(f.control, f.suite, "main");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no free port near 47615");
  // A failed start must leave the control in the stopped state, not half started.
  EXPECT_EQ(vt_control_server(f.control, f.suite, "main")->json_text(), R"({"running":false})");
}

// Stop answers once the listener is closed: a request sent after it is refused at the TCP
// level, on a new connection or an old keep-alive one, and a start at once takes the same port.
TEST(ControlPorts, StopAnswersOnceClosedAndStartTakesThePortAgain) {
  vt::testing::enter_private_network();
  Fixture f;
  f.control.first_port = kFirstControlPort;
  f.control.port_count = kControlPortCount;
  // Even with no hub to take the message, a ping to /control is answered with status 200, so the
  // status checks here depend only on the server itself.
  f.control.hub = [](std::string, std::function<void(bool)> done) { done(false); };  // answered at once
  auto started = vt_control_start(f.control, f.suite, "main");
  ASSERT_TRUE(started) << started.error();
  const auto port = started->json()["port"].get<std::uint16_t>();
  const std::string token = started->json()["token"].get<std::string>();
  const vt::testing::HeaderList headers = {{"Host", "127.0.0.1:" + std::to_string(port)},
                                           {"Authorization", "Bearer " + token},
                                           {"Content-Type", "application/json"}};
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  auto keep = std::make_unique<vt::testing::RawHttp>(port);
  ASSERT_EQ(keep->exchange("POST", "/control", headers, ping)->status, 200u);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(vt_control_stop(f.control, f.suite, "main"));
    // Connecting happens in the constructor, so a closed listener shows up as an exception.
    EXPECT_THROW(vt::testing::RawHttp refused(port), std::exception);
    // The connection opened before the stop must be dead as well; exchange then returns no answer.
    EXPECT_FALSE(keep->exchange("POST", "/control", headers, ping));
    auto again = vt_control_start(f.control, f.suite, "main");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->json()["port"], port);
    EXPECT_EQ(again->json()["token"], token);
    // Opened anew in each round, so that the next stop again meets a live keep-alive connection.
    keep = std::make_unique<vt::testing::RawHttp>(port);
    auto a = keep->exchange("POST", "/control", headers, ping);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200u);
  }
  ASSERT_TRUE(vt_control_stop(f.control, f.suite, "main"));
}

}  // namespace
}  // namespace vt::ai
