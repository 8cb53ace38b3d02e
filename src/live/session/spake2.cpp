#include "live/session/spake2.h"

#include <sodium.h>

#include "live/session/sodium_ready.h"

#include <algorithm>
#include <string_view>

namespace vt::live {

namespace {

// The group elements M and N of the construction (compressed Ed25519 points).
constexpr std::array<std::uint8_t, 32> kM = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f,
                                             0x8c, 0x78, 0x54, 0x96, 0x3b, 0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6,
                                             0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr std::array<std::uint8_t, 32> kN = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72,
                                             0xea, 0xf9, 0xc3, 0xc6, 0x32, 0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65,
                                             0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

using Point = std::array<std::uint8_t, 32>;
using Scalar = std::array<std::uint8_t, 32>;

void sha256(std::span<const std::uint8_t> in, std::array<std::uint8_t, 32>& out) {
  crypto_hash_sha256(out.data(), in.data(), in.size());
}

// w: 48 bytes of HKDF read big-endian, reduced mod L (libsodium reduces 64 little-endian bytes).
Scalar password_scalar(std::span<const std::uint8_t> password) {
  constexpr std::string_view kInfo = "SPAKE2 pw";
  std::array<std::uint8_t, 48> expanded;
  hkdf_sha256(password, {}, as_bytes(kInfo), expanded);
  std::array<std::uint8_t, 64> wide{};
  std::reverse_copy(expanded.begin(), expanded.end(), wide.begin());
  Scalar w;
  crypto_core_ed25519_scalar_reduce(w.data(), wide.data());
  sodium_memzero(expanded.data(), expanded.size());
  sodium_memzero(wide.data(), wide.size());
  return w;
}

// k*P for a scalar that may be zero (then the identity) and a point of the prime-order group.
bool scalarmult(Point& out, const Scalar& k, const Point& p) {
  return crypto_scalarmult_ed25519_noclamp(out.data(), k.data(), p.data()) == 0;
}

}  // namespace

Spake2::Spake2(Spake2&& o) noexcept { *this = std::move(o); }

Spake2& Spake2::operator=(Spake2&& o) noexcept {
  side_ = o.side_;
  scalar_ = o.scalar_;
  w_ = o.w_;
  pw_hash_ = o.pw_hash_;
  id_a_hash_ = o.id_a_hash_;
  id_b_hash_ = o.id_b_hash_;
  message_ = o.message_;
  sodium_memzero(o.scalar_.data(), o.scalar_.size());
  sodium_memzero(o.w_.data(), o.w_.size());
  sodium_memzero(o.pw_hash_.data(), o.pw_hash_.size());
  return *this;
}

Spake2::~Spake2() {
  sodium_memzero(scalar_.data(), scalar_.size());
  sodium_memzero(w_.data(), w_.size());
  sodium_memzero(pw_hash_.data(), pw_hash_.size());
}

Spake2 Spake2::start(Spake2Side side, std::span<const std::uint8_t> password, std::span<const std::uint8_t> id_a,
                     std::span<const std::uint8_t> id_b, const RandomFill& random) {
  Spake2 s;
  s.side_ = side;
  s.w_ = password_scalar(password);
  sha256(password, s.pw_hash_);
  sha256(id_a, s.id_a_hash_);
  sha256(id_b, s.id_b_hash_);

  // A zero scalar would send w*M alone and give away the password's point; redraw then
  // (probability 2^-252, so only a broken source gets here).
  std::array<std::uint8_t, 64> wide;
  do {
    random(wide);
    crypto_core_ed25519_scalar_reduce(s.scalar_.data(), wide.data());
  } while (sodium_is_zero(s.scalar_.data(), s.scalar_.size()));
  sodium_memzero(wide.data(), wide.size());

  Point xg{}, blind{}, msg{};
  crypto_scalarmult_ed25519_base_noclamp(xg.data(), s.scalar_.data());
  const Point& mine = side == Spake2Side::a ? kM : kN;
  // w*M (or w*N) is the identity only when w is 0; the sum is then x*G alone, as the joiners do.
  if (scalarmult(blind, s.w_, mine)) {
    crypto_core_ed25519_add(msg.data(), xg.data(), blind.data());
  } else {
    msg = xg;
  }
  s.message_[0] = static_cast<std::uint8_t>(side);
  std::copy(msg.begin(), msg.end(), s.message_.begin() + 1);
  return s;
}

Result<Key32> Spake2::finish(std::span<const std::uint8_t> other) const {
  if (other.size() != kSpake2MessageSize) return err("spake2: message is not 33 bytes");
  auto other_side = side_ == Spake2Side::a ? Spake2Side::b : Spake2Side::a;
  if (other[0] != static_cast<std::uint8_t>(other_side)) return err("spake2: message from the wrong side");
  Point theirs;
  std::copy(other.begin() + 1, other.end(), theirs.begin());
  if (crypto_core_ed25519_is_valid_point(theirs.data()) != 1) return err("spake2: not a valid group element");
  if (std::equal(theirs.begin(), theirs.end(), message_.begin() + 1)) return err("spake2: reflected message");

  const Point& their_blind_base = other_side == Spake2Side::a ? kM : kN;
  Point blind{}, unblinded{}, k{};
  if (scalarmult(blind, w_, their_blind_base)) {
    if (crypto_core_ed25519_sub(unblinded.data(), theirs.data(), blind.data()) != 0) {
      return err("spake2: not a valid group element");
    }
  } else {
    unblinded = theirs;
  }
  // Fails for the identity (the other side sent exactly w*M or w*N) and for an identity result.
  if (!scalarmult(k, scalar_, unblinded)) return err("spake2: identity element");

  Point mine;
  std::copy(message_.begin() + 1, message_.end(), mine.begin());
  const Point& x = side_ == Spake2Side::a ? mine : theirs;
  const Point& y = side_ == Spake2Side::a ? theirs : mine;
  std::array<std::uint8_t, 32 * 6> transcript;
  auto at = transcript.begin();
  at = std::copy(pw_hash_.begin(), pw_hash_.end(), at);
  at = std::copy(id_a_hash_.begin(), id_a_hash_.end(), at);
  at = std::copy(id_b_hash_.begin(), id_b_hash_.end(), at);
  at = std::copy(x.begin(), x.end(), at);
  at = std::copy(y.begin(), y.end(), at);
  std::copy(k.begin(), k.end(), at);
  Key32 key;
  crypto_hash_sha256(key.data(), transcript.data(), transcript.size());
  sodium_memzero(transcript.data(), transcript.size());
  sodium_memzero(k.data(), k.size());
  sodium_memzero(unblinded.data(), unblinded.size());
  return key;
}

}  // namespace vt::live
