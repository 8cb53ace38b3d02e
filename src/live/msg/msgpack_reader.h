#pragma once
// Reads MessagePack straight from received bytes. Shared by the value and envelope decoders.
// Every open container owes the bytes its unread elements need at the least (one an element,
// two a map entry); a count, a length or a scalar must fit in what is left after those debts,
// so a header claiming more than the input can hold, alone or beside its enclosing containers,
// fails at once. Reservations together stay within the input's size; past that, containers
// grow as their elements arrive.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.h"
#include "live/msg/value.h"

namespace vt::live::msgpack_reader {

// Containers (and extensions) may be entered below this level; entering it fails.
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
  explicit Reader(std::span<const std::uint8_t> in, unsigned level_limit = kLevelLimit)
      : in_(in), level_limit_(level_limit), reserve_budget_(in.size()) {}
  std::size_t pos() const { return pos_; }
  std::size_t left() const { return in_.size() - pos_; }

  // A caller that reads a container's elements itself (after head()) owes their bytes while it
  // does: owe() the count times the unit once, pay() one unit before each element's head.
  void owe(std::uint64_t n) { owed_ += n; }
  void pay(std::uint64_t n) { owed_ -= n < owed_ ? n : owed_; }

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
  // The bytes not owed to elements of open containers.
  std::size_t free_bytes() const { return left() - owed_; }
  // Room for up to n elements of `size` bytes, within the reservation budget.
  std::size_t reservable(std::uint64_t n, std::size_t size);

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::size_t owed_ = 0;  // never above left()
  unsigned level_limit_;
  std::size_t reserve_budget_;
};

}  // namespace vt::live::msgpack_reader
