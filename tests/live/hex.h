/*
 * Printing gives two lowercase digits per byte and parsing takes either case, so what to_hex
 * writes reads back through from_hex as the same bytes.
 */
#pragma once
// Hex text to bytes and back, for test vectors.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace vt::live::testing {

inline Bytes from_hex(std::string_view h) {
  Bytes out;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // A high digit waits here for its partner across skipped characters, so "4 1" still gives 0x41;
  // an unpaired last digit is dropped without an error.
  int hi = -1;
  for (char c : h) {
    int v = nib(c);
    if (v < 0) continue;  // spaces between bytes
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

}  // namespace vt::live::testing
