#pragma once
// A session host driven by hand: a test clock, plain and paired connections, and what each step
// sent, opened and decoded. Paired connections use a test joiner on SPAKE2's side A.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "live/msg/envelope.h"
#include "live/session/pairing.h"
#include "live/session/session_host.h"
#include "live/session/spake2.h"
#include "scripted_random.h"

namespace vt::live::testing {

inline Value U(std::uint64_t v) { return Value::uint(v); }
inline Value T(std::string s) { return Value::text(std::move(s)); }
inline Value B(Bytes b) { return Value::bytes(std::move(b)); }
inline Value M(std::vector<std::pair<std::string, Value>> pairs) { return map_body(std::move(pairs)); }

inline Envelope msg(std::string t, Value body = {}) {
  Envelope e(std::move(t));
  e.b = std::move(body);
  return e;
}

// One output as a test reads it.
struct Sent {
  std::uint64_t conn = 0;
  bool close = false;
  std::string reason;  // close
  bool sealed = false;
  bool rekey = false;  // a rekey frame
  Envelope m;          // a message
  std::string t() const { return close ? "close:" + reason : rekey ? "rekey-frame" : m.t; }
};

// The types (or "close:reason") sent to one connection, in order.
inline std::vector<std::string> types_to(const std::vector<Sent>& s, std::uint64_t conn) {
  std::vector<std::string> r;
  for (const auto& x : s)
    if (x.conn == conn) r.push_back(x.t());
  return r;
}

// The same without the tick's pings.
inline std::vector<std::string> types_but_ping(const std::vector<Sent>& s, std::uint64_t conn) {
  auto r = types_to(s, conn);
  std::erase(r, "ping");
  return r;
}

inline const Sent* first_of(const std::vector<Sent>& s, std::uint64_t conn, std::string_view t) {
  for (const auto& x : s)
    if (x.conn == conn && x.t() == t) return &x;
  return nullptr;
}

struct CodeSecret {
  std::string kid;
  Bytes secret;
  Bytes context;
};

// Usable alone (on a thread of its own) or as a test fixture below.
class SessionDriver {
 public:
  static constexpr std::uint64_t kHost = 1;

  explicit SessionDriver(SessionConfig config = {}, std::uint64_t seed = 7)
      : host_(std::move(config), seeded_random(seed)) {}

  Session& session() { return host_.session(); }

  std::vector<Sent> take(HostOutputs& out) {
    std::vector<Sent> r;
    for (auto& o : out) {
      Sent s;
      s.conn = o.conn;
      if (o.item.kind == ConnOut::Kind::close) {
        s.close = true;
        s.reason = o.item.reason;
        joiner_keys_.erase(o.conn);
        r.push_back(std::move(s));
        continue;
      }
      std::span<const std::uint8_t> plain = o.item.bytes;
      Bytes opened;
      auto k = joiner_keys_.find(o.conn);
      if (k != joiner_keys_.end() && keyed_.contains(o.conn)) {
        auto f = open_frame(k->second, o.item.bytes);
        EXPECT_TRUE(f) << "a frame to " << o.conn << " does not open";
        if (!f) continue;
        s.sealed = true;
        if (!f->has_value()) {
          s.rekey = true;
          r.push_back(std::move(s));
          continue;
        }
        opened = std::move(**f);
        plain = opened;
      }
      auto e = decode_envelope(plain);
      EXPECT_TRUE(e) << "an output to " << o.conn << " does not decode";
      if (!e) continue;
      s.m = std::move(e->envelope);
      r.push_back(std::move(s));
    }
    out.clear();
    return r;
  }

  void open(std::uint64_t conn, std::string via = "lan", bool local = false) {
    host_.open(conn, std::move(via), local, now_);
  }

  // Sends a message on `conn`: plain, or sealed by the test joiner once it paired.
  std::vector<Sent> send(std::uint64_t conn, const Envelope& e) {
    Bytes plain = encode_envelope(e);
    return send_bytes(conn, plain);
  }
  std::vector<Sent> send_bytes(std::uint64_t conn, const Bytes& plain) {
    HostOutputs out;
    auto k = joiner_keys_.find(conn);
    if (k != joiner_keys_.end() && keyed_.contains(conn)) {
      auto f = seal_frame(k->second, FrameKind::data, plain);
      EXPECT_TRUE(f);
      host_.handle_frame(conn, *f, now_, out);
    } else {
      host_.handle_frame(conn, plain, now_, out);
    }
    return take(out);
  }
  std::vector<Sent> close_conn(std::uint64_t conn) {
    HostOutputs out;
    host_.closed(conn, now_, out);
    joiner_keys_.erase(conn);
    return take(out);
  }
  std::vector<Sent> tick_at(std::uint64_t t) {
    now_ = t;
    HostOutputs out;
    host_.tick(now_, out);
    return take(out);
  }

