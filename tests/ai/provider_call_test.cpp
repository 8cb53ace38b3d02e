/*
 * Drives provider_call and provider_call_async against a child process that plays the provider on
 * loopback, then reads that process's request log to see what went over the wire. One child serves
 * the whole suite, while the log, the proxy and certificate variables and the key store are set
 * afresh for each test. A typical test clears the log, makes a call, and compares both the
 * AskResult and the logged request, so a refusal is checked by an empty log as well as by its
 * error word. The tests at the end need no child: they check how a request record is read and how
 * a base address is split and judged as loopback.
 */
#include "ai/provider_call.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <memory>
#include <tuple>

#include "support/scratch_dir.h"
#include "support/website_double.h"

namespace vt::ai {
namespace {

using Json = nlohmann::json;

// Stored under "main-key" before each test. The expected header values are built from it, and the
// serialized result is searched for it.
constexpr const char* kKey = "sk-test-0123456789abcdef";

// The provider double (HTTP, HTTPS, a second HTTPS with another name's certificate, and a
// proxy that forwards nothing), started once for the suite.
class ProviderDouble {
 public:
  // Both certificates are issued before the fork, because the child gets their paths on its
  // command line. The parent then waits for ports.json, the only way it learns which ports the
  // child listens on.
  explicit ProviderDouble(const std::filesystem::path& dir) : dir_(dir) {
    testing::TestCa ca(dir / "ca");
    ca_ = ca.cert();
    auto leaf = ca.issue("provider", "localhost");
    auto other = ca.issue("other", "other.test");
    pid_ = ::fork();
    // The child does nothing but exec. If that fails, _exit ends it without running the test
    // process's exit handlers or flushing its copied output buffers a second time.
    if (pid_ == 0) {
      ::execl(VT_NODE, VT_NODE, VT_AI_PEERS "/provider_double.mjs", "--dir", dir.c_str(), "--cert", leaf.cert.c_str(),
              "--key", leaf.key.c_str(), "--other-cert", other.cert.c_str(), "--other-key", other.key.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    testing::WebsiteDouble::wait([&] { return std::filesystem::exists(dir_ / "ports.json"); });
    std::ifstream in(dir_ / "ports.json");
    ports_ = Json::parse(in);
  }
  // Waiting after the kill reaps the child, so it is gone before the suite removes the directory
  // it works in.
  ~ProviderDouble() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::filesystem::path& ca() const { return ca_; }
  std::string http() const { return "http://127.0.0.1:" + port("http"); }
  std::string https() const { return "https://localhost:" + port("https"); }
  // Same host as https(), but the certificate served there was issued for other.test, so only the
  // name check can tell the two apart.
  std::string other() const { return "https://localhost:" + port("other"); }
  std::string proxy() const { return "http://127.0.0.1:" + port("proxy"); }
  std::string port(const char* name) const { return std::to_string(ports_.at(name).get<int>()); }

  // Reads the file anew on each call, one JSON object per line. A file that does not exist gives
  // an empty vector, which is how a test sees that nothing was sent.
  std::vector<Json> log() const {
    std::vector<Json> out;
    std::ifstream in(dir_ / "log.jsonl");
    std::string line;
    // Parsing with exceptions off turns a line that is not whole JSON into a discarded value,
    // which is skipped instead of ending the test.
    while (std::getline(in, line))
      if (auto j = Json::parse(line, nullptr, false); !j.is_discarded()) out.push_back(j);
    return out;
  }
  // Removing a file that is not there is no error, so this can be called before the first request
  // too.
  void clear() { std::filesystem::remove(dir_ / "log.jsonl"); }

 private:
  std::filesystem::path dir_, ca_;
  pid_t pid_ = -1;
  // Server name to port number, with the names "http", "https", "other" and "proxy"; at() throws
  // for a name the child did not write.
  Json ports_;
};

// Header lines as the double saw them, names lower-cased, in order.
std::vector<std::pair<std::string, std::string>> seen_headers(const Json& entry) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto& raw = entry.at("headers");
  // The raw list alternates names and values: ["Host", "h", "X-Ok", "fine"] becomes host=h and
  // x-ok=fine. The i + 1 bound keeps the value lookup inside the list if its length is odd.
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    std::string name = raw[i].get<std::string>();
    // The inner cast is needed because tolower is undefined for a negative char, which bytes above
    // 127 can be.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.emplace_back(name, raw[i + 1].get<std::string>());
  }
  return out;
}

// The name must be given in lower case, as seen_headers lowers what was logged. Returning all
// values lets a comparison with a one-element vector also catch a header that was sent twice.
std::vector<std::string> values_of(const Json& entry, const std::string& name) {
  std::vector<std::string> out;
  for (auto& [n, v] : seen_headers(entry))
    if (n == name) out.push_back(v);
  return out;
}

// Sets environment variables for one test and puts the old values back.
class EnvScope {
 public:
  void set(const char* name, const std::string& value) {
    save(name);
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    save(name);
    ::unsetenv(name);
  }
  ~EnvScope() {
    for (auto& [name, value] : saved_)
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
  }

