/*
 * Answers requests made under the site's scheme and builds addresses in it. The handler moves each
 * request to one of the shell's threads, where the query is dropped, the built-in pages are tried,
 * and then the path is mapped to a site file that is opened for sending. The thread takes the Site
 * from the shared states, so it has to be there before requests are served. In the other
 * direction, a start path becomes a full address, and one that would leave the site ends the
 * program.
 */
#include "shell/site_scheme.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/resources.h"
#include "common/unique_fd.h"
#include "shell/shell_threads.h"
#include "common/text.h"
#include "shell/start_log.h"
#include "shell/states.h"

namespace vt::shell {
namespace {

// Decides whether a settings entry may be a header name. A space, colon or line break is refused,
// so an entry cannot spill over into another header.
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Tab is refused along with the other control characters. The cast matters: where char is signed,
// bytes from 0x80 up would be negative and fail the first test, so no non-ASCII text would pass.
bool is_header_value(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return text::valid_utf8(value);
}

struct Builtin {
  std::string_view url_path;
  std::string_view resource;
};
// A path ending in neither .js nor .json is sent as HTML, so a new row of another kind also needs
// its type in builtin_file.
constexpr std::array<Builtin, 5> kBuiltins{{
    {"/.shell/account.html", "builtin/account.html"},
    {"/.shell/carry.html", "builtin/carry.html"},
    {"/.shell/i18n.js", "builtin/i18n.js"},
    {"/.shell/lang/en.json", "builtin/lang/en.json"},
    {"/.shell/lang/es-MX.json", "builtin/lang/es-MX.json"},
}};

// The file opened for sending, or nothing when it cannot be read. Opened without blocking and
// checked again after opening, so a file swapped for a FIFO or device since the look-up cannot
// hang the thread; its bytes are then read in pieces as the view takes them.
std::optional<platform::FileBody> open_site_file(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
  // A file that fails its first read is answered here as unreadable, not cut off midway.
  std::uint8_t first;
  ssize_t n;
  // pread leaves the descriptor's offset at the start. Zero bytes is no failure: an empty file is
  // sent with size 0.
  do n = ::pread(fd.get(), &first, 1, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  return platform::FileBody{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

// An exception cannot leave a noexcept function, so std::terminate runs here and no caller's catch
// can swallow it.
[[noreturn]] void fail_start_url() noexcept {
  // A panic like any other: the terminate handler records the message before the process ends.
  std::rethrow_exception(std::make_exception_ptr(std::logic_error("start url")));
}

bool is_scheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  });
}

// "%" is in none of the callers' lists, so text already encoded stays as it is: "%20" does not
// become "%2520". Other bytes are encoded one by one, so "é" in UTF-8 becomes "%C3%A9".
void append_encoded(std::string& out, std::string_view part, std::string_view also_encoded) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : part) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || also_encoded.find(c) != std::string_view::npos) {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
}

// URL parsers read "%2e" as a dot, so the encoded spellings must count here too; otherwise such a
// segment would stay in the address and be resolved later by the view.
bool is_dot(std::string_view seg) { return seg == "." || text::ascii_lower(seg) == "%2e"; }
bool is_dot_dot(std::string_view seg) {
  std::string s = text::ascii_lower(seg);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

}  // namespace

// A bad name or value drops only its own entry; the others are kept.
std::vector<std::pair<std::string, std::string>> site_headers(const std::map<std::string, std::string>& from_config) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : from_config)
    if (is_token(name) && is_header_value(value)) out.emplace_back(name, value);
  // std::string orders by unsigned bytes already; sorting again keeps that explicit.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::optional<BuiltinFile> builtin_file(std::string_view url_path) {
  for (const auto& b : kBuiltins) {
    // Compared with the path as sent, without decoding, so an encoded spelling of a built-in page
    // is looked up in the site folder instead.
    if (b.url_path != url_path) continue;
    auto text = resources::get(b.resource);
    if (!text) return std::nullopt;
    std::string_view type = "text/html; charset=utf-8";
    if (url_path.ends_with(".js")) type = "text/javascript; charset=utf-8";
    if (url_path.ends_with(".json")) type = "application/json";
    return BuiltinFile{type, *text};
  }
  return std::nullopt;
}

