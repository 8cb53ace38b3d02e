// MCP header values: the result is the input unchanged, the empty text, or UTF-8 decoded from
// the Base64 form; encoding a decoded text again decodes to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ai/header_value.h"
#include "common/text.h"

namespace {
std::string base64(std::string_view s) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : s) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += a[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += a[(acc << (6 - bits)) & 63];
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto out = vt::ai::decode_header_value(raw);
  if (out == raw || out.empty()) return 0;
  if (!raw.starts_with("=?base64?") || !vt::text::valid_utf8(out) || out.size() > raw.size()) std::abort();
  if (out.size() >= 2 && vt::ai::decode_header_value("=?base64?" + base64(out) + "?=") != out) std::abort();
  return 0;
}