  // The page's own connection as the host.
  std::vector<Sent> open_host(std::uint64_t conn = kHost) {
    open(conn, "local", true);
    return send(conn, msg("hello", M({{"v", U(1)}, {"schema", U(1)}, {"role", T("host")}})));
  }

  // An invite from the host; answers its tag and secret.
  CodeSecret invite(bool one_time = false, std::optional<std::uint64_t> ttl = std::nullopt) {
    std::vector<std::pair<std::string, Value>> b{{"one_time", Value::boolean(one_time)}};
    if (ttl) b.emplace_back("ttl", U(*ttl));
    auto s = send(kHost, msg("invite", M(std::move(b))));
    const Sent* code = first_of(s, kHost, "code");
    EXPECT_TRUE(code);
    if (!code) return {};
    std::string tag(code->m.b.find("tag")->as_text());
    const JoinCode& jc = session().codes().at(tag);
    return {tag, jc.secret, jc.context};
  }

  // The first "pake" of the test joiner; answers what the host sent.
  std::vector<Sent> pake_first(std::uint64_t conn, const CodeSecret& code) {
    auto sp = Spake2::start(Spake2Side::a, code.secret, pairing_identity(PairingSide::joiner, code.context),
                            pairing_identity(PairingSide::host, code.context), seeded_random(conn + 100));
    Envelope e = msg("pake", M({{"kid", T(code.kid)}, {"m", B(Bytes(sp.message().begin(), sp.message().end()))}}));
    auto s = send(conn, e);
    const Sent* answer = first_of(s, conn, "pake");
    if (answer) {
      auto host_msg = answer->m.b.find("m")->as_bytes();
      auto key = sp.finish(host_msg);
      EXPECT_TRUE(key);
      if (key) {
        Pairing p;
        p.secret = code.secret;
        p.context = code.context;
        std::copy(sp.message().begin(), sp.message().end(), p.joiner_message.begin());
        if (host_msg.size() == kSpake2MessageSize) std::copy(host_msg.begin(), host_msg.end(), p.host_message.begin());
        p.shared_key = *key;
        pairings_[conn] = std::move(p);
      }
    }
    return s;
  }

  // The confirmation; `tamper` sends a wrong MAC. On success the joiner keys its side.
  std::vector<Sent> pake_confirm(std::uint64_t conn, bool tamper = false) {
    const Pairing& p = pairings_.at(conn);
    Key32 mac = confirm_mac(p, PairingSide::joiner);
    if (tamper) mac[5] ^= 0x20;
    auto s = send(conn, msg("pake", M({{"m", B(Bytes(mac.begin(), mac.end()))}})));
    const Sent* answer = first_of(s, conn, "pake");
    if (answer && !answer->sealed) {
      EXPECT_TRUE(confirm_mac_matches(p, PairingSide::host, answer->m.b.find("m")->as_bytes()));
      PairingKeys keys = pairing_keys(p.shared_key);
      joiner_keys_[conn] = joiner_key_state(keys);
      keyed_.insert(conn);
    }
    return s;
  }

  // Opens `conn` over the LAN and pairs it with `code`.
  std::vector<Sent> pair(std::uint64_t conn, const CodeSecret& code, std::string via = "lan") {
    open(conn, std::move(via));
    auto a = pake_first(conn, code);
    if (!first_of(a, conn, "pake")) return a;
    auto b = pake_confirm(conn);
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // A person paired on `conn` says hello; answers what was sent.
  std::vector<Sent> join_person(std::uint64_t conn, const CodeSecret& code, std::string name = "Ann") {
    pair(conn, code);
    return send(conn, msg("hello", M({{"v", U(1)}, {"schema", U(1)}, {"name", T(std::move(name))}})));
  }

  // ...and the host lets it in.
  std::uint32_t admit_person(std::uint64_t conn, const CodeSecret& code, std::string name = "Ann") {
    join_person(conn, code, std::move(name));
    const Peer* p = session().peer(conn);
    EXPECT_TRUE(p && p->client);
    if (!p || !p->client) return 0;
    std::uint32_t c = *p->client;
    send(kHost, msg("approve", M({{"c", U(c)}})));
    EXPECT_EQ(session().client(c)->state, ClientState::joined);
    return c;
  }

  SessionHost host_;
  std::uint64_t now_ = 0;
  std::map<std::uint64_t, Pairing> pairings_;
  std::map<std::uint64_t, KeyState> joiner_keys_;
  std::set<std::uint64_t> keyed_;
};

class SessionFixture : public ::testing::Test, public SessionDriver {
 protected:
  explicit SessionFixture(SessionConfig config = {}) : SessionDriver(std::move(config)) {}
};

}  // namespace vt::live::testing
