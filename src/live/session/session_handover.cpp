// Handing the session over to another client: the offer (tickets, the state in chunks) and the
// target's "moved", passed on to everyone else. The state and the tickets are secrets: nothing
// here logs them.
#include <algorithm>

#include "live/session/session.h"

namespace vt::live {

namespace {

constexpr std::size_t kMovedAddrs = 16;
constexpr std::size_t kAddrBytes = 64;
constexpr std::size_t kRoomBytes = 64;
constexpr std::uint64_t kMaxPort = 65535;

}  // namespace

// Splits the state into pieces of kStateChunk bytes, rounding the count up: two and a half chunks'
// worth gives three messages, the last half full. An empty state gives none. The first message
// alone carries the total size and the relay flag; "i" and "of" let the receiver put the pieces in
// order.
std::vector<Envelope> handover_chunks(std::uint32_t from, std::span<const std::uint8_t> state, bool relay) {
  std::vector<Envelope> chunks;
  const std::size_t count = (state.size() + kStateChunk - 1) / kStateChunk;
  chunks.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t begin = i * kStateChunk;
    const std::size_t len = std::min(kStateChunk, state.size() - begin);
    std::vector<std::pair<std::string, Value>> body{{"from", Value::uint(from)},
                                                    {"i", Value::uint(i)},
                                                    {"of", Value::uint(count)},
                                                    {"data", Value::bytes(Bytes(state.begin() + static_cast<std::ptrdiff_t>(begin),
                                                                                state.begin() + static_cast<std::ptrdiff_t>(begin + len)))}};
    if (i == 0) {
      body.emplace_back("bytes", Value::uint(state.size()));
      body.emplace_back("relay", Value::boolean(relay));
    }
    Envelope m = new_message("handover");
    m.b = map_body(std::move(body));
    chunks.push_back(std::move(m));
  }
  return chunks;
}

// Begins a handover if none is running. The target must be a joined editor or viewer other than
// the sender; otherwise the sender gets "handover-off" and the state stays 0, so another try is
// possible.
void Session::handle_handover(const Client& h, const Envelope& m, Actions& out) {
  if (handover_state_ != 0) return;
  const std::uint64_t to = body_u64(m.b, "to").value_or(0);
  // The range check comes before the cast, which would turn 4294967301 into client 5.
  const Client* t = to <= UINT32_MAX ? client(static_cast<std::uint32_t>(to)) : nullptr;
  if (!t || t->id == h.id || t->state != ClientState::joined || (t->role != Role::editor && t->role != Role::viewer)) {
    Envelope off = new_message("handover-off");
    off.b = map_body({{"to", Value::uint(to)}, {"reason", Value::text("unknown")}});
    send_to_client(h.id, std::move(off), out);
    return;
  }
  const std::uint32_t target = t->id;
  // From here validation_step starts no edit and handle_valid puts a parked one back in the queue,
  // so no commit from the pipeline follows the exported state.
  handover_state_ = 1;
  handover_to_ = target;

  // A client on an encrypted connection can derive its ticket from its own pairing, so it keeps
  // it; everyone else gets a fresh one, sent with "moved".
  for (auto& [id, c] : clients_) {
    if (id == target || c.role == Role::replica) continue;
    const Peer* p = c.conn ? peer(*c.conn) : nullptr;
    if (p && p->encrypted && !c.ticket.empty()) continue;
    // Stored in the client record, from which handle_moved later sends it.
    c.ticket = random_bytes(32);
  }

  Bytes state;
  encode_value(export_state(target), state);
  // True if a room key exists among the codes or a joined client came in through the relay.
  bool relay = std::any_of(codes_.begin(), codes_.end(), [](const auto& kc) { return kc.second.kind == CodeKind::room_key; });
  for (const auto& [id, c] : clients_)
    if (c.state == ClientState::joined && c.via == "relay") relay = true;
  for (Envelope& chunk : handover_chunks(h.id, state, relay)) send_to_client(target, std::move(chunk), out);
}

// Accepted once, from the chosen target, after an offer.
void Session::handle_moved(const Client& s, const Envelope& m, Actions& out) {
  if (handover_state_ != 1 || s.id != handover_to_) return;
  Value::Array addrs;
  for (const Value& a : body_array(m.b, "addrs")) {
    if (addrs.size() == kMovedAddrs) break;
    // Unusable entries are skipped and do not count towards the 16 kept.
    if (a.type() != Value::Type::text || a.as_text().empty() || a.as_text().size() > kAddrBytes) continue;
    addrs.push_back(a);
  }
  const std::uint64_t port = body_u64(m.b, "port").value_or(0);
  // Leaves the state at 1, so the target can still send a usable "moved" afterwards.
  if (addrs.empty() || port < 1 || port > kMaxPort) return;
  handover_state_ = 2;
  std::optional<std::string_view> room = body_str(m.b, "room");
  // An overlong room is left out; the addresses and port still go to the clients.
  if (room && room->size() > kRoomBytes) room.reset();

  for (const auto& [id, c] : clients_) {
    // Skips the target itself, replicas, and clients that have not joined or have no connection to
    // send on.
    if (id == s.id || c.state != ClientState::joined || c.role == Role::replica || !c.conn) continue;
    const Peer* p = peer(*c.conn);
    std::vector<std::pair<std::string, Value>> body{
        {"addrs", Value::array(addrs)}, {"port", Value::uint(port)}, {"host", Value::uint(s.id)}};
    if (room) body.emplace_back("room", Value::text(std::string(*room)));
    // A client whose peer is missing counts as encrypted: it derives its own ticket.
    if (p && !p->encrypted && !c.ticket.empty()) body.emplace_back("ticket", Value::bytes(c.ticket));
    Envelope moved = new_message("moved");
    moved.b = map_body(std::move(body));
    send(*c.conn, std::move(moved), out);
  }
}

}  // namespace vt::live
