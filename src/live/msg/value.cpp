/*
 * Builds, compares, encodes and decodes MessagePack values. Encoding walks a value recursively and
 * writes it through one packer, with floats written by hand to the same sink. Decoding runs on a
 * Reader whose cursor and byte debts are shared by the whole recursion: value() asks head() for a
 * kind and a checked size, then takes the data or recurses into the elements. The order matters,
 * because take() and be() move the cursor without checking bounds and rely on the check made
 * before them.
 */
#include "live/msg/value.h"

#include <algorithm>
#include <cstring>
#include <msgpack/pack.hpp>

#include "common/text.h"
#include "live/msg/byte_sink.h"
#include "live/msg/msgpack_reader.h"

namespace vt::live {

// Sending non-negative numbers to uint() keeps the two integer alternatives apart: integer(5)
// equals uint(5), and only values below zero reach alternative 3. operator== depends on this, as
// it compares types first.
Value Value::integer(std::int64_t i) {
  if (i >= 0) return uint(static_cast<std::uint64_t>(i));
  return Value(Rep(std::in_place_index<3>, i));
}
// The index given in each factory must match the position in both Rep and Type, since type() is a
// plain cast of the variant's index.
Value Value::text(std::string s) {
  return Value(Rep(std::in_place_index<6>, std::make_shared<const std::string>(std::move(s))));
}
Value Value::bytes(Bytes b) { return Value(Rep(std::in_place_index<7>, std::make_shared<const Bytes>(std::move(b)))); }
Value Value::array(Array a) { return Value(Rep(std::in_place_index<8>, std::make_shared<const Array>(std::move(a)))); }
Value Value::map(Map m) { return Value(Rep(std::in_place_index<9>, std::make_shared<const Map>(std::move(m)))); }
Value Value::ext(std::int8_t type, Bytes data) {
  return Value(Rep(std::in_place_index<10>, std::make_shared<const Ext>(Ext{type, std::move(data)})));
}

namespace {
// The accessors that return references need something that outlives the call when the type is
// wrong; these empty objects serve for that.
const Value::Array kNoArray;
const Value::Map kNoMap;
const Value::Ext kNoExt;

// The index is compared before std::get, which would throw on a mismatch instead of giving the
// fallback.
template <std::size_t I, class T>
T scalar_or(const auto& rep, T fallback) {
  if (rep.index() == I) return std::get<I>(rep);
  return fallback;
}
}  // namespace

bool Value::as_bool() const { return scalar_or<1>(rep_, false); }
std::uint64_t Value::as_uint() const { return scalar_or<2>(rep_, std::uint64_t{0}); }
std::int64_t Value::as_negint() const { return scalar_or<3>(rep_, std::int64_t{0}); }
float Value::as_float32() const { return scalar_or<4>(rep_, 0.0f); }
double Value::as_float64() const { return scalar_or<5>(rep_, 0.0); }
// The view points into the shared string, so it is valid only while some Value still holds that
// string.
std::string_view Value::as_text() const { return rep_.index() == 6 ? std::string_view(*std::get<6>(rep_)) : ""; }
std::span<const std::uint8_t> Value::as_bytes() const {
  if (rep_.index() == 7) return *std::get<7>(rep_);
  return {};
}
const Value::Array& Value::as_array() const { return rep_.index() == 8 ? *std::get<8>(rep_) : kNoArray; }
const Value::Map& Value::as_map() const { return rep_.index() == 9 ? *std::get<9>(rep_) : kNoMap; }
const Value::Ext& Value::as_ext() const { return rep_.index() == 10 ? *std::get<10>(rep_) : kNoExt; }

// Scans the entries in order. A value of another type yields the empty map and so null, and a
// byte-string key with the same characters does not match. The pointer leads into the shared map
// and lasts as long as that does.
const Value* Value::find(std::string_view key) const {
  for (const auto& [k, v] : as_map()) {
    if (k.type() == Type::text && k.as_text() == key) return &v;
  }
  return nullptr;
}

// Maps are compared entry by entry in their stored order, so {a:1, b:2} and {b:2, a:1} are
// different values.
bool operator==(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::Type::nil: return true;
    case Value::Type::boolean: return a.as_bool() == b.as_bool();
    case Value::Type::uint: return a.as_uint() == b.as_uint();
    case Value::Type::negint: return a.as_negint() == b.as_negint();
    // Comparing bits also makes 0.0 and -0.0 unequal.
    case Value::Type::float32: {
      float x = a.as_float32(), y = b.as_float32();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case Value::Type::float64: {
      double x = a.as_float64(), y = b.as_float64();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case Value::Type::text: return a.as_text() == b.as_text();
    case Value::Type::bytes: {
      auto x = a.as_bytes(), y = b.as_bytes();
      return std::equal(x.begin(), x.end(), y.begin(), y.end());
    }
    case Value::Type::array: return a.as_array() == b.as_array();
    case Value::Type::map: return a.as_map() == b.as_map();
    case Value::Type::ext: return a.as_ext().type == b.as_ext().type && a.as_ext().data == b.as_ext().data;
  }
  return false;
}

namespace {
void encode_into(const Value& v, ByteSink& sink, msgpack::packer<ByteSink>& pk) {
  switch (v.type()) {
    case Value::Type::nil: pk.pack_nil(); break;
    case Value::Type::boolean: v.as_bool() ? pk.pack_true() : pk.pack_false(); break;
    // The packer picks the width from the number: 5 takes one byte, 200 takes two (CC C8).
    case Value::Type::uint: pk.pack_uint64(v.as_uint()); break;
    case Value::Type::negint: pk.pack_int64(v.as_negint()); break;
    // msgpack-cxx packs a float with an integral value as an integer; a float stays a float here.
    case Value::Type::float32: {
      float f = v.as_float32();
      std::uint32_t bits;
      std::memcpy(&bits, &f, sizeof bits);
      char b[5] = {static_cast<char>(0xCA)};
      // The highest byte goes first, as MessagePack requires: 1.0f has the bits 3F800000 and is
      // written as CA 3F 80 00 00.
      for (int i = 0; i < 4; ++i) b[1 + i] = static_cast<char>(bits >> (24 - 8 * i));
      sink.write(b, sizeof b);
      break;
    }
    case Value::Type::float64: {
      double d = v.as_float64();
      std::uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      char b[9] = {static_cast<char>(0xCB)};
      for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
      sink.write(b, sizeof b);
      break;
    }
    case Value::Type::text: {
      auto s = v.as_text();
      pk.pack_str(static_cast<std::uint32_t>(s.size()));
      pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
      break;
    }
    case Value::Type::bytes: {
      auto b = v.as_bytes();
      pk.pack_bin(static_cast<std::uint32_t>(b.size()));
      pk.pack_bin_body(reinterpret_cast<const char*>(b.data()), static_cast<std::uint32_t>(b.size()));
      break;
    }
    case Value::Type::array:
      pk.pack_array(static_cast<std::uint32_t>(v.as_array().size()));
      for (const auto& e : v.as_array()) encode_into(e, sink, pk);
      break;
    case Value::Type::map:
      pk.pack_map(static_cast<std::uint32_t>(v.as_map().size()));
      for (const auto& [k, e] : v.as_map()) {
        encode_into(k, sink, pk);
        encode_into(e, sink, pk);
      }
      break;
    case Value::Type::ext: {
      const auto& x = v.as_ext();
      pk.pack_ext(x.data.size(), x.type);
      pk.pack_ext_body(reinterpret_cast<const char*>(x.data.data()), static_cast<std::uint32_t>(x.data.size()));
      break;
    }
  }
}
}  // namespace

void encode_value(const Value& v, Bytes& out) {
  ByteSink sink{out};
  msgpack::packer<ByteSink> pk(sink);
  encode_into(v, sink, pk);
}

namespace msgpack_reader {

// Measures against the bytes not owed to open containers, so an element cannot use up what its
// later siblings need. In 93 CD 01 02 the array of three still owes 2 bytes while its first
// element is read; after CD two bytes are left, none of them free, and the two-byte integer fails.
Status Reader::need(std::size_t n) const {
  if (n > free_bytes()) return err("truncated");
  return {};
}

// The budget is shared by all containers of one reader and is never given back. With 100 bytes of
// budget and 24-byte elements, a claim of 10 gets room for 4 and leaves 4 bytes.
std::size_t Reader::reservable(std::uint64_t n, std::size_t size) {
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, reserve_budget_ / size));
  reserve_budget_ -= k * size;
  return k;
}

// Big-endian: 01 02 gives 258. The caller must have checked n with need(), and n may be at most 8.
std::uint64_t Reader::be(std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < n; ++k) v = (v << 8) | in_[pos_ + k];
  pos_ += n;
  return v;
}

