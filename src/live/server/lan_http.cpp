/*
 * Text and path helpers for a small HTTP server: they split a request head, map a request path to
 * a file below the site folder, build answers, and check the key, path and origin of a WebSocket
 * upgrade. None of them touches a socket or keeps state between calls. The offset from
 * find_head_end is what parse_lan_request takes, and refusals come back as an empty optional or
 * false.
 */
#include "live/server/lan_http.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "common/text.h"
#include "net/address_rules.h"

namespace vt::live {

namespace fs = std::filesystem;

// Answers the offset of the blank line's first byte, so the head excludes those four bytes;
// nullopt means the head is not complete yet.
std::optional<std::size_t> find_head_end(std::string_view buffer) {
  auto at = buffer.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

namespace {

bool same_ascii_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

}  // namespace

// Example: "GET /a?x=1 HTTP/1.1" gives method "GET", target "/a?x=1" and path "/a". A first line
// without a space is refused, while a missing version is accepted.
std::optional<LanRequest> parse_lan_request(std::string raw, std::size_t head_end) {
  std::string_view head(raw.data(), std::min(head_end, raw.size()));
  if (!text::valid_utf8(head)) return std::nullopt;
  LanRequest r;
  std::size_t pos = 0;
  bool first = true;
  while (pos <= head.size()) {
    auto eol = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    // After the last line pos goes one past the end, which stops the loop; an empty head still
    // gets one pass and is refused there.
    pos = eol == std::string_view::npos ? head.size() + 1 : eol + 2;
    if (first) {
      first = false;
      auto sp = line.find(' ');
      if (sp == std::string_view::npos) return std::nullopt;
      r.method = std::string(line.substr(0, sp));
      std::string_view rest = line.substr(sp + 1);
      r.target = std::string(rest.substr(0, rest.find(' ')));
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto name = text::trim_unicode_space(line.substr(0, colon));
    auto value = text::trim_unicode_space(line.substr(colon + 1));
    if (same_ascii_ci(name, "upgrade") && same_ascii_ci(value, "websocket")) r.upgrade = true;
  }
  r.path = r.target.substr(0, r.target.find_first_of("?#"));
  // The 4 is the blank line's "\r\n\r\n", so head_size is where the body starts in raw.
  r.head_size = head_end + 4;
  // Moved last, because head and the line views point into raw.
  r.raw = std::move(raw);
  return r;
}

std::optional<fs::path> lan_file_path(const fs::path& site_folder, std::string_view path) {
  // Decoding comes before the split, so an encoded dot or slash meets the same checks as a plain
  // one. A zero byte is refused because it would cut the path short in system calls.
  auto decoded = text::percent_decode(path);
  if (!decoded || decoded->find('\0') != std::string::npos || !text::valid_utf8(*decoded)) return std::nullopt;
  std::string_view rest(*decoded);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  fs::path joined = site_folder;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.front() == '.') return std::nullopt;  // hidden names are never served
    joined /= std::string(part);
  }
  std::error_code ec;
  if (decoded->ends_with('/') || fs::is_directory(joined, ec)) joined /= "index.html";
  // canonical follows symbolic links and fails for a missing file, so the comparison below sees
  // where the file really lies.
  auto file = fs::canonical(joined, ec);
  if (ec) return std::nullopt;
  auto root = fs::canonical(site_folder, ec);
  if (ec) return std::nullopt;
  // Compares whole components: a text prefix test would take "/site2/x" as lying inside "/site".
  auto f = file.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f)
    if (f == file.end() || *f != *r) return std::nullopt;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

std::string content_type_for(const fs::path& file) {
  const std::string name = file.filename().string();
  const auto dot = name.rfind('.');
  std::string ext;
  // A leading dot starts no extension: ".html" has none, while "a.tar.GZ" gives "gz", which is not
  // in the table and falls to the default type.
  if (dot != std::string::npos && dot != 0) ext = text::ascii_lower(std::string_view(name).substr(dot + 1));
  if (!text::valid_utf8(ext)) ext.clear();
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"wasm", "application/wasm"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/plain; charset=utf-8"},
      {"xml", "application/xml"},
      {"pdf", "application/pdf"},
  };
  for (const auto& [e, type] : kTypes)
    if (e == ext) return std::string(type);
  return "application/octet-stream";
}

std::string inject_live_meta(std::string body) {
  constexpr std::size_t kLook = 65536;
  if (body.size() < 5) return body;
  // Only the first 64 KiB are searched, which bounds the work on large pages. ASCII lowering keeps
  // every byte's place, so offsets found in low hold for body.
  const std::string low = text::ascii_lower(std::string_view(body).substr(0, std::min(body.size(), kLook)));
  const auto head = low.find("<head");
  if (head == std::string::npos) return body;
  const auto close = low.find('>', head);
  if (close == std::string::npos) return body;
  body.insert(close + 1, kLiveMeta);
  return body;
}

