/*
 * Turns one header value into plain text, undoing the Base64 wrapping where it is present and
 * passing other values through; a wrapped value that fails to decode comes back empty, so callers
 * cannot tell it from an empty one.
 */
#include "ai/header_value.h"

#include <cstdint>

#include "common/text.h"

namespace vt::ai {

namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string decode_header_value(std::string_view text) {
  if (text.size() <= 8) return std::string(text);
  constexpr std::string_view kOpen = "=?base64?";
  // At least 11 characters are needed so that the opening and the ending do not share a "?":
  // "=?base64?=" has 10 and stays as it is.
  if (!(text.size() > 10 && text.starts_with(kOpen) && text.ends_with("?="))) return std::string(text);
  std::string_view mid = text.substr(kOpen.size(), text.size() - kOpen.size() - 2);
  std::string out;
  std::uint32_t acc = 0;
  int have = 0;  // characters in the current group
  for (char c : mid) {
    if (c == '=') continue;
    int v = base64_value(c);
    if (v < 0) return {};
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<char>((acc >> 16) & 0xFF));
      out.push_back(static_cast<char>((acc >> 8) & 0xFF));
      out.push_back(static_cast<char>(acc & 0xFF));
      acc = 0;
      have = 0;
    }
  }
  // Leftover characters carry 6 bits each: "aGk=" leaves three, 18 bits, whose top 16 give "hi".
  if (have == 1) {
    out.push_back(static_cast<char>((acc << 2) & 0xFF));
  } else if (have == 2) {
    out.push_back(static_cast<char>((acc >> 4) & 0xFF));
  } else if (have == 3) {
    out.push_back(static_cast<char>((acc >> 10) & 0xFF));
    out.push_back(static_cast<char>((acc >> 2) & 0xFF));
  }
  if (!text::valid_utf8(out)) return {};
  return out;
}

}  // namespace vt::ai
