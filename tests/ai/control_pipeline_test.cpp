/*
 * Feeds hand-built requests straight to control_request_handler, with no sockets, and checks the
 * status, body and header order of each reply. A detached server holds the port, token and
 * sessions, while a scripted hub records what is handed to it and gives back one preset answer.
 * The requests start from a well-formed POST, and a test changes just the part it is about. A
 * refused request must leave the hub's record empty, and an accepted one must appear there with
 * its message and session key. Sessions carry over between requests within a test, so the order of
 * calls matters there. The last tests call the header decoding, key and id helpers directly.
 */
#include "ai/control_pipeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/control_server.h"

namespace vt::ai {
namespace {

constexpr std::uint16_t kPort = 47615;
const std::string kPipelineToken = "tok_0123456789abcdefghijklmnopqrstuvwxyzABCDE";

using Headers = std::vector<std::pair<std::string, std::string>>;

// Builds a request that passes the host, token and content type checks. An extra header replaces
// the default of exactly the same spelling, and otherwise it is appended, so tests that need a
// header twice must add it to the result themselves.
ControlRequest post(std::string target, std::string body, Headers extra = {}) {
  ControlRequest r;
  r.method = "POST";
  r.target = std::move(target);
  r.headers = {{"Host", "127.0.0.1:" + std::to_string(kPort)},
               {"Authorization", "Bearer " + kPipelineToken},
               {"Content-Type", "application/json"}};
  for (auto& h : extra) {
    bool replaced = false;
    for (auto& have : r.headers)
      if (have.first == h.first) {
        have.second = h.second;
        replaced = true;
      }
    if (!replaced) r.headers.push_back(h);
  }
  r.body = std::move(body);
  // The size is a field of its own, so a test can claim 4'194'305 bytes while the body stays a
  // short ping. Set it again after changing the body.
  r.body_size = r.body.size();
  return r;
}

// Removes each copy of the header, matching the exact spelling. A copy written in another letter
// case stays.
void remove_header(ControlRequest& r, const std::string& name) {
  std::erase_if(r.headers, [&](const auto& h) { return h.first == name; });
}

// Flattens the headers in their order, such as "Allow=POST|", so that one comparison covers names,
// values, order and the absence of extra headers.
std::string header_names(const ControlReply& r) {
  std::string out;
  for (const auto& [n, v] : r.headers) out += n + "=" + v + "|";
  return out;
}

// Stands in for the hub page. `next` is returned for each call until a test sets another, so an
// error answer left there also affects later requests, including initialize().
struct Hub {
  std::vector<std::pair<Json, std::string>> seen;  // message, key
  HubResult next = HubResult::of(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", Json::object()}});
  // The returned function holds a pointer to this Hub, so the Hub must outlive it. Functions from
  // separate calls share one record and one `next`.
  std::function<HubResult(const Json&, const std::string&)> fn() {
    return [this](const Json& m, const std::string& k) {
      seen.emplace_back(m, k);
      return next;
    };
  }
};

// GoogleTest makes a new fixture for each test, so the sessions and the hub's record start empty
// every time.
class Pipeline : public ::testing::Test {
 protected:
  std::shared_ptr<ControlServer> server = ControlServer::detached(kPort, kPipelineToken);
  Hub hub;
  ControlReply run(const ControlRequest& r) { return control_request_handler(r, *server, hub.fn()); }
  // An initialize; answers the new session id.
  std::string initialize() {
    // Relies on `hub.next` not being an error, since an initialize answered with one keeps no
    // session. Call this before scripting failures.
    auto reply = run(post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"));
    EXPECT_EQ(reply.status, 200u);
    for (const auto& [n, v] : reply.headers)
      if (n == "Mcp-Session-Id") return v;
    // ADD_FAILURE rather than FAIL, because the fatal macros return without a value and cannot be
    // used in a function that returns a string.
    ADD_FAILURE() << "no session id";
    return {};
  }
};

// `id` is raw JSON text: "7" gives a number and "\"a\"" a string, while the default null suits
// refusals that come before the message's id is known. `message` goes in unescaped, so it must not
// hold quotes or backslashes. The keys stand in alphabetical order because replies are compared as
// text.
std::string err_body(std::int64_t code, const std::string& message, const std::string& id = "null") {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("},"id":)" + id +
         R"(,"jsonrpc":"2.0"})";
}

// Every refusal before the hand-over: status, body and headers in order.
TEST_F(Pipeline, RefusalsAnswerTheirStatusBodyAndHeaders) {
  // The id 7 shows up only in the two session refusals at the end of the table. The earlier ones
  // answer with a null id, even though this same body was sent.
  const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
  const std::string port = std::to_string(kPort);
  const std::string base = "Cache-Control=no-store|X-Content-Type-Options=nosniff|Content-Type=application/json|";
  struct Case {
    std::string name;
    ControlRequest request;
    unsigned status;
    std::string body;  // empty: none
    std::string headers;
  };
  // Takes the request by value, so `f` edits a copy and the finished request can be built inside
  // the table.
  auto with = [&](ControlRequest r, auto&& f) {
    f(r);
    return r;
  };
  // The size, repeated header, host, origin and token refusals also close the connection. Those
  // for path, query, method, type, body and session leave it open.
  const std::string closing = base + "Connection=close|";
  // Appends without replacing, unlike post(). The names given in another letter case show that
  // repeats are found regardless of case. For Origin, which post() does not set, the table adds a
  // second copy itself.
  auto twice = [&](std::string name, std::string value) {
    auto r = post("/mcp", ping);
    r.headers.emplace_back(std::move(name), std::move(value));
    return r;
  };
  // The brackets balance, so this is well-formed JSON and the expected parse error can only come
  // from its depth of 200.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  // Several rows pin the order of the checks by breaking two rules at once. A body of 4'194'304
  // bytes with a foreign host gets 403, not 413, so that size is still allowed. "/mcp?" gets 400
  // with a good token but 401 with a bad one, so the token is checked before the query. A GET gets
  // the same text and Allow header on both paths, whereas for other refused methods Allow depends
  // on the path.
  std::vector<Case> cases = {
      {"too large", with(post("/mcp", ping), [](auto& r) { r.body_size = 4'194'305; }), 413, err_body(-32000, "Too large"),
       base + "Connection=close|"},
      {"largest body passes step 1",
       with(post("/mcp", ping, {{"Host", "evil.example:" + port}}), [](auto& r) { r.body_size = 4'194'304; }), 403,
       err_body(-32000, "Forbidden host"), closing},
      // A header the checks read, given twice, is refused whatever its copies say.
      {"two hosts, the first right", twice("host", "evil.example:" + port), 400, err_body(-32000, "Repeated header"),
       closing},
      {"two equal hosts", twice("HOST", "127.0.0.1:" + port), 400, err_body(-32000, "Repeated header"), closing},
      {"two tokens", twice("authorization", "Bearer " + kPipelineToken), 400, err_body(-32000, "Repeated header"), closing},
      {"two origins", with(twice("Origin", "null"), [](auto& r) { r.headers.emplace_back("origin", "null"); }), 400,
       err_body(-32000, "Repeated header"), closing},
      {"foreign host", post("/mcp", ping, {{"Host", "evil.example:" + port}}), 403, err_body(-32000, "Forbidden host"),
       closing},
      {"other port", post("/mcp", ping, {{"Host", "127.0.0.1:1"}}), 403, err_body(-32000, "Forbidden host"), closing},
      {"no host", with(post("/mcp", ping), [](auto& r) { remove_header(r, "Host"); }), 403,
       err_body(-32000, "Forbidden host"), closing},
      {"origin null", post("/mcp", ping, {{"Origin", "null"}}), 403,
       err_body(-32000, "Requests from web pages are refused"), closing},
      {"origin of the server itself", post("/mcp", ping, {{"Origin", "http://127.0.0.1:" + port}}), 403,
       err_body(-32000, "Requests from web pages are refused"), closing},
      {"trailing slash", post("/mcp/", ping), 404, err_body(-32000, "Not found"), base},
      {"capital path", post("/MCP", ping), 404, err_body(-32000, "Not found"), base},
      {"empty query, good token", post("/mcp?", ping), 400, err_body(-32000, "No query strings"), base},
      {"empty query, bad token", post("/mcp?", ping, {{"Authorization", "Bearer nope"}}), 401,
       err_body(-32000, "A valid token is needed (Authorization: Bearer \u2026)"),
       base + "WWW-Authenticate=Bearer realm=\"Veltrane Brevan\"|Connection=close|"},
      {"lower-case scheme", post("/mcp", ping, {{"Authorization", "bearer " + kPipelineToken}}), 401,
       err_body(-32000, "A valid token is needed (Authorization: Bearer \u2026)"),
       base + "WWW-Authenticate=Bearer realm=\"Veltrane Brevan\"|Connection=close|"},
      {"token prefix", post("/mcp", ping, {{"Authorization", "Bearer " + kPipelineToken.substr(1)}}), 401,
       err_body(-32000, "A valid token is needed (Authorization: Bearer \u2026)"),
       base + "WWW-Authenticate=Bearer realm=\"Veltrane Brevan\"|Connection=close|"},
      {"bare scheme", post("/mcp", ping, {{"Authorization", "Bearer "}}), 401,
       err_body(-32000, "A valid token is needed (Authorization: Bearer \u2026)"),
       base + "WWW-Authenticate=Bearer realm=\"Veltrane Brevan\"|Connection=close|"},
      {"get", with(post("/mcp", ping), [](auto& r) { r.method = "GET"; }), 405,
       err_body(-32000, "No event stream here: POST JSON-RPC messages"), base + "Allow=POST, DELETE|"},
      {"get on control", with(post("/control", ping), [](auto& r) { r.method = "get"; }), 405,
       err_body(-32000, "No event stream here: POST JSON-RPC messages"), base + "Allow=POST, DELETE|"},
      {"put on control", with(post("/control", ping), [](auto& r) { r.method = "PUT"; }), 405,
       err_body(-32000, "POST only"), base + "Allow=POST|"},
      {"patch on mcp", with(post("/mcp", ping), [](auto& r) { r.method = "PATCH"; }), 405,
       err_body(-32000, "POST only"), base + "Allow=POST, DELETE|"},
      {"delete on control", with(post("/control", ping), [](auto& r) { r.method = "DELETE"; }), 405,
       err_body(-32000, "POST only"), base + "Allow=POST|"},
      {"delete without a session", with(post("/mcp", ping), [](auto& r) { r.method = "DELETE"; }), 404,
       err_body(-32000, "No such session"), base},
      {"type with another letter", post("/mcp", ping, {{"Content-Type", "application/jsonx"}}), 415,
       err_body(-32000, "Content-Type must be application/json"), base},
      {"no type", with(post("/mcp", ping), [](auto& r) { remove_header(r, "Content-Type"); }), 415,
       err_body(-32000, "Content-Type must be application/json"), base},
      {"not json", post("/control", "{"), 400, err_body(-32700, "Parse error"), base},
      {"200 levels", post("/control", deep), 400, err_body(-32700, "Parse error"), base},
      {"empty batch", post("/control", "[]"), 400, err_body(-32600, "Batches are not supported"), base},
      {"bare number", post("/control", "5"), 400, err_body(-32600, "Invalid request"), base},
      {"no session", post("/mcp", ping), 400, err_body(-32000, "Mcp-Session-Id is required (initialize first)", "7"),
       base},
      {"ended session", post("/mcp", ping, {{"Mcp-Session-Id", "0123"}}), 404,
       err_body(-32000, "This session has ended; initialize again", "7"), base},
  };
  for (const auto& c : cases) {
    auto reply = run(c.request);
    EXPECT_EQ(reply.status, c.status) << c.name;
    // An absent body and an empty one compare equal here, so these rows cannot tell them apart.
    EXPECT_EQ(reply.body.value_or(""), c.body) << c.name;
    EXPECT_EQ(header_names(reply), c.headers) << c.name;
  }
  // Checked once after the loop: a single refused request that reached the hub would leave an
  // entry.
  EXPECT_TRUE(hub.seen.empty());
}

// The accepted side of the refusal table: variants in letter case or parameters that must still
// pass. They go to /control, which needs no session; the same ping to /mcp without one is a 400.
TEST_F(Pipeline, AcceptedRequestsReachTheHub) {
  struct Case {
    std::string name;
    ControlRequest request;
  };
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  std::vector<Case> cases = {
      {"lower-case method", [&] {
         // post() always sets POST, so a lambda called on the spot changes the method before the
         // row is built.
         auto r = post("/control", ping);
         r.method = "post";
         return r;
       }()},
      {"charset", post("/control", ping, {{"Content-Type", "application/json; charset=utf-8"}})},
      {"capitals", post("/control", ping, {{"Content-Type", "APPLICATION/JSON"}})},
      {"type then blank", post("/control", ping, {{"Content-Type", "application/json ;x"}})},
      {"loopback name in capitals", post("/control", ping, {{"Host", "LOCALHOST:" + std::to_string(kPort)}})},
  };
  for (const auto& c : cases) {
    auto reply = run(c.request);
    EXPECT_EQ(reply.status, 200u) << c.name << ": " << reply.body.value_or("");
    EXPECT_EQ(header_names(reply),
              "Cache-Control=no-store|X-Content-Type-Options=nosniff|Content-Type=application/json|")
        << c.name;
  }
  // Five rows, five entries: each request was handed over exactly once.
  EXPECT_EQ(hub.seen.size(), cases.size());
}

TEST_F(Pipeline, HubAnswersBecomeStatusAndBody) {
  // Must come before the null answer is scripted, because it needs the hub's default successful
  // result.
  auto id = initialize();
  Headers session = {{"Mcp-Session-Id", id}};
  // The page's null.
  hub.next = HubResult::null();
  auto r = run(post("/mcp", R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})", session));
  EXPECT_EQ(r.status, 200u);
  // The client's id comes back as it was sent, so the text id "a" keeps its quotes.
  EXPECT_EQ(*r.body, err_body(-32603, "No answer", "\"a\""));
  EXPECT_EQ(r.headers.back(), (std::pair<std::string, std::string>("Mcp-Session-Id", id)));
  // Nothing at all.
  hub.next = HubResult::none();
  r = run(post("/mcp", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", session));
  EXPECT_EQ(*r.body, err_body(-32603, "Internal error", "2"));
  // A notification: 202, no body, even with an answer.
  hub.next = HubResult::of(Json{{"x", 1}});
  r = run(post("/mcp", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", session));
  EXPECT_EQ(r.status, 202u);
  EXPECT_FALSE(r.body);
  // With no body there is no Content-Type either, but the session is still named.
  EXPECT_EQ(header_names(r), "Cache-Control=no-store|X-Content-Type-Options=nosniff|Mcp-Session-Id=" + id + "|");
  // The message and the key reach the hub unchanged.
  EXPECT_EQ(hub.seen.back().first["method"], "notifications/initialized");
  // On /mcp the key is the bare session id, whereas /control keys carry the prefix "control:".
  EXPECT_EQ(hub.seen.back().second, id);
}

TEST_F(Pipeline, SessionsLiveUntilDeletedDroppedOrEvicted) {
  // DELETE ends a session: 204 with no body, then 404.
  auto id = initialize();
  EXPECT_EQ(id.size(), 32u);
  // The body is empty, and the DELETE is still accepted. The same request is sent twice: the first
  // ends the session and the second finds none.
  auto del = post("/mcp", "", {{"Mcp-Session-Id", id}});
  del.method = "DELETE";
  auto r = run(del);
  EXPECT_EQ(r.status, 204u);
  EXPECT_FALSE(r.body);
  EXPECT_EQ(header_names(r), "Cache-Control=no-store|X-Content-Type-Options=nosniff|");
  EXPECT_EQ(run(del).status, 404u);

  // -32002 from the hub drops the session, on either path.
  id = initialize();
  // This answer stays scripted for the requests that follow. The next /mcp request is a 404
  // because the session is already gone, and the /control request gets the same error and so loses
  // its key.
  hub.next = HubResult::of(Json{{"error", {{"code", -32002}, {"message", "gone"}}}, {"id", 3}, {"jsonrpc", "2.0"}});
  r = run(post("/mcp", R"({"jsonrpc":"2.0","id":3,"method":"x"})", {{"Mcp-Session-Id", id}}));
  EXPECT_EQ(r.status, 200u);
  // The reply that ends the session still names it; only the following request sees the 404.
  EXPECT_EQ(r.headers.back().second, id);
  EXPECT_EQ(run(post("/mcp", R"({"jsonrpc":"2.0","id":4,"method":"x"})", {{"Mcp-Session-Id", id}})).status, 404u);
  // The header value "me" becomes the key "control:me", which is the name to look up afterwards.
  run(post("/control", R"({"jsonrpc":"2.0","id":3,"method":"x"})", {{"X-Veltrane-Session", "me"}}));
  EXPECT_FALSE(server->has_session("control:me"));

  // An initialize answered with an error keeps nothing, yet names its session.
  hub.next = HubResult::of(Json{{"error", {{"code", -1}, {"message", "no"}}}});
  r = run(post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"));
  // Fatal on failure, because the next line takes the last header's value as the session id.
  ASSERT_EQ(r.headers.back().first, "Mcp-Session-Id");
  EXPECT_FALSE(server->has_session(r.headers.back().second));
}

TEST_F(Pipeline, TheThirtyThirdInitializeEvictsTheLeastRecentlySeen) {
  std::vector<std::string> ids;
  // Fills the server to its limit of 32, oldest first, so ids[0] would be the next to go if it
  // were not used again.
  for (int i = 0; i < 32; ++i) ids.push_back(initialize());
  // The first one is seen again, so the second is now the least recently seen.
  EXPECT_EQ(run(post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {{"Mcp-Session-Id", ids[0]}})).status,
            200u);
  // An initialize that names a session still makes a new one; the named one stays.
  auto r = run(post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", {{"Mcp-Session-Id", ids[0]}}));
  auto fresh = r.headers.back().second;
  EXPECT_NE(fresh, ids[0]);
  // 32 sessions plus the new one, less the evicted ids[1], gives 32 again.
  EXPECT_EQ(server->sessions.size(), 32u);
  EXPECT_FALSE(server->has_session(ids[1]));
  EXPECT_TRUE(server->has_session(ids[0]));
  EXPECT_TRUE(server->has_session(fresh));
  EXPECT_EQ(run(post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {{"Mcp-Session-Id", ids[1]}})).status,
            404u);
  // Control keys join without eviction.
  run(post("/control", R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
  // The ping without a session header adds the key "control:control", making 33. The limit of 32
  // therefore does not hold for control keys.
  EXPECT_EQ(server->sessions.size(), 33u);
}

// These requests carry no session id; their protocol version travels in `_meta`, and the headers
// must repeat what the body says. A mismatch is a 400 with code -32020 and does not need a session
// to be reported.
TEST_F(Pipeline, StatelessRequestsAreCheckedAgainstTheirHeaders) {
  // The argument is raw JSON text, so a row can make the version a string, a number or null. The
  // id 9 and the name "greet" are fixed, and the expected replies and headers rely on them.
  auto call = [](const std::string& version_member) {
    return R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"greet","_meta":{"io.modelcontextprotocol/protocolVersion":)" +
           version_member + R"(,"io.modelcontextprotocol/clientInfo":{"name":"probe"}}}})";
  };
  const std::string b64_greet = "=?base64?Z3JlZXQ=?=";
  auto mismatch = [](const std::string& what) { return err_body(-32020, "Header mismatch: " + what, "9"); };
  const std::string version_text = "MCP-Protocol-Version must equal the protocol version in _meta.";
  const std::string method_text = "Mcp-Method must equal the method.";
  const std::string name_text = "Mcp-Name must equal the name in the request.";
  struct Case {
    std::string name;
    std::string body;
    Headers headers;
    unsigned status;
    std::string reply;  // empty: the hub's answer
  };
  // A version that is not text counts as none. The number 1 therefore does not match a header "1",
  // while null with no header passes because neither side gives a version. The name and method
  // headers may be plain or wrapped in base64, and are decoded before they are compared.
  std::vector<Case> cases = {
      {"plain names", call("\"2025-11-25\""),
       {{"MCP-Protocol-Version", "2025-11-25"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "greet"}}, 200, ""},
      {"base64 name", call("\"2025-11-25\""),
       {{"MCP-Protocol-Version", "2025-11-25"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", b64_greet}}, 200, ""},
      {"no name header", call("\"2025-11-25\""), {{"MCP-Protocol-Version", "2025-11-25"}, {"Mcp-Method", "tools/call"}},
       400, mismatch(name_text)},
      {"other name", call("\"2025-11-25\""),
       {{"MCP-Protocol-Version", "2025-11-25"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "greet2"}}, 400,
       mismatch(name_text)},
      {"other version", call("\"2025-11-25\""),
       {{"MCP-Protocol-Version", "2025-06-18"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "greet"}}, 400,
       mismatch(version_text)},
      {"version header missing", call("\"2025-11-25\""), {{"Mcp-Method", "tools/call"}, {"Mcp-Name", "greet"}}, 400,
       mismatch(version_text)},
      {"version member not text, header given", call("1"),
       {{"MCP-Protocol-Version", "1"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "greet"}}, 400,
       mismatch(version_text)},
      {"version member not text, no header", call("null"), {{"Mcp-Method", "tools/call"}, {"Mcp-Name", "greet"}}, 200,
       ""},
      {"no method header", call("\"v\""), {{"MCP-Protocol-Version", "v"}, {"Mcp-Name", "greet"}}, 400,
       mismatch(method_text)},
      {"method in base64", call("\"v\""),
       {{"MCP-Protocol-Version", "v"}, {"Mcp-Method", "=?base64?dG9vbHMvY2FsbA==?="}, {"Mcp-Name", "greet"}}, 200, ""},
  };
  for (const auto& c : cases) {
    auto r = run(post("/mcp", c.body, c.headers));
    EXPECT_EQ(r.status, c.status) << c.name;
    // For accepted rows the reply field is empty and only the status is compared, so an unexpected
    // body would not be noticed here.
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body.value_or(""), c.reply) << c.name;
    }
    // Stateless requests neither name nor make a session.
    for (const auto& h : r.headers) EXPECT_NE(h.first, "Mcp-Session-Id") << c.name;
  }
  ASSERT_FALSE(hub.seen.empty());
  // Without a session, the key is built from the client's name in `_meta`: "probe" gives
  // "client:probe".
  EXPECT_EQ(hub.seen.back().second, "client:probe");
  EXPECT_TRUE(server->sessions.empty());

  // A stateless answer with an argument error is a 400; other errors stay 200.
  Headers good = {{"MCP-Protocol-Version", "v"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "greet"}};
  // -32019 and -32023 sit just outside the codes that give 400 and must stay 200, which guards
  // against the check becoming too wide a range.
  for (auto [code, status] : std::vector<std::pair<int, unsigned>>{
           {-32602, 400}, {-32020, 400}, {-32022, 400}, {-32023, 200}, {-32019, 200}, {-32603, 200}}) {
    hub.next = HubResult::of(Json{{"error", {{"code", code}, {"message", "m"}}}, {"id", 9}, {"jsonrpc", "2.0"}});
    EXPECT_EQ(run(post("/mcp", call("\"v\""), good)).status, status) << code;
  }
}

// The checks read the message as the hub page will: a member named "__proto__" (however it is
// written) is a key like any other, and a name held under it is not the request's name.
TEST_F(Pipeline, ProtoMembersAreKeysForTheChecksAndTheHub) {
  const Headers stateless = {{"MCP-Protocol-Version", "v"}, {"Mcp-Method", "tools/call"}};
  for (std::string proto : {R"("__proto__")", R"("\u005f_proto__")", R"("\u005F\u005Fproto__")"}) {
    SCOPED_TRACE(proto);
    const std::string body = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{)" + proto +
                             R"(:{"name":"delete_everything"},"constructor":{"prototype":{"x":1}},"toString":"t",)" +
                             R"("_meta":{"io.modelcontextprotocol/protocolVersion":"v"}}})";
    // The header claims the name held under "__proto__". `params` has no name of its own, so the
    // claim must fail; a reader that followed the prototype would accept it.
    auto named = stateless;
    named.emplace_back("Mcp-Name", "delete_everything");
    // Cleared for each spelling, so that the empty check and the count of one below concern this
    // round alone.
    hub.seen.clear();
    auto r = run(post("/mcp", body, named));
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body.value_or(""),
              err_body(-32020, "Header mismatch: Mcp-Name must equal the name in the request.", "3"));
    EXPECT_TRUE(hub.seen.empty());

    // The same body without Mcp-Name passes, since there is no name in the request for the header
    // to repeat.
    r = run(post("/mcp", body, stateless));
    EXPECT_EQ(r.status, 200u);
    ASSERT_EQ(hub.seen.size(), 1u);
    // A reference into the hub's record. Another request could move the entries, so none is sent
    // while it is in use.
    const Json& message = hub.seen[0].first;
    EXPECT_FALSE(message["params"].contains("name"));
    EXPECT_EQ(message["params"]["__proto__"], (Json{{"name", "delete_everything"}}));
    EXPECT_EQ(message["params"]["toString"], "t");
    // The page is handed the checked parse as JSON text to parse, never as an object literal
    // (in which "__proto__": would set the prototype).
    auto script = hub_script(4, message, "client:unknown");
    // Two dumps: the inner one writes the message as JSON, and the outer one turns that text into
    // a quoted string. For example, {"a":1} becomes "{\"a\":1}".
    EXPECT_NE(script.find("window.__vtDesktopControl(4," + Json(message.dump()).dump() + ",{id:\"client:unknown\"})"),
              std::string::npos)
        << script;
    // Inside the quoted string the key's closing quote has a backslash before it, so this exact
    // text can only appear if the message was written as an object literal.
    EXPECT_EQ(script.find(R"("__proto__":)"), std::string::npos) << script;
  }
}

// A value is decoded only if it starts with =?base64?, ends with ?= and is longer than 10 bytes;
// others come back unchanged. Encoded text that is invalid gives an empty string, not an error.
TEST(ControlPipeline, DecodeHeaderValue) {
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"", ""},
      {"=?base64", "=?base64"},                     // 8 bytes stay
      {"tools/call", "tools/call"},                 // plain text
      {"=?base64?Z3JlZXQ=?=", "greet"},             // one padded group
      {"=?base64?Z3JlZXQ?=", "greet"},              // padding left out
      {"=?base64?Z3Jl=ZXQ?=", "greet"},             // "=" skipped wherever it stands
      {"=?base64?aGk?=", "hi"},                     // a last group of three
      {"=?base64?aA?=", "h"},                       // a last group of two
      {"=?base64?Z3JlZ?=", "gre\x64"},              // a lone last character gives one byte
      {"=?base64?Z3Jl*ZXQ?=", ""},                  // another character
      {"=?base64?/w==?=", ""},                      // not UTF-8
      {"=?base64?w6k=?=", "\xC3\xA9"},              // é
      {"=?base64?" "?=", ""},                       // 11 bytes, nothing between
      {"=?base64?=", "=?base64?="},                 // not longer than 10 bytes
      {"=?base64?Z3JlZXQ=", "=?base64?Z3JlZXQ="},   // no closing
  };
  for (const auto& c : cases) EXPECT_EQ(decode_header_value(c.in), c.out) << c.in;
}

TEST(ControlPipeline, ControlSessionKey) {
  // nullopt leaves the header out altogether, which is a different case from a header whose
  // characters are all dropped. Both end in the default key. The lower-case name shows that letter
  // case does not matter in the lookup.
  auto key = [](std::optional<std::string> v) {
    ControlRequest r;
    if (v) r.headers.emplace_back("x-veltrane-session", *v);
    return control_session_key(r);
  };
  EXPECT_EQ(key(std::nullopt), "control:control");
  EXPECT_EQ(key("my-agent_1"), "control:my-agent_1");
  // Characters that are not allowed are dropped, not replaced, so the space, slash and quote leave
  // no gap.
  EXPECT_EQ(key("a b/c\"d"), "control:abcd");
  EXPECT_EQ(key("***"), "control:control");
  // The cut to 64 comes before the filter. In the check below, the accented letter takes one place
  // and is then dropped, leaving 63 y. Filtering first would leave 64, and counting bytes would
  // leave 62.
  EXPECT_EQ(key(std::string(70, 'x')), "control:" + std::string(64, 'x'));
  // Characters, not bytes, count toward the 64.
  EXPECT_EQ(key("\xC3\xA9" + std::string(70, 'y')), "control:" + std::string(63, 'y'));
}

TEST(ControlPipeline, SessionIdsAndErrors) {
  auto a = new_session_id(), b = new_session_id();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  // Together with the length of 32, this fixes the form of an id as lower-case hex digits only.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The id is passed as a JSON value, so a text id is quoted in the output and a number would not
  // be.
  EXPECT_EQ(rpc_error(Json("x"), -32603, "m").dump(), R"({"error":{"code":-32603,"message":"m"},"id":"x","jsonrpc":"2.0"})");
}

}  // namespace
}  // namespace vt::ai
