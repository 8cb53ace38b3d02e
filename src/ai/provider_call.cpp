/*
 * Sends one JSON POST to an AI provider on behalf of a window's page and reduces the outcome to a
 * status, a JSON value and an error word. Both the blocking and the asynchronous entry first run
 * the same preparation, which either refuses the call or yields a complete request with the stored
 * key in its headers. The gate and the address are checked before the key is read, so a refused
 * address never causes a key lookup. The key lives in the prepared headers until the request is
 * sent.
 */
#include "ai/provider_call.h"

#include <variant>

#include "common/strict_json.h"
#include "common/text.h"
#include "net/http_client.h"
#include "platform/library_gate.h"

namespace vt::ai {
namespace {

AskResult refused(const char* word) {
  AskResult r;
  r.error = word;
  return r;
}

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!is_tchar(c)) return false;
  return true;
}

// Page headers that never go out: the key's and the connection's own, the framing (left to
// the client), and the two we always send ourselves (a second copy would make the request
// ambiguous).
bool dropped(std::string_view name) {
  // Header names ignore case, so "Host" and "HOST" must both be caught by the lower-case list.
  const std::string lower = text::ascii_lower(name);
  for (const char* n : {"x-api-key", "authorization", "host", "cookie", "content-length", "transfer-encoding",
                        "user-agent", "content-type"})
    if (lower == n) return true;
  return false;
}

// The three-digit limit keeps the sum at 999 or less, so it cannot overflow; leading zeros pass,
// as in "007".
bool decimal_octet_text(std::string_view s) {
  if (s.empty() || s.size() > 3) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v <= 255;
}

}  // namespace

shell::OrderedJson AskResult::to_json() const {
  shell::OrderedJson out = shell::OrderedJson::object();
  out["status"] = status;
  out["json"] = shell::OrderedJson::parse(json.dump());
  out["error"] = error ? shell::OrderedJson(*error) : shell::OrderedJson(nullptr);
  return out;
}

// Fields are checked in turn and the first fault is the one reported. A missing `body` leaves the
// default value, null `headers` count as none, and unknown fields are ignored.
Result<AskRequest> read_ask_request(const shell::Json& request) {
  auto why = [](std::string d) { return err("invalid args `request` for command `vt_ask_call`: " + std::move(d)); };
  if (!request.is_object()) return why("invalid type: expected struct AskRequest");
  AskRequest out;
  auto path = request.find("path");
  if (path == request.end()) return why("missing field `path`");
  if (!path->is_string()) return why("invalid type for `path`, expected a string");
  out.path = path->get<std::string>();
  if (auto body = request.find("body"); body != request.end()) out.body = *body;
  if (auto headers = request.find("headers"); headers != request.end() && !headers->is_null()) {
    if (!headers->is_object()) return why("invalid type for `headers`, expected a map");
    for (const auto& [name, value] : headers->items()) {  // a JSON object keeps its names sorted
      if (!value.is_string()) return why("invalid type for header `" + name + "`, expected a string");
      out.headers.emplace_back(name, value.get<std::string>());
    }
  }
  return out;
}

