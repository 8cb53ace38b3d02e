#pragma once
// Random sources for tests: one that hands out given bytes, and a seeded one; and the scalars
// of the published SPAKE2 test vector, to hand out through `fixed_scalar`.
#include <sodium.h>

#include <cstdint>
#include <memory>
#include <span>

#include "common/bytes.h"
#include "live/session/random.h"

namespace vt::live::testing {

// Hands out `bytes` in order, then zeros.
inline RandomFill scripted_random(Bytes bytes) {
  auto state = std::make_shared<std::pair<Bytes, std::size_t>>(std::move(bytes), 0);
  return [state](std::span<std::uint8_t> out) {
    for (auto& b : out) b = state->second < state->first.size() ? state->first[state->second++] : 0;
  };
}

// A 64-byte scalar source giving `scalar_le` (32 little-endian bytes) as it is.
inline RandomFill fixed_scalar(Bytes scalar_le) {
  scalar_le.resize(64, 0);
  return scripted_random(std::move(scalar_le));
}

// The two sides' scalars of the published vector, little-endian hex.
inline constexpr const char* kVectorScalarX = "25184061a70b1142f1a9f043a52cf7033dc308b5a0a32e42b003ecd59c2ac605";
inline constexpr const char* kVectorScalarY = "9fb5e845084e0cbe27ac8b4d3af139b33f3f8a047d4234e2d45d33c5cd367b0f";

// A repeatable stream from a seed (ChaCha20 keyed by the seed, a fresh nonce per call).
inline RandomFill seeded_random(std::uint64_t seed) {
  auto n = std::make_shared<std::uint64_t>(0);
  return [seed, n](std::span<std::uint8_t> out) {
    if (out.empty()) return;
    std::uint8_t key[crypto_stream_chacha20_KEYBYTES] = {};
    for (int i = 0; i < 8; ++i) key[i] = static_cast<std::uint8_t>(seed >> (8 * i));
    std::uint8_t nonce[crypto_stream_chacha20_NONCEBYTES] = {};
    std::uint64_t c = (*n)++;
    for (int i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(c >> (8 * i));
    crypto_stream_chacha20(out.data(), out.size(), nonce, key);
  };
}

}  // namespace vt::live::testing