std::span<const std::uint8_t> Reader::take(std::size_t n) {
  auto s = in_.subspan(pos_, n);
  pos_ += n;
  return s;
}

// A caller inside a container must pay() for the element first, or the element's own lead byte
// still counts as owed and need(1) can fail. The cursor is not moved back on an error.
Status Reader::head(Head& h) {
  using K = Head::Kind;
  if (auto s = need(1); !s) return s;
  std::uint8_t c = in_[pos_++];
  h = Head{};
  // The short forms set h.u from the lead byte and pass 0 for len_bytes; the others have their
  // length read here. The division rounds down, so 5 free bytes admit at most 2 map entries.
  auto sized = [&](K kind, std::size_t len_bytes, std::uint64_t unit) -> Status {
    h.kind = kind;
    if (len_bytes > 0) {
      if (auto s = need(len_bytes); !s) return s;
      h.u = be(len_bytes);
    }
    // Each element of an array needs at least one byte, each map entry two, and text, byte
    // strings and extension data exactly their length; all beside what open containers owe.
    if (h.u > free_bytes() / unit) return err("truncated");
    return {};
  };
  auto fixed = [&](std::size_t n) -> Status { return need(n); };
  if (c <= 0x7F) {
    h.kind = K::uint;
    h.u = c;
    return {};
  }
  // The byte read as a signed number is the value itself: FF is -1 and E0 is -32.
  if (c >= 0xE0) {
    h.kind = K::negint;
    h.i = static_cast<std::int8_t>(c);
    return {};
  }
  if (c >= 0x80 && c <= 0x8F) {
    h.u = c & 0x0Fu;
    return sized(K::map, 0, 2);
  }
  if (c >= 0x90 && c <= 0x9F) {
    h.u = c & 0x0Fu;
    return sized(K::array, 0, 1);
  }
  if (c >= 0xA0 && c <= 0xBF) {
    h.u = c & 0x1Fu;
    return sized(K::text, 0, 1);
  }
  switch (c) {
    case 0xC0: h.kind = K::nil; return {};
    case 0xC1: return err("reserved byte 0xc1");
    case 0xC2: h.kind = K::boolean; h.b = false; return {};
    case 0xC3: h.kind = K::boolean; h.b = true; return {};
    case 0xC4: return sized(K::bytes, 1, 1);
    case 0xC5: return sized(K::bytes, 2, 1);
    case 0xC6: return sized(K::bytes, 4, 1);
    case 0xC7:
    case 0xC8:
    case 0xC9: {
      std::size_t len_bytes = c == 0xC7 ? 1 : c == 0xC8 ? 2 : 4;
      // The extra byte is the extension type, which sits between the length and the data.
      if (auto s = need(len_bytes + 1); !s) return s;
      h.u = be(len_bytes);
      h.ext_type = static_cast<std::int8_t>(in_[pos_++]);
      h.kind = K::ext;
      return need(h.u);
    }
    case 0xCA: {
      if (auto s = fixed(4); !s) return s;
      auto bits = static_cast<std::uint32_t>(be(4));
      std::memcpy(&h.f, &bits, 4);
      h.kind = K::float32;
      return {};
    }
    case 0xCB: {
      if (auto s = fixed(8); !s) return s;
      auto bits = be(8);
      std::memcpy(&h.d, &bits, 8);
      h.kind = K::float64;
      return {};
    }
    case 0xCC:
    case 0xCD:
    case 0xCE:
    case 0xCF: {
      std::size_t n = std::size_t{1} << (c - 0xCC);
      if (auto s = fixed(n); !s) return s;
      h.kind = K::uint;
      h.u = be(n);
      return {};
    }
    case 0xD0:
    case 0xD1:
    case 0xD2:
    case 0xD3: {
      std::size_t n = std::size_t{1} << (c - 0xD0);
      if (auto s = fixed(n); !s) return s;
      std::uint64_t raw = be(n);
      std::int64_t v;
      // The cast to the encoded width extends the sign: a single byte FF becomes -1, not 255.
      if (n == 1) v = static_cast<std::int8_t>(raw);
      else if (n == 2) v = static_cast<std::int16_t>(raw);
      else if (n == 4) v = static_cast<std::int32_t>(raw);
      else v = static_cast<std::int64_t>(raw);
      // A non-negative number sent in a signed form becomes uint, so D0 05 and 05 decode to equal
      // values and negint stays below zero.
      if (v >= 0) {
        h.kind = K::uint;
        h.u = static_cast<std::uint64_t>(v);
      } else {
        h.kind = K::negint;
        h.i = v;
      }
      return {};
    }
    case 0xD4:
    case 0xD5:
    case 0xD6:
    case 0xD7:
    case 0xD8: {
      // The lead byte fixes the length at 1, 2, 4, 8 or 16: D6 gives 1 << 2, or 4 bytes.
      h.u = std::uint64_t{1} << (c - 0xD4);
      if (auto s = need(1 + h.u); !s) return s;
      h.ext_type = static_cast<std::int8_t>(in_[pos_++]);
      h.kind = K::ext;
      return {};
    }
    case 0xD9: return sized(K::text, 1, 1);
    case 0xDA: return sized(K::text, 2, 1);
    case 0xDB: return sized(K::text, 4, 1);
    case 0xDC: return sized(K::array, 2, 1);
    case 0xDD: return sized(K::array, 4, 1);
    case 0xDE: return sized(K::map, 2, 2);
    case 0xDF: return sized(K::map, 4, 2);
    default: break;
  }
  return err("unknown byte");  // not reached: every byte value is covered above
}