 private:
  // Only the first change of a name is recorded. SetUp unsets HTTPS_PROXY and a test may then set
  // it; saving again at that point would store the test's state in place of the one from before
  // the test.
  void save(const char* name) {
    for (auto& s : saved_)
      if (s.first == name) return;
    // The text is copied at once, since the setenv or unsetenv that follows may invalidate the
    // pointer from getenv. A variable that was absent is kept as nullopt, so the destructor unsets
    // it instead of leaving an empty value.
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The child and its directory are static and outlive single tests; the environment, store and keys
// are members, rebuilt for each test, so a change to them cannot reach the next one.
class ProviderCallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaving double_ null is the signal SetUp looks for to skip each test.
    if (std::string(VT_NODE).empty()) return;
    scratch_ = new testing::ScratchDir("vt-provider-");
    double_ = new ProviderDouble(scratch_->path());
  }
  // The double goes first, as its child works in the scratch directory.
  static void TearDownTestSuite() {
    delete double_;
    delete scratch_;
    double_ = nullptr;
    scratch_ = nullptr;
  }
  void SetUp() override {
    if (!double_) GTEST_SKIP() << "node is not installed";
    double_->clear();
    // The test CA is trusted by this process alone; no proxy unless a test sets one.
    env_.set("SSL_CERT_FILE", double_->ca().string());
    // Both spellings are cleared because curl reads proxy variables in lower and upper case. A
    // NO_PROXY inherited from the shell could also keep a call away from the proxy that a test
    // sets.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
                          "NO_PROXY", "no_proxy"})
      env_.unset(v);
    store_->put({kAskKeysService, "main-key"}, kKey);
  }

  // The defaults for window and suite are the pair that is let through; OnlyTheSuitesHub changes
  // them one at a time. A record that cannot be read fails the test but is replaced by an empty
  // AskRequest, so there is still a result to return.
  AskResult call(const std::string& provider, const std::string& base, const std::string& key_name,
                 const Json& request, std::string_view window = "main", bool suite = true) {
    auto req = read_ask_request(request);
    // The streamed message is evaluated only when the expectation fails, so error() is not asked
    // of a request that was read well.
    EXPECT_TRUE(req) << req.error();
    ProviderCall c{window, suite, provider, base, key_name, req ? *req : AskRequest{}};
    return provider_call(keys_, c);
  }
  static Json req(const std::string& path, Json body = nullptr, Json headers = Json::object()) {
    return Json{{"path", path}, {"body", std::move(body)}, {"headers", std::move(headers)}};
  }

  static inline testing::ScratchDir* scratch_ = nullptr;
  static inline ProviderDouble* double_ = nullptr;
  EnvScope env_;
  // Must stay declared before keys_, which is built from it.
  std::shared_ptr<platform::ScriptedCredentialStore> store_ = std::make_shared<platform::ScriptedCredentialStore>();
  // Twenty seconds is the limit for ordinary calls. Tests of the time-out build their own AskKeys
  // with 300 ms over the same store.
  AskKeys keys_{store_, std::chrono::seconds(20)};
};

