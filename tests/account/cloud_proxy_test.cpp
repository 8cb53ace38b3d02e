// The website proxy: which paths pages may reach, how the command's headers are read, the
// frame as the page receives it, and what a dead token does to the sign-in.
#include "account/cloud_proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "account_rig.h"
#include "shell/raw_body.h"
#include <random>

#include "support/file_text.h"
#include "support/scratch_dir.h"
#include "support/test_scale.h"
#include "support/website_double.h"

namespace vt::account {
namespace {

using nlohmann::json;
using testing::Rig;
using vt::testing::ScratchDir;
using vt::testing::TestCa;
using vt::testing::WebsiteDouble;

struct PathCase {
  std::string path;
  bool allowed;
};

// List entries match up to the query, but the character tests look at the whole text:
// "/api/v1/me?x=.." is on the list and still refused for its dots. Escapes for a dot, a slash or a
// backslash are refused in either letter case, while %20 passes.
TEST(CloudPath, AllowListAndPathTests) {
  const std::string slug64(64, 'a'), slug65(65, 'a');
  // Each pair straddles a limit by one: a 64-character slug passes and 65 fails; a version of 61
  // characters, its leading digit included, passes and 62 fails.
  const std::string v61 = "1" + std::string(60, 'a'), v62 = "1" + std::string(61, 'a');
  const PathCase cases[] = {
      {"/api/v1/me", true},
      {"/api/v1/me?fields=x", true},
      {"/api/v1/meow", false},
      {"/api/v1/me/", false},
      {"/api/v1/me/avatar", true},
      {"/api/v1/me/avatar?size=64", true},
      {"/api/v1/me/avatarx", false},
      {"/api/v1/sync", false},
      {"/api/v1/sync/", true},
      {"/api/v1/sync/a/b?x=1", true},
      {"/api/v1/live/check", true},
      {"/api/v1/live/rooms", true},
      {"/api/v1/live/end", true},
      {"/api/v1/live/assertion?aud=x", true},
      {"/api/v1/live/other", false},
      {"/api/v1/live/", false},
      {"/api/v1/connect/brevan/session", true},
      {"/api/v1/connect/brevan/settings", true},
      {"/api/v1/connect/brevan/other", false},
      {"/api/v1/team/comments", true},
      {"/api/v1/team/notifications", true},
      {"/api/v1/team/model", true},
      {"/api/v1/team/lines", true},
      {"/api/v1/team/lines/1", false},
      {"/api/v1/account/addons", true},
      {"/api/v1/account/addons/merge", true},
      {"/api/v1/account/addons/other", false},
      {"/api/v1/device/token", false},
      {"/", false},
      {"", false},
      {"api/v1/me", false},
      // Path tests after the list.
      {"/api/v1/sync/%2E%2e/x", false},
      {"/api/v1/sync/a%2Fb", false},
      {"/api/v1/sync/a%5cb", false},
      {"/api/v1/sync/%2e", false},
      {"/api/v1/sync/../me", false},
      {"/api/v1/sync/a#b", false},
      {"/api/v1/sync/a\\b", false},
      {"/api/v1/sync/a b", false},
      {"/api/v1/sync/a\tb", false},
      {"/api/v1/sync/a\x80", false},
      {"/api/v1/sync/caf\xc3\xa9", false},
      {"/api/v1/sync/a%20b", true},
      {"/api/v1/me?x=..", false},
      // Add-on packages: the whole path, no query.
      {"/addons/package/my-addon/1.2.3", true},
      {"/addons/package/my.addon2/1.2.3-beta+7", true},
      {"/addons/package/My-addon/1.2.3", false},
      {"/addons/package/m/1.2.3", false},
      {"/addons/package/2addon/1.2.3", false},
      {"/addons/package/my-addon/v1.2.3", false},
      {"/addons/package/my-addon/1.2.3/x", false},
      {"/addons/package/my-addon/1.2.3?x=1", false},
      {"/addons/package/my-addon", false},
      {"/addons/package/my-addon/", false},
      {"/addons/package/my_addon/1.2.3", false},
      {"/addons/package/my-addon/1.2", false},
      {"/addons/package/my-addon/" + v61, true},
      {"/addons/package/my-addon/" + v62, false},
      {"/addons/package/" + slug64 + "/1.2.3", true},
      {"/addons/package/" + slug65 + "/1.2.3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud_path_allowed(c.path), c.allowed) << c.path;
}

// A version runs from 5 to 61 characters and starts with a digit. A path matches an entry when it
// ends there or a question mark follows, so "/ab" and "/a/b" do not match "/a".
TEST(CloudPath, VersionAndMatchHelpers) {
  EXPECT_FALSE(version_text_ok("1.2."));  // 4 characters
  EXPECT_TRUE(version_text_ok("1.2.3"));
  EXPECT_TRUE(version_text_ok("1" + std::string(60, 'x')));
  EXPECT_FALSE(version_text_ok("1" + std::string(61, 'x')));
  EXPECT_FALSE(version_text_ok("a.2.3"));
  EXPECT_FALSE(version_text_ok("1.2.3 "));
  EXPECT_TRUE(path_matches("/a?b", "/a"));
  EXPECT_TRUE(path_matches("/a", "/a"));
  EXPECT_FALSE(path_matches("/ab", "/a"));
  EXPECT_FALSE(path_matches("/a/b", "/a"));
}

TEST(CloudFrame, HeadersTextKeepsOnlyPrintablePassedOnHeaders) {
  net::HeaderList h = {{"x-veltrane-version", "2.0"}, {"content-type", "text/plain"}, {"retry-after", "5\x7f"},
                        {"x-other", "no"}, {"x-veltrane-sha256", "ab\tcd"}, {"content-type", "second"}};
  // Three headers are left out: x-other is not passed on, the retry-after value holds a DEL
  // character, and the second content-type loses to the first. A tab is accepted and written as a
  // JSON escape, and the names come out in alphabetical order whatever order they arrived in.
  EXPECT_EQ(frame_headers_text(h),
            R"({"content-type":"text/plain","x-veltrane-sha256":"ab\tcd","x-veltrane-version":"2.0"})");
  EXPECT_EQ(frame_headers_text({}), "{}");
}

// Builds a raw call as the hub would send it. A test that needs a JSON payload clears `raw` and
// sets `args` on the result.
shell::Call cloud_call(std::map<std::string, std::string> headers, Bytes body = {}) {
  shell::Call c;
  c.command = "vt_cloud_request";
  c.window = "main";
  c.raw = true;
  c.body = std::move(body);
  c.headers = std::move(headers);
  return c;
}

// Status, headers text and body of a frame; fails the test on a malformed one.
struct Frame {
  unsigned status = 0;
  std::string headers;
  std::string body;
};
// A frame is a two-byte status, a four-byte length of the headers text, that text, then the body
// to the end; both numbers are big-endian. Status 203 arrives as 00 CB, and a headers text of 381
// bytes as 00 00 01 7D.
Frame read_frame(std::span<const std::uint8_t> b) {
  Frame f;
  EXPECT_GE(b.size(), 6u);
  // EXPECT only records a failure and carries on, so this return is what keeps the fixed fields
  // from being read out of a buffer too short to hold them.
  if (b.size() < 6) return f;
  f.status = (b[0] << 8) | b[1];
  std::uint32_t n = (std::uint32_t{b[2]} << 24) | (std::uint32_t{b[3]} << 16) | (std::uint32_t{b[4]} << 8) | b[5];
  EXPECT_LE(6u + n, b.size());
  f.headers.assign(b.begin() + 6, b.begin() + 6 + n);
  f.body.assign(b.begin() + 6 + n, b.end());
  return f;
}

class CloudCommand : public ::testing::Test {
 protected:
  // The token is stored under the account's own key, so a command gets past the sign-in check
  // unless a test replaces it.
  CloudCommand() { rig.store->put(rig.key(), "vtb_live"); }
  Rig rig;
};

// A method is put in upper case, and a missing one means GET. A value with an unprintable
// character is treated as if the header were missing: the method falls back to GET, while the path
// is refused as missing. An empty method is a value of its own and is refused.
TEST_F(CloudCommand, HeaderReadingAndRefusalsBeforeSending) {
  rig.site->answer("/api/v1/me", 200, "{}");
  struct Case {
    std::map<std::string, std::string> headers;
    std::string method_sent;  // empty: refused with `refusal`, nothing sent
    std::string refusal;
  };
  const Case cases[] = {
      {{{"x-vt-method", "post"}, {"x-vt-path", "/api/v1/me"}}, "POST", ""},
      {{{"x-vt-path", "/api/v1/me"}}, "GET", ""},
      {{{"x-vt-method", "GE\x7fT"}, {"x-vt-path", "/api/v1/me"}}, "GET", ""},
      {{{"x-vt-method", ""}, {"x-vt-path", "/api/v1/me"}}, "", "only GET and POST"},
      {{{"x-vt-method", "PUT"}, {"x-vt-path", "/api/v1/me"}}, "", "only GET and POST"},
      {{{"x-vt-method", "GET"}}, "", "missing path"},
      {{{"x-vt-method", "GET"}, {"x-vt-path", "/api/v1/me\x80"}}, "", "missing path"},
      {{{"x-vt-path", "/api/v1/device/code"}}, "", "not_allowed: only the sync API"},
  };
  for (const auto& c : cases) {
    // The rig is shared by all the cases and its request list only grows, so each case compares
    // against the count from just before its call.
    auto before = rig.site->requests().size();
    auto r = vt_cloud_request(*rig.account, cloud_call(c.headers));
    auto reqs = rig.site->requests();
    if (c.method_sent.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.refusal);
      EXPECT_EQ(reqs.size(), before) << c.refusal;
    } else {
      ASSERT_TRUE(r) << r.error();
      ASSERT_EQ(reqs.size(), before + 1);
      EXPECT_EQ(reqs.back().method, c.method_sent);
    }
  }
}

TEST_F(CloudCommand, NoTokenOrSignInOff) {
  // A stored value without the "vtb_" prefix is treated as no token at all, and the request never
  // leaves.
  rig.store->put(rig.key(), "not-a-token");
  auto r = vt_cloud_request(*rig.account, cloud_call({{"x-vt-path", "/api/v1/me"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "signed_out: sign in to site.test first");
  EXPECT_TRUE(rig.site->requests().empty());

  // This rig has no token stored either, so getting the "off" error shows that the switch is
  // looked at before the token.
  Rig off("https://site.test", false, false);
  auto o = vt_cloud_request(*off.account, cloud_call({{"x-vt-path", "/api/v1/me"}}));
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error(), "off: this build has no sign-in");
}

// Only a string `code` in a JSON object can end the sign-in. The same word inside an array, as
// bare text or under a repeated key leaves the token alone, even though the status is 401 each
// time.
TEST_F(CloudCommand, RevocationCodesEndTheSignInOthersDoNot) {
  struct Case {
    std::string body;
    bool revoked;
  };
  const Case cases[] = {
      {R"({"code":"token_expired"})", true},
      {R"({"code":"token_revoked"})", true},
      {R"({"code":"account_inactive"})", true},
      {R"({"code":"invalid_token"})", true},
      {R"({"code":"forbidden"})", false},
      {R"({"code":["token_expired"]})", false},
      {R"(["token_expired"])", false},
      {"token_expired", false},
      {R"({"code":"token_expired","code":"x"})", false},  // the strict reader refuses duplicate keys
  };
  for (const auto& c : cases) {
    // Each case gets a rig of its own, because a revocation erases the token and leaves a push
    // behind that would spoil the next case.
    Rig r;
    r.store->put(r.key(), "vtb_live");
    r.site->answer("/api/v1/sync/x", 401, c.body);
    auto a = vt_cloud_request(*r.account, cloud_call({{"x-vt-path", "/api/v1/sync/x"}}));
    ASSERT_TRUE(a) << a.error();
    // The page still receives the website's 401 and its untouched body, whether or not the sign-in
    // ended on the way.
    auto f = read_frame(a->bytes());
    EXPECT_EQ(f.status, 401u);
    EXPECT_EQ(f.body, c.body);
    EXPECT_EQ(r.store->peek(r.key()).has_value(), !c.revoked) << c.body;
    auto pushed = r.pushed();
    if (c.revoked) {
      ASSERT_EQ(pushed.size(), 1u) << c.body;
      EXPECT_EQ(pushed[0]["state"], "signed_out");
      EXPECT_EQ(pushed[0]["reason"], "revoked");
      EXPECT_EQ(pushed[0]["message"],
                "This computer was signed out on site.test. Sign in again to use your cloud drawings; nothing on "
                "this computer was lost.");
      // The token is gone from the store, so the next call is refused locally with the signed-out
      // error and not with another 401 frame.
      auto next = vt_cloud_request(*r.account, cloud_call({{"x-vt-path", "/api/v1/sync/x"}}));
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error(), "signed_out: sign in to site.test first");
    } else {
      EXPECT_TRUE(pushed.empty()) << c.body;
    }
  }
}

// Against the website double over real TLS.
class CloudSite : public ::testing::Test {
 protected:
  CloudSite() : ca(dir.path() / "ca"), site(dir.path() / "site", ca.issue("site", "127.0.0.1")) {
    ::setenv("SSL_CERT_FILE", ca.cert().c_str(), 1);
  }
  // Passing true for `real_site` leaves the `send` link empty, so requests go through the real
  // client; `limit` caps the size of an answer's body.
  std::unique_ptr<Rig> rig(std::size_t limit = 200u * 1024 * 1024) {
    auto r = std::make_unique<Rig>(site.origin(), true, true, limit);
    r->store->put(r->key(), "vtb_live");
    return r;
  }
  // Keeps an absent header apart from an empty one: PostBodyForms expects an empty Content-Type to
  // be sent, and the GET test expects none.
  static std::optional<std::string> header(const json& req, const std::string& name) {
    if (!req["headers"].contains(name)) return std::nullopt;
    return req["headers"][name].get<std::string>();
  }

  // The order of these members matters: they are built from top to bottom, the authority writes
  // under the directory, and the site needs both for its certificate. They are destroyed in
  // reverse.
  ScratchDir dir;
  TestCa ca;
  WebsiteDouble site;
};

TEST_F(CloudSite, FrameBytesAsThePageReadsThem) {
  // Long enough to push the headers text past 255 bytes, so that the length field needs more than
  // its last byte. The text comes to 381 bytes, which gives the length bytes 01 and 7D at its end.
  const std::string version = "1." + std::string(300, 'x');
  site.script({{"/api/v1/sync/f",
                {{"status", 203},
                 {"raw", "hello frame"},
                 {"headers",
                  {{"X-Veltrane-Version", version}, {"Retry-After", "5\x7f"}, {"X-Veltrane-Sha256", "abc"}}}}}});
  auto r = rig();
  auto call = cloud_call({{"x-vt-path", "/api/v1/sync/f?q=1"}, {"x-vt-method", "GET"}});
  std::vector<std::uint64_t> ahead;
  call.size_ahead = [&](std::uint64_t n) { ahead.push_back(n); };
  auto a = vt_cloud_request(*r->account, call);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(a->is_bytes());
  const std::string headers =
      R"({"content-type":"text/plain","x-veltrane-sha256":"abc","x-veltrane-version":")" + version + "\"}";
  std::string expected = {'\x00', static_cast<char>(203), '\x00', '\x00', static_cast<char>(headers.size() >> 8),
                          static_cast<char>(headers.size() & 0xFF)};
  expected += headers + "hello frame";
  auto got = a->bytes();
  EXPECT_EQ(std::string(got.begin(), got.end()), expected);
  // The size is told once and covers the whole frame: 6 bytes of fixed fields, 381 of headers text
  // and 11 of body make 398.
  EXPECT_EQ(ahead, std::vector<std::uint64_t>{expected.size()});

  auto reqs = site.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["query"], "q=1");
  EXPECT_EQ(header(reqs[0], "authorization"), "Bearer vtb_live");
  // A GET carries no Content-Type, although a POST without one is given a default.
  EXPECT_EQ(header(reqs[0], "content-type"), std::nullopt);
  EXPECT_EQ(reqs[0]["body_b64"], "");
}

// The body comes from the raw bytes, or else from the JSON payload: null is empty, an array of
// numbers from 0 to 255 is those bytes, and an object with `b64` is decoded. Anything else is sent
// as its JSON text, so [1,2,255] goes out as three bytes but [1,256] as the seven characters of
// its text.
TEST_F(CloudSite, PostBodyForms) {
  site.script({{"/api/v1/sync/p", {{"status", 200}, {"body", {{"ok", true}}}}}});
  auto r = rig();
  struct Case {
    bool raw;
    Bytes body;
    json args;
    std::optional<std::string> content_type;  // none: the header is absent
    std::string sent_b64;
    std::string sent_type;
  };
  const Case cases[] = {
      {true, {0x00, 0xFF, 0x10}, nullptr, "application/x-thing", "AP8Q", "application/x-thing"},
      {true, {}, nullptr, std::nullopt, "", "application/octet-stream"},
      {false, {}, nullptr, "text/plain", "", "text/plain"},
      {false, {}, json::array({1, 2, 255}), "a/b", "AQL/", "a/b"},
      {false, {}, json{{"b64", "AAE="}}, "a/b", "AAE=", "a/b"},
      // Not bytes: the payload's compact JSON text.
      {false, {}, json{{"x", 1}, {"y", "z"}}, "application/json", "eyJ4IjoxLCJ5IjoieiJ9", "application/json"},
      {false, {}, json::array({1, 256}), "application/json", "WzEsMjU2XQ==", "application/json"},
      // An empty type goes out as an empty Content-Type.
      {true, {'a'}, nullptr, "", "YQ==", ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    std::map<std::string, std::string> h = {{"x-vt-method", "POST"}, {"x-vt-path", "/api/v1/sync/p"}};
    // Set only when the case has a type: leaving the header out gives application/octet-stream,
    // while an empty value is sent on as it is.
    if (c.content_type) h["x-vt-content-type"] = *c.content_type;
    auto call = cloud_call(h, c.body);
    call.raw = c.raw;
    call.args = c.args;
    auto a = vt_cloud_request(*r->account, call);
    ASSERT_TRUE(a) << i << ": " << a.error();
    // The space after the colon is the website's own spacing; the body is passed through without
    // being parsed and written again.
    EXPECT_EQ(read_frame(a->bytes()).body, R"({"ok": true})") << i;
    auto reqs = site.requests();
    // One site serves all the cases and keeps every request, so request i belongs to case i.
    ASSERT_EQ(reqs.size(), i + 1);
    EXPECT_EQ(reqs[i]["method"], "POST") << i;
    EXPECT_EQ(reqs[i]["body_b64"], c.sent_b64) << i;
    EXPECT_EQ(header(reqs[i], "content-type"), c.sent_type) << i;
  }
}

TEST_F(CloudSite, EveryStatusIsAFrameAndRedirectsAreNotFollowed) {
  site.script({{"/api/v1/me", {{"status", 302}, {"headers", {{"Location", "/api/v1/sync/elsewhere"}}}}},
               {"/api/v1/sync/boom", {{"status", 500}, {"body", {{"code", "boom"}}}}},
               {"/api/v1/sync/elsewhere", {{"status", 200}}}});
  auto r = rig();
  auto moved = vt_cloud_request(*r->account, cloud_call({{"x-vt-path", "/api/v1/me"}}));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(read_frame(moved->bytes()).status, 302u);
  // The redirect's target is scripted to answer 200, so following it would show up both as a
  // different status and as a second request.
  EXPECT_EQ(site.requests().size(), 1u);

  auto boom = vt_cloud_request(*r->account, cloud_call({{"x-vt-path", "/api/v1/sync/boom"}}));
  ASSERT_TRUE(boom) << boom.error();
  auto f = read_frame(boom->bytes());
  EXPECT_EQ(f.status, 500u);
  EXPECT_EQ(f.headers, R"({"content-type":"application/json"})");
  EXPECT_EQ(f.body, R"({"code": "boom"})");
  // A failing website says nothing about the token: a 500 leaves it stored, even with a `code` in
  // its body.
  EXPECT_TRUE(r->store->peek(r->key()).has_value());
}

TEST_F(CloudSite, OverTheCapOrCutIsANetworkRefusal) {
  site.script({{"/api/v1/sync/big", {{"status", 200}, {"size", 4097}}},
               {"/api/v1/sync/fits", {{"status", 200}, {"size", 4096}}},
               {"/api/v1/sync/big-unannounced", {{"status", 200}, {"size", 4097}, {"no_length", true}}},
               {"/api/v1/sync/fits-unannounced", {{"status", 200}, {"size", 4096}, {"no_length", true}}},
               {"/api/v1/sync/cut", {{"status", 200}, {"size", 2000}, {"cut", true}}}});
  // The cap is inclusive: 4096 bytes fit and 4097 do not. The answers without a length have to be
  // counted as they arrive, since nothing announces that they are too big.
  auto r = rig(4096);
  for (std::string path : {"/api/v1/sync/fits", "/api/v1/sync/fits-unannounced"}) {
    auto fits = vt_cloud_request(*r->account, cloud_call({{"x-vt-path", path}}));
    ASSERT_TRUE(fits) << path << ": " << fits.error();
    EXPECT_EQ(read_frame(fits->bytes()).body, std::string(4096, 'a')) << path;
  }
  for (std::string path : {"/api/v1/sync/big", "/api/v1/sync/big-unannounced", "/api/v1/sync/cut"}) {
    auto call = cloud_call({{"x-vt-path", path}});
    // No room is asked for an answer that is refused on the way.
    std::vector<std::uint64_t> told;
    call.frame_ahead = [&](std::uint64_t size, std::uint64_t) { told.push_back(size); };
    auto a = vt_cloud_request(*r->account, call);
    ASSERT_FALSE(a) << path;
    // The cut answer announces 2000 bytes, which is under the cap, so its frame size is told once
    // before the body stops short. The two answers over the cap are refused without a size being
    // told.
    EXPECT_TRUE(path == "/api/v1/sync/cut" ? told.size() == 1 : told.empty()) << path;
    EXPECT_TRUE(a.error().starts_with("network: ")) << a.error();
  }
  // Network failures are errors of the single call and leave the sign-in status as it was.
  EXPECT_TRUE(r->pushed().empty());
}

// A revocation counts only against the token its request carried. If the store holds another token
// by the time the 401 arrives, the answer is still handed to the page but the sign-in stays.
TEST_F(CloudSite, RevokedOverTlsAndANewTokenSurvivesAnOldTokensRevocation) {
  site.script({{"/api/v1/sync/old",
                {{"status", 401}, {"hold", "old"}, {"body", {{"code", "token_expired"}}}}},
               {"/api/v1/sync/now", {{"status", 401}, {"body", {{"code", "token_revoked"}}}}}});
  auto r = rig();
  // Holds an error until the thread assigns the real answer, so a call that never ran fails the
  // check after the join.
  Result<shell::Answer> late = err("not run");
  std::thread t([&] { late = vt_cloud_request(*r->account, cloud_call({{"x-vt-path", "/api/v1/sync/old"}})); });
  // Once the website holds the request, it has certainly gone out with the old token; replacing
  // the token any sooner could let the request pick up the new one.
  ASSERT_TRUE(site.wait_held("/api/v1/sync/old"));
  // A new sign-in stores its token while the old token's request is out.
  r->store->put(r->key(), "vtb_new");
  site.release("old");
  t.join();
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ(read_frame(late->bytes()).status, 401u);
  EXPECT_EQ(r->store->peek(r->key()), "vtb_new");
  EXPECT_TRUE(r->pushed().empty());

  // The current token's own 401 ends the sign-in.
  auto now = vt_cloud_request(*r->account, cloud_call({{"x-vt-path", "/api/v1/sync/now"}}));
  ASSERT_TRUE(now) << now.error();
  EXPECT_EQ(header(site.requests().back(), "authorization"), "Bearer vtb_new");
  EXPECT_FALSE(r->store->peek(r->key()).has_value());
  auto pushed = r->pushed();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0]["state"], "signed_out");
  EXPECT_EQ(pushed[0]["reason"], "revoked");
  EXPECT_EQ(pushed[0]["message"],
            "This computer was signed out on 127.0.0.1. Sign in again to use your cloud drawings; nothing on this "
            "computer was lost.");
  // Counted before the last call, to show that it is refused without reaching the website.
  const auto sent = site.requests().size();
  auto next = vt_cloud_request(*r->account, cloud_call({{"x-vt-path", "/api/v1/sync/now"}}));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), "signed_out: sign in to 127.0.0.1 first");
  EXPECT_EQ(site.requests().size(), sent);
}

