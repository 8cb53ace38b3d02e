// What decoding a hostile frame costs in memory: headers whose counts the bytes cannot hold,
// alone or together with the containers around them, are refused having allocated no more
// than the frame's own size. Allocations are counted by this binary's operator new, on the
// decoding thread only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <new>

#include "live/msg/envelope.h"
#include "live/msg/value.h"

// The replacements below pair operator new with free() on purpose; GCC, seeing both inlined,
// takes that for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
thread_local bool g_counting = false;
thread_local std::size_t g_allocated = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (g_counting) g_allocated += n;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vt::live {
namespace {

constexpr std::size_t kFrame = std::size_t{1} << 20;

void put_be32(Bytes& b, std::uint8_t head, std::uint64_t n) {
  b.push_back(head);
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(n >> s));
}

// An envelope {"t": "x", "b": ...} whose body begins with `body`, filled with nils to kFrame.
Bytes envelope_with(const Bytes& body) {
  constexpr std::uint8_t kHead[] = {0x82, 0xa1, 't', 0xa1, 'x', 0xa1, 'b'};
  Bytes b(kFrame, 0xc0);
  std::copy(std::begin(kHead), std::end(kHead), b.begin());
  std::copy(body.begin(), body.end(), b.begin() + sizeof kHead);
  return b;
}

std::size_t allocated_by(const std::function<bool()>& decode, bool& refused) {
  g_allocated = 0;
  g_counting = true;
  refused = !decode();
  g_counting = false;
  return g_allocated;
}

TEST(DecodeMemory, ClaimsBeyondTheBytesAreRefusedWithinTheFramesSize) {
  struct Case {
    std::string name;
    Bytes body;  // the body's first bytes; nils fill the rest of the frame
  };
  std::vector<Case> cases;
  {
    // Every level claims all the bytes left: each alone would fit, together they cannot.
    Bytes b;
    for (int i = 0; i < 1022; ++i) put_be32(b, 0xdd, kFrame - 16 - 5 * static_cast<std::uint64_t>(i));
    cases.push_back({"1022 arrays each claiming the frame", b});
  }
  {
    Bytes b;
    for (int i = 0; i < 1022; ++i) put_be32(b, 0xdf, kFrame / 2 - 16);
    cases.push_back({"maps whose keys are maps claiming half the frame", b});
  }
  {
    Bytes b;
    put_be32(b, 0xdd, kFrame / 2);
    put_be32(b, 0xdd, kFrame / 2);
    cases.push_back({"two halves that do not fit together", b});
  }
  {
    Bytes b;
    put_be32(b, 0xdd, kFrame / 4);
    put_be32(b, 0xdb, kFrame - kFrame / 4);  // a text that leaves too little for its siblings
    cases.push_back({"a text taking what the siblings need", b});
  }
  {
    Bytes b;
    put_be32(b, 0xdd, kFrame / 8);
    put_be32(b, 0xc6, kFrame - kFrame / 8);
    cases.push_back({"a byte string taking what the siblings need", b});
  }
  {
    Bytes b;
    put_be32(b, 0xdf, kFrame / 4);
    put_be32(b, 0xdd, kFrame / 2 + 1);
    cases.push_back({"an array key beside the map's other entries", b});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = envelope_with(c.body);
    bool refused = false;
    const std::size_t used = allocated_by([&] { return decode_envelope(frame).ok(); }, refused);
    EXPECT_TRUE(refused);
    EXPECT_LE(used, frame.size());
    // The same body as a value of its own (what a start from an exported state reads).
    const Bytes value(frame.begin() + 7, frame.end());
    const std::size_t value_used =
        allocated_by([&] { return decode_value(value, 1025).ok(); }, refused);
    EXPECT_TRUE(refused);
    EXPECT_LE(value_used, value.size());
  }
}

TEST(DecodeMemory, AClaimFitsExactlyBesideTheEntriesStillToCome) {
  // {"t": "x", "b": [7 x n], then 998 unknown fields 7: 7}: the body may claim what is left
  // once the later entries have their two bytes each, and not one element more.
  auto frame = [](std::uint64_t claimed) {
    Bytes b;
    put_be32(b, 0xdf, 1000);
    b.insert(b.end(), {0xa1, 't', 0xa1, 'x', 0xa1, 'b'});
    put_be32(b, 0xdd, claimed);
    b.resize(b.size() + 1000 + 2 * 998, 0x07);
    return b;
  };
  auto fits = decode_envelope(frame(1000));
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->envelope.b.as_array().size(), 1000u);
  EXPECT_EQ(fits->used, frame(1000).size());
  auto over = decode_envelope(frame(1001));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "truncated");
}

TEST(DecodeMemory, FramesThatHoldTheirElementsStillDecodeWhole) {
  // A large array of small elements, nested arrays and a map: the counts are all there.
  Value::Array many(50000, Value::uint(1));
  Value body = Value::map({{Value::text("many"), Value::array(many)},
                           {Value::text("deep"), Value::array({Value::array({Value::array({Value::text("x")})})})}});
  Envelope e("edit");
  e.b = body;
  auto d = decode_envelope(encode_envelope(e));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->envelope.b, body);
  Bytes plain;
  encode_value(body, plain);
  auto v = decode_value(plain);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->value, body);
  EXPECT_EQ(v->used, plain.size());
}

}  // namespace
}  // namespace vt::live