// The key goes bare into x-api-key for "anthropic" and behind "Bearer " into authorization for the
// other two. The header that a provider does not use must be absent, so a key sent both ways fails
// as well.
TEST_F(ProviderCallTest, KeyHeaderPerProviderOverHttpAndHttps) {
  struct Case {
    const char* provider;
    bool https;
    const char* header;
    std::string value;
  } cases[] = {
      {"anthropic", true, "x-api-key", kKey},
      {"openai", true, "authorization", std::string("Bearer ") + kKey},
      {"compatible", false, "authorization", std::string("Bearer ") + kKey},
      {"anthropic", false, "x-api-key", kKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + (c.https ? " https" : " http"));
    double_->clear();
    auto r = call(c.provider, c.https ? double_->https() : double_->http(), "main-key", req("/echo"));
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.error);
    auto log = double_->log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["server"], c.https ? "https" : "http");
    EXPECT_EQ(values_of(log[0], c.header), std::vector<std::string>{c.value});
    const char* other = std::string(c.header) == "x-api-key" ? "authorization" : "x-api-key";
    EXPECT_TRUE(values_of(log[0], other).empty());
    // The serialized result must not carry the key anywhere, not even in text the provider sent
    // back.
    EXPECT_EQ(r.to_json().dump().find(kKey), std::string::npos);
  }
}

// Mixes headers that must be dropped or replaced, in odd letter case, with two that must pass:
// anthropic-version and x-ok. The authorization, host, content-length and user-agent values given
// here must lose to the call's own.
TEST_F(ProviderCallTest, PageHeadersBodyAndAgent) {
  Json headers = {{"AUTHORIZATION", "Bearer page"}, {"Cookie", "a=b"},       {"X-Api-Key", "page"},
                  {"hOsT", "evil.example"},         {"Content-Length", "3"},   {"TRANSFER-ENCODING", "chunked"},
                  {"bad name", "v"},                {"x-crlf", "a\r\nInjected: 1"}, {"x-ok", "fine"},
                  {"anthropic-version", "2023-06-01"}, {"user-agent", "page-agent"}};
  // The "é" takes two bytes in UTF-8, so a content-length counted in characters would come out one
  // short of the dump's size checked below.
  Json body = {{"model", "m"}, {"messages", Json::array({{{"role", "user"}, {"content", "héllo"}}})}};
  auto r = call("compatible", double_->http(), "main-key", req("/echo", body, headers));
  ASSERT_EQ(r.status, 200);
  auto log = double_->log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["url"], "/echo");
  // Compares the text, not the parsed value: the body goes out indented by two spaces, exactly as
  // dump(2) writes it.
  EXPECT_EQ(log[0]["body"], body.dump(2));
  EXPECT_EQ(values_of(log[0], "content-type"), std::vector<std::string>{"application/json; charset=utf-8"});
  EXPECT_EQ(values_of(log[0], "user-agent"), std::vector<std::string>{"Veltrane-Brevan/0.11.0"});
  EXPECT_EQ(values_of(log[0], "authorization"), std::vector<std::string>{std::string("Bearer ") + kKey});
  EXPECT_EQ(values_of(log[0], "host"), std::vector<std::string>{"127.0.0.1:" + double_->port("http")});
  // "injected" is looked up as a name of its own, because a line break let through in the x-crlf
  // value would turn the rest of that value into a separate header.
  for (const char* gone : {"cookie", "x-api-key", "transfer-encoding", "bad name", "x-crlf", "injected"})
    EXPECT_TRUE(values_of(log[0], gone).empty()) << gone;
  EXPECT_EQ(values_of(log[0], "content-length"), std::vector<std::string>{std::to_string(body.dump(2).size())});
  // The page's headers in byte order of names, then the key, then the agent.
  std::vector<std::string> order;
  // Only these four names are compared; where headers such as host and content-length stand is
  // left open.
  for (auto& [n, v] : seen_headers(log[0]))
    if (n == "anthropic-version" || n == "x-ok" || n == "authorization" || n == "user-agent") order.push_back(n);
  EXPECT_EQ(order, (std::vector<std::string>{"anthropic-version", "x-ok", "authorization", "user-agent"}));
}