// Through the dispatcher's deferred answer the exchange waits on the network thread: the
// command returns at once while the website holds its answers, and every answer (a revocation
// among them) comes once they are released.
// Large bodies: whatever the sizes around libcurl's largest piece, with or
// without a length, waited for or deferred, the frame holds every byte once, in order.
TEST_F(CloudSite, LargeBodiesArriveWholeInOrder) {
  const std::size_t piece = 512 * 1024;
  const std::size_t big = vt::testing::volume<std::size_t>(12 << 20, 2 << 20);
  struct Case {
    const char* name;
    std::size_t size;
    bool no_length;
  };
  const Case cases[] = {
      {"a piece less one", piece - 1, false}, {"one piece", piece, false},   {"a piece and one", piece + 1, false},
      {"many pieces", big, false},            {"no length", 3 * piece + 5, true}, {"many, no length", big + 7, true},
  };
  // The fixed seed gives the same bytes on every run. Random content makes a lost, repeated or
  // swapped piece visible, which a body of one repeated letter would hide.
  std::mt19937 gen(5);
  json script = json::object();
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string body(cases[i].size, '\0');
    for (auto& ch : body) ch = static_cast<char>(gen() & 0xFF);
    auto file = dir.path() / ("body-" + std::to_string(i));
    vt::testing::spit(file, body);
    script["/api/v1/sync/b" + std::to_string(i)] = {{"file", file.string()}, {"no_length", cases[i].no_length}};
    bodies.push_back(std::move(body));
  }
  // All the bodies are scripted at once under /b0, /b1 and so on, because both passes of the loop
  // below fetch each of them.
  site.script(script);
  auto r = rig();
  for (bool defer : {false, true}) {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      auto c = cloud_call({{"x-vt-path", "/api/v1/sync/b" + std::to_string(i)}});
      // A transport that takes frames apart is told the frame's length and its head's once,
      // before the answer, whether the website announced the length or not.
      struct Told {
        // Guards the record, since with a deferred answer the callbacks can come from the network
        // thread while the test reads from its own.
        std::mutex m;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> frames;
        int plain = 0;
        bool answered = false;
      };
      auto told = std::make_shared<Told>();
      c.frame_ahead = [told](std::uint64_t size, std::uint64_t head) {
        std::lock_guard lock(told->m);
        // The flag is set only by the deferred reply, so this check of the order has effect in the
        // second pass.
        EXPECT_FALSE(told->answered);
        told->frames.emplace_back(size, head);
      };
      // With both callbacks given, only frame_ahead may be used; a call here is counted and must
      // leave `plain` at zero.
      c.size_ahead = [told](std::uint64_t) {
        std::lock_guard lock(told->m);
        ++told->plain;
      };
      std::future<Result<shell::Answer>> later;
      if (defer) {
        auto p = std::make_shared<std::promise<Result<shell::Answer>>>();
        later = p->get_future();
        // The command calls `defer` to get a reply function and later hands the answer to it. The
        // flag is set before the promise is fulfilled, so a size told after the answer would be
        // caught.
        c.defer = [p, told] {
          return std::function<void(Result<shell::Answer>)>([p, told](Result<shell::Answer> a) {
            {
              std::lock_guard lock(told->m);
              told->answered = true;
            }
            p->set_value(std::move(a));
          });
        };
      }
      // Without `defer` this is the answer itself. With it, the call only reports that the request
      // was taken, and the frame is collected from the future below.
      auto now = vt_cloud_request(*r->account, c);
      ASSERT_TRUE(now) << cases[i].name << ": " << now.error();
      Result<shell::Answer> a = std::move(now);
      if (defer) {
        ASSERT_EQ(later.wait_for(std::chrono::seconds(60)), std::future_status::ready) << cases[i].name;
        a = later.get();
        ASSERT_TRUE(a) << cases[i].name << ": " << a.error();
      }
      auto f = read_frame(a->bytes());
      EXPECT_EQ(f.status, 200u) << cases[i].name;
      EXPECT_EQ(f.body.size(), bodies[i].size()) << cases[i].name << (defer ? " deferred" : "");
      // Compared inside EXPECT_TRUE, since EXPECT_EQ would print megabytes of binary on a
      // mismatch.
      EXPECT_TRUE(f.body == bodies[i]) << cases[i].name << (defer ? " deferred" : "");
      std::lock_guard lock(told->m);
      // The head is what precedes the body: the 6 bytes of fixed fields and the headers text. Both
      // sizes have to be right even when the website gave no length.
      const std::uint64_t whole = a->bytes().size(), head = whole - bodies[i].size();
      EXPECT_EQ(told->frames, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{whole, head}}))
          << cases[i].name << (defer ? " deferred" : "");
      EXPECT_EQ(head, 6 + f.headers.size()) << cases[i].name;
      EXPECT_EQ(told->plain, 0) << cases[i].name;
    }
  }
}

