// Pairing by join code against the session host, and the code table's messages.
#include <gtest/gtest.h>

#include "live/session/labels.h"
#include "session_fixture.h"

namespace vt::live {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

using SessionPairing = SessionFixture;

// Follows one connection through both pake messages and the hello. The host turns sealing on only
// after its own confirmation has gone out, so the joiner can read that frame before it uses the
// key.
TEST_F(SessionPairing, PlainAnswerAndConfirmationThenOnlySealedFrames) {
  open_host();
  auto code = invite();
  open(2);
  auto first = pake_first(2, code);
  ASSERT_EQ(types_to(first, 2), (Strings{"pake"}));
  EXPECT_FALSE(first[0].sealed);
  auto m = first[0].m.b.find("m")->as_bytes();
  // The message is one side byte and a 32-byte point. The host answers as side B, 0x42, and a
  // joiner speaks as side A, 0x41.
  ASSERT_EQ(m.size(), 33u);
  EXPECT_EQ(m[0], 0x42);
  // Between the two pakes the peer remembers which code it is trying in `pake_kid`. The
  // confirmation clears that and the code moves to `kid`, as checked below.
  EXPECT_EQ(session().peer(2)->pake_kid, std::optional<std::string>(code.kid));

  auto confirm = pake_confirm(2);
  ASSERT_EQ(types_to(confirm, 2), (Strings{"pake"}));
  EXPECT_FALSE(confirm[0].sealed);  // the host's confirmation still travels plain
  EXPECT_TRUE(host_.keyed(2));
  const Peer* p = session().peer(2);
  EXPECT_TRUE(p->trusted && p->encrypted);
  EXPECT_FALSE(p->pake_kid);
  EXPECT_EQ(p->aud.size(), 43u);
  EXPECT_EQ(p->ticket.size(), 32u);
  EXPECT_EQ(p->kid, code.kid);
  EXPECT_EQ(session().codes().at(code.kid).tries, 0u);

  auto hello = send(2, msg("hello", M({{"v", U(1)}, {"schema", U(1)}, {"name", T("Ann")}})));
  ASSERT_EQ(types_to(hello, 2), (Strings{"waiting"}));
  EXPECT_TRUE(hello[0].sealed);
  // A plain frame on the keyed connection no longer opens.
  keyed_.erase(2);
  auto plain = send(2, msg("bye"));
  EXPECT_EQ(types_to(plain, 2), (Strings{"close:bad_frame"}));
}

// A first pake that cannot be used closes the connection at once, and the code's count of wrong
// tries stays as it was.
TEST_F(SessionPairing, FirstPakeRefusals) {
  open_host();
  auto code = invite(false, 10000);
  // Used in the rows with an unknown or empty kid, where the kid has to be the complaint whatever
  // the message holds.
  Bytes good(33, 0);
  good[0] = 0x41;
  // A point of small order (the curve's identity) with the right side byte.
  Bytes small_order(33, 0);
  small_order[0] = 0x41;
  // The curve's point is written as its y value, lowest byte first. The identity has y = 1, so the
  // first point byte is 1 and the other 31 are zero.
  small_order[1] = 0x01;
  Bytes side_b(33, 0x55);
  side_b[0] = 0x42;
  // Each "bad handshake" row breaks one rule. The 32 bytes of 0x41 have the right side byte but
  // are one short. The text row is 33 letters 'A', which is 0x41, so length and side byte fit and
  // only the type is wrong.
  struct Case {
    const char* what;
    std::string kid;
    Value m;
    std::string reason;
  } cases[] = {
      {"no such kid", "ZZ", B(good), "unknown code"},
      {"no kid", "", B(good), "unknown code"},
      {"33 bytes of side B", code.kid, B(side_b), "bad handshake"},
      {"32 bytes", code.kid, B(Bytes(32, 0x41)), "bad handshake"},
      {"m as text", code.kid, T(std::string(33, 'A')), "bad handshake"},
      {"small-order point", code.kid, B(small_order), "bad handshake"},
  };
  std::uint64_t conn = 10;
  for (const auto& c : cases) {
    open(++conn);
    auto s = send(conn, msg("pake", M({{"kid", T(c.kid)}, {"m", c.m}})));
    EXPECT_EQ(types_to(s, conn), (Strings{"close:" + c.reason})) << c.what;
    EXPECT_EQ(session().peer(conn), nullptr) << c.what;
  }
  EXPECT_EQ(session().codes().at(code.kid).tries, 0u);  // none of these counts a wrong try

  // An expired code is unknown even with the right password.
  now_ = 10000;
  // The code was made at 0 with a ttl of 10000, so at exactly 10000 it is already expired.
  open(30);
  EXPECT_EQ(types_to(pake_first(30, code), 30), (Strings{"close:unknown code"}));
}

// Expiry is checked when the first pake arrives, here at 9999, and not again at the confirmation
// at 10001. A joiner who began in time is not cut off halfway.
TEST_F(SessionPairing, CodeThatExpiresBetweenTheTwoPakesStillPairs) {
  open_host();
  auto code = invite(false, 10000);
  now_ = 9999;
  open(2);
  ASSERT_EQ(types_to(pake_first(2, code), 2), (Strings{"pake"}));
  now_ = 10001;
  EXPECT_EQ(types_to(pake_confirm(2), 2), (Strings{"pake"}));
  EXPECT_TRUE(host_.keyed(2));
}

// The count belongs to the code and not to the connection: three different connections give one
// wrong confirmation each, and the third ends the code.
TEST_F(SessionPairing, ThreeWrongConfirmationsBurnAnInviteAndReplaceIt) {
  open_host();
  auto code = invite(true, 20000);
  for (std::uint64_t conn = 2; conn <= 4; ++conn) {
    open(conn);
    pake_first(conn, code);
    auto s = pake_confirm(conn, true);
    EXPECT_EQ(types_to(s, conn), (Strings{"close:wrong code"}));
    EXPECT_EQ(session().peer(conn), nullptr);
    if (conn < 4) {
      // Connections 2 and 3 leave 1 and 2 tries, hence conn - 1.
      EXPECT_EQ(session().codes().at(code.kid).tries, conn - 1);
      EXPECT_TRUE(types_to(s, kHost).empty());
      continue;
    }
    ASSERT_EQ(types_to(s, kHost), (Strings{"code-gone", "code"}));
    // s[0] is the close to the joiner, so the host's two messages are s[1] and s[2]. The old code
    // is reported gone before its replacement is announced.
    EXPECT_EQ(s[1].m.b, M({{"kid", T(code.kid)}, {"reason", T("wrong-tries")}}));
    const Value& b = s[2].m.b;
    std::string tag(b.find("tag")->as_text());
    EXPECT_NE(tag, code.kid);
    // The clock is still at 0, so the new code's 20000 ms end at 20000. It is one-time like the
    // code it replaces.
    EXPECT_EQ(*b.find("expires"), U(20000));
    EXPECT_EQ(*b.find("one_time"), Value::boolean(true));
    EXPECT_EQ(*b.find("reason"), T("wrong-tries"));
    EXPECT_EQ(*b.find("replaces"), T(code.kid));
    EXPECT_FALSE(session().codes().contains(code.kid));
    EXPECT_TRUE(session().codes().at(tag).one_time);
  }
}

// Unlike a malformed first pake, a malformed confirmation counts as a wrong try, whether "m" is
// one byte short of 32 or missing.
TEST_F(SessionPairing, ConfirmationMissingOrShortIsAWrongCode) {
  open_host();
  auto code = invite();
  open(2);
  pake_first(2, code);
  EXPECT_EQ(types_to(send(2, msg("pake", M({{"m", B(Bytes(31, 1))}}))), 2), (Strings{"close:wrong code"}));
  open(3);
  pake_first(3, code);
  EXPECT_EQ(types_to(send(3, msg("pake")), 3), (Strings{"close:wrong code"}));
  EXPECT_EQ(session().codes().at(code.kid).tries, 2u);
}

TEST_F(SessionPairing, OneTimeInviteIsUsedOnce) {
  open_host();
  auto code = invite(true);
  auto s = pair(2, code);
  // The code is spent when pairing succeeds, before any hello or approval, so a joiner who is
  // later denied has still used it up.
  EXPECT_EQ(types_to(s, kHost), (Strings{"code-gone"}));
  const Sent* gone = first_of(s, kHost, "code-gone");
  EXPECT_EQ(gone->m.b, M({{"kid", T(code.kid)}, {"reason", T("used")}}));
  EXPECT_FALSE(session().codes().contains(code.kid));
  open(3);
  EXPECT_EQ(types_to(pake_first(3, code), 3), (Strings{"close:unknown code"}));
  // A code for many joiners stays.
  auto many = invite(false);
  pair(4, many);
  pair(5, many);
  EXPECT_TRUE(host_.keyed(4) && host_.keyed(5));
  EXPECT_TRUE(session().codes().contains(many.kid));
}

// Once the first pake is answered, leaving or falling silent costs the code a try just as a wrong
// confirmation does.
TEST_F(SessionPairing, PairingThatClosesOrTimesOutCountsAWrongTry) {
  open_host();
  auto code = invite();
  open(2);
  pake_first(2, code);
  EXPECT_TRUE(close_conn(2).empty());
  EXPECT_EQ(session().codes().at(code.kid).tries, 1u);
  now_ = 1000;
  // The 10 000 ms limit must be passed, not just reached: with the pake at 1000, the tick at 11000
  // leaves the connection open and the one at 11001 closes it.
  open(3);
  pake_first(3, code);
  EXPECT_TRUE(types_to(tick_at(11000), 3).empty());  // 10 000 ms after the first pake: not yet
  auto s = tick_at(11001);
  EXPECT_EQ(types_to(s, 3), (Strings{"close:timeout"}));
  EXPECT_EQ(session().codes().at(code.kid).tries, 2u);
  // A connection that never sent a pake times out from its opening, with no wrong try.
  now_ = 20000;
  open(4);
  EXPECT_TRUE(types_to(tick_at(30000), 4).empty());
  EXPECT_EQ(types_to(tick_at(30001), 4), (Strings{"close:timeout"}));
  EXPECT_EQ(session().codes().at(code.kid).tries, 2u);
}

// A ttl is held between 10000 and 86400000 ms. A negative number or a text is treated as missing
// and gives 600000, so -5 is not raised to 10000. The clock is at 0, so "expires" equals the ttl.
TEST_F(SessionPairing, InviteTtlIsClampedAndTheCodeExpiresOnTheTick) {
  open_host();
  struct Case {
    std::optional<Value> ttl;
    std::uint64_t want;
  } cases[] = {
      {U(5), 10000}, {std::nullopt, 600000}, {U(86400001), 86400000}, {U(20000), 20000},
      {Value::integer(-5), 600000}, {T("60000"), 600000},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, Value>> b;
    if (c.ttl) b.emplace_back("ttl", *c.ttl);
    auto s = send(kHost, msg("invite", M(std::move(b))));
    ASSERT_EQ(types_to(s, kHost), (Strings{"code"}));
    EXPECT_EQ(*s[0].m.b.find("expires"), U(c.want));
    EXPECT_EQ(*s[0].m.b.find("one_time"), Value::boolean(false));
    std::string text(s[0].m.b.find("code")->as_text());
    // The text is the two-character tag, a dash and five more characters.
    EXPECT_EQ(text.size(), 8u);
    EXPECT_EQ(text.substr(0, 2), std::string(s[0].m.b.find("tag")->as_text()));
  }
  // The ttl-5 code lives 10 000 ms: still there at 9 999, gone at 10 000 with a notice.
  std::string tag;
  // The ttl is stored after clamping, so the code asked for with 5 is found under 10000; no other
  // row has that value.
  for (const auto& [kid, code] : session().codes())
    if (code.ttl == 10000) tag = kid;
  ASSERT_FALSE(tag.empty());
  // A tick may also send pings, which are filtered out so that only notices about codes count.
  EXPECT_TRUE(types_but_ping(tick_at(9999), kHost).empty());
  auto s = tick_at(10000);
  ASSERT_EQ(types_but_ping(s, kHost), (Strings{"code-gone"}));
  EXPECT_EQ(first_of(s, kHost, "code-gone")->m.b, M({{"kid", T(tag)}, {"reason", T("expired")}}));
  EXPECT_FALSE(session().codes().contains(tag));
}

TEST_F(SessionPairing, UninviteKeepsTickets) {
  open_host();
  auto code = invite();
  std::uint32_t ann = admit_person(2, code);
  std::string ticket = "h:" + std::to_string(ann);
  ASSERT_TRUE(session().codes().contains(ticket));
  EXPECT_EQ(session().codes().at(ticket).secret, session().client(ann)->ticket);
  send(kHost, msg("key", M({{"kid", T("room-1")}, {"secret", B(Bytes(16, 7))}, {"context", T("relay:abc")}})));
  send(2, msg("assistant"));
  // The four are Ann's ticket, the invite, the room key and the assistant key. An "uninvite"
  // without a kid stops all but the ticket.
  ASSERT_EQ(session().codes().size(), 4u);
  auto s = send(kHost, msg("uninvite"));
  ASSERT_EQ(types_to(s, kHost), (Strings{"code-gone", "code-gone", "code-gone"}));
  for (const auto& x : s) EXPECT_EQ(*x.m.b.find("reason"), T("stopped"));
  ASSERT_EQ(session().codes().size(), 1u);
  EXPECT_TRUE(session().codes().contains(ticket));
  // Named, any kind goes; a kid that does not exist says nothing.
  s = send(kHost, msg("uninvite", M({{"kid", T(ticket)}})));
  EXPECT_EQ(types_to(s, kHost), (Strings{"code-gone"}));
  EXPECT_TRUE(session().codes().empty());
  EXPECT_TRUE(send(kHost, msg("uninvite", M({{"kid", T("XX")}}))).empty());
}

// A refused key gets no answer, just like an accepted one, so the code table is the only place to
// see the result. The rows need a kid of at most 64 bytes, a secret of at least 16 bytes, and a
// context starting with "relay:", after which nothing need follow.
TEST_F(SessionPairing, KeyChecksItsFields) {
  open_host();
  struct Case {
    const char* what;
    Value body;
    bool made;
  } cases[] = {
      {"good", M({{"kid", T("r1")}, {"secret", B(Bytes(16, 1))}, {"context", T("relay:")}}), true},
      {"context relay", M({{"kid", T("r2")}, {"secret", B(Bytes(16, 1))}, {"context", T("relay")}}), false},
      {"15-byte secret", M({{"kid", T("r3")}, {"secret", B(Bytes(15, 1))}, {"context", T("relay:x")}}), false},
      {"secret as text", M({{"kid", T("r4")}, {"secret", T(std::string(20, 'x'))}, {"context", T("relay:x")}}), false},
      {"other context", M({{"kid", T("r5")}, {"secret", B(Bytes(16, 1))}, {"context", T("lan:xxxx")}}), false},
      {"no kid", M({{"secret", B(Bytes(16, 1))}, {"context", T("relay:x")}}), false},
      {"65-byte kid", M({{"kid", T(std::string(65, 'k'))}, {"secret", B(Bytes(16, 1))}, {"context", T("relay:x")}}), false},
      {"64-byte kid", M({{"kid", T(std::string(64, 'k'))}, {"secret", B(Bytes(16, 1))}, {"context", T("relay:x")}}), true},
  };
  for (const auto& c : cases) {
    std::string kid(c.body.find("kid") ? c.body.find("kid")->as_text() : "");
    EXPECT_TRUE(send(kHost, msg("key", c.body)).empty()) << c.what;
    // The row without a kid has nothing to look up, so it passes when the name is empty.
    EXPECT_EQ(!kid.empty() && session().codes().contains(kid), c.made) << c.what;
  }
  const JoinCode& r1 = session().codes().at("r1");
  EXPECT_EQ(r1.kind, CodeKind::room_key);
  // 28800000 ms is 8 hours, the ttl of a key that names none.
  EXPECT_EQ(r1.ttl, 28800000u);
  EXPECT_FALSE(r1.one_time);
  // A joiner pairs with a room key; a one-time key is used once, with a notice.
  send(kHost, msg("key", M({{"kid", T("r1")}, {"secret", B(Bytes(20, 9))}, {"context", T("relay:room")},
                           {"ttl", U(5)}, {"one_time", Value::boolean(true)}})));
  // Sending "r1" again replaced the earlier key. Its ttl of 5 is taken as given, without the 10000
  // minimum of an invite.
  EXPECT_EQ(session().codes().at("r1").expires, 5u);
  now_ = 3;
  send(kHost, msg("key", M({{"kid", T("r9")}, {"secret", B(Bytes(16, 1))}, {"context", T("relay:x")},
                           {"ttl", U(UINT64_MAX - 1)}})));
  // 3 + (UINT64_MAX - 1) would wrap round to 1 and make the key expired at birth, so the sum stops
  // at UINT64_MAX.
  EXPECT_EQ(session().codes().at("r9").expires, UINT64_MAX);
  now_ = 0;
  // Pairing works with the 20-byte secret and "relay:room", the values of the second "r1". The
  // joiner needs the same context as the host, not just the secret.
  auto s = pair(2, {"r1", Bytes(20, 9), to_bytes("relay:room")}, "relay");
  EXPECT_TRUE(host_.keyed(2));
  EXPECT_EQ(types_to(s, kHost), (Strings{"code-gone"}));
}

TEST_F(SessionPairing, WithEveryTagTakenInviteMakesNothing) {
  open_host();
  auto fill = [&](std::string_view except) {
    for (char a : labels::kInviteAlphabet)
      for (char b : labels::kInviteAlphabet) {
        std::string tag{a, b};
        if (tag == except) continue;
        JoinCode c;
        c.text = tag + "-00000";
        c.expires = 1000000;
        session().put_code(tag, c);
      }
  };
  fill("");
  // 32 letters in each of two places give 32 x 32 = 1024 tags.
  ASSERT_EQ(session().codes().size(), 1024u);
  EXPECT_TRUE(send(kHost, msg("invite")).empty());
  EXPECT_EQ(session().codes().size(), 1024u);

  // One tag free: the invite takes that one, with a secret of its own.
  SessionHost other({}, scripted_random({}));  // all-zero draws always give the taken tag "00"
  HostOutputs out;
  // The fixture's helpers speak to its own host, so this second one is driven with encoded frames.
  // It needs a hello with the role "host" before it will take an invite.
  other.open(1, "local", true, 0);
  other.handle_frame(1, encode_envelope(msg("hello", M({{"v", U(1)}, {"schema", U(1)}, {"role", T("host")}}))), 0, out);
  for (char a : labels::kInviteAlphabet)
    for (char b : labels::kInviteAlphabet) {
      std::string tag{a, b};
      if (tag == "Q7") continue;
      JoinCode c;
      c.expires = 1000000;
      other.session().put_code(tag, c);
    }
  // Drops what the hello produced, so that out[0] is the answer to the invite.
  out.clear();
  other.handle_frame(1, encode_envelope(msg("invite")), 0, out);
  ASSERT_EQ(out.size(), 1u);
  auto code = decode_envelope(out[0].item.bytes);
  ASSERT_TRUE(code);
  // The draws keep giving "00", so drawing again could not reach "Q7"; the host has to look
  // through the tags for a free one.
  EXPECT_EQ(code->envelope.b.find("tag")->as_text(), "Q7");
  EXPECT_EQ(other.session().codes().at("Q7").text.substr(0, 3), "Q7-");
  EXPECT_EQ(other.session().codes().size(), 1024u);
}

}  // namespace
}  // namespace vt::live