// A failure status from the provider is still an answer: 401 and 302 come back with their JSON and
// no error. Text that is no JSON, or is nested too deep, keeps its status with null json and no
// error either. Only the oversized answer sets an error, and it too keeps the status 200.
TEST_F(ProviderCallTest, AnswersComeBackAsTheyAre) {
  struct Case {
    const char* path;
    int status;
    Json json;
    const char* error;
  } cases[] = {
      {"/denied", 401, {{"error", {{"type", "authentication_error"}, {"message", "invalid x-api-key"}}}}, nullptr},
      {"/moved", 302, {{"moved", true}}, nullptr},  // not followed
      {"/big", 200, nullptr, "too_large"},
      {"/text", 200, nullptr, nullptr},
      {"/deep", 200, nullptr, nullptr},  // nesting past 128 reads as no JSON
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    double_->clear();
    // The base ends in a slash and each path begins with one, so the join has to drop one of them:
    // "/v1/" and "/denied" must be seen as "/v1/denied".
    auto r = call("openai", double_->https() + "/v1/", "main-key", req(c.path));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json, c.json);
    EXPECT_EQ(r.error, c.error ? std::optional<std::string>(c.error) : std::nullopt);
    auto log = double_->log();
    ASSERT_EQ(log.size(), 1u);  // a redirect is not followed
    EXPECT_EQ(log[0]["url"], std::string("/v1") + c.path);
  }
  // Fixes the exact serialized text: status, json and error in that order, and a present but null
  // error.
  auto answer = call("openai", double_->https(), "main-key", req("/denied")).to_json();
  EXPECT_EQ(answer.dump(), R"({"status":401,"json":{"error":{"message":"invalid x-api-key","type":"authentication_error"}},"error":null})");
}

// A missing key is let through only for "compatible" on a loopback host; "openai" on localhost and
// "compatible" on another host both give no_key. A key name such as "bad name!" acts like a
// missing key. An empty base works only for a provider with a default address, and names are
// matched by case, so "OpenAI" gives no_address.
TEST_F(ProviderCallTest, RefusalsBeforeAnythingIsSent) {
  const std::string port = double_->port("http");
  // Plain http needs a whole host that is loopback, so 127.0.0.1.evil.example is refused. So are
  // an upper-case scheme, a missing one, and user information before "@", even over https. A path
  // must start with "/" and hold no space, no "#" and no ".." at all, which refuses "/a..b" along
  // with "/a/../b".
  struct Case {
    std::string provider, base, key, path;
    // Null marks a call that must go through, with status 200 and one log entry; a refused call
    // has status 0 and none.
    const char* error;
  } cases[] = {
      {"compatible", "http://localhost:" + port, "none", "/echo", nullptr},  // keyless local model server
      {"openai", "http://localhost:" + port, "none", "/echo", "no_key"},
      {"compatible", "https://models.example", "none", "/echo", "no_key"},
      {"compatible", "http://localhost:" + port, "bad name!", "/echo", nullptr},
      {"other", "", "main-key", "/echo", "no_address"},
      {"OpenAI", "", "main-key", "/echo", "no_address"},
      {"compatible", "http://127.0.0.1:" + port + "///", "main-key", "/echo", nullptr},
      {"compatible", "http://127.0.0.1.evil.example:" + port, "main-key", "/echo", "insecure_address"},
      {"compatible", "HTTP://127.0.0.1:" + port, "main-key", "/echo", "insecure_address"},
      {"compatible", "http://example.com", "main-key", "/echo", "insecure_address"},
      {"compatible", "ftp://127.0.0.1:" + port, "main-key", "/echo", "insecure_address"},
      {"compatible", "127.0.0.1:" + port, "main-key", "/echo", "insecure_address"},
      {"compatible", "http://localhost:1@evil.example", "main-key", "/echo", "insecure_address"},
      {"compatible", "http://127.0.0.1:80@evil.example", "main-key", "/echo", "insecure_address"},
      {"compatible", "https://user@localhost:" + double_->port("https"), "main-key", "/echo", "insecure_address"},
      {"compatible", "https://[bad", "main-key", "/echo", "insecure_address"},
      {"compatible", double_->http(), "main-key", "echo", "bad_request"},
      {"compatible", double_->http(), "main-key", "", "bad_request"},
      {"compatible", double_->http(), "main-key", "/a/../b", "bad_request"},
      {"compatible", double_->http(), "main-key", "/a..b", "bad_request"},
      {"compatible", double_->http(), "main-key", "/a b", "bad_request"},
      {"compatible", double_->http(), "main-key", "/a#b", "bad_request"},
  };
  // A proxy for plain HTTP sees none of it: refused calls are not sent, loopback calls go direct.
  env_.set("http_proxy", double_->proxy());
  // Covers schemes without a variable of their own, so the https and ftp rows would show up in the
  // proxy's log entries if they were sent.
  env_.set("ALL_PROXY", double_->proxy());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.base + " " + c.path);
    double_->clear();
    auto r = call(c.provider, c.base, c.key, req(c.path));
    EXPECT_EQ(r.error, c.error ? std::optional<std::string>(c.error) : std::nullopt);
    auto log = double_->log();
    if (c.error) {
      EXPECT_EQ(r.status, 0);
      EXPECT_TRUE(log.empty());
    } else {
      EXPECT_EQ(r.status, 200);
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0]["server"], "http");
      // A keyless call must arrive without any authorization header, not with an empty one.
      EXPECT_EQ(values_of(log[0], "authorization").empty(), c.key != "main-key");
    }
  }
}

