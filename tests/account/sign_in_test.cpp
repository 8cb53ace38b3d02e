/*
 * Drives the device-code sign-in, sign-out and status commands against a scripted website, clock
 * and credential store, then checks the status, the pushes, the requests sent and the token kept.
 * A test scripts the website's answers first, calls a command, and calls finish() before it reads
 * how the polling ended, because a sign-in returns while its code is still waiting. Table-driven
 * tests build a fresh Rig per case, so answers, waits and tokens do not leak from one row to the
 * next. Two small pure helpers, code_chars and is_token, are checked directly.
 */
#include "account/sign_in.h"

#include <gtest/gtest.h>

#include <string>

#include "account_rig.h"

namespace vt::account {
namespace {

using nlohmann::json;
using testing::Rig;

constexpr const char* kCode =
    R"({"data":{"device_code":"dc1","user_code":"AB-12","verification_uri":"https://site.test/device",)"
    R"("verification_uri_complete":"https://site.test/device?code=AB-12","expires_in":600,"interval":5}})";

// Both numbers are pasted in as raw JSON text, so a case can send 5.0, a quoted "5" or a value
// beyond 64 bits, which an integer parameter could not carry. An empty argument leaves its key
// out: code_answer("5", "") has an interval but no expires_in. There is no
// verification_uri_complete here, unlike in kCode.
std::string code_answer(const std::string& interval, const std::string& expires = "600") {
  std::string s = R"({"data":{"device_code":"dc1","user_code":"AB-12","verification_uri":"https://site.test/device")";
  if (!interval.empty()) s += R"(,"interval":)" + interval;
  if (!expires.empty()) s += R"(,"expires_in":)" + expires;
  return s + "}}";
}

constexpr const char* kPending = R"({"code":"authorization_pending","message":"wait"})";
constexpr const char* kToken = R"({"data":{"access_token":"vtb_new"}})";

// The first wait comes before the first poll, so waits[0] shows the interval taken from the code
// answer and waits[1] shows what the first token answer did to it. With 5 in force, a slow_down
// that asks for 2 still lengthens the wait, to 6, while one without an interval adds 5 and gives
// 10.
TEST(SignInPoll, IntervalsAndEndings) {
  struct Case {
    const char* name;
    std::string code;                  // the code answer
    std::vector<std::pair<long, std::string>> polls;  // token answers in turn (last repeats)
    // In seconds. With expires_in 12 and interval 5, two waits use up 10, so the third is cut to
    // the 2 that remain and the attempt ends as expired.
    std::vector<long long> waits;      // the first waits
    const char* state;
    const char* reason;                // nullptr: none
    // Compared only when reason is set, so the empty text in the signed_in rows is not checked.
    std::string message;
  } cases[] = {
      {"pending keeps 5", code_answer("5"), {{400, kPending}, {200, kToken}}, {5, 5}, "signed_in", nullptr, ""},
      {"slow_down 2 at 5 gives 6", code_answer("5"),
       {{400, R"({"code":"slow_down","interval":2})"}, {200, kToken}}, {5, 6}, "signed_in", nullptr, ""},
      {"slow_down without interval gives 10", code_answer("5"), {{400, R"({"code":"slow_down"})"}, {200, kToken}},
       {5, 10}, "signed_in", nullptr, ""},
      {"429 with another code adds 5", code_answer("5"), {{429, R"({"code":"busy"})"}, {200, kToken}}, {5, 10},
       "signed_in", nullptr, ""},
      {"500 with a message", code_answer("5"), {{500, R"({"code":"oops","message":"Boom"})"}}, {5}, "signed_out",
       "error", "Boom"},
      {"500 without one", code_answer("5"), {{500, "not json"}}, {5}, "signed_out", "error",
       std::string(kPollErrorDefault)},
      {"denied", code_answer("5"), {{400, R"({"code":"access_denied"})"}}, {5}, "signed_out", "denied",
       std::string(kDeniedText)},
      {"expired token", code_answer("5"), {{400, R"({"code":"expired_token"})"}}, {5}, "signed_out", "expired",
       std::string(kExpiredText)},
      {"deadline cuts the last wait", code_answer("5", "12"), {{400, kPending}}, {5, 5, 2}, "signed_out", "expired",
       std::string(kExpiredText)},
      {"200 without token", code_answer("5"), {{200, R"({"data":{}})"}}, {5}, "signed_out", "error",
       std::string(kNoTokenText)},
      {"token without prefix", code_answer("5"), {{200, R"({"data":{"access_token":"abc_x"}})"}}, {5}, "signed_out",
       "error", std::string(kNoTokenText)},
      {"token with line break", code_answer("5"), {{200, R"({"data":{"access_token":"vtb_\r\nx"}})"}}, {5},
       "signed_out", "error", std::string(kNoTokenText)},
      {"interval 0 polls every second", code_answer("0"), {{400, kPending}, {200, kToken}}, {1, 1}, "signed_in",
       nullptr, ""},
      {"no interval: 5", code_answer(""), {{400, kPending}, {200, kToken}}, {5, 5}, "signed_in", nullptr, ""},
      {"5.0 counts as absent", code_answer("5.0"), {{200, kToken}}, {5}, "signed_in", nullptr, ""},
      {"-1 counts as absent", code_answer("-1"), {{200, kToken}}, {5}, "signed_in", nullptr, ""},
      {"text counts as absent", code_answer("\"5\""), {{200, kToken}}, {5}, "signed_in", nullptr, ""},
      {"2^64 counts as absent", code_answer("18446744073709551616"), {{200, kToken}}, {5}, "signed_in", nullptr,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.site->answer("/api/v1/device/code", 200, c.code);
    for (auto& [status, body] : c.polls) rig.site->answer("/api/v1/device/token", status, body);
    // Asked for once a token has been accepted; rows that end without a token leave this answer
    // unused.
    rig.site->answer("/api/v1/me", 200, R"({"data":{"user":{"name":"Ann","email":"a@x"}}})");
    auto r = vt_account_sign_in(*rig.account);
    // Holds for the signed_out rows too: a poll that fails later shows in the status, not in the
    // result of the command that started it.
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(rig.finish());
    auto waits = rig.clock->waits();
    // Must stop the case here, since the loop below indexes waits by the expected count. Further
    // waits are allowed and not compared.
    ASSERT_GE(waits.size(), c.waits.size());
    for (std::size_t i = 0; i < c.waits.size(); ++i) EXPECT_EQ(waits[i], c.waits[i]) << "wait " << i;
    auto st = rig.status();
    EXPECT_EQ(st["state"], c.state);
    if (c.reason) {
      EXPECT_EQ(st["reason"], c.reason);
      EXPECT_EQ(st["message"], c.message);
    } else {
      EXPECT_TRUE(st["reason"].is_null());
    }
    // A token may be in the store exactly when the case ends signed in, so a refused or malformed
    // one must leave nothing behind. The std::string makes this a comparison of text, not of
    // pointers.
    EXPECT_EQ(rig.store->peek(rig.key()).has_value(), std::string(c.state) == "signed_in");
  }
}

TEST(SignInPoll, AbsentExpiryIsTenMinutes) {
  Rig rig;
  rig.site->answer("/api/v1/device/code", 200, code_answer("5", ""));
  rig.site->answer("/api/v1/device/token", 400, kPending);
  auto r = vt_account_sign_in(*rig.account);
  ASSERT_TRUE(r);
  // The rig's clock starts at 1'700'000'000, and the missing expires_in is taken as 600 seconds.
  EXPECT_EQ(r->json()["expiresAt"], 1'700'000'000 + 600);
  ASSERT_TRUE(rig.finish());
  long long total = 0;
  for (auto w : rig.clock->waits()) total += w;
  // That is 120 waits of 5 seconds. A poll follows each of them but the last, which ends on the
  // deadline itself, hence 119 requests.
  EXPECT_EQ(total, 600);
  EXPECT_EQ(rig.site->count("/device/token"), 119u);  // never an early poll at the deadline
  EXPECT_EQ(rig.status()["reason"], "expired");
}

TEST(SignIn, StartAnswersAndPushes) {
  Rig rig;
  rig.site->answer("/api/v1/device/code", 200, kCode);
  rig.site->answer("/api/v1/device/token", 200, kToken);
  rig.site->answer("/api/v1/me", 200, R"({"data":{"user":{"name":"Ann","email":"a@x"}}})");
  auto r = vt_account_sign_in(*rig.account);
  ASSERT_TRUE(r);
  // Compared as text, not as parsed JSON, so the order of the keys and the explicit nulls are part
  // of what the test fixes.
  EXPECT_EQ(r->json_text(),
            R"({"state":"waiting","user":null,"code":"AB-12","verificationUri":"https://site.test/device",)"
            R"("expiresAt":1700000600,"reason":null,"message":null})");
  ASSERT_TRUE(rig.finish());
  auto pushed = rig.pushed();
  // One push for the waiting code and one for the finished sign-in; the person arrives with the
  // second, not in a push of its own.
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(pushed[0]["state"], "waiting");
  EXPECT_EQ(pushed[1]["state"], "signed_in");
  EXPECT_EQ(pushed[1]["user"], json::parse(R"({"email":"a@x","name":"Ann"})"));
  EXPECT_EQ(*rig.store->peek(rig.key()), "vtb_new");
  auto reqs = rig.site->requests();
  ASSERT_GE(reqs.size(), 3u);
  // The delimiter j is needed because the body itself contains a parenthesis followed by a quote,
  // which would end a plain raw string early.
  EXPECT_EQ(*reqs[0].body, R"j({"client_name":"Brevan (desk)","platform":"linux"})j");
  EXPECT_EQ(*reqs[1].body, R"({"device_code":"dc1"})");
  // The code and token requests must go out without an Authorization header; only the request for
  // the person carries one.
  for (auto& q : reqs) {
    bool auth = false;
    for (auto& [k, v] : q.headers)
      if (k == "Authorization") auth = true;
    EXPECT_EQ(auth, q.url.ends_with("/api/v1/me")) << q.url;
  }
}

// Here the command itself fails: its error is the message and the status takes the reason. A 429
// passes on the website's own text, while a 200 that is not JSON, or whose device_code is a
// number, counts as no code and gets the default text.
TEST(SignIn, RefusalsOfTheStart) {
  struct Case {
    long status;
    std::string body;
    const char* reason;
    std::string message;
  } cases[] = {
      {429, R"({"message":"Too many codes"})", "throttled", "Too many codes"},
      {500, "{}", "error", std::string(kNoCodeDefault)},
      {200, "<html>", "error", std::string(kNoCodeDefault)},
      {200, R"({"data":{"device_code":5}})", "error", std::string(kNoCodeDefault)},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.site->answer("/api/v1/device/code", c.status, c.body);
    auto r = vt_account_sign_in(*rig.account);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
    EXPECT_EQ(rig.status()["reason"], c.reason);
  }
  Rig off("https://site.test", false, false);
  EXPECT_EQ(vt_account_sign_in(*off.account).error(), kOffText);
  EXPECT_EQ(vt_account_open_device(*off.account).error(), kOffText);
  EXPECT_EQ(json::parse(vt_account_status(*off.account)->json_text())["state"], "off");
  // The refusals above come before any exchange, so an account that is off sends nothing, even
  // when asked to sign in.
  EXPECT_EQ(off.site->requests().size(), 0u);
}

// Origin means scheme, host and port together. SITE.test:443 matches, since host names ignore case
// and 443 is the default port of https. A host that merely begins with site.test does not, nor
// does site.test before an @, where it is user info and the real host comes after.
TEST(SignIn, ApprovalPageOpensOnlyOnTheSitesOrigin) {
  struct Case {
    std::string uri;
    bool opens;
  } cases[] = {
      {"https://site.test/device?code=AB-12", true},
      {"https://SITE.test:443/device", true},
      {"https://site.test.evil.example/device", false},
      {"https://site.test@evil.example/device", false},
      {"http://site.test/device", false},
      {"https://site.test:8443/device", false},
      {"::garbage::", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    Rig rig;
    json code = json::parse(code_answer("5"));
    code["data"]["verification_uri_complete"] = c.uri;
    rig.site->answer("/api/v1/device/code", 200, code.dump());
    rig.site->answer("/api/v1/device/token", 400, kPending);
    auto r = vt_account_sign_in(*rig.account);
    ASSERT_TRUE(r);
    // An address that is not opened does not fail the sign-in; the code is still there to be typed
    // in by hand.
    EXPECT_EQ(r->json()["code"], "AB-12");
    EXPECT_EQ(rig.opened_urls().size(), c.opens ? 1u : 0u);
  }
}

TEST(SignIn, OpenDeviceKeepsOnlyCodeCharacters) {
  EXPECT_EQ(code_chars("AB-12"), "AB-12");
  // The space, the slash and both UTF-8 bytes of the accented letter are dropped, while letters,
  // digits and the dash stay.
  EXPECT_EQ(code_chars("A B/1\xC3\xA9-2"), "AB1-2");
  Rig rig;
  rig.clock->stop();  // a clock that never sleeps would run the code out before it is opened
  EXPECT_EQ(vt_account_open_device(*rig.account).error(), "no code is waiting");
  json code = json::parse(code_answer("5"));
  // The code comes from the website and ends up in a link, so it is filtered on the way: this one
  // becomes AB-12 in the address expected below.
  code["data"]["user_code"] = "AB /\xC3\xA9-12";
  rig.site->answer("/api/v1/device/code", 200, code.dump());
  rig.site->answer("/api/v1/device/token", 400, kPending);
  ASSERT_TRUE(vt_account_sign_in(*rig.account));
  ASSERT_TRUE(vt_account_open_device(*rig.account));
  EXPECT_EQ(rig.opened_urls().back(), "https://site.test/device?code=AB-12");
}

// A browser that will not open leaves the live code as it was: the refusal is the answer, the
// status keeps its code and nothing is pushed, and the poll goes on.
TEST(SignIn, FailedDevicePageKeepsTheLiveCode) {
  const std::string refusals[] = {"error: no program to open links with", "error: xdg-open ended with status 4"};
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal);
    Rig rig;
    // Holds the poll in its first wait. Otherwise the scripted token would sign the account in and
    // there would be no live code left to open.
    rig.clock->stop();
    rig.site->answer("/api/v1/device/code", 200, kCode);
    rig.site->answer("/api/v1/device/token", 200, kToken);
    rig.site->answer("/api/v1/me", 200, R"({"data":{"user":{"name":"Ann","email":"a@x"}}})");
    ASSERT_TRUE(vt_account_sign_in(*rig.account));
    const auto waiting = rig.status();
    ASSERT_EQ(waiting["state"], "waiting");
    const auto pushes = rig.pushed().size();
    {
      // The rig's mutex guards open_refusal, as the poll is still alive while the test changes it.
      std::lock_guard l(rig.mu);
      rig.open_refusal = refusal;
    }
    auto r = vt_account_open_device(*rig.account);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), refusal);
    EXPECT_EQ(rig.status(), waiting);
    EXPECT_EQ(rig.pushed().size(), pushes);
    EXPECT_EQ(rig.site->count("/device/token"), 0u);
    // A zero timeout only asks whether the poll has ended by now, without waiting for it.
    EXPECT_FALSE(rig.account->wait_polls_ended(std::chrono::milliseconds(0))) << "the poll ended";
    // The code is still the one shown, so a browser that opens now gets it.
    {
      std::lock_guard l(rig.mu);
      rig.open_refusal.reset();
    }
    ASSERT_TRUE(vt_account_open_device(*rig.account));
    EXPECT_EQ(rig.opened_urls().back(), "https://site.test/device?code=AB-12");
  }
}

TEST(SignOut, LogoutOutcomes) {
  // The text names the bare host, site.test, without the scheme.
  const std::string offline =
      "Signed out on this computer. The website could not be reached: the sign-in is also listed on site.test"
      "/account/security, where you can remove it.";
  // A 401 counts as a full sign-out, since the website no longer accepts the token anyway. A 500
  // or a failed connection leaves the website's side unsettled, so the status carries
  // offline_signout.
  struct Case {
    bool token;
    long status;  // 0: transport failure
    const char* reason;
  } cases[] = {{false, 200, nullptr}, {true, 200, nullptr}, {true, 401, nullptr},
               {true, 500, "offline_signout"}, {true, 0, "offline_signout"}};
  for (const auto& c : cases) {
    Rig rig;
    if (c.token) rig.store->put(rig.key(), "vtb_old");
    if (c.status) rig.site->answer("/api/v1/logout", c.status, "");
    else rig.site->fail("/api/v1/logout", "Couldn't connect to server");
    auto r = vt_account_sign_out(*rig.account);
    ASSERT_TRUE(r);
    auto st = json::parse(r->json_text());
    EXPECT_EQ(st["state"], "signed_out");
    EXPECT_EQ(rig.site->count("/api/v1/logout"), c.token ? 1u : 0u);
    // The local token goes whatever the website answered, so being offline cannot keep someone
    // signed in on this computer.
    EXPECT_FALSE(rig.store->peek(rig.key()));
    if (c.reason) {
      EXPECT_EQ(st["reason"], c.reason);
      EXPECT_EQ(st["message"], offline);
    } else {
      EXPECT_TRUE(st["reason"].is_null());
    }
    // Even the row without a token pushes, and what is pushed equals what the command returns.
    EXPECT_EQ(rig.pushed().back(), st);
  }
}

TEST(AccountStatusCommand, SettlesAndFetchesThePerson) {
  {
    Rig rig;  // a secret without the prefix is no token, and never sent
    rig.store->put(rig.key(), "abc_old");
    auto st = json::parse(vt_account_status(*rig.account)->json_text());
    EXPECT_EQ(st["state"], "signed_out");
    EXPECT_TRUE(rig.pushed().empty());
    EXPECT_TRUE(rig.site->requests().empty());
  }
  {
    Rig rig;  // the website fails once, then answers; a 200 without user gives nulls
    rig.store->put(rig.key(), "vtb_old");
    rig.site->answer("/api/v1/me", 503, "");
    rig.site->answer("/api/v1/me", 200, R"({"data":{}})");
    // A 503 does not sign the account out: it stays signed_in with a null user, and the next
    // status call asks again.
    auto first = json::parse(vt_account_status(*rig.account)->json_text());
    EXPECT_EQ(first["state"], "signed_in");
    EXPECT_TRUE(first["user"].is_null());
    auto second = json::parse(vt_account_status(*rig.account)->json_text());
    // An object with null fields, unlike the plain null of the first call: the website has
    // answered but named no person.
    EXPECT_EQ(second["user"], json::parse(R"({"email":null,"name":null})"));
    ASSERT_EQ(rig.pushed().size(), 1u);
    auto me = rig.site->requests().back();
    EXPECT_EQ(me.headers.back(), (std::pair<std::string, std::string>("Authorization", "Bearer vtb_old")));
  }
  {
    Rig rig;  // no store at all: signed out; an approved sign-in ends "keystore" and the token is dropped
    rig.store->set_absent(true);
    EXPECT_EQ(json::parse(vt_account_status(*rig.account)->json_text())["state"], "signed_out");
    rig.site->answer("/api/v1/device/code", 200, code_answer("5"));
    rig.site->answer("/api/v1/device/token", 200, kToken);
    rig.site->answer("/api/v1/logout", 200, "");
    ASSERT_TRUE(vt_account_sign_in(*rig.account));
    ASSERT_TRUE(rig.finish());
    EXPECT_EQ(rig.status()["reason"], "keystore");
    EXPECT_EQ(rig.status()["message"],
              "This computer's credential store refused the sign-in (no credential store).");
    // The last request is a logout bearing the new token, so a token that could not be stored is
    // also given up on the website.
    auto logout = rig.site->requests().back();
    EXPECT_TRUE(logout.url.ends_with("/api/v1/logout"));
    EXPECT_EQ(logout.headers.back().second, "Bearer vtb_new");
  }
}

TEST(AccountState, NamesPushTargetsAndTokens) {
  Rig rig;
  EXPECT_EQ(rig.account->client_name, "Brevan (desk)");
  EXPECT_EQ(client_name_for("Brevan", ""), "Brevan");
  EXPECT_EQ(rig.account->token_key().user, "site.test");
  for (auto l : {"main", "account", "app-oskelt-1"}) EXPECT_TRUE(carries_bridge(l)) << l;
  // A bare "app-" is refused: the prefix needs something after it.
  for (auto l : {"popup-1", "carry-oskelt", "app-", "other"}) EXPECT_FALSE(carries_bridge(l)) << l;
  EXPECT_TRUE(is_token("vtb_abc", "vtb_"));
  // Besides the prefix, a token may hold no space, no control character such as 0x7f and no byte
  // outside ASCII.
  for (auto t : {"abc_x", "vtb_a b", "vtb_\x7f", "vtb_\xc3\xa9", ""}) EXPECT_FALSE(is_token(t, "vtb_")) << t;
}

}  // namespace
}  // namespace vt::account
