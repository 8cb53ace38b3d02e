#pragma once
// The live protocol's message record. On a connection without keys the encoded envelope is the
// whole message; on a keyed one it is the plaintext of a frame.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/bytes.h"
#include "common/result.h"
#include "live/msg/value.h"

namespace vt::live {

struct Envelope {
  std::string t;        // message type ("ping", "hello", "edit", ...); always sent
  std::string s;        // session id, 16 lower-case hex characters; empty: not sent
  std::uint32_t c = 0;  // client id the message is from or about
  std::uint64_t n = 0;  // the sender's number: its edit counter, or its clock in ms on "ping"
  std::uint64_t q = 0;  // the session's edit-log sequence number it refers to
  Value b;              // body, usually a map; nil: not sent

  Envelope() = default;
  explicit Envelope(std::string type) : t(std::move(type)) {}
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// A map of the fields that differ from their defaults (`t` always), keys as one-letter texts in
// the order t, s, c, n, q, b, every part in its shortest form. Cannot fail.
Bytes encode_envelope(const Envelope& e);

struct DecodedEnvelope {
  Envelope envelope;
  std::size_t used = 0;  // bytes read; a caller that wants one whole message refuses the rest
};

// Reads an envelope from the front of `in`: the map form (keys as one-letter texts or byte
// strings, or field positions as integers; unknown keys skipped) or the array form (1 to 6
// fields in order). The error is a short description for "bad frame: ...".
Result<DecodedEnvelope> decode_envelope(std::span<const std::uint8_t> in);

}  // namespace vt::live
