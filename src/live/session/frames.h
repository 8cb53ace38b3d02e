#pragma once
// Protected frames of a keyed live connection: each message sealed with ChaCha20-Poly1305
// (RFC 8439) under a per-direction key, with a strictly counted nonce and the frame header as
// associated data; keys move forward in generations by an HKDF ratchet that the host starts.
//
// Frame: version 1 | kind (0 data, 1 rekey) | generation | counter (8 bytes, big-endian) |
// ciphertext | 16-byte tag. Nonce: direction byte | generation | 0 | 0 | the same 8 counter
// bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "common/bytes.h"
#include "live/session/hkdf.h"

namespace vt::live {

inline constexpr std::size_t kFrameHeaderSize = 11;
inline constexpr std::size_t kFrameTagSize = 16;
inline constexpr std::size_t kMinFrameSize = kFrameHeaderSize + kFrameTagSize;
inline constexpr std::uint64_t kMaxFramePayload = 274'877'906'879;
inline constexpr std::uint8_t kDirHostToJoiner = 0x48;  // 'H'
inline constexpr std::uint8_t kDirJoinerToHost = 0x4A;  // 'J'

enum class FrameKind : std::uint8_t { data = 0, rekey = 1 };

// Each name is the reason the server closes the connection with.
enum class FrameError : std::uint8_t {
  bad_frame,  // too short, wrong version or kind, failed tag, a rekey frame with a payload,
              // or a payload too long
  order,      // a generation or counter other than the one expected
  role,       // a rekey frame at the side that starts rekeys, or a rekey asked of the other
  exhausted,  // a generation would pass 255, the send counter reached 2^63, or 255 rekeys
};
std::string_view error_kind_name(FrameError e);

// A value or a FrameError.
template <class T>
class [[nodiscard]] FrameResult {
 public:
  FrameResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT(google-explicit-constructor)
  FrameResult(FrameError e) : v_(std::in_place_index<1>, e) {}     // NOLINT(google-explicit-constructor)
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  FrameError error() const { return std::get<1>(v_); }

 private:
  std::variant<T, FrameError> v_;
};

struct FrameOk {};

// One direction of one connection.
struct DirectionState {
  Key32 key{};                 // ChaCha20-Poly1305 key of the current generation
  std::uint64_t counter = 0;   // the next frame's counter (sending) or the one expected (receiving)
  std::uint8_t dir = 0;        // direction byte of the frames this state seals or opens
  std::uint8_t generation = 0;

  DirectionState() = default;
  DirectionState(const Key32& k, std::uint64_t c, std::uint8_t d, std::uint8_t g)
      : key(k), counter(c), dir(d), generation(g) {}
  DirectionState(const DirectionState&) = default;
  DirectionState& operator=(const DirectionState&) = default;
  ~DirectionState();  // wipes the key
  friend bool operator==(const DirectionState&, const DirectionState&) = default;
};

// The key state of one keyed connection; never written anywhere.
struct KeyState {
  Key32 resume{};  // the pairing's resume secret (audience and ticket come from it)
  DirectionState send;
  DirectionState recv;
  std::uint8_t recv_limit = 0;  // highest generation the other side may send in
  std::uint8_t initiator = 0;   // 1 on the host, which starts rekeys; 0 on a joiner

  KeyState() = default;
  KeyState(const KeyState&) = default;
  KeyState& operator=(const KeyState&) = default;
  ~KeyState();  // wipes the resume secret
  friend bool operator==(const KeyState&, const KeyState&) = default;
};

// One ratchet step: key = hkdf_expand(key, ratchet label), generation + 1, counter 0.
// `exhausted` at generation 255, leaving `d` as it was.
FrameResult<FrameOk> ratchet_key(DirectionState& d);

// Seals `payload` under k.send and advances its counter; the frame is one buffer.
FrameResult<Bytes> seal_frame(KeyState& k, FrameKind kind, std::span<const std::uint8_t> payload);

// Opens a received frame: the payload of a data frame, nullopt for a rekey frame (after which
// both directions have ratcheted). The receive state moves only once the tag has checked; a
// frame refused before that leaves `k` exactly as it was.
FrameResult<std::optional<Bytes>> open_frame(KeyState& k, std::span<const std::uint8_t> frame);

// On the host: lets the joiner send one generation further, and answers the rekey frame to send
// (sealed in the current generation, after which the send key ratchets).
FrameResult<Bytes> start_rekey(KeyState& k);

}  // namespace vt::live
