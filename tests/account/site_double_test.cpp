// Sign-in against the website double over real TLS, with a per-run test CA.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "account/cloud_proxy.h"
#include "account_rig.h"
#include "net/http_client.h"
#include "support/scratch_dir.h"
#include "support/website_double.h"

namespace vt::account {
namespace {

using nlohmann::json;
using platform::ScriptedCredentialStore;
using testing::Rig;
using vt::testing::ScratchDir;
using vt::testing::TestCa;
using vt::testing::WebsiteDouble;

// Gives a test its own scratch folder, certificate authority and HTTPS website; the test makes its
// own Rig from the site's origin. vt_account_sign_in returns once the code answer is in, while the
// polling goes on behind it, so tests call rig.finish() before they look at the end state.
class SiteDouble : public ::testing::Test {
 protected:
  SiteDouble() : ca(dir.path() / "ca"), site(dir.path() / "site", ca.issue("site", "127.0.0.1")) {
    ::setenv("SSL_CERT_FILE", ca.cert().c_str(), 1);
  }
  // The answer that starts a device sign-in. Its pages are built on the caller's origin, and the
  // tests expect the complete address, the one that carries the code, to be opened. The interval
  // of 1 keeps the wait between polls short.
  json code_step(const std::string& origin) {
    return {{"status", 200},
            {"body",
             {{"data",
               {{"device_code", "dc1"},
                {"user_code", "AB-12"},
                {"verification_uri", origin + "/device"},
                {"verification_uri_complete", origin + "/device?code=AB-12"},
                {"expires_in", 600},
                {"interval", 1}}}}}};
  }
  static json token_step(const std::string& token) { return {{"status", 200}, {"body", {{"data", {{"access_token", token}}}}}}; }
  static json user_step() {
    return {{"status", 200}, {"body", {{"data", {{"user", {{"name", "Ann"}, {"email", "ann@example.test"}}}}}}}};
  }
  // An empty `error` stands for a transport failure, whose text is checked by its "network: "
  // prefix alone; otherwise the error must match exactly. The function returns void because the
  // ASSERT macros inside it return without a value.
  void second_sign_in_fails(const json& second_code, const std::string& error);
  static std::optional<std::string> header(const json& req, const std::string& name) {
    // operator[] on a const json with a missing key is undefined, so the key is looked for first.
    // An absent header comes back as nullopt, which lets a test tell "not sent" from "sent empty".
    if (!req["headers"].contains(name)) return std::nullopt;
    return req["headers"][name].get<std::string>();
  }

  // Members are built in this order and the constructor relies on it: the CA writes below `dir`,
  // and the site's certificate is issued by `ca`.
  ScratchDir dir;
  TestCa ca;
  WebsiteDouble site;
};

TEST_F(SiteDouble, SignInOverTls) {
  // The array answers the polls one after another: the first gets "pending", the second the token.
  // With the code request before them and the profile request after, that makes the four requests
  // counted below.
  site.script({{"/api/v1/device/code", code_step(site.origin())},
               {"/api/v1/device/token", json::array({{{"status", 400}, {"body", {{"code", "authorization_pending"}}}},
                                                     token_step("vtb_fresh")})},
               {"/api/v1/me", user_step()}});
  Rig rig(site.origin(), true);
  auto r = vt_account_sign_in(*rig.account);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(rig.finish());
  auto pushed = rig.pushed();
  // The pending answer pushes nothing of its own: the page hears "waiting" when the code is there
  // and "signed_in" at the end.
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(pushed[0]["state"], "waiting");
  EXPECT_EQ(pushed[1]["state"], "signed_in");
  EXPECT_EQ(pushed[1]["user"], json::parse(R"({"email":"ann@example.test","name":"Ann"})"));
  EXPECT_EQ(*rig.store->peek(rig.key()), "vtb_fresh");
  EXPECT_EQ(rig.opened_urls(), std::vector<std::string>{site.origin() + "/device?code=AB-12"});

  auto reqs = site.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0]["body"], R"j({"client_name":"Brevan (desk)","platform":"linux"})j");
  EXPECT_EQ(reqs[1]["body"], R"({"device_code":"dc1"})");
  for (auto& q : reqs) {
    EXPECT_EQ(header(q, "user-agent"), "Veltrane-desktop/0.11.0");
    // The token goes to the profile and logout paths alone. The device paths are checked for the
    // absence of the header, so a token sent too widely fails here too.
    bool wants_auth = q["path"] == "/api/v1/me" || q["path"] == "/api/v1/logout";
    EXPECT_EQ(header(q, "authorization").has_value(), wants_auth) << q["path"];
  }
  EXPECT_EQ(header(reqs[3], "authorization"), "Bearer vtb_fresh");
  // The token is in no pushed script and no answer.
  for (auto& p : rig.pushes) EXPECT_EQ(p.find("vtb_fresh"), std::string::npos);
  EXPECT_EQ(r->json_text().find("vtb_fresh"), std::string::npos);

