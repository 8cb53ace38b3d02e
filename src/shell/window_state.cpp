/*
 * Turns the text of two saved-state files into typed values: window places from JSON, and pop-up
 * rectangles and restore entries from tab-separated lines. Each reader loads its file and passes
 * the text to its parser, and a file that cannot be read gives an empty result. The parsers treat
 * errors differently: one bad entry discards the whole places map, while a bad pop-up line is
 * skipped and the others are kept.
 */
#include "shell/window_state.h"

#include <charconv>
#include <limits>

#include "common/strict_json.h"
#include "common/text.h"
#include "shell/start_files.h"

namespace vt::shell {
namespace {

std::optional<std::string> read_text(const std::optional<std::filesystem::path>& path) { return read_start_file(path); }

// Refuses what does not fit T instead of cutting it down: 3000000000 is fine for a width but not
// for an x, and -1 is fine for an x but not for a width. A number written as 5.0 is not an integer
// here.
template <class T>
std::optional<T> json_int(const json::Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(u);
  }
  auto s = v.get<std::int64_t>();
  if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      s > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
    return std::nullopt;
  return static_cast<T>(s);
}

// A decimal field: one optional sign ("-" only when signed), then digits and nothing else.
template <class T>
std::optional<T> parse_field(std::string_view s) {
  // std::from_chars accepts no leading plus, so it is removed first; remembering it makes "+-5"
  // fail.
  const bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (!s.empty() && s[0] == '-' && (plus || !std::numeric_limits<T>::is_signed)) return std::nullopt;
  if (s.empty() || (s[0] == '-' && s.size() == 1)) return std::nullopt;
  for (std::size_t i = s[0] == '-' ? 1 : 0; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits alone can still be too large: 4294967296 in an unsigned 32-bit field fails here.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Entries may be arrays or objects, even mixed in one document. Each failure returns an empty map,
// so callers never get part of a file.
std::map<std::string, Place> parse_places(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc || !doc->value.is_object()) return {};
  std::map<std::string, Place> out;
  for (const auto& [key, v] : doc->value.items()) {
    if (v.is_array()) {
      // The short form: [x, y, w, h, maximized].
      if (v.size() != 5) return {};
      auto x = json_int<std::int32_t>(v[0]);
      auto y = json_int<std::int32_t>(v[1]);
      auto w = json_int<std::uint32_t>(v[2]);
      auto h = json_int<std::uint32_t>(v[3]);
      if (!x || !y || !w || !h || !v[4].is_boolean()) return {};
      out[key] = Place{*x, *y, *w, *h, v[4].get<bool>()};
      continue;
    }
    if (!v.is_object()) return {};
    // The key is encoded as a pointer token because a "/" in it would otherwise read as a further
    // path level.
    std::string base = "/" + json::pointer_token(key);
    for (const char* field : {"x", "y", "w", "h", "maximized"})
      if (doc->is_repeated(base + "/" + field)) return {};
    auto x = v.contains("x") ? json_int<std::int32_t>(v["x"]) : std::nullopt;
    auto y = v.contains("y") ? json_int<std::int32_t>(v["y"]) : std::nullopt;
    auto w = v.contains("w") ? json_int<std::uint32_t>(v["w"]) : std::nullopt;
    auto h = v.contains("h") ? json_int<std::uint32_t>(v["h"]) : std::nullopt;
    if (!x || !y || !w || !h || !v.contains("maximized") || !v["maximized"].is_boolean()) return {};
    out[key] = Place{*x, *y, *w, *h, v["maximized"].get<bool>()};
  }
  return out;
}

std::map<std::string, Place> read_places(const std::optional<std::filesystem::path>& path) {
  auto text = read_text(path);
  return text ? parse_places(*text) : std::map<std::string, Place>{};
}

PopupFile parse_popup_file(std::string_view text) {
  PopupFile out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Steps over the newline; for a last line without one this passes the end of the text and
    // stops the loop.
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> f;
    std::size_t s = 0;
    // Splits on tabs and keeps empty fields, so "restore" followed by a lone tab has two fields
    // and adds an empty entry.
    for (;;) {
      std::size_t t = line.find('\t', s);
      f.push_back(line.substr(s, t == std::string_view::npos ? std::string_view::npos : t - s));
      if (t == std::string_view::npos) break;
      s = t + 1;
    }
    if (f.size() == 2 && f[0] == "restore") {
      out.restore.emplace_back(f[1]);
    } else if (f.size() == 7 && f[0] == "rect") {
      auto x = parse_field<std::int32_t>(f[2]);
      auto y = parse_field<std::int32_t>(f[3]);
      auto w = parse_field<std::uint32_t>(f[4]);
      auto h = parse_field<std::uint32_t>(f[5]);
      auto sc = parse_field<std::uint32_t>(f[6]);
      // One unreadable number drops the line, and good lines after the 96th are ignored.
      if (x && y && w && h && sc && out.rects.size() < 96)
        out.rects.push_back(PopupRect{std::string(f[1]), *x, *y, *w, *h, *sc});
    }
  }
  // Drops from the front: of 60 rectangles, the 13th to the 60th remain.
  if (out.rects.size() > 48) out.rects.erase(out.rects.begin(), out.rects.end() - 48);
  return out;
}

PopupFile read_popup_file(const std::optional<std::filesystem::path>& path) {
  auto text = read_text(path);
  // The pop-up parser does not check encoding itself, so text that is not valid UTF-8 is rejected
  // whole here.
  if (!text || !text::valid_utf8(*text)) return {};
  return parse_popup_file(*text);
}

}  // namespace vt::shell
