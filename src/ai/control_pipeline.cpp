/*
 * Turns one parsed HTTP request into either a finished reply or a JSON-RPC message for the hub,
 * and later turns the hub's result into the HTTP answer. The work has two halves, so a caller can
 * wait for the hub between them: begin runs the ordered checks and fixes the session key, finish
 * picks status, headers and body. What the first half learned travels to the second in the
 * accepted message. Both halves work on the server's session table, which begin fills and
 * refreshes under its lock and finish may remove an entry from.
 */
#include "ai/control_pipeline.h"

#include <sys/random.h>

#include <cmath>
#include <limits>

#include "ai/control_server.h"
#include "common/random_bytes.h"
#include "common/strict_json.h"
#include "common/text.h"

namespace vt::ai {

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Folds only A to Z, so the result does not depend on the locale, and bytes above 127 must match
// exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

// Headers and code have defaults because most refusals need neither; callers pass null as the id
// as long as no message has been read.
ControlReply error_reply(unsigned status, const Json& id, std::string_view message, Headers extra = {},
                         std::int64_t code = -32000) {
  return send_control_reply(status, rpc_error(id, code, message), std::move(extra));
}

// The integer error code of an answer, when it has one.
std::optional<std::int64_t> error_code(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto e = answer.find("error");
  if (e == answer.end() || !e->is_object()) return std::nullopt;
  auto c = e->find("code");
  if (c == e->end()) return std::nullopt;
  if (c->is_number_integer()) return c->get<std::int64_t>();
  if (c->is_number_unsigned()) {
    auto u = c->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (c->is_number_float()) {
    double d = c->get<double>();
    // The cast to a 64-bit integer is undefined outside its range, so the bounds come first: -2^63
    // fits, 2^63 does not. A page may write a code as a float, so -32002.0 counts as -32002, while
    // -32002.5 counts as no code.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
      return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// The pointer leads into `obj` and is valid only as long as that value is neither changed nor
// moved from.
const Json* text_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &*it;
}

// The first `n` characters of UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only the others are counted. The cut
    // falls on the first byte of character n + 1 and never splits one: with n = 1, a two-byte
    // letter followed by "a" gives the two bytes of the letter.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

}  // namespace

// Later copies of a name are ignored here; where a repeat matters, the caller has to count with
// header_count first.
std::optional<std::string> ControlRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

Json rpc_error(const Json& id, std::int64_t code, std::string_view message) {
  Json e = Json::object();
  e["error"] = Json{{"code", code}, {"message", std::string(message)}};
  e["id"] = id;
  e["jsonrpc"] = "2.0";
  return e;
}

ControlReply send_control_reply(unsigned status, std::optional<Json> body, Headers extra) {
  ControlReply r;
  r.status = status;
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  if (body && status != 204) {
    r.headers.emplace_back("Content-Type", "application/json");
    // The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw, and
    // the client would get no answer.
    r.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  for (auto& h : extra) {
    // The close flag follows from the header itself, so a caller that passes "Connection: close"
    // cannot forget to set it.
    if (iequals(h.first, "Connection") && iequals(h.second, "close")) r.close = true;
    r.headers.push_back(std::move(h));
  }
  return r;
}

bool drop_mcp_session(const std::optional<std::string>& id, ControlServer& server) {
  if (!id) return false;
  return server.drop_session(*id);
}

// Cuts to 64 characters first and filters afterwards, so dropped characters use up the limit too:
// "my tab/1" becomes "control:mytab1". A missing header, or one with no permitted character, gives
// "control:control". The prefix keeps these keys apart from MCP session ids, which are bare hex.
std::string control_session_key(const ControlRequest& request) {
  std::string raw = request.header("X-Veltrane-Session").value_or("control");
  std::string kept;
  for (char c : first_chars(raw, 64)) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
      kept.push_back(c);
  }
  if (kept.empty()) kept = "control";
  return "control:" + kept;
}

std::string new_session_id() {
  unsigned char raw[16];
  random_bytes(raw, sizeof raw);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Three outcomes: not stateless, so the caller goes on to the session rules; stateless, with the
// client's name; or an error object when headers and body disagree. The protocol version in
// `_meta` is what marks a message as stateless, and "initialize" is exempt because it opens a
// session.
StatelessCheck check_stateless_request(const Json& message, const ControlRequest& request) {
  if (!message.is_object()) return NotStateless{};
  auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return NotStateless{};
  auto meta = params->find("_meta");
  if (meta == params->end() || !meta->is_object()) return NotStateless{};
  auto version = meta->find("io.modelcontextprotocol/protocolVersion");
  if (version == meta->end()) return NotStateless{};
  const Json* method = text_member(message, "method");
  if (method && method->get_ref<const std::string&>() == "initialize") return NotStateless{};

  Json id = message.contains("id") ? message["id"] : Json(nullptr);
  auto mismatch = [&](std::string_view what) { return rpc_error(id, -32020, "Header mismatch: " + std::string(what)); };

  auto header_version = request.header("MCP-Protocol-Version");
  // Both sides have to be there and equal, or both count as absent: without the header, a version
  // that is not text passes.
  bool same_version = header_version ? (version->is_string() && version->get_ref<const std::string&>() == *header_version)
                                     : !version->is_string();
  if (!same_version) return mismatch("MCP-Protocol-Version must equal the protocol version in _meta.");

  if (method) {
    const auto& m = method->get_ref<const std::string&>();
    auto header_method = request.header("Mcp-Method");
    if (!header_method || decode_header_value(*header_method) != m) return mismatch("Mcp-Method must equal the method.");
    const Json* name = nullptr;
    // Stays true only for the three methods that address something by name or URI; for any other
    // method Mcp-Name is not looked at.
    bool named = true;
    if (m == "tools/call" || m == "prompts/get") {
      name = text_member(*params, "name");
    } else if (m == "resources/read") {
      name = text_member(*params, "uri");
    } else {
      named = false;
    }
    if (named) {
      auto header_name = request.header("Mcp-Name");
      // A request without the name in its body passes only if the header is missing as well; one
      // side alone is a mismatch.
      bool ok = (!header_name && !name) ||
                (header_name && name && decode_header_value(*header_name) == name->get_ref<const std::string&>());
      if (!ok) return mismatch("Mcp-Name must equal the name in the request.");
    }
  }

  // The name ends up in the hub key, so it is cut to 100 characters, and clients that give no
  // usable name share "unknown".
  std::string client = "unknown";
  auto info = meta->find("io.modelcontextprotocol/clientInfo");
  if (info != meta->end()) {
    const Json* n = text_member(*info, "name");
    if (n && !n->get_ref<const std::string&>().empty()) client = first_chars(n->get<std::string>(), 100);
  }
  return Stateless{std::move(client)};
}

namespace {

std::size_t header_count(const ControlRequest& request, std::string_view name) {
  std::size_t n = 0;
  for (const auto& h : request.headers)
    if (iequals(h.first, name)) ++n;
  return n;
}

// Steps 1 to 11; `passed_token` is set once the token check passed.
PipelineStep begin_checked(const ControlRequest& request, ControlServer& server, bool& passed_token) {
  // No message has been parsed in the early steps, so their refusals carry a null id.
  const Json null_id = nullptr;
  // A refusal before the token closes the connection, so that a process without the token
  // cannot keep a connection (and the server's room for one) by asking again and again.
  const Headers closing = {{"Connection", "close"}};
  // 1. Size.
  if (request.body_size > kMaxControlBody) return error_reply(413, null_id, "Too large", {{"Connection", "close"}});
  // A header the checks read given twice is refused rather than read by its first copy: a
  // proxy or client library in between may read the other one.
  for (std::string_view name : {"Host", "Origin", "Authorization"})
    if (header_count(request, name) > 1) return error_reply(400, null_id, "Repeated header", closing);
  // 2. Host: the server's own name and port only, against DNS rebinding.
  std::string port = std::to_string(server.port());
  // A missing Host becomes empty text and fails the comparison. The port is required: on port
  // 47615, "LOCALHOST:47615" passes and plain "localhost" does not.
  std::string host = text::ascii_lower(request.header("Host").value_or(""));
  if (host != "127.0.0.1:" + port && host != "localhost:" + port)
    return error_reply(403, null_id, "Forbidden host", closing);
  // 3. Any Origin means a web page.
  if (request.header("Origin")) return error_reply(403, null_id, "Requests from web pages are refused", closing);
  // 4. Path.
  auto q = request.target.find('?');
  // Only noted here and refused after the token check; the path is compared without it, so
  // "/mcp?x=1" still counts as "/mcp".
  bool has_query = q != std::string::npos;
  std::string path = request.target.substr(0, q);
  if (path != "/mcp" && path != "/control") return error_reply(404, null_id, "Not found");
  bool mcp = path == "/mcp";
  // 5. Token.
  if (!shows_valid_token(request, server))
    return error_reply(401, null_id, "A valid token is needed (Authorization: Bearer \u2026)",
                       {{"WWW-Authenticate", "Bearer realm=\"Veltrane Brevan\""}, {"Connection", "close"}});
  // Set before any later refusal, so that control_request_begin can mark those replies as coming
  // from a token holder.
  passed_token = true;
  // 6. Query.
  if (has_query) return error_reply(400, null_id, "No query strings");
  // 7. Method.
  std::string method = ascii_upper(request.method);
  if (method == "GET")
    return error_reply(405, null_id, "No event stream here: POST JSON-RPC messages", {{"Allow", "POST, DELETE"}});
  // A DELETE on the control path does not enter here and falls through to the 405 below.
  if (method == "DELETE" && mcp) {
    if (drop_mcp_session(request.header("Mcp-Session-Id"), server)) return send_control_reply(204, std::nullopt);
    return error_reply(404, null_id, "No such session");
  }
  if (method != "POST") return error_reply(405, null_id, "POST only", {{"Allow", mcp ? "POST, DELETE" : "POST"}});
  // 8. Content type.
  std::string type = text::ascii_lower(request.header("Content-Type").value_or(""));
  // Parameters are allowed after a semicolon or space, as in "application/json; charset=utf-8",
  // but a longer type such as "application/jsonp" is refused.
  if (!(type == "application/json" || type.starts_with("application/json;") || type.starts_with("application/json ")))
    return error_reply(415, null_id, "Content-Type must be application/json");
  // 9. One JSON-RPC message. The strict reader stops at 128 levels, so no deeper value is ever
  // written out for the page.
  auto doc = json::parse_strict(request.body);
  if (!doc) return error_reply(400, null_id, "Parse error", {}, -32700);
  // A reference into the parsed document. The id, the method pointer and the stateless check all
  // read through it, so the move into the result has to stay last.
  Json& message = doc->value;
  if (message.is_array()) return error_reply(400, null_id, "Batches are not supported", {}, -32600);
  if (!message.is_object()) return error_reply(400, null_id, "Invalid request", {}, -32600);

  AcceptedMessage a;
  a.mcp = mcp;
  a.id = message.contains("id") ? message["id"] : Json(nullptr);
  // Both members are needed. A notification has no id and a response has no method; either is
  // still handed over, but control_request_finish answers it with a bare 202.
  a.request = message.contains("id") && message.contains("method");
  const Json* m = text_member(message, "method");
  // 10. The session key.
  if (mcp) {
    auto check = check_stateless_request(message, request);
    if (auto* e = std::get_if<Json>(&check)) return send_control_reply(400, *e);
    if (auto* s = std::get_if<Stateless>(&check)) {
      a.stateless = true;
      // Stateless keys are not entered in the session table, so step 11 finds nothing to refresh
      // for them.
      a.key = "client:" + s->client;
    } else if (m && m->get_ref<const std::string&>() == "initialize") {
      a.initialize = true;
      a.key = new_session_id();
      // One lock covers the count, the eviction and the insert, so two initialize requests at once
      // cannot both take the last place.
      std::lock_guard lock(server.sessions_mu);
      if (server.sessions.size() >= kMaxSessions) {
        auto oldest = server.sessions.begin();
        for (auto it = server.sessions.begin(); it != server.sessions.end(); ++it)
          if (it->second < oldest->second) oldest = it;
        // The entry unseen for longest gives way: with 32 entries, the next initialize removes one
        // before adding its own. Keys of the control path sit in the same table and can be the one
        // removed.
        server.sessions.erase(oldest);
      }
      server.sessions[a.key] = ControlServer::Clock::now();
    } else {
      auto named = request.header("Mcp-Session-Id");
      if (!named) return error_reply(400, a.id, "Mcp-Session-Id is required (initialize first)");
      if (!server.has_session(*named)) return error_reply(404, a.id, "This session has ended; initialize again");
      a.key = *named;
    }
  } else {
    a.key = control_session_key(request);
    std::lock_guard lock(server.sessions_mu);
    // Leaves an existing entry as it is; step 11 sets the time in either case.
    server.sessions.try_emplace(a.key, ControlServer::Clock::now());
  }
  // 11. Seen now.
  {
    std::lock_guard lock(server.sessions_mu);
    // Uses find rather than the index operator because the session may have been dropped since it
    // was checked, and indexing would bring it back. The time written here decides the order of
    // eviction.
    auto it = server.sessions.find(a.key);
    if (it != server.sessions.end()) it->second = ControlServer::Clock::now();
  }
  a.message = std::move(message);
  return a;
}

}  // namespace

bool bearer_matches(std::string_view authorization, const ControlServer& server) {
  // "Bearer " is seven characters long, so the rest is the token alone. The scheme is compared
  // with its case, so "bearer" in lower case does not match.
  return authorization.size() > 6 && authorization.starts_with("Bearer ") &&
         server.token_matches(authorization.substr(7));
}

bool shows_valid_token(const ControlRequest& request, const ControlServer& server) {
  // Covers a missing header as well as a repeated one, so the check also holds for a caller that
  // has not gone through the earlier steps.
  if (header_count(request, "Authorization") != 1) return false;
  auto auth = request.header("Authorization");
  return auth && bearer_matches(*auth, server);
}

PipelineStep control_request_begin(const ControlRequest& request, ControlServer& server) {
  bool authorised = false;
  auto step = begin_checked(request, server, authorised);
  // The replies are built in many places inside begin_checked, so the flag is copied onto them
  // once, here.
  if (auto* r = std::get_if<ControlReply>(&step)) r->authorised = authorised;
  return step;
}

ControlReply control_request_finish(const AcceptedMessage& a, ControlServer& server, const HubResult& hub) {
  // 12. No answer at all is an internal error; the page's null is no answer.
  std::optional<Json> answer;
  // The page's null leaves the answer empty for now, so it yields no error code for the drop rule
  // below; its error text is filled in further down.
  if (hub.kind == HubResult::Kind::Answer) answer = hub.answer;
  if (hub.kind == HubResult::Kind::None) answer = rpc_error(a.id, -32603, "Internal error");
  // 13. Drop rule.
  auto code = answer ? error_code(*answer) : std::nullopt;
  // An initialize that failed must not leave its fresh session in the table, and that includes a
  // hub that gave nothing, since -32603 is a code too. An answer of -32002 ends the session
  // whatever the method or path.
  if ((a.mcp && a.initialize && code) || code == -32002) server.drop_session(a.key);
  // 14.
  Headers extra;
  // This is how a client learns the id made for its initialize; later answers repeat it.
  if (a.mcp && !a.stateless) extra.emplace_back("Mcp-Session-Id", a.key);
  // 15.
  if (!a.request) return send_control_reply(202, std::nullopt, std::move(extra));
  if (!answer) answer = rpc_error(a.id, -32603, "No answer");
  unsigned status = 200;
  // Other errors travel in the body under status 200. For stateless messages -32602 and the range
  // -32022 to -32020 become 400: -32021 does, -32023 does not.
  if (a.stateless && code && (*code == -32602 || (*code >= -32022 && *code <= -32020))) status = 400;
  return send_control_reply(status, std::move(*answer), std::move(extra));
}

ControlReply control_request_handler(const ControlRequest& request, ControlServer& server,
                                     const std::function<HubResult(const Json&, const std::string&)>& hand_over) {
  auto step = control_request_begin(request, server);
  if (auto* r = std::get_if<ControlReply>(&step)) return std::move(*r);
  // Refers into `step`, which therefore has to live until the hand-over has returned and the reply
  // is built.
  auto& a = std::get<AcceptedMessage>(step);
  return control_request_finish(a, server, hand_over(a.message, a.key));
}

}  // namespace vt::ai
