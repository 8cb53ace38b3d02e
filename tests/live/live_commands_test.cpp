// The live commands through the dispatcher: polls that wait hold no pool thread.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <vector>

#include "common/thread_name.h"
#include "live/commands.h"
#include "live/live_sessions.h"
#include "live/page_records.h"
#include "shell/async_runtime.h"
#include "shell/dispatcher.h"
#include "shell/states.h"

using namespace vt;
using namespace vt::live;
using namespace vt::net;
using namespace std::chrono_literals;
using vt::platform::Invoke;
using vt::platform::InvokeReply;

namespace {

// Built once by the static initializer and then shared by every test here that asks for it, so
// what one test adds to the sessions is still there for the next. Binding the commands inside the
// initializer keeps it to one time. The pointer kept is raw: it holds only as long as the state
// registry owns the object.
LiveSessions& live_state() {
  static LiveSessions* live = [] {
    auto s = std::make_shared<LiveSessions>("/srv/site", true);
    shell::states().manage(s);
    live::bind_commands();
    return s.get();
  }();
  return *live;
}

// Catches the one reply of a dispatched command. The promise takes a single value and the future
// gives it up once, so each dispatch needs its own Answer.
struct Answer {
  // Must stay declared before the future, whose initializer reads it.
  std::shared_ptr<std::promise<InvokeReply>> p = std::make_shared<std::promise<InvokeReply>>();
  std::future<InvokeReply> f = p->get_future();
  vt::platform::InvokeResponder responder() {
    // The closure shares the promise instead of pointing at this Answer, so a reply that comes
    // after the Answer is gone still has somewhere to land.
    auto keep = p;
    return [keep](InvokeReply r) { keep->set_value(std::move(r)); };
  }
};

Invoke invoke(std::string command, std::string json, std::string window) {
  Invoke inv;
  inv.command = std::move(command);
  inv.window = std::move(window);
  inv.body = to_bytes(json);
  return inv;
}

}  // namespace

TEST(LiveCommands, WaitingPollsHoldNoPoolThread) {
  vt::mark_main_thread();
  LiveSessions& live = live_state();
  // Far above the 32 extra threads tolerated below, so one thread per poll could not pass.
  constexpr int kPolls = 300;
  std::vector<Sender<PageRecord>> producers;
  for (int i = 0; i < kPolls; ++i) {
    auto [tx, q] = PageQueue::make();
    producers.push_back(std::move(tx));
    std::lock_guard lock(live.page_conns_mu);
    // Ids run from 1000 to 1299, each tied to the window that the polls name as their caller.
    live.page_conns.emplace(1000 + i, PageConn{"app-oskelt-1", std::move(q), PageConn::Join{}});
  }
  // Read before the first poll is dispatched, since the bound below is on growth.
  const auto threads_before = async_rt::task_threads();
  std::vector<Answer> polls(kPolls);
  for (int i = 0; i < kPolls; ++i)
    ASSERT_TRUE(shell::dispatch(invoke("vt_live_recv", "{\"id\":" + std::to_string(1000 + i) + "}", "app-oskelt-1"),
                                polls[i].responder()));
  // Another async command answers at once, whatever the polls do.
  Answer other;
  ASSERT_TRUE(shell::dispatch(invoke("vt_live_export", "{}", "app-oskelt-1"), other.responder()));
  ASSERT_EQ(other.f.wait_for(20s), std::future_status::ready);
  // The error is the wanted answer here: what counts is that the command ran while all polls were
  // waiting.
  EXPECT_EQ(to_string(other.f.get().data()), "error: no session in this window");
  // A zero wait only looks at the state, so this shows that no poll was answered early, for
  // instance with an empty result.
  for (auto& p : polls) EXPECT_NE(p.f.wait_for(0ms), std::future_status::ready);
  EXPECT_LT(async_rt::task_threads(), threads_before + 32) << "waiting polls took pool threads";
  // Each answers with its own record once it comes.
  for (int i = 0; i < kPolls; ++i) producers[i].send(PageRecord::message({static_cast<std::uint8_t>(i)}));
  for (int i = 0; i < kPolls; ++i) {
    ASSERT_EQ(polls[i].f.wait_for(20s), std::future_status::ready);
    InvokeReply r = polls[i].f.get();
    ASSERT_EQ(r.kind, InvokeReply::Kind::Bytes);
    auto recs = vt::live::testing::records(std::move(r).take_body());
    ASSERT_EQ(recs.size(), 1u);
    // The payload byte wraps at 256: poll 299 expects 43 and poll 256 expects 0 like poll 0, but
    // neighbouring polls always differ, so records swapped between them show up.
    EXPECT_EQ(recs[0].payload, Bytes{static_cast<std::uint8_t>(i)});
  }
}

TEST(LiveCommands, SendAndStartFromTakeBytesOnly) {
  vt::mark_main_thread();
  live_state();
  struct Case {
    const char* command;
    std::map<std::string, std::string> headers;
    const char* error;
  };
  // The second case has both a bad id and a bad body and answers "missing id", which pins the
  // order: the id header is read before the body is judged.
  const Case cases[] = {
      {"vt_live_send", {{"x-vt-live", "1"}}, "expected bytes"},
      {"vt_live_send", {{"x-vt-live", "x"}}, "missing id"},
      {"vt_live_start_from", {}, "expected bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // A JSON body that is no form of bytes.
    Invoke inv = invoke(c.command, "{\"a\":1}", "app-oskelt-1");
    // Set before the dispatch, which takes the whole invoke by move.
    inv.headers = c.headers;
    Answer a;
    ASSERT_TRUE(shell::dispatch(std::move(inv), a.responder()));
    ASSERT_EQ(a.f.wait_for(20s), std::future_status::ready);
    InvokeReply r = a.f.get();
    EXPECT_EQ(r.kind, InvokeReply::Kind::Error);
    EXPECT_EQ(to_string(r.data()), c.error);
  }
}

TEST(LiveCommands, RelayReadsItsArgsAndWantsTheSitesOwnRelay) {
  vt::mark_main_thread();
  live_state();
  struct Case {
    const char* body;
    const char* error;
  };
  // Arguments come as an object by name or as an array by position. They are decoded before the
  // address is judged: the last two cases would fail the relay check as well, yet they answer with
  // the decoding error.
  const Case cases[] = {
      // Without the account state no address is the site's.
      {R"({"args":{"url":"wss://relay.example/live/relay/host/ABCDEFGH","ticket":"t"}})", "not_allowed: not the site's relay"},
      {R"({"args":["wss://relay.example/live/relay/host/ABCDEFGH","t"],"view":"v1"})", "not_allowed: not the site's relay"},
      {R"({"args":["wss://relay.example/live/relay/host/ABCDEFGH"]})",
       "invalid args `args` for command `vt_live_relay`: invalid length 1, expected struct RelayArgs with 2 elements"},
      {R"({"args":{"url":"u","ticket":7}})",
       "invalid args `args` for command `vt_live_relay`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a;
    ASSERT_TRUE(shell::dispatch(invoke("vt_live_relay", c.body, "app-oskelt-1"), a.responder()));
    ASSERT_EQ(a.f.wait_for(20s), std::future_status::ready);
    InvokeReply r = a.f.get();
    EXPECT_EQ(r.kind, InvokeReply::Kind::Error);
    EXPECT_EQ(to_string(r.data()), c.error);
  }
}