platform::SchemeResponse serve_site(const Site& site, const platform::SchemeRequest& request) {
  startlog::log_stage_once("first page request served");

  platform::SchemeResponse r;
  r.status = 200;
  r.headers.assign(site.headers.begin(), site.headers.end());

  std::string_view path = request.path;
  path = path.substr(0, path.find('?'));

  // Tried before the folder, so a site file at the same path is not reached while the built-in one
  // exists.
  if (auto builtin = builtin_file(path)) {
    r.headers.emplace_back("Content-Type", std::string(builtin->content_type));
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.body = to_bytes(builtin->text);
    return r;
  }

  auto file = site_path(site.root, path);
  if (!file) {
    r.status = 404;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body = to_bytes("Not found");
    return r;
  }

  // The file was found but cannot be opened or read: the answer is 500 with only the configured
  // headers and no body.
  auto opened = open_site_file(*file);
  if (!opened) {
    r.status = 500;
    return r;
  }
  r.headers.emplace_back("Content-Type", std::string(site_content_type(*file)));
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Cache-Control", "no-cache");
  // HEAD gets the same status and headers without the content; the opened file is then closed when
  // `opened` goes out of scope.
  if (request.method != "HEAD") r.file = std::move(*opened);
  return r;
}

platform::SchemeHandler site_scheme_handler() {
  return [](platform::SchemeRequest request, platform::SchemeResponder respond) {
    // The responder is shared so that a thread that could not be started still answers.
    auto shared_respond = std::make_shared<platform::SchemeResponder>(std::move(respond));
    // No thread (none free, or the program is ending): the request still gets its answer.
    if (shell_threads().start([request = std::move(request), shared_respond] {
          (*shared_respond)(serve_site(states().get<Site>(), request));
        }))
      return;
    platform::SchemeResponse r;
    r.status = 500;
    // This runs on the caller's thread and tests for a missing Site, so the 500 goes out even
    // then. The request was moved into the closure above and must not be used here.
    if (auto* site = states().find<Site>()) r.headers.assign(site->headers.begin(), site->headers.end());
    (*shared_respond)(std::move(r));
  };
}

// Resolves the path against the site's origin much as a browser would: "a/../b?x=1#top" becomes
// the origin followed by "/b?x=1#top". Dot segments are resolved and unsafe characters encoded,
// while a query and a fragment are kept even when empty.
std::string app_url(std::string_view site_path) {
  std::string_view rest = site_path;
  std::string_view fragment, query;
  bool has_fragment = false, has_query = false;
  // The fragment is cut off first because a "?" after "#" belongs to it: "a#b?c" has the fragment
  // "b?c" and no query.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    fragment = rest.substr(h + 1);
    rest = rest.substr(0, h);
    has_fragment = true;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    has_query = true;
  }
  // Another scheme or another host would take the window off the site.
  if (rest.starts_with("//")) fail_start_url();
  // Only a colon before the first slash can end a scheme, so "a/b:c" passes. Without a slash the
  // search gives npos, larger than any position, so "mailto:x" is caught.
  if (auto colon = rest.find(':'); colon != std::string_view::npos && colon < rest.find('/') &&
                                   is_scheme(rest.substr(0, colon)))
    fail_start_url();

  if (rest.starts_with('/')) rest.remove_prefix(1);
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = rest.find('/', start);
    bool last = end == std::string_view::npos;
    std::string_view seg = rest.substr(start, last ? std::string_view::npos : end - start);
    if (is_dot(seg) || is_dot_dot(seg)) {
      // At the top there is nothing to remove, so extra ".." segments are ignored and cannot climb
      // above the origin.
      if (is_dot_dot(seg) && !segments.empty()) segments.pop_back();
      // A closing dot segment names a folder, and the empty segment keeps its slash: "a/b/.."
      // gives "/a/".
      if (last) segments.emplace_back();
    } else {
      segments.push_back(seg);
    }
    if (last) break;
    start = end + 1;
  }

  std::string url(kSiteOrigin);
  // The loop above leaves at least one segment, an empty one for empty input, so the address has
  // at least "/" after the origin.
  for (const auto& seg : segments) {
    url += '/';
    append_encoded(url, seg, "\"<>`{}");
  }
  if (has_query) {
    url += '?';
    // Each part has its own list: a backtick is encoded in the path and the fragment but stays as
    // it is in the query.
    append_encoded(url, query, "\"<>");
  }
  if (has_fragment) {
    url += '#';
    append_encoded(url, fragment, "\"<>`");
  }
  return url;
}

}  // namespace vt::shell
