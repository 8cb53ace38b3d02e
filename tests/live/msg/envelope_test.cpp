/*
 * Pins the envelope wire format from both directions: some tests build an Envelope and compare the
 * encoded bytes with literal hex, others feed hand-written MessagePack to the decoder and compare
 * the resulting Envelope or expect a refusal. Round trips join the two, checking that a decoded
 * message equals what was encoded. Most decoding goes through a helper that also requires the
 * whole input to be consumed; the tests for trailing bytes and for nesting call the decoder
 * directly.
 */
#include "live/msg/envelope.h"

#include <gtest/gtest.h>

#include <limits>

#include "../hex.h"

namespace vt::live {
namespace {

using testing::from_hex;
using testing::to_hex;

// The check on used is non-fatal: a decoder that stops early fails the test but still hands back
// its envelope, so the caller's comparisons run too. On a refusal the error is passed on and used
// is never looked at.
Result<Envelope> decode_whole(const Bytes& b) {
  auto d = decode_envelope(b);
  if (!d) return std::move(d).take_error();
  EXPECT_EQ(d->used, b.size());
  return d->envelope;
}

TEST(Envelope, EncodesTheExamplesByteForByte) {
  // Reads as 82 (map of two), a1 74 "t", a4 and the four letters of "ping", a1 6e "n", then cd
  // 04d2, which is 1234 as a uint16.
  Envelope ping("ping");
  ping.n = 1234;
  EXPECT_EQ(to_hex(encode_envelope(ping)), "82a174a470696e67a16ecd04d2");

  Envelope hello("hello");
  hello.c = 3;
  // An empty map is still a body: it goes out as key "b" with the single byte 80, unlike a field
  // left at its default.
  hello.b = Value::map({});
  EXPECT_EQ(to_hex(encode_envelope(hello)), "83a174a568656c6c6fa16303a16280");

  // Only t: one entry; defaults never reach the wire.
  EXPECT_EQ(to_hex(encode_envelope(Envelope("x"))), "81a174a178");
}

TEST(Envelope, EncodesEveryFieldInItsShortestForm) {
  // The values sit on both sides of each width change: 127 fits in the head byte itself, 128 needs
  // cc and one byte, 256 needs cd and two, 65536 ce and four, 4294967296 cf and eight.
  struct Case {
    std::uint64_t n;
    const char* hex;
  } cases[] = {{127, "7f"},           {128, "cc80"},           {255, "ccff"},
               {256, "cd0100"},       {65535, "cdffff"},       {65536, "ce00010000"},
               {4294967295, "ceffffffff"}, {4294967296, "cf0000000100000000"}};
  for (const auto& c : cases) {
    Envelope e("t");
    e.q = c.n;
    // The prefix is the map head, key "t" with the text "t", and key "q"; only the number's own
    // bytes vary between cases.
    EXPECT_EQ(to_hex(encode_envelope(e)), std::string("82a174a174a171") + c.hex) << c.n;
  }
  // Texts: fixed up to 31 bytes, then the 1-, 2- and 4-byte length forms.
  for (auto [len, head] : {std::pair<std::size_t, const char*>{31, "bf"}, {32, "d920"}, {255, "d9ff"},
                           {256, "da0100"}, {65536, "db00010000"}}) {
    Envelope e(std::string(len, 'a'));
    auto enc = encode_envelope(e);
    // Skips three bytes, the map head 81 and the key a1 74, to land on the text's length head. Two
    // hex digits make a byte, so "da0100" compares three bytes and the letters after them are left
    // out.
    EXPECT_EQ(to_hex(std::span(enc).subspan(3, std::string(head).size() / 2)), head) << len;
  }
  Envelope all("edit");
  all.s = "0123456789abcdef";
  all.c = 0xFFFFFFFF;
  all.n = 1;
  all.q = std::numeric_limits<std::uint64_t>::max();
  all.b = Value::boolean(true);
  auto enc = encode_envelope(all);
  // 86 is a map of six entries: t, s, c, n, q and b are each set away from their defaults.
  EXPECT_EQ(enc[0], 0x86);
  auto back = decode_whole(enc);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, all);
}

TEST(Envelope, BodyKeepsTypesAndEncodesShortest) {
  // Negative integers in their shortest signed form, a float32 kept apart from float64, an
  // extension, text apart from bytes, map order and a duplicate key.
  Value body = Value::map({
      {Value::text("neg"), Value::integer(-1)},
      {Value::text("neg8"), Value::integer(-100)},
      {Value::text("neg16"), Value::integer(-1000)},
      {Value::text("f32"), Value::float32(1.5f)},
      {Value::text("f64"), Value::float64(1.5)},
      {Value::text("ext"), Value::ext(-5, {1, 2, 3})},
      {Value::text("bin"), Value::bytes({0x61})},
      {Value::text("neg"), Value::integer(-2)},
      {Value::text("whole32"), Value::float32(4.0f)},
      {Value::text("whole64"), Value::float64(-2.0)},
  });
  Envelope e("x");
  e.b = body;
  auto enc = encode_envelope(e);
  std::string hex = to_hex(enc);
  // The key's bytes are part of the pattern because ff alone could turn up elsewhere. The later
  // duplicate "neg" holds -2, which would end in fe, so this finds the first entry.
  EXPECT_NE(hex.find("a36e6567ff"), std::string::npos);       // -1: negative fixint
  EXPECT_NE(hex.find("a46e656738d09c"), std::string::npos);   // -100: int8
  EXPECT_NE(hex.find("d1fc18"), std::string::npos);           // -1000: int16
  EXPECT_NE(hex.find("ca3fc00000"), std::string::npos);       // float32
  EXPECT_NE(hex.find("cb3ff8000000000000"), std::string::npos);
  // Three bytes match none of the fixed extension sizes (1, 2, 4, 8, 16), so a length byte follows
  // c7; fb is the type -5 in two's complement.
  EXPECT_NE(hex.find("c703fb010203"), std::string::npos);     // ext8 (3 bytes of data)
  EXPECT_NE(hex.find("c40161"), std::string::npos);           // bin8
  EXPECT_NE(hex.find("ca40800000"), std::string::npos);       // a whole float32 stays a float
  EXPECT_NE(hex.find("cbc000000000000000"), std::string::npos);
  auto back = decode_whole(enc);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->b, body);
  // Encoding the decoded envelope again must give identical bytes, so entry order, the repeated
  // key and the float widths have to survive decoding.
  EXPECT_EQ(encode_envelope(*back), enc);
  // A positive integer sent in a signed form comes back as unsigned, re-sent shortest.
  auto signed_five = decode_whole(from_hex("82 a1 74 a1 78 a1 62 d3 00 00 00 00 00 00 00 05"));
  ASSERT_TRUE(signed_five);
  EXPECT_EQ(signed_five->b, Value::uint(5));
}