// Refuses spaces, control characters and bytes above ASCII. The cast matters where char is signed,
// as high bytes would be negative there.
bool plain_target(std::string_view target) {
  return std::all_of(target.begin(), target.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x21 && b <= 0x7E;
  });
}

// `length` is the size of the body that the caller appends; only the head is built here.
std::string answer_head(std::string_view status, std::string_view content_type, std::size_t length) {
  std::string h = "HTTP/1.1 ";
  h += status;
  h += "\r\nContent-Type: ";
  h += content_type;
  h += "\r\nContent-Length: ";
  h += std::to_string(length);
  h += "\r\nCache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
       "Connection: close\r\n\r\n";
  return h;
}

std::string not_found_answer(bool with_body) {
  // 9 is the size of "Not found". The head states it even when the body is left out, as an answer
  // to HEAD does.
  std::string a = answer_head("404 Not Found", "text/plain; charset=utf-8", 9);
  if (with_body) a += "Not found";
  return a;
}

std::string method_not_allowed_answer() { return answer_head("405 Method Not Allowed", "text/plain", 0); }
std::string read_failed_answer() { return answer_head("500 Internal Server Error", "text/plain", 0); }
std::string forbidden_answer() { return answer_head("403 Forbidden", "text/plain", 0); }

// Sends "/app" to "/app/". The path enters the header unchanged, so it must hold no line breaks.
std::string redirect_answer(std::string_view path) {
  std::string a = "HTTP/1.1 301 Moved Permanently\r\nLocation: ";
  a += path;
  a += "/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  return a;
}

// Browsers read a Location starting with "//" or "/\" as naming another host, so the redirect
// would leave this server.
bool redirect_allowed(std::string_view path) {
  return !(path.size() >= 2 && path[0] == '/' && (path[1] == '/' || path[1] == '\\'));
}

bool websocket_key_valid(std::string_view key) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // 16 bytes in base64 are always 24 characters: 22 that carry bits, then "==".
  if (key.size() != 24 || !key.ends_with("==")) return false;
  for (std::size_t i = 0; i < 22; ++i)
    if (kAlphabet.find(key[i]) == std::string_view::npos) return false;
  // The last character carries 2 bits of the 16th byte; the other 4 must be zero.
  return (kAlphabet.find(key[21]) & 0x0F) == 0;
}

// The query does not count: "/live?x=1" passes, "/live/" does not.
bool check_live_path(std::string_view target) { return target.substr(0, target.find_first_of("?#")) == "/live"; }

std::string live_path_rejection() { return "HTTP/1.1 404 Not Found\r\n\r\nnot found"; }

namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool port_text(std::string_view p) {
  // At most five digits keep v at or below 99999, so the sum cannot overflow before the range
  // test.
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= 65535;
}

}  // namespace

bool origin_allowed(std::optional<std::string_view> origin,
                    const std::function<bool(const boost::asio::ip::address&)>& own_address) {
  if (!origin) return true;  // the shell's own join sockets send none
  std::string_view o = *origin;
  constexpr std::string_view kScheme = "http://";
  // Requiring more than the bare scheme also guarantees that front() below has a character to
  // read.
  if (o.size() <= kScheme.size() || !same_ascii_ci(o.substr(0, kScheme.size()), kScheme)) return false;
  o.remove_prefix(kScheme.size());
  std::string_view host;
  std::string_view port;
  bool bracketed = false;
  if (o.front() == '[') {
    auto close = o.find(']');
    if (close == std::string_view::npos) return false;
    host = o.substr(1, close - 1);
    o.remove_prefix(close + 1);
    bracketed = true;
  } else {
    auto colon = o.find(':');
    host = o.substr(0, colon);
    // Both branches leave o empty or holding what follows the host, so one port check serves them
    // both.
    o = colon == std::string_view::npos ? std::string_view{} : o.substr(colon);
  }
  if (!o.empty()) {
    if (o.front() != ':') return false;
    port = o.substr(1);
    if (!port_text(port)) return false;
  }
  if (host.empty()) return false;
  if (auto ip = net::parse_ip_literal(host)) {
    // IPv6 must be in brackets and IPv4 must not.
    if (ip->is_v6() != bracketed) return false;
    // own_address may be an empty function, so it is tested before the call.
    return net::is_private_addr(*ip) || (own_address && own_address(*ip));
  }
  if (bracketed) return false;
  // Names other than ".local" ones can be made to point anywhere (DNS rebinding).
  if (!std::all_of(host.begin(), host.end(), name_char)) return false;
  const std::string low = text::ascii_lower(host);
  // Needs a non-empty label before ".local": "a.local" passes, while ".local" and "a..local" fail.
  return low.size() > 6 && low.ends_with(".local") && low[low.size() - 7] != '.';
}

}  // namespace vt::live