TEST_F(ProviderCallTest, PathAndQueryFollowTheBasePath) {
  // "/" with "/messages" must not become "//messages", and the query has to arrive byte for byte:
  // "%20" is neither decoded nor escaped again.
  for (auto [base, path, seen] : {std::tuple{"/v1", "/models?limit=2&x=%20", "/v1/models?limit=2&x=%20"},
                                  std::tuple{"/", "/messages", "/messages"},
                                  std::tuple{"/api/", "/chat", "/api/chat"}}) {
    double_->clear();
    auto r = call("compatible", double_->http() + base, "main-key", req(path));
    EXPECT_EQ(r.status, 200) << path;
    auto log = double_->log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["url"], seen);
  }
}

TEST_F(ProviderCallTest, OnlyTheSuitesHub) {
  // Each pair breaks one condition and keeps the other: an app window inside the suite, then the
  // main window outside it.
  for (auto [window, suite] : {std::pair{"app-cad-1", true}, std::pair{"main", false}}) {
    auto r = call("openai", double_->https(), "main-key", req("/echo"), window, suite);
    EXPECT_EQ(r.error, "not_allowed");
    EXPECT_EQ(r.status, 0);
  }
  EXPECT_TRUE(double_->log().empty());
}

TEST_F(ProviderCallTest, UnreachableCases) {
  // A certificate for another name, a bracketed loopback nobody listens on, a time-out.
  EXPECT_EQ(call("openai", double_->other(), "main-key", req("/echo")).error, "unreachable");
  // The error word matters here: a bracketed address not taken for loopback would give
  // insecure_address, so "unreachable" shows that it passed the address check and failed on
  // connecting.
  EXPECT_EQ(call("compatible", "http://[::1]:" + double_->port("http"), "main-key", req("/echo")).error,
            "unreachable");
  // Shares store_ with keys_, so the key is found and the call gets as far as the network before
  // its short limit ends it.
  AskKeys quick{store_, std::chrono::milliseconds(300)};
  auto request = read_ask_request(req("/hang"));
  auto r = provider_call(quick, {"main", true, "openai", double_->https(), "main-key", *request});
  EXPECT_EQ(r.error, "unreachable");
  EXPECT_EQ(r.status, 0);
}

// An empty base selects the provider's own https address. The proxy's CONNECT line reveals the
// host and port chosen, while the call itself ends at the proxy and never reaches the real
// service.
TEST_F(ProviderCallTest, DefaultBaseGoesThroughTheHttpsProxy) {
  env_.set("HTTPS_PROXY", double_->proxy());
  auto r = call("openai", "", "main-key", req("/chat/completions"));
  EXPECT_EQ(r.error, "unreachable");
  auto log = double_->log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["server"], "proxy");
  EXPECT_EQ(log[0]["line"], "CONNECT api.openai.com:443 HTTP/1.1");
}

