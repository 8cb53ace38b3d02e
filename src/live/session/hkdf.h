#pragma once
// HKDF-SHA256 (RFC 5869) on OpenSSL 3.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/bytes.h"

namespace vt::live {

using Key32 = std::array<std::uint8_t, 32>;

// Extract with `salt`, then expand `out.size()` bytes with `info`.
void hkdf_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// The key step of the live protocol: HKDF-SHA256 with the protocol label as salt and `label` as
// info, 32 bytes out.
Key32 hkdf_expand(std::span<const std::uint8_t> key, std::string_view label);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace vt::live