// With a null out the same walk and checks take place, but nothing is built. The recursion goes
// one call deeper per container, so the level limit also bounds the stack used.
Status Reader::value(Value* out, unsigned depth) {
  using K = Head::Kind;
  Head h;
  if (auto s = head(h); !s) return s;
  bool nests = h.kind == K::array || h.kind == K::map || h.kind == K::ext;
  // With a limit of 1024, a container at depth 1022 is level 1023 and passes; one at depth 1023
  // fails before its elements are read.
  if (nests && depth + 1 >= level_limit_) return err("nested too deep");
  switch (h.kind) {
    case K::nil: if (out) *out = Value(); return {};
    case K::boolean: if (out) *out = Value::boolean(h.b); return {};
    case K::uint: if (out) *out = Value::uint(h.u); return {};
    case K::negint: if (out) *out = Value::integer(h.i); return {};
    case K::float32: if (out) *out = Value::float32(h.f); return {};
    case K::float64: if (out) *out = Value::float64(h.d); return {};
    case K::text: {
      auto d = take(h.u);
      if (out) {
        std::string s(d.begin(), d.end());
        *out = text::valid_utf8(s) ? Value::text(std::move(s)) : Value::bytes(Bytes(d.begin(), d.end()));
      }
      return {};
    }
    case K::bytes: {
      auto d = take(h.u);
      if (out) *out = Value::bytes(Bytes(d.begin(), d.end()));
      return {};
    }
    case K::ext: {
      auto d = take(h.u);
      if (out) *out = Value::ext(h.ext_type, Bytes(d.begin(), d.end()));
      return {};
    }
    case K::array: {
      Value::Array a;
      if (out) a.reserve(reservable(h.u, sizeof(Value)));
      // The whole count is owed at once and one unit is paid before each element, so only later
      // elements hold bytes back: for three elements the debt goes 3, then 2, 1, 0.
      owe(h.u);
      for (std::uint64_t k = 0; k < h.u; ++k) {
        Value e;
        pay(1);
        if (auto s = value(out ? &e : nullptr, depth + 1); !s) return s;
        if (out) a.push_back(std::move(e));
      }
      if (out) *out = Value::array(std::move(a));
      return {};
    }
    case K::map: {
      Value::Map m;
      if (out) m.reserve(reservable(h.u, sizeof(Value::Entry)));
      // Key and value are paid for separately, so the value's byte stays reserved while its key is
      // read.
      owe(2 * h.u);
      for (std::uint64_t k = 0; k < h.u; ++k) {
        Value key, e;
        pay(1);
        if (auto s = value(out ? &key : nullptr, depth + 1); !s) return s;
        pay(1);
        if (auto s = value(out ? &e : nullptr, depth + 1); !s) return s;
        if (out) m.emplace_back(std::move(key), std::move(e));
      }
      if (out) *out = Value::map(std::move(m));
      return {};
    }
  }
  return {};
}

}  // namespace msgpack_reader

Result<DecodedValue> decode_value(std::span<const std::uint8_t> in, unsigned level_limit) {
  msgpack_reader::Reader r(in, level_limit);
  Value v;
  if (auto s = r.value(&v, 0); !s) return std::move(s).take_error();
  return DecodedValue{std::move(v), r.pos()};
}

}  // namespace vt::live
