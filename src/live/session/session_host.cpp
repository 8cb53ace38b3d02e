/*
 * Turns connection events into session calls, and the actions the session asks for into frames and
 * closes. An incoming frame is opened with the connection's keys if it has them, decoded and
 * handed to the session, whose actions execute_actions then encodes, seals and appends to the
 * outputs. The records in conns_ tie this together: a connection must be opened before its frames
 * count, and once its record is gone, frames and actions for it are dropped.
 */
#include "live/session/session_host.h"

#include <cassert>

namespace vt::live {

SessionHost::SessionHost(SessionConfig config, RandomFill random) : session_(std::move(config), std::move(random)) {}

SessionHost::SessionHost(Session session) : session_(std::move(session)) {}

Value SessionHost::export_state() const {
  confined();
  return session_.export_state();
}

#ifndef NDEBUG
// Remembers the previous owner and restores it at the end, so leases can nest. Release builds keep
// no owner, and a lease does nothing there.
SessionHost::Lease::Lease(SessionHost& host) : host_(host), was_(host.owner_) {
  host_.owner_ = std::this_thread::get_id();
}
SessionHost::Lease::~Lease() { host_.owner_ = was_; }
#else
SessionHost::Lease::Lease(SessionHost&) {}
SessionHost::Lease::~Lease() = default;
#endif

void SessionHost::confined() const {
#ifndef NDEBUG
  // The first call claims the host for its thread.
  if (!owner_) owner_ = std::this_thread::get_id();
  assert(*owner_ == std::this_thread::get_id() && "a session host is used from one thread only");
#endif
}

bool SessionHost::keyed(std::uint64_t conn) const {
  auto it = conns_.find(conn);
  return it != conns_.end() && it->second.keys.has_value();
}

void SessionHost::open(std::uint64_t conn, std::string via, bool local, std::uint64_t now) {
  confined();
  // A reused id starts again without keys, so its frames are read as plain until keys are
  // installed.
  conns_[conn] = ConnRecord{std::nullopt, local};
  session_.open_peer(conn, std::move(via), local, now);
}

void SessionHost::handle_frame(std::uint64_t conn, std::span<const std::uint8_t> bytes, std::uint64_t now,
                               HostOutputs& out) {
  confined();
  auto it = conns_.find(conn);
  if (it == conns_.end()) return;
  Bytes opened;
  std::span<const std::uint8_t> plain = bytes;
  if (it->second.keys) {
    auto r = open_frame(*it->second.keys, bytes);
    // A joiner never starts a rekey, so a rekey frame from one is as wrong as a broken frame.
    if (!r) return close_after_error(conn, std::string(error_kind_name(r.error())), now, out);
    if (!r->has_value()) return close_after_error(conn, std::string(error_kind_name(FrameError::role)), now, out);
    // `plain` only views these bytes, so `opened` has to live until decoding is done.
    opened = std::move(**r);
    plain = opened;
  }
  auto env = decode_envelope(plain);
  if (!env) return close_after_error(conn, "bad frame: " + env.error(), now, out);
  // One frame holds exactly one envelope: 40 bytes of which decoding used 38 close the connection.
  if (env->used != plain.size()) return close_after_error(conn, "bad frame: trailing bytes", now, out);
  Actions actions;
  session_.handle_message(conn, std::move(env->envelope), now, actions);
  execute_actions(actions, out);
}

// The record goes before the session hears of the close, so actions it still raises for this
// connection find no record and nothing follows the close in the outputs.
void SessionHost::close_after_error(std::uint64_t conn, std::string reason, std::uint64_t now, HostOutputs& out) {
  if (conns_.erase(conn)) out.push_back({conn, ConnOut::close(std::move(reason))});
  Actions actions;
  session_.connection_closed(conn, now, actions);
  execute_actions(actions, out);
}

void SessionHost::closed(std::uint64_t conn, std::uint64_t now, HostOutputs& out) {
  confined();
  conns_.erase(conn);
  Actions actions;
  session_.connection_closed(conn, now, actions);
  execute_actions(actions, out);
}

void SessionHost::inject(const Envelope& message, HostOutputs& out) {
  confined();
  Actions actions;
  session_.send_to_hosts(message, actions);
  execute_actions(actions, out);
}

void SessionHost::tick(std::uint64_t now, HostOutputs& out) {
  confined();
  Actions actions;
  session_.tick(now, actions);
  execute_actions(actions, out);
}

namespace {

// A broadcast hands every connection a copy of one message, whose body shares one map: encoded
// once, not once per connection.
bool same_copy(const Envelope& a, const Envelope& b) {
  // Compares the address of the shared map, not its contents, which keeps the test cheap; equal
  // bodies built separately are simply encoded again.
  if (a.b.type() != Value::Type::map || b.b.type() != Value::Type::map || &a.b.as_map() != &b.b.as_map()) return false;
  return a.t == b.t && a.s == b.s && a.c == b.c && a.n == b.n && a.q == b.q;
}

}  // namespace

// Order matters: a message ahead of install_keys leaves plain, one after it leaves sealed. `last`
// points into `actions`, so the list must not grow or shrink during the loop.
void SessionHost::execute_actions(Actions& actions, HostOutputs& out) {
  confined();
  const Envelope* last = nullptr;
  Bytes last_plain;
  for (SessionAction& a : actions) {
    auto it = conns_.find(a.conn);
    switch (a.kind) {
      case SessionAction::Kind::message: {
        if (it == conns_.end()) break;
        if (!last || !same_copy(*last, a.message)) {
          last_plain = encode_envelope(a.message);
          last = &a.message;
        }
        if (!it->second.keys) {
          out.push_back({a.conn, ConnOut::frame(last_plain)});
          break;
        }
        // A seal that fails closes the connection; its record stays until it reports closed.
        auto sealed = seal_frame(*it->second.keys, FrameKind::data, last_plain);
        if (sealed)
          out.push_back({a.conn, ConnOut::frame(std::move(*sealed))});
        else
          out.push_back({a.conn, ConnOut::close(std::string(error_kind_name(sealed.error())))});
        break;
      }
      case SessionAction::Kind::close_conn:
        if (it == conns_.end()) break;
        // Later actions for this connection in the same list are then skipped.
        conns_.erase(it);
        out.push_back({a.conn, ConnOut::close(std::move(a.reason))});
        break;
      case SessionAction::Kind::install_keys:
        // Local connections stay without keys, so their frames are plain both ways.
        if (it == conns_.end() || it->second.local) break;
        it->second.keys = std::move(a.keys);
        break;
      case SessionAction::Kind::rekey: {
        if (it == conns_.end() || !it->second.keys) break;
        auto frame = start_rekey(*it->second.keys);
        if (frame)
          out.push_back({a.conn, ConnOut::frame(std::move(*frame))});
        else
          out.push_back({a.conn, ConnOut::close(std::string(error_kind_name(frame.error())))});
        break;
      }
    }
  }
}

}  // namespace vt::live
