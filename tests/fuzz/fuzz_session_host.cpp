// One input drives a session host through opens, frames (plain, or sealed by a joiner that
// paired with the session's invite), messages of every type with fuzzer-chosen bodies (edits,
// holds, locks, the replica's answers, saves, snapshots and the hand-over among them), closes
// and ticks at fuzzer-chosen times; the session's record invariants must hold after each step
// and every frame the host sends to a paired joiner must open there.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "../live/session/scripted_random.h"
#include "live/msg/envelope.h"
#include "live/session/pairing.h"
#include "live/session/session_host.h"

namespace {

using namespace vt::live;

constexpr const char* kTypes[] = {"hello", "pake", "ping", "pong", "presence", "bye", "invite", "uninvite", "key",
                                  "role", "deny", "approve", "remove", "limit", "assistant", "end", "edit", "hold",
                                  "snap", "moved"};
// The edit pipeline's and the hand-over's messages, chosen when the op's high bit is set.
constexpr const char* kPipelineTypes[] = {"edit", "hold", "release", "lock", "unlock",
                                          "valid", "save", "snap", "handover", "moved"};

class Input {
 public:
  Input(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  bool empty() const { return i_ >= n_; }
  std::uint8_t byte() { return i_ < n_ ? d_[i_++] : 0; }
  std::span<const std::uint8_t> take(std::size_t k) {
    k = std::min(k, n_ - std::min(i_, n_));
    std::span<const std::uint8_t> s(d_ + i_, k);
    i_ += k;
    return s;
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
  std::size_t i_ = 0;
};

struct Harness {
  SessionHost host{SessionConfig{}, vt::live::testing::seeded_random(3)};
  std::uint64_t now = 0;
  std::map<std::uint64_t, KeyState> joiners;      // keyed connections, the joiner's side
  std::map<std::uint64_t, Pairing> pairings;      // between the joiner's two pakes
  std::map<std::uint64_t, Spake2Message> starts;  // the joiner's first message

  void check() {
    if (auto r = host.session().check_invariants(); !r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      std::abort();
    }
  }

  void deliver(HostOutputs& out) {
    for (auto& o : out) {
      auto k = joiners.find(o.conn);
      if (o.item.kind == ConnOut::Kind::close) {
        joiners.erase(o.conn);
        continue;
      }
      if (k != joiners.end() && !open_frame(k->second, o.item.bytes)) std::abort();
      if (k == joiners.end() && !decode_envelope(o.item.bytes)) std::abort();
      // The host's answers to a pairing under way.
      auto s = starts.find(o.conn);
      if (s == starts.end() || k != joiners.end()) continue;
      auto e = decode_envelope(o.item.bytes);
      if (!e || e->envelope.t != "pake") continue;
      const Value* m = e->envelope.b.find("m");
      if (!m || m->type() != Value::Type::bytes) continue;
      if (m->as_bytes().size() == 32 && pairings.contains(o.conn)) {
        if (!confirm_mac_matches(pairings.at(o.conn), PairingSide::host, m->as_bytes())) std::abort();
        joiners[o.conn] = joiner_key_state(pairing_keys(pairings.at(o.conn).shared_key));
        starts.erase(s);
      }
    }
    out.clear();
  }

  void send(std::uint64_t conn, const vt::Bytes& plain) {
    HostOutputs out;
    auto k = joiners.find(conn);
    if (k != joiners.end() && host.keyed(conn)) {
      auto f = seal_frame(k->second, FrameKind::data, plain);
      if (!f) return;
      host.handle_frame(conn, *f, now, out);
    } else {
      host.handle_frame(conn, plain, now, out);
    }
    deliver(out);
  }

  // The joiner's side A of a pairing with the first invite, in two steps.
  void pair_step(std::uint64_t conn, bool tamper) {
    const auto& codes = host.session().codes();
    auto code = std::find_if(codes.begin(), codes.end(), [](const auto& c) { return c.second.kind == CodeKind::invite; });
    if (code == codes.end()) return;
    if (!starts.contains(conn)) {
      auto sp = Spake2::start(Spake2Side::a, code->second.secret, pairing_identity(PairingSide::joiner, code->second.context),
                              pairing_identity(PairingSide::host, code->second.context), vt::live::testing::seeded_random(conn));
      starts[conn] = sp.message();
      Envelope e("pake");
      e.b = map_body({{"kid", Value::text(code->first)}, {"m", Value::bytes(vt::Bytes(sp.message().begin(), sp.message().end()))}});
      HostOutputs out;
      host.handle_frame(conn, encode_envelope(e), now, out);
      for (auto& o : out) {
        if (o.conn != conn || o.item.kind != ConnOut::Kind::frame) continue;
        auto a = decode_envelope(o.item.bytes);
        const Value* m = a ? a->envelope.b.find("m") : nullptr;
        if (!m || m->type() != Value::Type::bytes) continue;
        auto key = sp.finish(m->as_bytes());
        if (!key) std::abort();  // the host's own message must finish
        Pairing p;
        p.secret = code->second.secret;
        p.context = code->second.context;
        p.joiner_message = sp.message();
        std::copy(m->as_bytes().begin(), m->as_bytes().end(), p.host_message.begin());
        p.shared_key = *key;
        pairings[conn] = std::move(p);
      }
      out.erase(std::remove_if(out.begin(), out.end(), [&](const HostOutput& o) { return o.conn == conn; }), out.end());
      deliver(out);
      return;
    }
    auto p = pairings.find(conn);
    if (p == pairings.end()) return;
    Key32 mac = confirm_mac(p->second, PairingSide::joiner);
    if (tamper) mac[0] ^= 1;
    Envelope e("pake");
    e.b = map_body({{"m", Value::bytes(vt::Bytes(mac.begin(), mac.end()))}});
    send(conn, encode_envelope(e));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness h;
  Input in(data, size);
  HostOutputs out;
  h.host.open(1, "local", true, 0);
  Envelope hello("hello");
  hello.b = map_body({{"v", Value::uint(1)}, {"schema", Value::uint(1)}, {"role", Value::text("host")}});
  h.send(1, encode_envelope(hello));
  h.send(1, encode_envelope(Envelope("invite")));
  h.check();
  while (!in.empty()) {
    std::uint8_t op = in.byte();
    std::uint64_t conn = 1 + (in.byte() % 6);
    switch (op % 8) {
      case 0:
        // The server's counter never hands out the id of an open connection: close it first.
        if (h.host.has_record(conn) || h.host.session().peer(conn)) {
          h.host.closed(conn, h.now, out);
          h.deliver(out);
        }
        h.host.open(conn, "lan", (op & 0x80) != 0, h.now);
        h.joiners.erase(conn);
        h.pairings.erase(conn);
        h.starts.erase(conn);
        break;
      case 1: {
        auto bytes = in.take(in.byte());
        h.send(conn, vt::Bytes(bytes.begin(), bytes.end()));
        break;
      }
      case 2:
      case 3: {
        // A message of a known type with a fuzzer-chosen body.
        const std::uint8_t t = in.byte();
        Envelope e(op & 0x80 ? kPipelineTypes[t % std::size(kPipelineTypes)] : kTypes[t % std::size(kTypes)]);
        e.n = in.byte();
        auto body = in.take(in.byte());
        if (auto v = decode_value(body)) e.b = v->value;
        h.send(conn, encode_envelope(e));
        break;
      }
      case 4:
        h.pair_step(conn, (op & 0x80) != 0);
        break;
      case 5:
        h.host.closed(conn, h.now, out);
        h.deliver(out);
        h.joiners.erase(conn);
        h.pairings.erase(conn);
        h.starts.erase(conn);
        break;
      default: {
        std::uint64_t step = (std::uint64_t{in.byte()} << 8) | in.byte();
        h.now += step * (op & 0x80 ? 100 : 1);
        h.host.tick(h.now, out);
        h.deliver(out);
        break;
      }
    }
    h.check();
  }
  return 0;
}
