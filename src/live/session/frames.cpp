/*
 * Seals and opens encrypted frames, with a key, generation and counter for each direction. The
 * sender's counter goes into the header and the receiver accepts only the exact next one. To
 * change keys, the initiator's start_rekey seals a rekey frame under the old key and ratchets its
 * send side; open_frame on the other side then ratchets both directions. The initiator's receive
 * side follows when the first frame of the new generation arrives.
 */
#include "live/session/frames.h"

#include <sodium.h>

#include "live/session/sodium_ready.h"

#include <memory>

#include "live/session/labels.h"

namespace vt::live {

namespace {

constexpr std::uint64_t kCounterLimit = std::uint64_t{1} << 63;

// Big-endian: 258 becomes six zero bytes, then 1 and 2.
void put_counter(std::uint8_t* at, std::uint64_t c) {
  for (int i = 7; i >= 0; --i) {
    at[i] = static_cast<std::uint8_t>(c);
    c >>= 8;
  }
}

std::uint64_t get_counter(const std::uint8_t* at) {
  std::uint64_t c = 0;
  for (int i = 0; i < 8; ++i) c = (c << 8) | at[i];
  return c;
}

std::array<std::uint8_t, 12> make_nonce(std::uint8_t dir, std::uint8_t generation, const std::uint8_t* counter) {
  std::array<std::uint8_t, 12> n{dir, generation, 0, 0};
  std::copy(counter, counter + 8, n.begin() + 4);
  return n;
}

}  // namespace

std::string_view error_kind_name(FrameError e) {
  switch (e) {
    case FrameError::bad_frame: return "bad_frame";
    case FrameError::order: return "order";
    case FrameError::role: return "role";
    case FrameError::exhausted: return "exhausted";
  }
  return "bad_frame";
}

DirectionState::~DirectionState() { sodium_memzero(key.data(), key.size()); }
KeyState::~KeyState() { sodium_memzero(resume.data(), resume.size()); }

FrameResult<FrameOk> ratchet_key(DirectionState& d) {
  // The generation is one byte in the header and nonce, so it must not wrap to 0.
  if (d.generation == 255) return FrameError::exhausted;
  Key32 next = hkdf_expand(d.key, labels::kRatchet);
  d.key = next;
  sodium_memzero(next.data(), next.size());
  d.generation = static_cast<std::uint8_t>(d.generation + 1);
  d.counter = 0;
  return FrameOk{};
}

FrameResult<Bytes> seal_frame(KeyState& k, FrameKind kind, std::span<const std::uint8_t> payload) {
  (void)detail::sodium_ready();
  DirectionState& s = k.send;
  // Each seal under one key needs its own counter, since ChaCha20-Poly1305 breaks when a nonce
  // repeats; the counter restarts only with a new key.
  if (s.counter >= kCounterLimit) return FrameError::exhausted;
  if (payload.size() > kMaxFramePayload) return FrameError::bad_frame;
  Bytes frame(kMinFrameSize + payload.size());
  std::uint8_t* f = frame.data();
  f[0] = 1;
  f[1] = static_cast<std::uint8_t>(kind);
  f[2] = s.generation;
  put_counter(f + 3, s.counter);
  auto nonce = make_nonce(s.dir, s.generation, f + 3);
  // The header travels in clear but is authenticated with the payload, so a changed kind,
  // generation or counter fails the tag.
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(f + kFrameHeaderSize, f + kFrameHeaderSize + payload.size(),
                                                      nullptr, payload.data(), payload.size(), f,
                                                      kFrameHeaderSize, nullptr, nonce.data(), s.key.data());
  s.counter += 1;
  return frame;
}

FrameResult<std::optional<Bytes>> open_frame(KeyState& k, std::span<const std::uint8_t> frame) {
  (void)detail::sodium_ready();
  if (frame.size() < kMinFrameSize || frame[0] != 1 || frame[1] > 1) return FrameError::bad_frame;
  auto kind = static_cast<FrameKind>(frame[1]);
  if (kind == FrameKind::rekey && k.initiator != 0) return FrameError::role;
  std::uint8_t g = frame[2];
  std::uint64_t c = get_counter(frame.data() + 3);

  // The common case (same generation) works on k.recv itself, which nothing below changes
  // unless the tag checks; a frame of a later generation works on a ratcheted copy.
  DirectionState* r = &k.recv;
  std::optional<DirectionState> ahead;
  // With receive generation 0 and limit 1, generation 0 still opens with the current key,
  // generation 1 needs one ratchet and counter 0, and generation 2 fails with `order`.
  if (g > k.recv.generation && g <= k.recv_limit) {
    ahead.emplace(k.recv);
    while (ahead->generation < g) {
      if (!ratchet_key(*ahead)) return FrameError::exhausted;
    }
    r = &*ahead;
  }
  if (g != r->generation || c != r->counter) return FrameError::order;

  std::size_t n = frame.size() - kMinFrameSize;
  if (n > kMaxFramePayload) return FrameError::bad_frame;
  auto nonce = make_nonce(r->dir, g, frame.data() + 3);
  Bytes plain(n);
  // Checks the tag in constant time and decrypts only when it matches.
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(plain.data(), nullptr, frame.data() + kFrameHeaderSize, n,
                                                         frame.data() + kFrameHeaderSize + n, frame.data(),
                                                         kFrameHeaderSize, nonce.data(), r->key.data()) != 0) {
    return FrameError::bad_frame;
  }
  r->counter = c + 1;
  // Committed only after the tag matched, so a bad frame cannot move the key on. Frames of the
  // older generation fail from here.
  if (ahead) k.recv = *ahead;

  if (kind == FrameKind::data) return std::optional<Bytes>(std::move(plain));
  if (n != 0) return FrameError::bad_frame;
  if (!ratchet_key(k.recv)) return FrameError::exhausted;
  if (!ratchet_key(k.send)) return FrameError::exhausted;
  // No later generation is accepted until another rekey frame raises both.
  k.recv_limit = k.recv.generation;
  return std::optional<Bytes>();
}

FrameResult<Bytes> start_rekey(KeyState& k) {
  if (k.initiator == 0) return FrameError::role;
  if (k.recv_limit == 255) return FrameError::exhausted;
  k.recv_limit = static_cast<std::uint8_t>(k.recv_limit + 1);
  // Sealed before the send key ratchets, because the peer opens this frame with the old key.
  auto frame = seal_frame(k, FrameKind::rekey, {});
  if (!frame) return frame;
  if (!ratchet_key(k.send)) return FrameError::exhausted;
  return frame;
}

}  // namespace vt::live