TEST(Envelope, CopiesShareTheirParts) {
  Value big = Value::bytes(Bytes(1 << 20, 7));
  Envelope a("x");
  a.b = Value::array({big});
  Envelope b = a;
  // Equal data pointers mean both envelopes reach the same 1 MiB buffer through their arrays; a
  // deep copy would give two addresses.
  EXPECT_EQ(a.b.as_array()[0].as_bytes().data(), b.b.as_array()[0].as_bytes().data());
}

TEST(Envelope, DecodesTheEdgeCases) {
  struct Case {
    const char* name;
    const char* hex;
    bool ok;
    // Compared only when ok is true, so refused rows leave it as {}.
    Envelope want;
  };
  Envelope ping("ping");
  Envelope tn("t");
  tn.n = 3;
  Envelope c5("x");
  c5.c = 5;
  Envelope c_max("x");
  c_max.c = 0xFFFFFFFF;
  Envelope n_max("x");
  n_max.n = std::numeric_limits<std::uint64_t>::max();
  Envelope tb("x");
  tb.b = Value::uint(1);
  Envelope from_bin("ab");
  Envelope body_bytes("x");
  body_bytes.b = Value::bytes({0xFF});
  // Each hex string is one whole message. In "82 00 a1 74 03 03", key 0 stands for t and key 3 for
  // n, giving t = "t" and n = 3. Text, byte-string and integer spellings name the same field, so t
  // under "t" and again under 0 counts as a duplicate. An array supplies fields by position,
  // starting with t. Rows with huge counts carry only a few bytes after the head and must end in
  // an error.
  const Case cases[] = {
      {"integer keys 0 and 3", "82 00 a1 74 03 03", true, tn},
      {"unknown keys ignored", "83 a1 74 a4 70 69 6e 67 a1 78 91 c0 a4 74 79 70 65 81 a1 61 92 01 02", true, ping},
      {"uppercase key is unknown", "82 a1 54 01 a1 74 a4 70 69 6e 67", true, ping},
      {"integer key 6 is unknown", "82 06 c3 00 a4 70 69 6e 67", true, ping},
      {"byte-string key names a field", "81 c4 01 74 a4 70 69 6e 67", true, ping},
      {"t given twice", "82 a1 74 a1 61 a1 74 a1 62", false, {}},
      {"t as text and as integer 0", "82 a1 74 a1 61 00 a1 62", false, {}},
      {"only s", "81 a1 73 a1 61", false, {}},
      {"empty map", "80", false, {}},
      {"array of ping", "91 a4 70 69 6e 67", true, ping},
      {"array of seven", "97 a1 78 a0 00 00 00 c0 c0", false, {}},
      {"empty array", "90", false, {}},
      {"byte string at the top", "c4 02 61 62", false, {}},
      {"empty byte string at the top", "c4 00", false, {}},
      {"a text at the top", "a4 70 69 6e 67", false, {}},
      {"c as uint64 5", "82 a1 74 a1 78 a1 63 cf 00 00 00 00 00 00 00 05", true, c5},
      {"c at its maximum", "82 a1 74 a1 78 a1 63 ce ff ff ff ff", true, c_max},
      {"c past u32", "82 a1 74 a1 78 a1 63 cf 00 00 00 01 00 00 00 00", false, {}},
      {"n = -1", "82 a1 74 a1 78 a1 6e ff", false, {}},
      {"n at its maximum", "82 a1 74 a1 78 a1 6e cf ff ff ff ff ff ff ff ff", true, n_max},
      {"n as a float", "82 a1 74 a1 78 a1 6e ca 3f 80 00 00", false, {}},
      {"negative key", "81 ff a1 78", false, {}},
      {"nil key", "81 c0 a1 78", false, {}},
      {"float key", "81 ca 00 00 00 00 a1 78", false, {}},
      {"array key", "81 90 a1 78", false, {}},
      {"t not text", "81 a1 74 01", false, {}},
      {"t as bytes holding UTF-8", "81 a1 74 c4 02 61 62", true, from_bin},
      {"t as invalid UTF-8", "81 a1 74 a1 ff", false, {}},
      {"t as bytes with invalid UTF-8", "81 a1 74 c4 01 ff", false, {}},
      {"invalid UTF-8 in the body becomes bytes", "82 a1 74 a1 78 a1 62 a1 ff", true, body_bytes},
      {"key 5 names b", "82 00 a1 78 05 01", true, tb},
      {"empty input", "", false, {}},
      {"truncated text", "81 a1 74 a4 70 69", false, {}},
      {"truncated map", "82 a1 74 a1 78", false, {}},
      {"0xc1 at the top", "c1", false, {}},
      {"0xc1 as a field value", "82 a1 74 a1 78 a1 62 c1", false, {}},
      {"0xc1 inside an unknown field", "82 a1 74 a1 78 a1 7a 91 c1", false, {}},
      {"map32 claiming 4294967295 entries", "df ff ff ff ff a1 74 a1 78 a1", false, {}},
      {"array32 claiming 4294967295 elements", "dd ff ff ff ff a1 74 a1 78 a1", false, {}},
      {"body map32 claiming 4294967295 entries", "82 a1 74 a1 78 a1 62 df ff ff ff ff", false, {}},
      {"bin32 claiming 4 GiB", "82 a1 74 a1 78 a1 62 c6 ff ff ff ff 00", false, {}},
  };
  for (const auto& c : cases) {
    auto got = decode_whole(from_hex(c.hex));
    EXPECT_EQ(got.ok(), c.ok) << c.name << (got ? "" : ": " + got.error());
    // Both conditions are needed: a row that wrongly succeeds has no meaningful want, and one that
    // wrongly fails has no envelope to dereference.
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want) << c.name;
    }
    if (!got) {
      EXPECT_FALSE(got.error().empty()) << c.name;
    }
  }
}

