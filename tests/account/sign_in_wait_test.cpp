// The sign-in's website exchanges through the dispatcher: status requests and sign-in polls that
// the website holds wait on the network thread and the sign-in timer, holding no pool thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/commands.h"
#include "account/sign_in.h"
#include "account_rig.h"
#include "common/bytes.h"
#include "common/thread_name.h"
#include "shell/async_runtime.h"
#include "shell/dispatcher.h"
#include "shell/states.h"
#include "support/scratch_dir.h"
#include "support/website_double.h"

namespace vt::account {
namespace {

using nlohmann::json;
using platform::Invoke;
using platform::InvokeReply;
using testing::Rig;
using vt::testing::ScratchDir;
using vt::testing::TestCa;
using vt::testing::WebsiteDouble;
using namespace std::chrono_literals;

// Catches one dispatched reply as a future. The responder holds its own share of the promise, so a
// reply that comes after this object has gone still has somewhere to land. p must stay declared
// before f, which is made from it, and a second reply would throw from set_value.
struct Reply {
  std::shared_ptr<std::promise<InvokeReply>> p = std::make_shared<std::promise<InvokeReply>>();
  std::future<InvokeReply> f = p->get_future();
  platform::InvokeResponder responder() {
    auto keep = p;
    return [keep](InvokeReply r) { keep->set_value(std::move(r)); };
  }
};

Invoke invoke(std::string command, std::string window) {
  Invoke inv;
  inv.command = std::move(command);
  inv.window = std::move(window);
  inv.body = to_bytes(std::string("{}"));
  return inv;
}

std::string text_of(const InvokeReply& r) {
  auto d = r.data();
  return std::string(d.begin(), d.end());
}

// Tests done before the clock, so a condition that already holds returns without sleeping. The
// limit is looked at only between calls and cannot cut short a done that blocks.
template <class F>
bool eventually(F done, std::chrono::seconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(SignInWaits, HeldExchangesHoldNoPoolThread) {
  vt::mark_main_thread();
  ScratchDir dir;
  TestCa ca(dir.path() / "ca");
  WebsiteDouble site(dir.path() / "site", ca.issue("site", "127.0.0.1"));
  ::setenv("SSL_CERT_FILE", ca.cert().c_str(), 1);
  const json user = {{"status", 200},
                     {"hold", "me"},
                     {"body", {{"data", {{"user", {{"name", "Ann"}, {"email", "ann@example.test"}}}}}}}};
  // The labels "me" and "token" hold those answers back until release() is called with the same
  // label. The code request has no label, so sign-ins can start while the rest is held.
  site.script({{"/api/v1/device/code",
                {{"status", 200},
                 {"body",
                  {{"data",
                    {{"device_code", "dc1"}, {"user_code", "AB-12"}, {"expires_in", 600}, {"interval", 5}}}}}}},
               {"/api/v1/device/token",
                {{"status", 200}, {"hold", "token"}, {"body", {{"data", {{"access_token", "vtb_polled"}}}}}}},
               {"/api/v1/me", user}});

  // The hub's account is signed in without its person yet, so each status asks the website.
  // Held answers outlast the test's own deadlines, never the client's limit.
  constexpr auto kLimit = std::chrono::minutes(5);
  constexpr std::size_t kBody = 200u * 1024 * 1024;
  Rig hub(site.origin(), true, true, kBody, kLimit);
  hub.store->put(hub.key(), "vtb_old");
  // dispatch() is given only a command and a window, so the account has to be registered before
  // the first status goes out.
  shell::states().manage(hub.account);
  bind_commands();

  // Together 80 exchanges are held at once; if each kept a pool thread, the counters checked below
  // could not fall to 0.
  constexpr int kStatus = 64;
  constexpr int kPolls = 16;
  std::vector<Reply> statuses(kStatus);
  for (int i = 0; i < kStatus; ++i)
    ASSERT_TRUE(shell::dispatch(invoke("vt_account_status", "main"), statuses[i].responder()));
  // Sign-ins elsewhere, each with its poll's token request held.
  std::vector<std::unique_ptr<Rig>> polls;
  for (int i = 0; i < kPolls; ++i) {
    polls.push_back(std::make_unique<Rig>(site.origin(), true, true, kBody, kLimit));
    // Returns in state waiting although the token answer is held, because the command does not
    // wait for its poll.
    auto r = vt_account_sign_in(*polls.back()->account);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->json()["state"], "waiting");
  }
  // Both counts must be reached first; otherwise the pool counters could read 0 just because the
  // requests had not started.
  ASSERT_TRUE(eventually([&] { return site.held_count("/api/v1/me") >= static_cast<std::size_t>(kStatus); }))
      << site.held_count("/api/v1/me");
  ASSERT_TRUE(eventually([&] { return site.held_count("/api/v1/device/token") >= static_cast<std::size_t>(kPolls); }))
      << site.held_count("/api/v1/device/token");

  // While all of them wait, a command from another window answers.
  Reply other;
  ASSERT_TRUE(shell::dispatch(invoke("vt_account_open_device", "app-oskelt-2"), other.responder()));
  ASSERT_EQ(other.f.wait_for(20s), std::future_status::ready);
  // An error is the right answer here: the hub never started a sign-in, so it has no code to open.
  // What counts is that the reply comes while the others are held.
  EXPECT_EQ(other.f.get().kind, InvokeReply::Kind::Error);
  for (auto& s : statuses) EXPECT_NE(s.f.wait_for(0ms), std::future_status::ready);
  for (auto& p : polls) EXPECT_FALSE(p->account->wait_polls_ended(0ms));
  // Polled, not read once, since a task may still be winding up just after it has handed its
  // request over.
  EXPECT_TRUE(eventually([] { return async_rt::tasks_in_flight() == 0; }, 5s))
      << async_rt::tasks_in_flight() << " worker pool tasks held";
  EXPECT_TRUE(eventually([] { return async_rt::blocking_in_flight() == 0; }, 5s))
      << async_rt::blocking_in_flight() << " blocking pool tasks held";

  // Released, each status answers with the person and each poll signs its account in.
  site.release("me");
  for (int i = 0; i < kStatus; ++i) {
    ASSERT_EQ(statuses[i].f.wait_for(60s), std::future_status::ready) << i;
    InvokeReply r = statuses[i].f.get();
    ASSERT_EQ(r.kind, InvokeReply::Kind::Json) << text_of(r);
    auto j = json::parse(text_of(r));
    EXPECT_EQ(j["state"], "signed_in") << i;
    EXPECT_EQ(j["user"], (json{{"email", "ann@example.test"}, {"name", "Ann"}})) << i;
  }
  // Released after "me" on purpose: with its token each poll goes on to ask for the person, and
  // that answer must no longer be held or finish() would not see the end.
  site.release("token");
  for (auto& p : polls) {
    ASSERT_TRUE(p->finish());
    EXPECT_EQ(p->status()["state"], "signed_in");
    EXPECT_EQ(p->status()["user"]["name"], "Ann");
    EXPECT_EQ(p->store->peek(p->key()), "vtb_polled");
  }
}

// A poll's wait on the real clock is a timer: a cancel ends the attempt at once, without
// waiting out the interval, and no request is sent after it.
TEST(SignInWaits, CancelCutsTheTimersWait) {
  ScratchDir dir;
  TestCa ca(dir.path() / "ca");
  WebsiteDouble site(dir.path() / "site", ca.issue("site", "127.0.0.1"));
  ::setenv("SSL_CERT_FILE", ca.cert().c_str(), 1);
  // The interval of 1800 seconds is far longer than the 20 seconds allowed after the cancel, so
  // the test passes only if the wait is really cut. The expiry of 3600 keeps the deadline from
  // ending it first.
  site.script({{"/api/v1/device/code",
                {{"status", 200},
                 {"body",
                  {{"data",
                    {{"device_code", "dc1"}, {"user_code", "AB-12"}, {"expires_in", 3600}, {"interval", 1800}}}}}}},
               {"/api/v1/device/token", {{"status", 400}, {"body", {{"code", "authorization_pending"}}}}}});
  AccountSettings s;
  s.site_url = site.origin();
  s.token_prefix = "vtb_";
  s.service = "com.veltrane.brevan";
  s.version = "0.11.0";
  s.timeout = 10s;
  AccountLinks links;
  links.store = std::make_shared<platform::ScriptedCredentialStore>();
  // The real clock is the point of this test, so the account is put together by hand here, not
  // taken from a Rig with its scripted clock.
  links.clock = system_poll_clock();
  shell::ShellConfig cfg;
  auto account = std::make_shared<Account>(cfg, "desk", s, std::move(links));
  auto r = vt_account_sign_in(*account);
  ASSERT_TRUE(r) << r.error();
  // Shows that the poll is really waiting before the cancel; without it, an attempt that had
  // already ended would pass as well.
  EXPECT_FALSE(account->wait_polls_ended(200ms));
  ASSERT_TRUE(vt_account_cancel(*account));
  EXPECT_TRUE(account->wait_polls_ended(20s)) << "the poll waited out its interval";
  // Read only after the poll has ended, so a request sent on the way out would be counted too.
  EXPECT_TRUE(site.requests_to("/api/v1/device/token").empty());
}

}  // namespace
}  // namespace vt::account
