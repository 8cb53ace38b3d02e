/*
 * Seals and opens frames between a host and a joiner and checks the key state each side keeps.
 * Every sealed frame uses up a send counter and the other side must open frames in that same
 * order, so the order of calls in these tests matters. A rekey starts at the host, moves the
 * joiner when it opens the rekey frame, and moves the host's receiving side only when the joiner's
 * first new frame arrives. Refusals are checked by their error and by what they leave in the
 * state.
 */
#include "live/session/frames.h"

#include <gtest/gtest.h>

#include "../hex.h"
#include "live/session/pairing.h"

#include <sodium.h>

namespace vt::live {
namespace {

using testing::from_hex;
using testing::to_hex;

Key32 key_of(std::uint8_t fill) {
  Key32 k;
  k.fill(fill);
  return k;
}

// Both ends of one connection, as the pairing makes them.
struct Link {
  KeyState host;
  KeyState joiner;
  // The keys have different fills, so a side that took the wrong direction's key could not open
  // the other's frames.
  Link() {
    PairingKeys keys;
    keys.joiner_to_host = key_of(0x11);
    keys.host_to_joiner = key_of(0x22);
    keys.resume = key_of(0x33);
    host = host_key_state(keys);
    joiner = joiner_key_state(keys);
  }
};

// Advances k's send counter, so a frame that is sealed but not delivered leaves a gap the receiver
// will refuse.
Bytes seal(KeyState& k, std::string_view text) {
  auto f = seal_frame(k, FrameKind::data, as_bytes(text));
  EXPECT_TRUE(f);
  return *f;
}

// Folds the three outcomes into one string: "error order" for a refusal, "rekey" for a frame
// without a payload value, else the text. Payloads in these tests must therefore not read like the
// first two.
std::string open_text(KeyState& k, const Bytes& frame) {
  auto p = open_frame(k, frame);
  if (!p) return std::string("error ") + std::string(error_kind_name(p.error()));
  if (!p->has_value()) return "rekey";
  return to_string(**p);
}

TEST(Frames, HeaderAndNonceOfTheExamples) {
  // The host's first frame: header 01 00 00 00..00; its nonce starts with 0x48. Sealing the same
  // payload with the nonce built by hand proves which nonce was used.
  Link l;
  auto f = seal(l.host, "hi");
  EXPECT_EQ(to_hex(std::span(f).first(11)), "0100000000000000000000");
  Bytes expect(2 + 16);
  auto nonce = from_hex("48 00 00 00 00 00 00 00 00 00 00 00");
  // The 11 header bytes go in as associated data, so the tag covers them too. The two ciphertext
  // bytes land at the start of expect and the 16-byte tag right after them, as in the frame.
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(expect.data(), expect.data() + 2, nullptr,
                                                      reinterpret_cast<const std::uint8_t*>("hi"), 2, f.data(), 11,
                                                      nullptr, nonce.data(), key_of(0x22).data());
  EXPECT_EQ(to_hex(std::span(f).subspan(11)), to_hex(expect));

  // The joiner's sixth frame in generation 2: header 01 00 02 00..05, nonce 4A 02 00 00 00..05.
  KeyState j = l.joiner;
  ASSERT_TRUE(ratchet_key(j.send));
  ASSERT_TRUE(ratchet_key(j.send));
  // Counters start at 0, so 5 belongs to the sixth frame. It is set after the ratchets because a
  // new generation starts counting afresh.
  j.send.counter = 5;
  Key32 gen2 = j.send.key;
  auto f6 = seal(j, "hi");
  EXPECT_EQ(to_hex(std::span(f6).first(11)), "0100020000000000000005");
  nonce = from_hex("4a 02 00 00 00 00 00 00 00 00 00 05");
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(expect.data(), expect.data() + 2, nullptr,
                                                      reinterpret_cast<const std::uint8_t*>("hi"), 2, f6.data(), 11,
                                                      nullptr, nonce.data(), gen2.data());
  EXPECT_EQ(to_hex(std::span(f6).subspan(11)), to_hex(expect));
  // The ratchet is hkdf_expand(key, "next").
  EXPECT_EQ(gen2, hkdf_expand(hkdf_expand(key_of(0x11), "next"), "next"));
}

TEST(Frames, SealThenOpenBothWays) {
  Link l;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(open_text(l.host, seal(l.joiner, "from joiner " + std::to_string(i))), "from joiner " + std::to_string(i));
    EXPECT_EQ(open_text(l.joiner, seal(l.host, "from host")), "from host");
  }
  EXPECT_EQ(l.host.recv.counter, 5u);
  EXPECT_EQ(l.host.send.counter, 5u);
  // A 27-byte data frame opens to an empty payload.
  auto empty = seal_frame(l.joiner, FrameKind::data, {});
  ASSERT_TRUE(empty);
  // 11 bytes of header and 16 of tag: the shortest frame there can be.
  EXPECT_EQ(empty->size(), 27u);
  auto opened = open_frame(l.host, *empty);
  ASSERT_TRUE(opened);
  // A present but empty payload is data; a missing one would mean a rekey.
  ASSERT_TRUE(opened->has_value());
  EXPECT_TRUE((*opened)->empty());
}

TEST(Frames, RefusedFramesLeaveTheStateAsItWas) {
  Link l;
  auto first = seal(l.joiner, "one");
  auto second = seal(l.joiner, "two");
  auto third = seal(l.joiner, "three");
  ASSERT_EQ(open_text(l.host, first), "one");

  // Offsets in a frame: version at 0, kind at 1, generation at 2, counter at 3 to 10 with the low
  // byte last, then ciphertext and tag. The host now expects generation 0 and counter 1, which is
  // what `second` carries.
  Bytes ahead_gen = second;
  ahead_gen[2] = 1;
  Bytes flipped_ct = second;
  flipped_ct[12] ^= 1;
  Bytes flipped_tag = second;
  flipped_tag[flipped_tag.size() - 1] ^= 0x80;
  Bytes changed_counter = second;
  changed_counter[10] = 9;
  Bytes version2 = second;
  version2[0] = 2;
  Bytes kind2 = second;
  kind2[1] = 2;
  // A separate link makes the joiner's rekey frame, so l.joiner's counter does not move. That
  // frame has counter 0, which is out of order too, yet "role" is expected: the role is checked
  // first.
  Link fresh;
  auto joiner_rekey = seal_frame(fresh.joiner, FrameKind::rekey, {});
  ASSERT_TRUE(joiner_rekey);
  struct Case {
    const char* name;
    Bytes frame;
    const char* error;
  } cases[] = {
      {"26 bytes", Bytes(second.begin(), second.begin() + 26), "bad_frame"},
      {"version 2", version2, "bad_frame"},
      {"kind 2", kind2, "bad_frame"},
      {"repeated counter", first, "order"},
      {"skipped counter", third, "order"},
      {"generation past the limit", ahead_gen, "order"},
      {"changed counter bytes", changed_counter, "order"},
      {"flipped ciphertext bit", flipped_ct, "bad_frame"},
      {"flipped tag bit", flipped_tag, "bad_frame"},
      {"rekey frame at the host", *joiner_rekey, "role"},
  };
  for (const auto& c : cases) {
    // The whole state is compared, because a refused frame that moved the counter would make the
    // real next frame fail.
    KeyState before = l.host;
    auto r = open_frame(l.host, c.frame);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(error_kind_name(r.error()), c.error) << c.name;
    EXPECT_TRUE(l.host == before) << c.name;
  }
  // The state did not move: the right next frame still opens.
  EXPECT_EQ(open_text(l.host, second), "two");
  EXPECT_EQ(open_text(l.host, third), "three");
}

TEST(Frames, ThreeRekeysWithFramesInFlightBothWays) {
  Link l;
  for (int round = 1; round <= 3; ++round) {
    // Both sides have frames on the wire when the host starts the rekey.
    auto j_old1 = seal(l.joiner, "j-old-1");
    auto h_old = seal(l.host, "h-old");
    // The rekey frame itself still goes out under the old generation, and only then does the
    // host's sending side move. That is why the joiner must open h_old, the rekey and h_new in
    // exactly this order.
    auto rekey = start_rekey(l.host);
    ASSERT_TRUE(rekey);
    EXPECT_EQ(l.host.send.generation, round);
    // The limit lets the host accept the new generation without giving up the old one, so j_old2,
    // sealed before the joiner saw the rekey, still opens.
    EXPECT_EQ(l.host.recv_limit, round);
    auto h_new = seal(l.host, "h-new");
    auto j_old2 = seal(l.joiner, "j-old-2");

    // The host still reads what the joiner sent before it saw the rekey.
    EXPECT_EQ(open_text(l.host, j_old1), "j-old-1");
    EXPECT_EQ(open_text(l.joiner, h_old), "h-old");
    EXPECT_EQ(open_text(l.joiner, *rekey), "rekey");
    EXPECT_EQ(l.joiner.send.generation, round);
    EXPECT_EQ(l.joiner.recv.generation, round);
    EXPECT_EQ(open_text(l.joiner, h_new), "h-new");
    EXPECT_EQ(open_text(l.host, j_old2), "j-old-2");
    EXPECT_EQ(l.host.recv.generation, round - 1);

    // The joiner's first frame of the new generation moves the host's receive state.
    auto j_new = seal(l.joiner, "j-new");
    // The header shows the new generation and a counter back at 0.
    EXPECT_EQ(j_new[2], round);
    EXPECT_EQ(j_new[10], 0);
    EXPECT_EQ(open_text(l.host, j_new), "j-new");
    EXPECT_EQ(l.host.recv.generation, round);
    // A frame claiming the old generation is now out of order.
    KeyState copy = l.joiner;
    // Sealed on a copy so that the joiner's own counter has no gap in the next round. Its counter
    // is the one the host expects, leaving the rewritten generation as the reason for the refusal.
    auto old = seal(copy, "late");
    old[2] = static_cast<std::uint8_t>(round - 1);
    auto r = open_frame(l.host, old);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), FrameError::order);
  }
}

