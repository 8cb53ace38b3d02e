// Our codec, frames and pairing against the independent joiner peer (python3-msgpack,
// python3-cryptography, python3-spake2).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "../hex.h"
#include "live/msg/envelope.h"
#include "live/session/join_code.h"
#include "live/session/pairing.h"
#include "python_peer.h"
#include "scripted_random.h"

namespace vt::live {
namespace {

using nlohmann::json;
using testing::from_hex;
using testing::seeded_random;
using testing::to_hex;

// Each test gets a new fixture and so its own peer process; an exchange left open in one test
// cannot reach the next.
class PeerInterop : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(peer.running()); }
  // An empty reply is recorded as a failure and answered as an empty object, because parsing an
  // empty string would throw.
  json call(const json& cmd) {
    auto line = peer.call(cmd.dump());
    EXPECT_FALSE(line.empty()) << "the peer answered nothing to " << cmd.dump();
    return line.empty() ? json::object() : json::parse(line);
  }
  testing::PythonPeer peer;
};

// With n = 0 the seeded source returns before it takes a nonce, so empty draws do not shift the
// later ones.
Bytes random_bytes(RandomFill& r, std::size_t n) {
  Bytes b(n);
  r(b);
  return b;
}

TEST_F(PeerInterop, Spake2AgreesInBothRoles) {
  auto r = seeded_random(42);
  for (int i = 0; i < 60; ++i) {
    // Passwords run from 1 to 20 bytes, the identities from 0 to 6 and 0 to 4, so round 0 has both
    // identities empty.
    Bytes pw = random_bytes(r, 1 + i % 20), id_a = random_bytes(r, i % 7), id_b = random_bytes(r, i % 5);
    bool we_are_b = i % 2 == 0;
    auto theirs = call({{"op", "spake2_start"}, {"side", we_are_b ? "A" : "B"}, {"pw", to_hex(pw)},
                        {"id_a", to_hex(id_a)}, {"id_b", to_hex(id_b)}});
    auto ours = Spake2::start(we_are_b ? Spake2Side::b : Spake2Side::a, pw, id_a, id_b, r);
    // Only our message is sent: the peer still holds the exchange it opened in spake2_start, so
    // the two calls must stay in this order.
    auto their_key = call({{"op", "spake2_finish"}, {"msg", to_hex(ours.message())}});
    auto our_key = ours.finish(from_hex(theirs["msg"].get<std::string>()));
    ASSERT_TRUE(our_key) << our_key.error();
    ASSERT_TRUE(their_key.contains("key")) << their_key.dump();
    EXPECT_EQ(to_hex(*our_key), their_key["key"].get<std::string>()) << i;
  }
}

TEST_F(PeerInterop, JoinerPairsWithOurHost) {
  for (int i = 0; i < 10; ++i) {
    std::string code = make_join_code_text(seeded_random(100 + static_cast<unsigned>(i)));
    auto parts = normalize_join_code(code);
    ASSERT_TRUE(parts);
    // The peer gets the code as typed text and splits it itself, so its kid also checks our
    // normalization. The second join call carries only the host's message and continues this
    // exchange.
    auto first = call({{"op", "join"}, {"code", code}});
    EXPECT_EQ(first["kid"], parts->tag);
    std::string context = "lan:" + parts->tag;
    // The host's scalar is new on every run, so the results below are compared with the peer's and
    // not with literals.
    auto p = host_pairing(as_bytes(parts->secret), as_bytes(context), from_hex(first["msg"].get<std::string>()),
                          system_random());
    ASSERT_TRUE(p) << p.error();
    auto done = call({{"op", "join"}, {"msg", to_hex(p->host_message)}});
    EXPECT_TRUE(confirm_mac_matches(*p, PairingSide::joiner, from_hex(done["mac_joiner"].get<std::string>())));
    EXPECT_EQ(to_hex(confirm_mac(*p, PairingSide::host)), done["mac_host"]);
    auto keys = pairing_keys(p->shared_key);
    EXPECT_EQ(pairing_audience(keys.resume), done["aud"]);
    EXPECT_EQ(to_hex(pairing_ticket(keys.resume)), done["ticket"]);
    EXPECT_EQ(to_hex(keys.joiner_to_host), done["j2h"]);
    EXPECT_EQ(to_hex(keys.host_to_joiner), done["h2j"]);
  }
}

