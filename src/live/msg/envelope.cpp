/*
 * Writes an Envelope as msgpack and reads one back. The encoder produces a map with one-letter
 * keys, always with t and with the other fields only when they are not empty, zero or nil. The
 * decoder also takes integer keys, any key order, and a plain array of values in field order; both
 * shapes go through read_field, and a field not given keeps the value of a fresh Envelope.
 * Decoding stops after one envelope and reports the bytes it used, leaving it to the caller to
 * judge what follows.
 */
#include "live/msg/envelope.h"

#include <array>
#include <limits>
#include <string_view>

#include <msgpack/pack.hpp>

#include "common/text.h"
#include "live/msg/byte_sink.h"
#include "live/msg/msgpack_reader.h"

namespace vt::live {

namespace {

using msgpack_reader::Head;
using msgpack_reader::Reader;
using K = Head::Kind;

// The order is part of the format: a letter's position is its integer key, its place in the array
// form and its case in read_field. So n is 3 in all of them.
constexpr std::string_view kFieldNames = "tscnqb";
constexpr int kFieldCount = 6;

void put_key(Bytes& out, char letter) {
  // 0xA1 is msgpack's head for a one-byte string, so the key t is written as A1 74.
  out.push_back(0xA1);
  out.push_back(static_cast<std::uint8_t>(letter));
}

void put_text(msgpack::packer<ByteSink>& pk, std::string_view s) {
  pk.pack_str(static_cast<std::uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
}

// Which field a map key names: 0..5, -1 for an unknown field; an error for a key that may not
// name anything.
Result<int> field_of_key(Reader& r) {
  Head h;
  if (auto s = r.head(h); !s) return std::move(s).take_error();
  switch (h.kind) {
    case K::text:
    case K::bytes: {
      auto d = r.take(h.u);
      if (d.size() == 1) {
        auto at = kFieldNames.find(static_cast<char>(d[0]));
        if (at != std::string_view::npos) return static_cast<int>(at);
      }
      // A longer key such as "tt", or an unlisted letter, is unknown rather than wrong; the caller
      // skips its value.
      return -1;
    }
    // An integer key is the field's position: 3 names n, while 6 is unknown.
    case K::uint: return h.u < kFieldCount ? static_cast<int>(h.u) : -1;
    default: break;
  }
  return err("key of an unusable type");
}

Result<std::string> read_text_field(Reader& r, char name) {
  Head h;
  if (auto s = r.head(h); !s) return std::move(s).take_error();
  // Byte strings are taken as text too, provided they hold valid UTF-8.
  if (h.kind != K::text && h.kind != K::bytes) return err(std::string("field ") + name + " is not text");
  auto d = r.take(h.u);
  std::string s(d.begin(), d.end());
  if (!text::valid_utf8(s)) return err(std::string("field ") + name + " is not valid UTF-8");
  return s;
}

Result<std::uint64_t> read_uint_field(Reader& r, char name, std::uint64_t max) {
  Head h;
  if (auto s = r.head(h); !s) return std::move(s).take_error();
  if (h.kind == K::negint) return err(std::string("field ") + name + " is negative");
  if (h.kind != K::uint) return err(std::string("field ") + name + " is not an integer");
  if (h.u > max) return err(std::string("field ") + name + " is out of range");
  return h.u;
}

// `field` must be 0 to 5. Anything past 4 falls to the default branch, which reads b as a value of
// any kind.
Status read_field(Reader& r, int field, Envelope& e) {
  constexpr unsigned kFieldDepth = 1;  // inside the envelope's own map or array
  char name = kFieldNames[static_cast<std::size_t>(field)];
  switch (field) {
    case 0:
    case 1: {
      auto t = read_text_field(r, name);
      if (!t) return std::move(t).take_error();
      (field == 0 ? e.t : e.s) = std::move(*t);
      return {};
    }
    case 2: {
      // The limit makes the narrowing below exact: 4294967296 is refused instead of turning into
      // 0.
      auto v = read_uint_field(r, name, std::numeric_limits<std::uint32_t>::max());
      if (!v) return std::move(v).take_error();
      e.c = static_cast<std::uint32_t>(*v);
      return {};
    }
    case 3:
    case 4: {
      auto v = read_uint_field(r, name, std::numeric_limits<std::uint64_t>::max());
      if (!v) return std::move(v).take_error();
      (field == 3 ? e.n : e.q) = *v;
      return {};
    }
    default: return r.value(&e.b, kFieldDepth);
  }
}

}  // namespace

Bytes encode_envelope(const Envelope& e) {
  Bytes out;
  out.reserve(16 + e.t.size() + e.s.size());
  ByteSink sink{out};
  msgpack::packer<ByteSink> pk(sink);
  // Each condition must match its `if` below, or the map's head would promise a different number
  // of entries than follow. With t, c and n set the count is 3 and the head byte 0x83; six fields
  // at most fit the one-byte head.
  int count = 1 + !e.s.empty() + (e.c != 0) + (e.n != 0) + (e.q != 0) + !e.b.is_nil();
  out.push_back(static_cast<std::uint8_t>(0x80 + count));
  put_key(out, 't');
  put_text(pk, e.t);
  if (!e.s.empty()) {
    put_key(out, 's');
    put_text(pk, e.s);
  }
  if (e.c != 0) {
    put_key(out, 'c');
    pk.pack_uint32(e.c);
  }
  if (e.n != 0) {
    put_key(out, 'n');
    pk.pack_uint64(e.n);
  }
  if (e.q != 0) {
    put_key(out, 'q');
    pk.pack_uint64(e.q);
  }
  if (!e.b.is_nil()) {
    put_key(out, 'b');
    encode_value(e.b, out);
  }
  return out;
}

Result<DecodedEnvelope> decode_envelope(std::span<const std::uint8_t> in) {
  Reader r(in);
  Head h;
  if (auto s = r.head(h); !s) return std::move(s).take_error();
  DecodedEnvelope out;
  Envelope& e = out.envelope;
  if (h.kind == K::map) {
    std::array<bool, kFieldCount> seen{};
    // An entry is two items, a key and a value, so 3 entries owe 6; one is paid before each key
    // and each value.
    r.owe(2 * h.u);
    for (std::uint64_t k = 0; k < h.u; ++k) {
      r.pay(1);
      auto field = field_of_key(r);
      if (!field) return std::move(field).take_error();
      r.pay(1);
      if (*field < 0) {
        // The value must still be read through to reach the next key. Unknown keys are not
        // tracked, so they may repeat.
        if (auto s = r.value(nullptr, 1); !s) return std::move(s).take_error();
        continue;
      }
      auto f = static_cast<std::size_t>(*field);
      // The letter and the integer share one slot, so a map with both "t" and 0 is refused as a
      // repeat.
      if (seen[f]) return err(std::string("field ") + kFieldNames[f] + " given twice");
      seen[f] = true;
      if (auto s = read_field(r, *field, e); !s) return std::move(s).take_error();
    }
    if (!seen[0]) return err("field t is missing");
  } else if (h.kind == K::array) {
    if (h.u == 0) return err("empty envelope array");
    // Elements have no names, so a surplus one is refused, unlike an unknown map key. A shorter
    // array is fine: two elements set t and s.
    if (h.u > kFieldCount) return err("envelope array has more than 6 elements");
    r.owe(h.u);
    for (std::uint64_t k = 0; k < h.u; ++k) {
      r.pay(1);
      if (auto s = read_field(r, static_cast<int>(k), e); !s) return std::move(s).take_error();
    }
  } else if (h.kind == K::bytes) {
    // Read as an array of small integers, which can never hold the type text.
    return err(h.u == 0 ? "empty envelope array" : "field t is not text");
  } else {
    return err("envelope is not a map or an array");
  }
  out.used = r.pos();
  return out;
}

}  // namespace vt::live