// A call that waits on the network thread answers what the same call answers in place: the
// key sent, the status and body, and every refusal and failure word.
TEST_F(ProviderCallTest, OnTheNetworkThreadAsInPlace) {
  AskKeys quick{store_, std::chrono::milliseconds(300)};
  struct Case {
    const char* name;
    // Points at keys_ or at quick, so only the time-out row runs under the short limit.
    AskKeys* keys;
    std::string provider, base, path;
  };
  std::vector<Case> cases = {
      {"anthropic over https", &keys_, "anthropic", double_->https(), "/echo"},
      {"openai refused by the provider", &keys_, "openai", double_->https(), "/denied"},
      {"over the cap", &keys_, "compatible", double_->http(), "/big"},
      {"not json", &keys_, "compatible", double_->http(), "/text"},
      {"too deep", &keys_, "compatible", double_->http(), "/deep"},
      {"redirect answered", &keys_, "compatible", double_->http(), "/moved"},
      {"another name's certificate", &keys_, "openai", double_->other(), "/echo"},
      {"time-out", &quick, "openai", double_->https(), "/hang"},
      {"plain http elsewhere", &keys_, "openai", "http://example.com", "/echo"},
      {"no key", &keys_, "openai", double_->https(), "/echo"},
      {"climbing path", &keys_, "compatible", double_->http(), "/a/../b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is recognized by its name alone; renaming it would give it the stored key and lose
    // the no_key case.
    const std::string key_name = std::string(c.name) == "no key" ? "missing" : "main-key";
    auto request = read_ask_request(req(c.path, Json{{"q", 1}}));
    ASSERT_TRUE(request);
    ProviderCall pc{"main", true, c.provider, c.base, key_name, *request};
    double_->clear();
    AskResult in_place = provider_call(*c.keys, pc);
    // Taken before the next clear(), which deletes the log.
    auto sent_in_place = double_->log();
    double_->clear();
    std::promise<AskResult> p;
    provider_call_async(*c.keys, pc, [&p](AskResult r) { p.set_value(std::move(r)); });
    // Taking the future after the start is fine even if the callback has already run, as a promise
    // keeps its value until it is asked for.
    auto f = p.get_future();
    // Longer than the 20 seconds of keys_, so a call that runs into its own limit still delivers
    // an answer here.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    AskResult waited = f.get();
    EXPECT_EQ(waited.to_json().dump(), in_place.to_json().dump());
    auto sent = double_->log();
    // Both logs are empty for rows refused before sending. The sizes must match before the loop,
    // which indexes both.
    ASSERT_EQ(sent.size(), sent_in_place.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i]["url"], sent_in_place[i]["url"]);
      EXPECT_EQ(sent[i]["body"], sent_in_place[i]["body"]);
      EXPECT_EQ(seen_headers(sent[i]), seen_headers(sent_in_place[i]));
    }
  }
}

// An object's members are read in name order, so "b" before "a" comes out as a, b. A missing body
// reads as null, but a missing path, a path that is no string or a header value that is no string
// refuses the whole record.
TEST(AskRequest, ReadsTheRecord) {
  auto ok = read_ask_request(Json{{"path", "/x"}, {"headers", {{"b", "2"}, {"a", "1"}}}});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->body.is_null());
  EXPECT_EQ(ok->headers, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(read_ask_request(Json{{"body", 1}}).error(),
            "invalid args `request` for command `vt_ask_call`: missing field `path`");
  EXPECT_FALSE(read_ask_request(Json{{"path", "/x"}, {"headers", {{"a", 1}}}}));
  EXPECT_FALSE(read_ask_request(Json{{"path", 5}}));
}

TEST(AskAddress, HostTextAndLoopback) {
  struct Case {
    const char* base;
    const char* host;
    bool loopback;
  } cases[] = {
      {"http://LocalHost:11434/v1", "localhost", true},
      {"http://127.0.0.1:8080", "127.0.0.1", true},
      {"http://127.255.3.4", "127.255.3.4", true},
      {"http://[::1]:8080/x", "[::1]", true},
      {"http://127.0.0.1.evil.example", "127.0.0.1.evil.example", false},
      {"http://127.0.0", "127.0.0", false},
      {"http://128.0.0.1", "128.0.0.1", false},
      {"http://127.0.0.256", "127.0.0.256", false},
      {"http://localhost:1@evil.example", "localhost", true},  // why libcurl's reading must agree
      {"localhost:8080", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(base_host(c.base), c.host);
    EXPECT_EQ(is_loopback_host(base_host(c.base)), c.loopback);
  }
}

}  // namespace
}  // namespace vt::ai
