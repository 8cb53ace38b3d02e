/*
 * Checks, repairs, decodes and cuts text held as UTF-8 bytes. The cutting functions find character
 * starts by skipping continuation bytes (10xxxxxx), which needs no full decoding. Those that judge
 * whole code points first make sure the input is valid: the display text goes through the lossy
 * repair, and the Unicode trim hands invalid input back unchanged. The trims answer views into the
 * caller's bytes, so those bytes must outlive the result.
 */
#include "common/text.h"

#include <cstdint>

namespace vt::text {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07u;
    } else {
      return false;
    }
    // The last byte of the sequence sits at i + n, so a sequence cut off by the end of the text is
    // invalid.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // Each length must be needed: C0 AF decodes to 0x2F, which fits in one byte, and is refused as
    // overlong. ED A0 80 gives 0xD800, a surrogate, and is refused too.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must exist: "%4" at the end is a bad escape. A whole one such as "%2F" gives 2 *
    // 16 + 15 = 47, the "/".
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[i + 1]);
    int lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string keep_tail(std::string s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // May land inside a character; the loop then moves on to the next start, so the result can be
  // shorter than asked. "aé" is 3 bytes: with a maximum of 1 the cut moves from 2 to 3 and nothing
  // remains.
  std::size_t cut = s.size() - max_bytes;
  while (cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) ++cut;
  s.erase(0, cut);
  return s;
}

// Bytes outside A to Z stay as they are, so multi-byte characters survive intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string head_chars(std::string_view s, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // Cuts where the next character starts, so the last one kept has all its bytes: "éa" with a
    // maximum of 1 gives the two bytes of "é".
    if (chars == max_chars) return std::string(s.substr(0, i));
    ++chars;
  }
  return std::string(s);
}

namespace {

// The code point that starts at `i` of valid UTF-8, and its length.
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  // Trusts the lead byte alone, which is why callers must pass valid text and the start of a
  // character.
  len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + len > s.size()) len = s.size() - i;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  // Each further byte adds six bits: E2 80 A9 goes from 0x2 to 0x80 to 0x2029.
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string clean_text(std::string_view s, std::size_t max_chars) {
  const std::string valid = lossy_utf8(s);
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < valid.size() && kept < max_chars;) {
    std::size_t len = 1;
    const char32_t c = code_point_at(valid, i, len);
    // Dropped controls do not count towards the maximum: "a", tab, "bc" with a maximum of 2 gives
    // "ab".
    if (!(c <= 0x1F || (c >= 0x7F && c <= 0x9F))) {
      out.append(valid, i, len);
      ++kept;
    }
    i += len;
  }
  return out;
}

std::string_view trim_ascii_space(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_unicode_space(std::string_view s) {
  if (!valid_utf8(s)) return s;
  // Leading: walk forward by code points.
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len = 1;
    if (!unicode_space(code_point_at(s, start, len))) break;
    start += len;
  }
  s.remove_prefix(start);
  // Trailing: step back to each code point's first byte.
  while (!s.empty()) {
    // For a text ending in U+3000 (E3 80 80) this steps back two bytes to E3, and all three are
    // removed together.
    std::size_t at = s.size() - 1;
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    std::size_t len = 1;
    if (!unicode_space(code_point_at(s, at, len))) break;
    s.remove_suffix(s.size() - at);
  }
  return s;
}

}  // namespace vt::text

namespace vt::text {

std::string lossy_utf8(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Length of the sequence and the range its second byte must fall in, which rules out
    // overlong forms, surrogates and code points past U+10FFFF.
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // Stray continuation bytes, C0, C1 and F5 upwards start no valid sequence, so each is replaced
    // alone.
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // One replacement for the longest start of a valid sequence (a maximal subpart).
    std::size_t k = 1;
    // On a bad byte k stops short of it, so that byte is looked at again as a possible start. In
    // E2 82 41 the first two bytes become one replacement and 41 stays "A". In ED A0 80 the A0 is
    // above 9F, so ED is replaced alone, then A0 and 80 in turn.
    while (k < n && i + k < s.size()) {
      auto b = static_cast<unsigned char>(s[i + k]);
      bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++k;
    }
    if (k == n) {
      out.append(s.substr(i, n));
    } else {
      out += kReplacement;
    }
    // At least 1 by now, so the loop moves forward even when the second byte is wrong.
    i += k;
  }
  return out;
}

}  // namespace vt::text