  // Sign-out tells the website with the token; a 401 counts as done.
  site.script({{"/api/v1/logout", {{"status", 401}}}});
  // The earlier script has no logout path, so it is set just before. A 401 means the website no
  // longer accepts this token, which is what a sign-out wants, hence the null reason.
  auto out = json::parse(vt_account_sign_out(*rig.account)->json_text());
  EXPECT_EQ(out["state"], "signed_out");
  EXPECT_TRUE(out["reason"].is_null());
  auto logout = site.requests_to("/api/v1/logout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(header(logout[0], "authorization"), "Bearer vtb_fresh");
}

TEST_F(SiteDouble, UntrustedCertificatesFail) {
  // Two different faults, one per server: `stranger` has the right address in a certificate from a
  // CA the client was not given, `misnamed` has a certificate from the trusted CA for a host that
  // is not the one dialled. Checking the chain alone would let the second through, checking the
  // name alone the first.
  TestCa other(dir.path() / "other-ca");
  WebsiteDouble stranger(dir.path() / "stranger", other.issue("site", "127.0.0.1"));
  WebsiteDouble misnamed(dir.path() / "misnamed", ca.issue("misnamed", "other.example"));
  for (auto origin : {stranger.origin(), misnamed.origin("localhost")}) {
    SCOPED_TRACE(origin);
    Rig rig(origin, true);
    auto r = vt_account_sign_in(*rig.account);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("network: ")) << r.error();
  }
  // The handshake fails before HTTP begins, so the sites have seen no request at all, not even one
  // that was later thrown away.
  EXPECT_TRUE(stranger.requests().empty());
  EXPECT_TRUE(misnamed.requests().empty());
}

