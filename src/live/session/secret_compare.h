#pragma once
// The one comparison for secrets of the live protocol (pairing confirmations, resume tokens,
// assistant secrets): its running time and branches depend on the lengths only, never on the
// bytes, so a peer cannot learn a secret byte by byte from how fast it is refused.
#include <cstdint>
#include <span>

namespace vt::live {

// True when both spans hold the same bytes. Spans of different lengths are unequal (lengths are
// not secret).
bool secret_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace vt::live
