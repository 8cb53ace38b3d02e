#include "account/cloud_proxy.h"

#include <unistd.h>

#include <array>
#include <memory>
#include <cerrno>
#include <optional>
#include <utility>

#include "account/sign_in.h"
#include "common/shared_bytes.h"
#include "common/strict_json.h"
#include "common/text.h"
#include "net/response_frame.h"
#include "shell/async_runtime.h"
#include "shell/raw_body.h"

namespace vt::account {
namespace {

using shell::Answer;
using shell::Call;
using shell::CommandResult;

constexpr std::array<std::string_view, 14> kExactPaths = {
    "/api/v1/me",
    "/api/v1/me/avatar",
    "/api/v1/live/check",
    "/api/v1/live/rooms",
    "/api/v1/live/end",
    "/api/v1/live/assertion",
    "/api/v1/connect/brevan/session",
    "/api/v1/connect/brevan/settings",
    "/api/v1/team/comments",
    "/api/v1/team/notifications",
    "/api/v1/team/model",
    "/api/v1/team/lines",
    "/api/v1/account/addons",
    "/api/v1/account/addons/merge",
};
constexpr std::string_view kSyncPrefix = "/api/v1/sync/";
constexpr std::string_view kPackagePrefix = "/addons/package/";

// The answer headers a frame passes on, in sorted order.
constexpr std::array<std::string_view, 4> kFrameHeaders = {"content-type", "retry-after", "x-veltrane-sha256",
                                                           "x-veltrane-version"};
constexpr std::array<std::string_view, 4> kRevocationCodes = {"account_inactive", "token_revoked", "token_expired",
                                                              "invalid_token"};

bool lower_letter(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool letter(char c) { return lower_letter(c) || (c >= 'A' && c <= 'Z'); }

bool slug_ok(std::string_view slug) {
  if (slug.size() < 2 || slug.size() > 64 || !lower_letter(slug.front())) return false;
  for (char c : slug)
    if (!lower_letter(c) && !digit(c) && c != '-' && c != '.') return false;
  return true;
}

// What every allowed path must also pass: nothing that could climb out of the listed path or
// be read differently on the way (dot segments, fragments, back slashes, encoded dots and
// slashes), and only visible ASCII.
bool path_tests_pass(std::string_view path) {
  if (path.find("..") != std::string_view::npos || path.find('#') != std::string_view::npos ||
      path.find('\\') != std::string_view::npos)
    return false;
  const std::string lower = text::ascii_lower(path);
  for (std::string_view bad : {"%2e", "%2f", "%5c"})
    if (lower.find(bad) != std::string::npos) return false;
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

bool revocation_answer(const std::string& body) {
  auto doc = json::parse_strict(body);
  if (!doc || !doc->value.is_object()) return false;
  auto code = text_member(&doc->value, "code");
  if (!code) return false;
  for (auto c : kRevocationCodes)
    if (*code == c) return true;
  return false;
}

// Forgets the token only while it is still the one the request sent: a 401 for an old token
// that arrives after a new sign-in must not take the new one with it.
void revoke_if_current(Account& account, const std::string& sent) {
  auto lock = account.signin_lock();
  auto stored = account.read_stored_token();
  if (!stored || *stored != sent) return;
  account.delete_stored_token();
  account.set_signed_out("revoked", revoked_message(account));
}

}  // namespace

bool path_matches(std::string_view path, std::string_view entry) {
  if (!path.starts_with(entry)) return false;
  return path.size() == entry.size() || path[entry.size()] == '?';
}

bool version_text_ok(std::string_view version) {
  if (version.size() < 5 || version.size() > 61 || !digit(version.front())) return false;
  for (char c : version)
    if (!letter(c) && !digit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

bool addon_package_path(std::string_view path) {
  if (!path.starts_with(kPackagePrefix)) return false;
  std::string_view rest = path.substr(kPackagePrefix.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos) return false;
  return slug_ok(rest.substr(0, slash)) && version_text_ok(rest.substr(slash + 1));
}

bool cloud_path_allowed(std::string_view path) {
  bool listed = path.starts_with(kSyncPrefix) || addon_package_path(path);
  for (auto entry : kExactPaths) listed = listed || path_matches(path, entry);
  return listed && path_tests_pass(path);
}

std::string frame_headers_text(const net::HeaderList& headers) {
  Json out = Json::object();
  for (auto name : kFrameHeaders) {
    for (const auto& [k, v] : headers) {
      if (k != name) continue;
      if (net::printable_header_value(v)) out[std::string(name)] = v;
      break;
    }
  }
  return out.dump();
}

std::string site_host(const Account& account) { return account.token_key().user; }

std::string revoked_message(const Account& account) {
  return "This computer was signed out on " + site_host(account) +
         ". Sign in again to use your cloud drawings; nothing on this computer was lost.";
}

namespace {

// One proxied request: what is sent, the frame its answer is written into, and the token that
// was sent with it.
struct CloudExchange {
  net::Request req;
  std::unique_ptr<net::FrameWriter> frame;
  std::string token;
};

Result<CloudExchange> begin_cloud_request(Account& account, const Call& call) {
  if (!account.signin_enabled) return err(std::string(kOffText));
  std::string method = shell::take_header(call, "x-vt-method", false).value_or("GET");
  for (char& c : method)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  auto path = shell::take_header(call, "x-vt-path", false);
  if (!path) return err(std::string(kMissingPathText));
  if (!cloud_path_allowed(*path)) return err(std::string(kNotAllowedText));
  auto token = account.read_stored_token();
  if (!token) return err("signed_out: sign in to " + site_host(account) + " first");

  CloudExchange ex;
  net::Request& req = ex.req;
  req.method = method;
  req.url = account.site_url + *path;
  req.headers.emplace_back("Authorization", "Bearer " + *token);
  req.max_body = account.settings.cloud_body_limit;
  if (method == "POST") {
    auto bytes = shell::body_bytes(call);
    req.body = bytes ? std::string(bytes->begin(), bytes->end()) : call.args.dump();
    req.headers.emplace_back("Content-Type",
                             shell::take_header(call, "x-vt-content-type", false).value_or("application/octet-stream"));
  } else if (method != "GET") {
    return err(std::string(kOnlyGetPostText));
  }

  // Told as a frame when the transport can take the body apart from the head.
  ex.frame = call.frame_ahead ? std::make_unique<net::FrameWriter>(account.settings.cloud_body_limit,
                                                                    &frame_headers_text, call.frame_ahead)
                              : std::make_unique<net::FrameWriter>(account.settings.cloud_body_limit,
                                                                    &frame_headers_text, call.size_ahead);
  if (Status s = ex.frame->open(); !s) return std::move(s).take_error();
  ex.token = std::move(*token);
  return ex;
}

// What the page gets once the exchange ended. Reads the credential store on a revocation, so
// it runs where waiting is allowed.
CommandResult end_cloud_request(Account& account, CloudExchange& ex, Result<net::Response> sent) {
  if (!sent) return err("network: " + sent.error());
  if (Status s = ex.frame->finish(); !s) return err("network: " + s.error());

  if (ex.frame->status() == 401) {
    auto body = ex.frame->body_text(net::kJsonLimit);
    if (body && revocation_answer(*body)) revoke_if_current(account, ex.token);
  }
  auto bytes = ex.frame->seal();
  if (!bytes) return std::move(bytes).take_error();
  return Answer(std::move(*bytes));
}

}  // namespace

CommandResult vt_cloud_request(Account& account, const Call& call) {
  auto begun = begin_cloud_request(account, call);
  if (!begun) return std::move(begun).take_error();
  auto ex = std::make_shared<CloudExchange>(std::move(*begun));
  if (!call.defer) {
    auto sent = account.site_stream(ex->req, ex->frame->sink());
    return end_cloud_request(account, *ex, std::move(sent));
  }
  // The exchange waits on the network thread, the frame filled as the answer arrives; this
  // worker is free at once. Only a revocation, which reads the credential store, goes on to
  // the blocking pool.
  auto done = call.defer();
  auto sink = ex->frame->sink();
  auto request = ex->req;
  account.site_stream_async(
      std::move(request), std::move(sink),
      [ex, done, account = account.shared_from_this()](Result<net::Response> sent) {
        auto finish = [ex, done, account, sent = std::make_shared<Result<net::Response>>(std::move(sent))] {
          CommandResult answer = err("error: the command failed");
          try {
            answer = end_cloud_request(*account, *ex, std::move(*sent));
          } catch (const std::exception& e) {
            answer = err(std::string("error: ") + e.what());
          } catch (...) {
          }
          done(std::move(answer));
        };
        if (sent && ex->frame->status() == 401) {
          try {
            return async_rt::spawn_blocking(std::move(finish));
          } catch (...) {
          }
        }
        finish();
      });
  return Json(nullptr);
}

}  // namespace vt::account
