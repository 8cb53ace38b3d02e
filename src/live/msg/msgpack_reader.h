#pragma once
// Reads MessagePack straight from received bytes. Shared by the value and envelope decoders.
// Counts are checked against the bytes left before anything is reserved, so a header claiming
// billions of entries in a short input fails at once.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.h"
#include "live/msg/value.h"

namespace vt::live::msgpack_reader {

// Containers (and extensions) may be entered up to this level; entering it fails.
inline constexpr unsigned kLevelLimit = 1024;

struct Head {
  enum class Kind : std::uint8_t { nil, boolean, uint, negint, float32, float64, text, bytes, array, map, ext };
  Kind kind = Kind::nil;
  bool b = false;
  std::uint64_t u = 0;  // uint value; also the length or count of text, bytes, ext, array and map
  std::int64_t i = 0;   // negint value
  float f = 0;
  double d = 0;
  std::int8_t ext_type = 0;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  std::size_t pos() const { return pos_; }
  std::size_t left() const { return in_.size() - pos_; }

  // Reads the head of the next value: scalars whole; for text, bytes and ext the length (the
  // data follows, checked to be present); for arrays and maps the count (checked to be
  // possible in the bytes left).
  Status head(Head& h);
  // The next `n` bytes (present, as head() checked) and moves past them.
  std::span<const std::uint8_t> take(std::size_t n);
  // Reads one whole value whose enclosing containers number `depth`; stores it in *out unless
  // out is null (then it is only checked). Texts that are not valid UTF-8 become byte strings.
  Status value(Value* out, unsigned depth);

 private:
  Status need(std::size_t n) const;
  std::uint64_t be(std::size_t n);

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

}  // namespace vt::live::msgpack_reader
