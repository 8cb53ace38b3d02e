#include "account/cloud_proxy.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include "account/sign_in.h"
#include "common/arena.h"
#include "common/shared_bytes.h"
#include "common/strict_json.h"
#include "common/text.h"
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

bool printable_value(std::string_view v) {
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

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

constexpr std::uint64_t kUnknown = UINT64_MAX;

// The announced body length; kUnknown when there is none or it is not a plain number.
std::uint64_t content_length(const http::HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (name != "content-length") continue;
    if (value.empty() || value.size() > 19) return kUnknown;
    std::uint64_t n = 0;
    for (char c : value) {
      if (!digit(c)) return kUnknown;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  }
  return kUnknown;
}

// Writes a frame into a memory file as the answer arrives: the head once the headers are in,
// then the body in runs; the file is sealed and answered as it is, with no copy of the body.
class FrameWriter {
 public:
  FrameWriter(std::size_t limit, std::function<void(std::uint64_t)> size_ahead)
      : limit_(limit), size_ahead_(std::move(size_ahead)) {}

  Status open() {
    file_ = arena::new_arena();
    if (!file_) return arena::sys_error("memfd_create", errno);
    return {};
  }

  Status head(long status, const http::HeaderList& headers) {
    status_ = status;
    const std::string text = frame_headers_text(headers);
    std::string head;
    head.reserve(6 + text.size());
    const auto s = static_cast<std::uint16_t>(status);
    const auto n = static_cast<std::uint32_t>(text.size());
    for (unsigned shift : {8u, 0u}) head.push_back(static_cast<char>((s >> shift) & 0xFF));
    for (unsigned shift : {24u, 16u, 8u, 0u}) head.push_back(static_cast<char>((n >> shift) & 0xFF));
    head += text;
    body_at_ = head.size();
    if (Status w = put(head.data(), head.size()); !w) return w;
    const std::uint64_t announced = content_length(headers);
    // A body announced over the limit is refused before any of it is read.
    if (announced != kUnknown && announced > limit_)
      return err("the answer was longer than " + std::to_string(limit_) + " bytes");
    if (size_ahead_ && announced != kUnknown) size_ahead_(body_at_ + announced);
    return {};
  }

  Status data(const char* p, std::size_t n) {
    // Small runs gather first: one write per run would cost a system call per 16 KiB.
    if (pending_.size() + n > kRun && !pending_.empty()) {
      if (Status s = flush(); !s) return s;
    }
    if (n >= kRun) return put(p, n);
    pending_.append(p, n);
    return {};
  }

  Status finish() { return flush(); }

  std::uint64_t body_size() const { return written_ - body_at_; }
  long status() const { return status_; }

  // The body read back, when it is at most `cap` bytes.
  std::optional<std::string> body_text(std::size_t cap) const {
    const std::uint64_t size = body_size();
    if (size > cap) return std::nullopt;
    std::string out(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t got = ::pread(file_.get(), out.data() + done, out.size() - done, static_cast<off_t>(body_at_ + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;
      done += static_cast<std::size_t>(got);
    }
    return out;
  }

  Result<SharedBytes> seal() { return SharedBytes::seal(std::move(file_)); }

 private:
  static constexpr std::size_t kRun = 512 * 1024;

  Status flush() {
    if (pending_.empty()) return {};
    Status s = put(pending_.data(), pending_.size());
    pending_.clear();
    return s;
  }

  Status put(const char* p, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      ssize_t w = ::pwrite(file_.get(), p + done, n - done, static_cast<off_t>(written_ + done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return arena::sys_error("writing a memory file", w < 0 ? errno : ENOSPC);
      done += static_cast<std::size_t>(w);
    }
    written_ += n;
    return {};
  }

  std::size_t limit_;
  std::function<void(std::uint64_t)> size_ahead_;
  UniqueFd file_;
  long status_ = 0;
  std::uint64_t body_at_ = 0;
  std::uint64_t written_ = 0;
  std::string pending_;
};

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

std::string frame_headers_text(const http::HeaderList& headers) {
  Json out = Json::object();
  for (auto name : kFrameHeaders) {
    for (const auto& [k, v] : headers) {
      if (k != name) continue;
      if (printable_value(v)) out[std::string(name)] = v;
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

CommandResult vt_cloud_request(Account& account, const Call& call) {
  if (!account.signin_enabled) return err(std::string(kOffText));
  std::string method = shell::take_header(call, "x-vt-method", false).value_or("GET");
  for (char& c : method)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  auto path = shell::take_header(call, "x-vt-path", false);
  if (!path) return err(std::string(kMissingPathText));
  if (!cloud_path_allowed(*path)) return err(std::string(kNotAllowedText));
  auto token = account.read_stored_token();
  if (!token) return err("signed_out: sign in to " + site_host(account) + " first");

  http::Request req;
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

  FrameWriter frame(account.settings.cloud_body_limit, call.size_ahead);
  if (Status s = frame.open(); !s) return std::move(s).take_error();
  http::BodySink sink;
  sink.head = [&frame](long status, const http::HeaderList& headers) { return frame.head(status, headers); };
  sink.data = [&frame](const char* p, std::size_t n) { return frame.data(p, n); };
  auto sent = account.site_stream(req, sink);
  if (!sent) return err("network: " + sent.error());
  if (Status s = frame.finish(); !s) return err("network: " + s.error());

  if (frame.status() == 401) {
    auto body = frame.body_text(http::kJsonLimit);
    if (body && revocation_answer(*body)) revoke_if_current(account, *token);
  }
  auto bytes = frame.seal();
  if (!bytes) return std::move(bytes).take_error();
  return Answer(std::move(*bytes));
}

}  // namespace vt::account