TEST_F(PeerInterop, FramesOpenBothWays) {
  // No pairing runs here. Both ends are given the same two direction keys outright.
  PairingKeys keys;
  keys.joiner_to_host = hkdf_expand(as_bytes("j"), "x");
  keys.host_to_joiner = hkdf_expand(as_bytes("h"), "x");
  KeyState host = host_key_state(keys);
  auto r = seeded_random(7);
  for (std::uint64_t c = 0; c < 12; ++c) {
    // Sizes grow from 0 over 97 and 388 to 11737 bytes in the last round, so the empty payload is
    // covered.
    Bytes payload = random_bytes(r, c * c * 97);
    // Theirs, sealed as a joiner would, opened by our host.
    auto sealed = call({{"op", "seal"}, {"key", to_hex(keys.joiner_to_host)}, {"dir", 0x4A}, {"gen", 0},
                        {"counter", c}, {"kind", 0}, {"payload", to_hex(payload)}});
    // The host opens one frame and seals one in each round, so both its counters equal c. Leaving
    // out either step would put later rounds out of line with the counter given to the peer.
    auto opened = open_frame(host, from_hex(sealed["frame"].get<std::string>()));
    ASSERT_TRUE(opened) << error_kind_name(opened.error());
    EXPECT_EQ(**opened, payload);
    // Ours, opened by them.
    auto frame = seal_frame(host, FrameKind::data, payload);
    ASSERT_TRUE(frame);
    auto theirs = call({{"op", "open"}, {"key", to_hex(keys.host_to_joiner)}, {"dir", 0x48}, {"frame", to_hex(*frame)}});
    ASSERT_TRUE(theirs.contains("payload")) << theirs.dump();
    EXPECT_EQ(theirs["payload"], to_hex(payload));
    EXPECT_EQ(theirs["counter"], c);
  }
  // After a rekey the host seals in generation 1 under the ratcheted key.
  auto rekey = start_rekey(host);
  ASSERT_TRUE(rekey);
  // The peer is handed the same starting key as before and has to work out the ratcheted one
  // itself.
  auto theirs = call({{"op", "open"}, {"key", to_hex(keys.host_to_joiner)}, {"dir", 0x48}, {"frame", to_hex(*rekey)}});
  EXPECT_EQ(theirs["kind"], 1);
  EXPECT_EQ(theirs["payload"], "");
}

// Whether our value equals the peer's typed tree.
bool same(const Value& v, const json& t) {
  std::string kind = t[0];
  // A slot that is not a string reads as "?", which equals no decimal number and no hex text, so
  // the comparison fails instead of throwing.
  auto str = [&](std::size_t i) { return t[i].is_string() ? t[i].get<std::string>() : std::string("?"); };
  switch (v.type()) {
    case Value::Type::nil: return kind == "nil";
    case Value::Type::boolean: return kind == "bool" && t[1].get<bool>() == v.as_bool();
    case Value::Type::uint: return kind == "int" && str(1) == std::to_string(v.as_uint());
    case Value::Type::negint: return kind == "int" && str(1) == std::to_string(v.as_negint());
    case Value::Type::float32:
    case Value::Type::float64: {
      if (kind != "float") return false;
      double want = std::strtod(t[1].get<std::string>().c_str(), nullptr);
      double got = v.type() == Value::Type::float32 ? v.as_float32() : v.as_float64();
      // NaN is unequal to itself, so two NaNs need their own test to count as the same.
      return got == want || (std::isnan(got) && std::isnan(want));
    }
    case Value::Type::text: return kind == "text" && str(1) == to_hex(as_bytes(v.as_text()));
    case Value::Type::bytes: return kind == "bytes" && str(1) == to_hex(v.as_bytes());
    case Value::Type::ext: return kind == "ext" && t[1].get<int>() == v.as_ext().type && str(2) == to_hex(v.as_ext().data);
    case Value::Type::array: {
      if (kind != "array" || t[1].size() != v.as_array().size()) return false;
      for (std::size_t i = 0; i < v.as_array().size(); ++i) {
        if (!same(v.as_array()[i], t[1][i])) return false;
      }
      return true;
    }
    case Value::Type::map: {
      if (kind != "map" || t[1].size() != v.as_map().size()) return false;
      // Entries are compared by position, so a peer that reorders a map fails even when its pairs
      // are equal.
      for (std::size_t i = 0; i < v.as_map().size(); ++i) {
        if (!same(v.as_map()[i].first, t[1][i][0]) || !same(v.as_map()[i].second, t[1][i][1])) return false;
      }
      return true;
    }
  }
  return false;
}

