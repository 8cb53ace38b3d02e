// Percent-decoding of header values: a decoded value is UTF-8 text that encodes back to an
// equivalent value, and a refusal matches a simple model of the rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.h"
#include "shell/raw_body.h"

namespace {
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool escapes_well_formed(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

std::string encode_all(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto decoded = vt::shell::header_text(raw);
  if (!escapes_well_formed(raw)) {
    if (decoded) std::abort();
    return 0;
  }
  if (!decoded) return 0;
  if (!vt::text::valid_utf8(*decoded) || decoded->size() > raw.size()) std::abort();
  // Every escape gives one byte and every other byte stays, "+" included.
  auto round = vt::shell::header_text(encode_all(*decoded));
  if (!round || *round != *decoded) std::abort();
  return 0;
}