TEST_F(CloudSite, DeferredRequestsWaitOnTheNetworkThread) {
  site.script({{"/api/v1/sync/held", {{"status", 200}, {"hold", "h"}, {"raw", "late"}}},
               {"/api/v1/sync/gone", {{"status", 401}, {"hold", "g"}, {"body", {{"code", "token_revoked"}}}}}});
  auto r = rig();
  constexpr int kHeld = 16;
  // Gives the call a reply function and returns the future it fulfils. It has to run before the
  // command, which otherwise answers in place.
  auto deferred = [](shell::Call& c) {
    auto p = std::make_shared<std::promise<Result<shell::Answer>>>();
    c.defer = [p] {
      return std::function<void(Result<shell::Answer>)>([p](Result<shell::Answer> a) { p->set_value(std::move(a)); });
    };
    return p->get_future();
  };
  std::vector<std::future<Result<shell::Answer>>> answers;
  // Sized in full beforehand, because the callbacks keep a reference to it; each request writes
  // only its own slot.
  std::vector<std::uint64_t> ahead(kHeld, 0);
  for (int i = 0; i < kHeld; ++i) {
    auto c = cloud_call({{"x-vt-path", "/api/v1/sync/held?i=" + std::to_string(i)}});
    c.size_ahead = [&ahead, i](std::uint64_t n) { ahead[i] = n; };
    answers.push_back(deferred(c));
    // Has to return while the website is still holding the answer: the release comes after this
    // loop, so a call that waited here would block the test.
    auto now = vt_cloud_request(*r->account, c);
    ASSERT_TRUE(now) << now.error();
  }
  auto gone_call = cloud_call({{"x-vt-path", "/api/v1/sync/gone"}});
  auto gone = deferred(gone_call);
  ASSERT_TRUE(vt_cloud_request(*r->account, gone_call));
  // Makes sure requests have reached the website, so that the futures below are unready because
  // the answers are held and not because nothing was sent.
  ASSERT_TRUE(site.wait_held("/api/v1/sync/held"));
  ASSERT_TRUE(site.wait_held("/api/v1/sync/gone"));
  for (auto& a : answers) EXPECT_NE(a.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  EXPECT_NE(gone.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);

  // The two holds are released separately, so the sixteen good answers must arrive while the
  // revocation is still waiting, with the token in place after them.
  site.release("h");
  for (int i = 0; i < kHeld; ++i) {
    ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(30)), std::future_status::ready) << i;
    auto a = answers[i].get();
    ASSERT_TRUE(a) << a.error();
    auto frame = read_frame(a->bytes());
    EXPECT_EQ(frame.status, 200u);
    EXPECT_EQ(frame.body, "late");
    // Read only after the future is ready, by which time the size has been told; it must equal the
    // length of the finished frame.
    EXPECT_EQ(ahead[i], a->bytes().size()) << i;
  }
  EXPECT_TRUE(r->store->peek(r->key()).has_value());
  site.release("g");
  ASSERT_EQ(gone.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto g = gone.get();
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(read_frame(g->bytes()).status, 401u);
  // Checked straight after the answer arrives, so the token must already be erased, and the status
  // pushed, when a deferred reply is delivered.
  EXPECT_FALSE(r->store->peek(r->key()).has_value());
  auto pushed = r->pushed();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0]["reason"], "revoked");
}

}  // namespace
}  // namespace vt::account
