/*
 * Plays both sides of a SPAKE2 password exchange over Ed25519 points in one process. Each side
 * starts from a role, a password, two identities and a source for its secret scalar; its message
 * then goes to the other side's finish, which gives a key or an error text beginning with "spake2:
 * ". A message is 33 bytes, a side byte (0x41 for A, 0x42 for B) and a 32-byte point. Fixed
 * scalars make the known answers repeatable, and seeded sources serve where only the outcome
 * matters.
 */
#include "live/session/spake2.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "../hex.h"
#include "scripted_random.h"

namespace vt::live {
namespace {

using testing::fixed_scalar;
using testing::from_hex;
using testing::seeded_random;
using testing::to_hex;

constexpr const char* kX = testing::kVectorScalarX;
constexpr const char* kY = testing::kVectorScalarY;

// The expected keys hold only for empty identities, since the identities go into the key as well
// as the password.
TEST(Spake2, PublishedVector) {
  auto pw = as_bytes("password");
  auto a = Spake2::start(Spake2Side::a, pw, {}, {}, fixed_scalar(from_hex(kX)));
  auto b = Spake2::start(Spake2Side::b, pw, {}, {}, fixed_scalar(from_hex(kY)));
  EXPECT_EQ(to_hex(a.message()), "416fc960df73c9cf8ed7198b0c9534e2e96a5984bfc5edc023fd24dacf371f2af9");
  EXPECT_EQ(to_hex(b.message()), "42354e97b88406922b1df4bea1d7870f17aed3dba7c720b313edae315b00959309");
  auto ka = a.finish(b.message());
  auto kb = b.finish(a.message());
  ASSERT_TRUE(ka) << ka.error();
  ASSERT_TRUE(kb) << kb.error();
  EXPECT_EQ(to_hex(*ka), "a480bca13fa04464bb644f10e340125e96c9494f7399fef7c2bda67eb0fdf06d");
  EXPECT_EQ(to_hex(*kb), "a480bca13fa04464bb644f10e340125e96c9494f7399fef7c2bda67eb0fdf06d");
}

TEST(Spake2, WrongPasswordOrIdentityGivesAnotherKey) {
  auto a = Spake2::start(Spake2Side::a, as_bytes("one"), as_bytes("A"), as_bytes("B"), seeded_random(1));
  auto b = Spake2::start(Spake2Side::b, as_bytes("two"), as_bytes("A"), as_bytes("B"), seeded_random(2));
  auto ka = a.finish(b.message());
  auto kb = b.finish(a.message());
  // Both calls succeed although the passwords differ: finish cannot tell a wrong password, and the
  // mismatch shows only when the keys are compared.
  ASSERT_TRUE(ka && kb);
  EXPECT_NE(*ka, *kb);
  // The passwords agree this time and only B's identity differs, "C" against "B", so nothing but
  // the identity accounts for a different outcome.
  auto c = Spake2::start(Spake2Side::b, as_bytes("one"), as_bytes("A"), as_bytes("C"), seeded_random(3));
  auto a2 = Spake2::start(Spake2Side::a, as_bytes("one"), as_bytes("A"), as_bytes("B"), seeded_random(4));
  EXPECT_NE(*a2.finish(c.message()), *c.finish(a2.message()));
}

Bytes with_side(std::uint8_t side, std::string_view point_hex) {
  Bytes m{side};
  for (auto b : from_hex(point_hex)) m.push_back(b);
  return m;
}

TEST(Spake2, RefusesBadMessages) {
  auto b = Spake2::start(Spake2Side::b, as_bytes("pw"), {}, {}, seeded_random(9));
  auto a = Spake2::start(Spake2Side::a, as_bytes("pw"), {}, {}, seeded_random(10));
  Bytes good(a.message().begin(), a.message().end());
  // The untouched message has to pass first, so that a refusal below comes from the change made to
  // it. The same b then takes every case, which needs finish to be callable more than once.
  ASSERT_TRUE(b.finish(good));

  Bytes own_reflected(b.message().begin(), b.message().end());
  // With side A's byte in front, the side check no longer explains the refusal; the point itself
  // has to be the reason.
  own_reflected[0] = 0x41;
  Bytes non_canonical = with_side(0x41, "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");  // y = p
  Bytes identity = with_side(0x41, "0100000000000000000000000000000000000000000000000000000000000000");
  Bytes order2 = with_side(0x41, "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");  // (0, -1)
  Bytes order8 = with_side(0x41, "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
  Bytes off_curve = with_side(0x41, "0200000000000000000000000000000000000000000000000000000000000000");
  // A point of the full group outside the prime-order subgroup: a valid point plus one of order 8.
  Bytes mixed(33);
  mixed[0] = 0x41;
  std::uint8_t torsion[32];
  std::copy(order8.begin() + 1, order8.end(), torsion);
  // The sum is on the curve and is not of small order, so only a test of subgroup membership can
  // refuse it.
  crypto_core_ed25519_add(mixed.data() + 1, good.data() + 1, torsion);

  struct Case {
    const char* name;
    Bytes msg;
  } cases[] = {
      {"too short", Bytes(good.begin(), good.end() - 1)},
      {"too long", [&] { Bytes m = good; m.push_back(0); return m; }()},
      {"empty", {}},
      {"own side byte", [&] { Bytes m = good; m[0] = 0x42; return m; }()},
      {"unknown side byte", [&] { Bytes m = good; m[0] = 0x43; return m; }()},
      {"own point reflected", own_reflected},
      {"non-canonical", non_canonical},
      {"identity", identity},
      {"order 2", order2},
      {"order 8", order8},
      {"off the curve", off_curve},
      {"outside the prime-order subgroup", mixed},
  };
  for (const auto& c : cases) {
    auto k = b.finish(c.msg);
    EXPECT_FALSE(k) << c.name;
    if (!k) {
      EXPECT_EQ(k.error().rfind("spake2: ", 0), 0u) << c.name;
    }
  }
}

TEST(Spake2, IdentityResultIsRefused) {
  // Side A sending exactly w*M makes B's X - w*M the identity.
  auto pw = as_bytes("pw");
  auto b = Spake2::start(Spake2Side::b, pw, {}, {}, seeded_random(5));
  // w*M from a message with a known scalar: X - x*G.
  auto a = Spake2::start(Spake2Side::a, pw, {}, {}, fixed_scalar(from_hex(kX)));
  std::uint8_t xg[32], wm[32];
  auto x = from_hex(kX);
  // The scalar must be used exactly as given. The clamping variant would change some of its bits,
  // and the subtraction below would leave something other than w*M.
  crypto_scalarmult_ed25519_base_noclamp(xg, x.data());
  // The message is x*G + w*M, so taking away x*G leaves w*M. Both sides were started with the same
  // password, so this is the very value that b subtracts.
  crypto_core_ed25519_sub(wm, a.message().data() + 1, xg);
  Bytes msg{0x41};
  msg.insert(msg.end(), wm, wm + 32);
  auto k = b.finish(msg);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error(), "spake2: identity element");
}

}  // namespace
}  // namespace vt::live