TEST(Envelope, ReportsBytesUsedSoTheCallerCanRefuseTrailingBytes) {
  Envelope ping("ping");
  ping.n = 1234;
  Bytes b = encode_envelope(ping);
  std::size_t size = b.size();
  // One extra byte is not an error to the decoder itself; used stays at the envelope's own length,
  // and the difference from the input size is what a caller has to check.
  b.push_back(0x00);
  auto d = decode_envelope(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->used, size);
  EXPECT_LT(d->used, b.size());
}

// Builds t = "x" with a body of nested arrays: levels - 1 one-element arrays (91) around an empty
// one (90), so 3 gives 91 91 90. Expects levels of at least 1; 0 would still produce one array.
Bytes nested_body(int levels) {
  Bytes b = from_hex("82 a1 74 a1 78 a1 62");
  for (int i = 0; i < levels - 1; ++i) b.push_back(0x91);
  b.push_back(0x90);
  return b;
}

TEST(Envelope, NestingLimit) {
  // 1022 arrays in the body is the deepest accepted, and one more is refused.
  EXPECT_TRUE(decode_envelope(nested_body(1022)));
  auto deeper = decode_envelope(nested_body(1023));
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error(), "nested too deep");
  // Unknown fields count too, and so do extensions.
  Bytes unknown = from_hex("82 a1 74 a1 78 a1 7a");
  for (int i = 0; i < 1022; ++i) unknown.push_back(0x91);
  unknown.push_back(0xc0);
  EXPECT_TRUE(decode_envelope(unknown));
  // The head before the unknown field's value is seven bytes, so this wraps the value in one more
  // array, going from 1022 to 1023. The nil at the centre uses up no level.
  unknown.insert(unknown.begin() + 7, 0x91);
  EXPECT_FALSE(decode_envelope(unknown));
  Bytes ext_deep = from_hex("82 a1 74 a1 78 a1 62");
  // An extension takes a level as an array does: 1021 arrays around d4 01 00 (type 1, one data
  // byte) reach the limit, and 1022 pass it.
  for (int i = 0; i < 1021; ++i) ext_deep.push_back(0x91);
  // Copied before the extension is appended, so that ext_deep can still take another array ahead
  // of its own.
  Bytes ok_ext = ext_deep;
  for (auto x : from_hex("d4 01 00")) ok_ext.push_back(x);
  EXPECT_TRUE(decode_envelope(ok_ext));
  ext_deep.push_back(0x91);
  for (auto x : from_hex("d4 01 00")) ext_deep.push_back(x);
  EXPECT_FALSE(decode_envelope(ext_deep));
}

}  // namespace
}  // namespace vt::live