Value random_value(RandomFill& r, int depth) {
  std::uint8_t pick[4];
  r(pick);
  // From depth 4 on only the nine scalar kinds are drawn, which ends the recursion; arrays and
  // maps can appear at depths 0 to 3.
  int kinds = depth < 4 ? 11 : 9;
  switch (pick[0] % kinds) {
    case 0: return Value();
    case 1: return Value::boolean(pick[1] & 1);
    // The shift spreads values over all integer widths: pick[1] = 72 and pick[2] = 3 give 256 | 3
    // = 259.
    case 2: return Value::uint(std::uint64_t{1} << (pick[1] % 64) | pick[2]);
    // The shift stops at 62, so the magnitude stays below 2^63 and fits the signed type; it is at
    // least 1, so the result is negative.
    case 3: return Value::integer(-static_cast<std::int64_t>((std::uint64_t{1} << (pick[1] % 63)) | pick[2]));
    // Eighths are exact in binary, so widening to double for the comparison loses nothing.
    case 4: return Value::float32(static_cast<float>(pick[1]) / 8.0f);
    case 5: return Value::float64(static_cast<double>(pick[1]) * 1e10 + 0.25);
    // Lengths run from 2 to 41 bytes, across MessagePack's 31-byte limit for the shortest string
    // form.
    case 6: return Value::text(std::string(pick[1] % 40, 'a') + "\xC3\xA9");
    case 7: return Value::bytes(random_bytes(r, pick[1] % 300));
    // python3-msgpack takes the application types 0 to 127 only.
    case 8: return Value::ext(static_cast<std::int8_t>(pick[1] & 0x7F), random_bytes(r, pick[2] % 20));
    case 9: {
      Value::Array a;
      // Up to 17 items, which passes the 15 that fit MessagePack's one-byte array header.
      for (int i = 0; i < pick[1] % 18; ++i) a.push_back(random_value(r, depth + 1));
      return Value::array(std::move(a));
    }
    default: {
      Value::Map m;
      for (int i = 0; i < pick[1] % 18; ++i) {
        // Indexes 4, 9 and 14 get integer keys. Every key in a map is distinct, as a repeated one
        // would collapse in a Python dict.
        Value key = i % 5 == 4 ? Value::uint(static_cast<std::uint64_t>(i)) : Value::text("k" + std::to_string(i));
        m.emplace_back(key, random_value(r, depth + 1));
      }
      return Value::map(std::move(m));
    }
  }
}

TEST_F(PeerInterop, MessagePackBothWays) {
  auto r = seeded_random(3);
  for (int i = 0; i < 80; ++i) {
    // Ours, read by python3-msgpack, and its packing of what it read, read by us.
    Envelope e("gen");
    e.n = static_cast<std::uint64_t>(i) * 1000003;
    e.b = Value::array({random_value(r, 0)});
    auto enc = encode_envelope(e);
    auto theirs = call({{"op", "describe"}, {"data", to_hex(enc)}});
    ASSERT_TRUE(theirs.contains("value")) << theirs.dump();
    const auto& m = theirs["value"][1];
    // A zero n is left out of the encoding, so round 0 has two entries and the others three. The
    // body comes last either way, hence the m.size() - 1 index.
    ASSERT_EQ(m.size(), e.n ? 3u : 2u);
    EXPECT_TRUE(same(e.b, m[m.size() - 1][1])) << i << " " << to_hex(enc);
    auto back = decode_envelope(from_hex(theirs["repacked"].get<std::string>()));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->envelope.n, e.n);
    // Python has a single float type, so a float32 may return as a float64; same accepts either
    // width.
    EXPECT_TRUE(same(back->envelope.b, m[m.size() - 1][1])) << i;

    // Theirs, generated and packed by python, read by us.
    auto gen = call({{"op", "generate"}, {"seed", i}});
    auto d = decode_envelope(from_hex(gen["data"].get<std::string>()));
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->envelope.t, "gen");
    EXPECT_EQ(std::to_string(d->envelope.n), gen["n"]);
    EXPECT_TRUE(same(d->envelope.b, gen["value"])) << i << " " << gen["value"].dump();
  }
}

}  // namespace
}  // namespace vt::live