std::string base_host(std::string_view base) {
  auto sep = base.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view rest = base.substr(sep + 3);
  rest = rest.substr(0, rest.find('/'));
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    rest = close == std::string_view::npos ? rest : rest.substr(0, close + 1);
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  return text::ascii_lower(rest);
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  int parts = 0;
  std::string_view first;
  while (true) {
    auto dot = host.find('.');
    std::string_view part = host.substr(0, dot);
    if (!decimal_octet_text(part)) return false;
    if (parts++ == 0) first = part;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4 && std::stoi(std::string(first)) == 127;
}

namespace {

// What prepare hands to the sender. The request holds the key in clear text, so whoever sends it
// must see to the wiping.
struct Prepared {
  net::Request req;
  net::ClientOptions options;
};

// The request to send, or the refusal that answers the call.
std::variant<AskResult, Prepared> prepare(AskKeys& keys, const ProviderCall& call) {
  if (!ask_gate(call.window, call.suite)) return refused("not_allowed");

  std::string base = call.base_url;
  while (base.ends_with('/')) base.pop_back();
  // The test is on the address as given, not on the trimmed one: a lone "/" gets no default and is
  // refused below for its scheme.
  if (call.base_url.empty()) {
    if (call.provider == "openai") base = "https://api.openai.com/v1";
    else if (call.provider == "anthropic") base = "https://api.anthropic.com";
    else return refused("no_address");
  }

  // The text rule decides loopback; libcurl's own reading must agree with it, since that is
  // where the request goes. User info would hide the real host from the text rule.
  const std::string host = base_host(base);
  const bool loopback = is_loopback_host(host);
  const bool https = base.starts_with("https://");
  // Plain http is allowed to this machine only; elsewhere the key and the body would cross the
  // network unencrypted.
  if (!https && !(base.starts_with("http://") && loopback)) return refused("insecure_address");
  // The address is read by the HTTP library: without it the call could not go out either.
  if (!platform::need_library(platform::kCurlLibrary, "an HTTP request")) return refused("unreachable");
  auto parsed = net::parse_url(base);
  if (!parsed || parsed->user_info) return refused("insecure_address");
  // Only plain http depends on the loopback verdict to be let through, so only there must both
  // readings name the same host.
  if (!https && text::ascii_lower(parsed->host) != host) return refused("insecure_address");

  const std::string& path = call.request.path;
  // Two dots are refused anywhere, even inside a name as in "/a..b", so the path cannot climb out
  // of the base address.
  if (path.empty() || !path.starts_with('/') || path.find("..") != std::string::npos) return refused("bad_request");
  auto url = net::url_with_path(base, path);
  if (!url) return refused("bad_request");

  std::optional<std::string> key = read_ask_key(*keys.store, call.key_name);
  // Only a "compatible" provider on this machine may be called without a key; it then gets no key
  // header.
  if (!key && !(call.provider == "compatible" && loopback)) return refused("no_key");

  Prepared p;
  net::Request& req = p.req;
  req.method = "POST";
  req.url = *url;
  req.expect_host = parsed->host;
  req.direct = loopback;
  req.keep_status = true;
  req.max_body = kAskBodyLimit;
  for (const auto& [name, value] : call.request.headers) {
    if (!is_token(name) || dropped(name)) continue;
    // A line break in a value could start another header. The explicit length 3 keeps the NUL in
    // the search set, which would otherwise end the literal early. Unfit headers are left out
    // without failing the call.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) continue;
    req.headers.emplace_back(name, value);
  }
  if (key) {
    req.secret = true;
    if (call.provider == "anthropic") req.headers.emplace_back("x-api-key", *key);
    else req.headers.emplace_back("authorization", "Bearer " + *key);
    // The header now has its own copy, so this one is cleared at once.
    wipe(*key);
  }
  req.headers.emplace_back("User-Agent", kAskUserAgent);
  req.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  // Invalid UTF-8 in a string is replaced rather than making dump throw.
  req.body = call.request.body.dump(2, ' ', false, shell::Json::error_handler_t::replace);

  p.options.timeout = keys.call_limit;
  p.options.max_body = kAskBodyLimit;
  p.options.schemes = https ? net::Schemes::HttpsOnly : net::Schemes::HttpOnly;
  // Following a redirect could carry the request to an address that passed none of the checks
  // above.
  p.options.max_redirects = 0;
  return p;
}

// An HTTP error status is not an error word here: the page gets the status and judges it. A body
// that strict parsing rejects leaves `json` at its default, also without an error.
AskResult answer_of(Result<net::Response> answer) {
  if (!answer) return refused("unreachable");
  AskResult result;
  result.status = static_cast<std::uint16_t>(answer->status);
  if (answer->body_failed) {
    result.error = "too_large";
    return result;
  }
  if (auto doc = json::parse_strict(answer->body)) result.json = std::move(doc->value);
  return result;
}

}  // namespace

// Blocks until the answer is in. The wiping comes before the answer is looked at, so it happens
// whether sending succeeded or failed.
AskResult provider_call(AskKeys& keys, const ProviderCall& call) {
  auto prepared = prepare(keys, call);
  if (auto* r = std::get_if<AskResult>(&prepared)) return std::move(*r);
  auto& p = std::get<Prepared>(prepared);
  auto answer = net::Client(p.options).send(p.req);
  // Every value is cleared, which covers the key under either header name.
  for (auto& [name, value] : p.req.headers) wipe(value);
  if (p.req.body) wipe(*p.req.body);
  return answer_of(std::move(answer));
}

// A refusal calls `done` before this returns, so the caller must be ready for it by then. The
// callback holds only `done`; `keys` and `call` are not used by it.
void provider_call_async(AskKeys& keys, const ProviderCall& call, std::function<void(AskResult)> done) {
  auto prepared = prepare(keys, call);
  if (auto* r = std::get_if<AskResult>(&prepared)) return done(std::move(*r));
  auto& p = std::get<Prepared>(prepared);
  // The request's copies of the key are wiped as soon as libcurl holds its own.
  net::Client(p.options).send_async(std::move(p.req), [done = std::move(done)](Result<net::Response> answer) {
    done(answer_of(std::move(answer)));
  });
}

}  // namespace vt::ai
