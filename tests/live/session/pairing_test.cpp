/*
 * Pairs a joiner and a host on fixed inputs and pins what comes out. A typed join code is
 * normalized into a tag and a secret, both feed the two SPAKE2 sides, and the shared key they
 * reach leads to the confirmation MACs, the derived keys, the audience and a sealed frame.
 * Scripted and seeded random sources make the results repeat, so they can be compared with literal
 * hex. Further tests cover refused joiner messages, the HKDF step, and how join codes are read and
 * made.
 */
#include "live/session/pairing.h"

#include <gtest/gtest.h>

#include "../hex.h"
#include "live/msg/envelope.h"
#include "live/session/join_code.h"
#include "live/session/labels.h"
#include "scripted_random.h"

namespace vt::live {
namespace {

using testing::fixed_scalar;
using testing::from_hex;
using testing::seeded_random;
using testing::to_hex;

constexpr const char* kX = testing::kVectorScalarX;
constexpr const char* kY = testing::kVectorScalarY;

TEST(Pairing, VectorWithTheLabels) {
  auto code = normalize_join_code("7K-4MQ2P");
  ASSERT_TRUE(code);
  std::string context = "lan:" + code->tag;
  ASSERT_EQ(context, "lan:7K");
  // The side letters and the identities must be paired the same way on both ends: the joiner is
  // side a, and both identities are built from the same context bytes, or the two keys differ.
  auto joiner = Spake2::start(Spake2Side::a, as_bytes(code->secret),
                              pairing_identity(PairingSide::joiner, as_bytes(context)),
                              pairing_identity(PairingSide::host, as_bytes(context)), fixed_scalar(from_hex(kX)));
  auto p = host_pairing(as_bytes(code->secret), as_bytes(context), joiner.message(), fixed_scalar(from_hex(kY)));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(to_hex(p->host_message), "42d5b9d46b68f9673614bd00a0b3f310d557414cf8be7e0f561c92a0d4bfb19aac");
  EXPECT_EQ(to_hex(confirm_mac(*p, PairingSide::host)),
            "d6850558d8e1b4d3cec53d04a1c6cf450c57e679cc721ba13d9aba2f54afff62");

  // The joiner reaches the same key, and each side's MAC checks at the other.
  auto jk = joiner.finish(p->host_message);
  ASSERT_TRUE(jk);
  EXPECT_EQ(*jk, p->shared_key);
  auto mac_joiner = confirm_mac(*p, PairingSide::joiner);
  EXPECT_TRUE(confirm_mac_matches(*p, PairingSide::joiner, mac_joiner));
  EXPECT_NE(mac_joiner, confirm_mac(*p, PairingSide::host));
  auto wrong = mac_joiner;
  wrong[0] ^= 1;
  EXPECT_FALSE(confirm_mac_matches(*p, PairingSide::joiner, wrong));
  // The first 31 of the 32 MAC bytes are right, so a comparison that stopped at the shorter length
  // would accept them.
  EXPECT_FALSE(confirm_mac_matches(*p, PairingSide::joiner, std::span(mac_joiner).first(31)));
  EXPECT_FALSE(confirm_mac_matches(*p, PairingSide::host, mac_joiner));

  auto keys = pairing_keys(p->shared_key);
  std::string aud = pairing_audience(keys.resume);
  EXPECT_EQ(aud, "gACKwhMcXDAJay3PLcoOd939dxQRvrLpH5EX1c_CqZ8");
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters of base64url without
  // padding.
  EXPECT_EQ(aud.size(), 43u);
  EXPECT_EQ(pairing_ticket(keys.resume), hkdf_expand(keys.resume, "ticket"));

  KeyState host = host_key_state(keys);
  EXPECT_EQ(host.send.dir, 0x48);
  EXPECT_EQ(host.recv.dir, 0x4A);
  EXPECT_EQ(host.initiator, 1);
  EXPECT_EQ(host.recv_limit, 0);
  EXPECT_EQ(host.resume, keys.resume);
  Envelope ping("ping");
  ping.n = 1234;
  // Sealing takes no random source and the state is fresh, so the whole frame can be pinned below.
  auto frame = seal_frame(host, FrameKind::data, encode_envelope(ping));
  ASSERT_TRUE(frame);
  EXPECT_EQ(to_hex(*frame),
            "0100000000000000000000c6eb0e4ac9fb9e01c4c0ddf04162da278c52d2827618702f75f07e8af9");

  // The joiner's mirror state opens it.
  KeyState j = joiner_key_state(keys);
  EXPECT_EQ(j.initiator, 0);
  auto opened = open_frame(j, *frame);
  ASSERT_TRUE(opened && opened->has_value());
  auto env = decode_envelope(**opened);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->envelope, ping);
}

TEST(Pairing, HostRefusesABadJoinerMessage) {
  // This message has the length of a real one, 33 bytes, so it must fail on its content; the next
  // is one byte short.
  auto bad = host_pairing(as_bytes("4MQ2P"), as_bytes("lan:7K"), Bytes(33, 0), seeded_random(1));
  EXPECT_FALSE(bad);
  auto short_msg = host_pairing(as_bytes("4MQ2P"), as_bytes("lan:7K"), Bytes(32, 0x41), seeded_random(1));
  EXPECT_FALSE(short_msg);
}

TEST(Pairing, HkdfExpandIsRfc5869WithTheProtocolSalt) {
  // RFC 5869 test case 1 through the general form, then the protocol step against it.
  auto ikm = from_hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  auto salt = from_hex("000102030405060708090a0b0c");
  auto info = from_hex("f0f1f2f3f4f5f6f7f8f9");
  // 42 bytes need two SHA-256 blocks, 32 and then 10, so the chaining between blocks is covered
  // too.
  Bytes okm(42);
  hkdf_sha256(ikm, salt, info, okm);
  EXPECT_EQ(to_hex(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  Key32 a;
  // hkdf_expand is not the bare expand step: it equals the full extract and expand with the
  // protocol label as salt.
  hkdf_sha256(ikm, as_bytes(labels::kProtocol), as_bytes("next"), a);
  EXPECT_EQ(a, hkdf_expand(ikm, "next"));
  // An empty key is allowed (SPAKE2 with an empty password).
  Bytes empty_out(48);
  hkdf_sha256({}, {}, as_bytes("SPAKE2 pw"), empty_out);
}

TEST(JoinCode, Normalize) {
  struct Case {
    const char* typed;
    std::optional<JoinCodeParts> want;
  } cases[] = {
      {"7K-4MQ2P", JoinCodeParts{"7K", "4MQ2P"}},
      {"7k4mq2p", JoinCodeParts{"7K", "4MQ2P"}},
      {"7k 4mq 2p", JoinCodeParts{"7K", "4MQ2P"}},
      {" -7K--4M Q2P- ", JoinCodeParts{"7K", "4MQ2P"}},
      {"il-OoABC", JoinCodeParts{"11", "00ABC"}},
      {"7K-4MQ2PX", std::nullopt},  // eight characters left
      {"7K-4MQ2", std::nullopt},    // six
      {"", std::nullopt},
      {"7K-4MQ2U", std::nullopt},   // U is not in the alphabet
      {"7K-4MQ2*", std::nullopt},
      {"7K_4MQ2P", std::nullopt},
      {"7K-4MQ2\xC3\xA9", std::nullopt},  // a non-ASCII letter
      {"\xC3\xA9" "7K4MQ2P", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_join_code(c.typed), c.want) << c.typed;
}

TEST(JoinCode, MadeFromTheLowFiveBitsOfSevenRandomBytes) {
  auto code = make_join_code_text(testing::scripted_random({0x07, 0x32, 0xE4, 0x16, 0x17, 0x02, 0x38}));
  // 7, 0x12 = J, 4, 0x16 = P, 0x17 = Q, 2, 0x18 = R: the low 5 bits index the alphabet.
  EXPECT_EQ(code, "7J-4PQ2R");
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    auto text = make_join_code_text(seeded_random(seed));
    ASSERT_EQ(text.size(), 8u);
    EXPECT_EQ(text[2], '-');
    auto parts = normalize_join_code(text);
    ASSERT_TRUE(parts) << text;
    // Rejoining the parts gives the text back only if the maker never emits a character that
    // normalization would rewrite.
    EXPECT_EQ(parts->tag + "-" + parts->secret, text);
  }
}

}  // namespace
}  // namespace vt::live
