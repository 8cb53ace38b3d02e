/*
 * Copies UTF-8 text character by character, dropping control characters and broken bytes.
 */
#include "common/clean_text.h"

#include <cstdint>

#include "common/text.h"

namespace vt {

std::string clean_text(std::string_view text, std::size_t n) {
  std::string out;
  std::size_t kept = 0;
  std::size_t i = 0;
  while (i < text.size() && kept < n) {
    auto lead = static_cast<std::uint8_t>(text[i]);
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    // Skips one byte only, so a valid character right after a broken lead is kept.
    if (len == 0 || i + len > text.size() || !text::valid_utf8(text.substr(i, len))) {
      ++i;
      continue;
    }
    // Control characters take at most two bytes (C2 85 gives 0x85); for longer forms 0x800 stands
    // in and passes the test.
    std::uint32_t cp = len == 1 ? lead : len == 2 ? ((lead & 0x1Fu) << 6) | (text[i + 1] & 0x3Fu) : 0x800;
    bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    if (!control) {
      out.append(text.substr(i, len));
      ++kept;
    }
    i += len;
  }
  return out;
}

}  // namespace vt