// Separates answers that arrive but hold no usable code, which give the default refusal, from
// answers that do not arrive whole, which give a "network: " error. An oversized body counts among
// the latter, as the 11 MiB case shows.
TEST_F(SiteDouble, BadCodeAnswers) {
  struct Case {
    const char* name;
    json step;
    bool network;  // a transport failure, else the default refusal
  } cases[] = {
      {"not json", {{"raw", "<html>"}}, false},
      {"device_code a number", {{"body", {{"data", {{"device_code", 5}}}}}}, false},
      {"11 MiB", {{"size", 11 * 1024 * 1024}}, true},
      {"cut", {{"body", {{"data", {{"device_code", "dc"}, {"pad", std::string(4000, 'x')}}}}}, {"cut", true}}, true},
      {"trickle past the limit", {{"raw", std::string(200, 'x')}, {"trickle", {{"bytes", 1}, {"every", 0.05}}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site.script({{"/api/v1/device/code", c.step}});
    Rig rig(site.origin(), true);
    auto settings = rig.account->settings;
    // A lambda, so that the trickle case can build its own account while the others use the rig's.
    // The trickle sends 200 bytes at one per 0.05 s, about 10 s in all against a limit of 1 s.
    // Bytes keep coming, so a limit on silence would not end it; a limit on the whole call does.
    auto r = [&] {
      if (std::string(c.name) != "trickle past the limit") return vt_account_sign_in(*rig.account);
      // A short limit for the trickle: one limit per call, settable.
      settings.timeout = std::chrono::milliseconds(1000);
      AccountLinks links = rig.account->links();
      links.send = nullptr;
      // The limit goes in with the settings, so a shorter one needs a second account. It lives
      // until the lambda returns, after the call has answered.
      auto quick = std::make_shared<Account>(shell::ShellConfig{}, "desk", settings, links);
      return vt_account_sign_in(*quick);
    }();
    ASSERT_FALSE(r);
    if (c.network) EXPECT_TRUE(r.error().starts_with("network: ")) << r.error();
    else EXPECT_EQ(r.error(), kNoCodeDefault);
  }
}

// Talks to net::Client directly, without an account. The refused addresses are plain http, one
// with a user name and password in it, and one that does not parse; the first two point at the
// site's real port, so it is the form of the address that is refused.
TEST_F(SiteDouble, ClientRefusesWhatItMustNotSend) {
  net::ClientOptions o;
  o.user_agent = "t";
  net::Client client(o);
  site.script({{"/r", {{"status", 302}, {"headers", {{"Location", site.origin() + "/elsewhere"}}}}}});
  auto redirect = client.send({.method = "GET", .url = site.origin() + "/r", .headers = {}, .body = {}, .max_body = {}, .expect_host = {}, .direct = false, .keep_status = false});
  ASSERT_TRUE(redirect) << redirect.error();
  EXPECT_EQ(redirect->status, 302);  // answered, never followed
  EXPECT_EQ(site.requests_to("/elsewhere").size(), 0u);
  for (std::string url : {"http://127.0.0.1:" + std::to_string(site.port()) + "/r",
                          "https://user:pw@127.0.0.1:" + std::to_string(site.port()) + "/r", std::string("not a url")}) {
    auto r = client.send({.method = "GET", .url = url, .headers = {}, .body = {}, .max_body = {}, .expect_host = {}, .direct = false, .keep_status = false});
    EXPECT_FALSE(r) << url;
  }
}

// The races: each ends with the later command's token and status.
TEST_F(SiteDouble, CancelDuringTheTokenRequest) {
  // "hold" keeps the answer back at the website until release() is called with the same label,
  // which fixes the order of a race without timing.
  site.script({{"/api/v1/device/code", code_step(site.origin())},
               {"/api/v1/device/token", {{"status", 200}, {"hold", "token"}, {"body", {{"data", {{"access_token", "vtb_late"}}}}}}}});
  Rig rig(site.origin(), true);
  // With an old token in the store, cancelling leads back to "signed_in" and not to "signed_out".
  rig.store->put(rig.key(), "vtb_old");
  ASSERT_TRUE(vt_account_sign_in(*rig.account));
  // Without this wait the cancel could come before the poll was sent, and the late answer would
  // not be tested.
  ASSERT_TRUE(site.wait_held("/api/v1/device/token"));
  auto c = json::parse(vt_account_cancel(*rig.account)->json_text());
  EXPECT_EQ(c["state"], "signed_in");
  // The approval now arrives for a sign-in that was cancelled. Its token must be dropped: neither
  // the store nor the last pushed state may change because of it.
  site.release("token");
  ASSERT_TRUE(rig.finish());
  EXPECT_EQ(*rig.store->peek(rig.key()), "vtb_old");
  EXPECT_EQ(rig.status()["state"], "signed_in");
  EXPECT_EQ(rig.pushed().back()["state"], "signed_in");
}

TEST_F(SiteDouble, SignOutBetweenAnswerAndStore) {
  site.script({{"/api/v1/device/code", code_step(site.origin())},
               {"/api/v1/device/token", token_step("vtb_new")},
               {"/api/v1/me", user_step()},
               {"/api/v1/logout", {{"status", 200}}}});
  Rig rig(site.origin(), true);
  // Stops the sign-in at the moment it has the new token but has not yet written it, the one point
  // where a sign-out could find nothing to delete and be overtaken by the write.
  rig.store->hold(ScriptedCredentialStore::Op::Write);
  ASSERT_TRUE(vt_account_sign_in(*rig.account));
  ASSERT_TRUE(rig.store->wait_held(ScriptedCredentialStore::Op::Write));
  // Runs on its own thread because it blocks on the held write. Called on this thread, it would
  // keep the release below from being reached.
  std::thread out([&] { (void)vt_account_sign_out(*rig.account); });
  // The sign-out waits for the store that began before it, then takes the token away again.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  rig.store->release(ScriptedCredentialStore::Op::Write);
  out.join();
  ASSERT_TRUE(rig.finish());
  EXPECT_FALSE(rig.store->peek(rig.key()));
  EXPECT_EQ(rig.status()["state"], "signed_out");
  EXPECT_EQ(rig.pushed().back()["state"], "signed_out");
}

TEST_F(SiteDouble, SignOutDuringTheProfileFetch) {
  site.script({{"/api/v1/device/code", code_step(site.origin())},
               {"/api/v1/device/token", token_step("vtb_new")},
               {"/api/v1/me", {{"status", 200}, {"hold", "me"}, {"body", {{"data", {{"user", {{"name", "Ann"}}}}}}}}},
               {"/api/v1/logout", {{"status", 200}}}});
  Rig rig(site.origin(), true);
  ASSERT_TRUE(vt_account_sign_in(*rig.account));
  ASSERT_TRUE(site.wait_held("/api/v1/me"));
  // Unlike the store write, the profile request is not waited for: the sign-out answers while "me"
  // is still held. The profile that comes afterwards must not push "signed_in" over it.
  auto out = json::parse(vt_account_sign_out(*rig.account)->json_text());
  EXPECT_EQ(out["state"], "signed_out");
  site.release("me");
  ASSERT_TRUE(rig.finish());
  EXPECT_FALSE(rig.store->peek(rig.key()));
  EXPECT_EQ(rig.status()["state"], "signed_out");
  EXPECT_EQ(rig.pushed().back()["state"], "signed_out");
}

// The earlier sign-in keeps its code and its poll: approved later, it still signs in. Its poll
// request is held at the website while the second sign-in's code request fails.
void SiteDouble::second_sign_in_fails(const json& second_code, const std::string& error) {
  const json approve = {{"status", 200}, {"hold", "approve"}, {"body", {{"data", {{"access_token", "vtb_first"}}}}}};
  site.script({{"/api/v1/device/code", code_step(site.origin())},
               {"/api/v1/device/token", approve},
               {"/api/v1/me", user_step()}});
  Rig rig(site.origin(), true);
  ASSERT_TRUE(vt_account_sign_in(*rig.account));
  ASSERT_TRUE(site.wait_held("/api/v1/device/token"));
  // The whole script is given again with the new code answer. The first poll is already held under
  // "approve" and stays so until the release below.
  site.script({{"/api/v1/device/code", second_code}, {"/api/v1/device/token", approve}, {"/api/v1/me", user_step()}});
  auto second = vt_account_sign_in(*rig.account);
  ASSERT_FALSE(second);
  if (error.empty()) EXPECT_TRUE(second.error().starts_with("network: ")) << second.error();
  else EXPECT_EQ(second.error(), error);
  // The failed second attempt must not touch what is on show: the state and the code are still
  // those of the first sign-in.
  EXPECT_EQ(rig.status()["state"], "waiting");
  EXPECT_EQ(rig.status()["code"], "AB-12");
  // The code on show is the one still polled for, so the device page opens it.
  ASSERT_TRUE(vt_account_open_device(*rig.account));
  EXPECT_EQ(rig.opened_urls().back(), site.origin() + "/device?code=AB-12");

  site.release("approve");
  ASSERT_TRUE(rig.finish());
  EXPECT_EQ(rig.status()["state"], "signed_in");
  EXPECT_EQ(*rig.store->peek(rig.key()), "vtb_first");
  // Had the second attempt replaced the poll, a request with another device code, such as dc2,
  // would show up here.
  for (auto& q : site.requests_to("/api/v1/device/token")) EXPECT_EQ(q["body"], R"({"device_code":"dc1"})");
}

TEST_F(SiteDouble, SecondSignInCutInTransportLeavesTheFirstRunning) {
  // The cut body begins with a well-formed device code, dc2, so a client that used a partial
  // answer would poll for it.
  second_sign_in_fails({{"body", {{"data", {{"device_code", "dc2"}, {"pad", std::string(4000, 'x')}}}}}, {"cut", true}},
                       "");
}

TEST_F(SiteDouble, SecondSignInRefusedLeavesTheFirstRunning) {
  // The website's own message is passed on word for word, without a "network: " prefix.
  second_sign_in_fails({{"status", 429}, {"body", {{"message", "Too many codes"}}}}, "Too many codes");
}

// With a token stored, a sign-in that ends without a new one leaves the old one in use: the
// status says so, with the failure beside it, and the proxy still sends it.
TEST_F(SiteDouble, FailedSignInKeepsTheStoredTokensState) {
  struct Case {
    const char* name;
    json code;   // the code answer
    json token;  // the token answers
    bool store_refuses;
    const char* reason;
    bool command_fails;  // the code request itself is refused
  };
  const json pending = {{"status", 400}, {"body", {{"code", "authorization_pending"}}}};
  const Case cases[] = {
      {"throttled", {{"status", 429}, {"body", {{"message", "Too many codes"}}}}, pending, false, "throttled", true},
      {"denied", code_step(site.origin()), {{"status", 400}, {"body", {{"code", "access_denied"}}}}, false, "denied",
       false},
      {"expired", code_step(site.origin()), {{"status", 400}, {"body", {{"code", "expired_token"}}}}, false,
       "expired", false},
      {"store refuses", code_step(site.origin()), token_step("vtb_new"), true, "keystore", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site.script({{"/api/v1/device/code", c.code},
                 {"/api/v1/device/token", c.token},
                 {"/api/v1/logout", {{"status", 200}}},
                 {"/api/v1/me", user_step()}});
    Rig rig(site.origin(), true);
    rig.store->put(rig.key(), "vtb_old");
    // The website approves this sign-in and hands out a token, but the write is refused, so the
    // old token is still the one in the store.
    if (c.store_refuses)
      rig.store->fail_next(ScriptedCredentialStore::Op::Write,
                           {platform::CredentialError::Kind::Refused, "the collection is locked"});
    auto r = vt_account_sign_in(*rig.account);
    // Only the throttled case fails in the command itself. The other three return a code first and
    // fail later in the poll, where the status is the one place to see it.
    EXPECT_EQ(!r, c.command_fails);
    ASSERT_TRUE(rig.finish());
    auto st = rig.status();
    EXPECT_EQ(st["state"], "signed_in") << st.dump();
    EXPECT_EQ(st["reason"], c.reason) << st.dump();
    EXPECT_TRUE(st["message"].is_string()) << st.dump();
    EXPECT_EQ(rig.pushed().back(), st);
    EXPECT_EQ(*rig.store->peek(rig.key()), "vtb_old");

    // The proxy goes on with the old token, as the status says.
    shell::Call call;
    call.command = "vt_cloud_request";
    call.window = "main";
    call.raw = true;
    call.headers = {{"x-vt-path", "/api/v1/me"}};
    auto a = vt_cloud_request(*rig.account, call);
    ASSERT_TRUE(a) << a.error();
    auto b = a->bytes();
    ASSERT_GE(b.size(), 2u);
    // The raw answer starts with the HTTP status in two bytes, high byte first: 0x00 0xC8 gives 0
    // * 256 + 200 = 200.
    EXPECT_EQ((b[0] << 8) | b[1], 200);
    EXPECT_EQ(header(site.requests_to("/api/v1/me").back(), "authorization"), "Bearer vtb_old");

    // The status command fills in the person and keeps the reason.
    auto later = json::parse(vt_account_status(*rig.account)->json_text());
    EXPECT_EQ(later["state"], "signed_in");
    EXPECT_EQ(later["reason"], c.reason);
  }
  // Without a stored token the same failure says signed out.
  site.script({{"/api/v1/device/code", code_step(site.origin())},
               {"/api/v1/device/token", {{"status", 400}, {"body", {{"code", "access_denied"}}}}}});
  // A fresh rig in which no token was put, so the same denial has nothing to fall back on.
  Rig rig(site.origin(), true);
  ASSERT_TRUE(vt_account_sign_in(*rig.account));
  ASSERT_TRUE(rig.finish());
  EXPECT_EQ(rig.status()["state"], "signed_out");
  EXPECT_EQ(rig.status()["reason"], "denied");
}

TEST_F(SiteDouble, SignOutWhenTheWebsiteIsGone) {
  Rig rig(site.origin(), true);
  rig.store->put(rig.key(), "vtb_old");
  site.stop();  // a closed port
  // The website cannot be told, yet the local token is removed all the same; the reason lets the
  // page say that the logout did not reach the website.
  auto out = json::parse(vt_account_sign_out(*rig.account)->json_text());
  EXPECT_EQ(out["reason"], "offline_signout");
  EXPECT_FALSE(rig.store->peek(rig.key()));
}

}  // namespace
}  // namespace vt::account
