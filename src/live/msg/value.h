#pragma once
// A MessagePack value as received or to be sent: nil, boolean, integer (whether it was negative
// is kept), 32-bit and 64-bit floats apart, text apart from byte strings, arrays, maps (entries
// in order, duplicate keys kept) and extensions. Texts, byte strings, arrays, maps and
// extensions are held as immutable shared parts, so copying a value (to hand one body to many
// receivers) never copies its contents.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"

namespace vt::live {

class Value {
 public:
  // In the order of the alternatives below.
  enum class Type : std::uint8_t { nil, boolean, uint, negint, float32, float64, text, bytes, array, map, ext };

  using Array = std::vector<Value>;
  using Entry = std::pair<Value, Value>;
  using Map = std::vector<Entry>;
  struct Ext {
    std::int8_t type = 0;
    Bytes data;
  };

  Value() = default;  // nil
  static Value boolean(bool b) { return Value(Rep(std::in_place_index<1>, b)); }
  static Value uint(std::uint64_t u) { return Value(Rep(std::in_place_index<2>, u)); }
  // A negative value is kept as negative; a non-negative one is the same as uint().
  static Value integer(std::int64_t i);
  static Value float32(float f) { return Value(Rep(std::in_place_index<4>, f)); }
  static Value float64(double d) { return Value(Rep(std::in_place_index<5>, d)); }
  static Value text(std::string s);
  static Value bytes(Bytes b);
  static Value array(Array a);
  static Value map(Map m);
  static Value ext(std::int8_t type, Bytes data);

  Type type() const { return static_cast<Type>(rep_.index()); }
  bool is_nil() const { return type() == Type::nil; }
  bool is_integer() const { return type() == Type::uint || type() == Type::negint; }

  // Accessors; each needs the matching type (checked with an assertion-free fallback: a wrong
  // type answers the empty or zero value, so a careless reader never crashes on a peer's input).
  bool as_bool() const;
  std::uint64_t as_uint() const;   // uint only
  std::int64_t as_negint() const;  // negint only (always below 0)
  float as_float32() const;
  double as_float64() const;
  std::string_view as_text() const;
  std::span<const std::uint8_t> as_bytes() const;
  const Array& as_array() const;
  const Map& as_map() const;
  const Ext& as_ext() const;

  // The first entry of a map whose key is the text `key`; null when absent or not a map.
  const Value* find(std::string_view key) const;

  // Same type and same contents, floats compared by their bits (so a NaN equals itself).
  friend bool operator==(const Value& a, const Value& b);

 private:
  using Rep = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, float, double,
                           std::shared_ptr<const std::string>, std::shared_ptr<const Bytes>,
                           std::shared_ptr<const Array>, std::shared_ptr<const Map>, std::shared_ptr<const Ext>>;
  explicit Value(Rep r) : rep_(std::move(r)) {}
  Rep rep_;
};

// Appends the MessagePack form of `v`, each part in its shortest form (integers by value and
// sign, floats in their own width, text, byte-string, array, map and extension headers).
void encode_value(const Value& v, Bytes& out);

struct DecodedValue {
  Value value;
  std::size_t used = 0;  // bytes the value took; the rest of the input is the caller's
};
// Reads one value from the front of `in`; arrays, maps and extensions nest below `level_limit`
// (the top value is level 1; entering the limit fails), by default at most 1023 levels. A text
// that is not valid UTF-8 becomes a byte string.
Result<DecodedValue> decode_value(std::span<const std::uint8_t> in, unsigned level_limit = 1024);

}  // namespace vt::live