TEST(Frames, RoleAndExhaustion) {
  Link l;
  auto r = start_rekey(l.joiner);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FrameError::role);

  // The first 255 rekeys succeed, the 256th is exhausted.
  for (int i = 0; i < 255; ++i) {
    auto f = start_rekey(l.host);
    ASSERT_TRUE(f) << i;
    ASSERT_EQ(open_text(l.joiner, *f), "rekey") << i;
  }
  auto last = start_rekey(l.host);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(), FrameError::exhausted);

  // Ratcheting at generation 255 fails and stays at 255.
  DirectionState d(key_of(1), 7, kDirHostToJoiner, 255);
  auto rr = ratchet_key(d);
  ASSERT_FALSE(rr);
  EXPECT_EQ(rr.error(), FrameError::exhausted);
  EXPECT_EQ(d.generation, 255);
  EXPECT_EQ(d.counter, 7u);
  EXPECT_EQ(d.key, key_of(1));

  // A send counter at 2^63 refuses to seal.
  Link m;
  m.host.send.counter = std::uint64_t{1} << 63;
  auto s = seal_frame(m.host, FrameKind::data, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), FrameError::exhausted);
  // One below the bound is the last counter that still seals.
  m.host.send.counter = (std::uint64_t{1} << 63) - 1;
  EXPECT_TRUE(seal_frame(m.host, FrameKind::data, {}));

  EXPECT_EQ(error_kind_name(FrameError::bad_frame), "bad_frame");
  EXPECT_EQ(error_kind_name(FrameError::order), "order");
  EXPECT_EQ(error_kind_name(FrameError::role), "role");
  EXPECT_EQ(error_kind_name(FrameError::exhausted), "exhausted");
}

// Unlike the refusals above, this frame is authentic, so its counter is used up before the payload
// is found to be wrong. The generation stays at 0: a refused rekey must not change the keys.
TEST(Frames, RekeyFrameWithAPayloadIsRefusedAfterTakingItsCounter) {
  Link l;
  auto f = seal_frame(l.host, FrameKind::rekey, as_bytes("x"));
  ASSERT_TRUE(f);
  auto r = open_frame(l.joiner, *f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FrameError::bad_frame);
  EXPECT_EQ(l.joiner.recv.counter, 1u);
  EXPECT_EQ(l.joiner.recv.generation, 0);
}

}  // namespace
}  // namespace vt::live
