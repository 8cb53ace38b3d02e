#pragma once
// SPAKE2 over the Ed25519 group, in the construction the joiners use (python-spake2 0.7 and
// later):
//   w = HKDF-SHA256(password, empty salt, info "SPAKE2 pw", 48 bytes) read big-endian, mod L;
//   side A sends 0x41 | x*G + w*M, side B sends 0x42 | y*G + w*N (x, y from 64 random bytes,
//   little-endian, mod L);
//   A: K = x*(Y - w*N), B: K = y*(X - w*M);
//   key = SHA-256(SHA-256(pw) | SHA-256(idA) | SHA-256(idB) | X | Y | K), points without side.
// The host is side B; joiners are side A.
#include <array>
#include <cstdint>
#include <span>

#include "common/result.h"
#include "live/session/hkdf.h"
#include "live/session/random.h"

namespace vt::live {

enum class Spake2Side : std::uint8_t { a = 0x41, b = 0x42 };

inline constexpr std::size_t kSpake2MessageSize = 33;
using Spake2Message = std::array<std::uint8_t, kSpake2MessageSize>;

class Spake2 {
 public:
  // Picks this side's secret scalar from 64 bytes of `random` and makes its message.
  static Spake2 start(Spake2Side side, std::span<const std::uint8_t> password, std::span<const std::uint8_t> id_a,
                      std::span<const std::uint8_t> id_b, const RandomFill& random);

  Spake2(const Spake2&) = delete;
  Spake2& operator=(const Spake2&) = delete;
  Spake2(Spake2&&) noexcept;
  Spake2& operator=(Spake2&&) noexcept;
  ~Spake2();  // wipes the scalars

  // The 33 bytes to send: the side byte and a compressed point.
  const Spake2Message& message() const { return message_; }

  // The shared key from the other side's message. Fails ("spake2: ...") on a wrong length or side
  // byte, a point outside the prime-order group (small order, non-canonical, off the curve), a
  // reflection of this side's own point, or an identity result.
  Result<Key32> finish(std::span<const std::uint8_t> other) const;

 private:
  Spake2() = default;
  Spake2Side side_ = Spake2Side::a;
  std::array<std::uint8_t, 32> scalar_{};  // x or y
  std::array<std::uint8_t, 32> w_{};
  std::array<std::uint8_t, 32> pw_hash_{}, id_a_hash_{}, id_b_hash_{};
  Spake2Message message_{};
};

}  // namespace vt::live
