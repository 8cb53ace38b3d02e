/*
 * Keeps the state of one live session and turns messages, closed connections and clock ticks into
 * a list of actions. Nothing is sent here: send and close append to the caller's Actions, in
 * order. A connection starts as a Peer, must become trusted through pake unless it is local, gets
 * a Client through hello, and from then on its messages go to dispatch by role. Time comes in as
 * an argument and is kept in now_ for helpers that take none. tick does the periodic work: pacing,
 * presence, pings, timeouts and expiry.
 */
#include "live/session/session.h"

#include <algorithm>

#include "common/text.h"

namespace vt::live {

namespace {

constexpr std::uint64_t kPresenceEvery = 16;
constexpr std::uint64_t kPingEvery = 2000;
constexpr std::uint64_t kSilenceLimit = 6000;
constexpr std::uint64_t kHandshakeLimit = 10000;
constexpr std::uint64_t kGoneKept = 600000;

// Gives 0 when then lies ahead of now; plain unsigned subtraction would wrap to a huge age and
// trip the timeouts.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

}  // namespace

// Takes short and long spellings for editor and viewer; role_word answers the long one, so edit
// comes back as editor. A word not listed gives unknown, whose own word is empty.
Role parse_role(std::string_view w) {
  if (w == "host") return Role::host;
  if (w == "edit" || w == "editor") return Role::editor;
  if (w == "view" || w == "viewer") return Role::viewer;
  if (w == "assistant") return Role::assistant;
  if (w == "replica") return Role::replica;
  return Role::unknown;
}

std::string_view role_word(Role r) {
  switch (r) {
    case Role::host: return "host";
    case Role::editor: return "editor";
    case Role::viewer: return "viewer";
    case Role::assistant: return "assistant";
    case Role::replica: return "replica";
    case Role::unknown: break;
  }
  return "";
}

const Value* body_get(const Value& body, std::string_view key) { return body.find(key); }

std::optional<std::string_view> body_str(const Value& body, std::string_view key) {
  const Value* v = body.find(key);
  // A value of another type counts as missing, here and in the getters below; the view returned
  // points into body.
  if (!v || v->type() != Value::Type::text) return std::nullopt;
  return v->as_text();
}

std::optional<std::uint64_t> body_u64(const Value& body, std::string_view key) {
  const Value* v = body.find(key);
  if (!v || v->type() != Value::Type::uint) return std::nullopt;
  return v->as_uint();
}

std::optional<bool> body_bool(const Value& body, std::string_view key) {
  const Value* v = body.find(key);
  if (!v || v->type() != Value::Type::boolean) return std::nullopt;
  return v->as_bool();
}

std::optional<std::span<const std::uint8_t>> body_bin(const Value& body, std::string_view key) {
  const Value* v = body.find(key);
  if (!v || v->type() != Value::Type::bytes) return std::nullopt;
  return v->as_bytes();
}

std::vector<Value> body_array(const Value& body, std::string_view key) {
  const Value* v = body.find(key);
  if (!v || v->type() != Value::Type::array) return {};
  return v->as_array();
}

Envelope new_message(std::string type) { return Envelope(std::move(type)); }

Value map_body(std::vector<std::pair<std::string, Value>> pairs) {
  Value::Map m;
  m.reserve(pairs.size());
  for (auto& [k, v] : pairs) m.emplace_back(Value::text(std::move(k)), std::move(v));
  return Value::map(std::move(m));
}

// Writes id in base 23 with letters, leaving out i, l and o. 25 gives c (25 % 23 = 2), then b, and
// reversed bc. Zero needs its own case, since the loop would leave the text empty.
std::string client_prefix(std::uint32_t id) {
  static constexpr std::string_view digits = "abcdefghjkmnpqrstuvwxyz";
  if (id == 0) return "a";
  std::string s;
  while (id > 0) {
    s += digits[id % 23];
    id /= 23;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

Session::Session(SessionConfig config, RandomFill random) : config_(std::move(config)), random_(std::move(random)) {
  session_id_ = random_token(8);
  people_limit_ = config_.people_limit;
}

Bytes Session::random_bytes(std::size_t n) const {
  Bytes b(n);
  random_(b);
  return b;
}

std::string Session::random_token(std::size_t n) const { return hex(random_bytes(n)); }

Peer* Session::find_peer(std::uint64_t conn) {
  auto it = peers_.find(conn);
  return it == peers_.end() ? nullptr : &it->second;
}
const Peer* Session::peer(std::uint64_t conn) const {
  auto it = peers_.find(conn);
  return it == peers_.end() ? nullptr : &it->second;
}
Client* Session::find_client(std::uint32_t c) {
  auto it = clients_.find(c);
  return it == clients_.end() ? nullptr : &it->second;
}
const Client* Session::client(std::uint32_t c) const {
  auto it = clients_.find(c);
  return it == clients_.end() ? nullptr : &it->second;
}
Client* Session::client_of(const Peer& p) { return p.client ? find_client(*p.client) : nullptr; }

void Session::send(std::uint64_t conn, Envelope message, Actions& out) const {
  SessionAction a;
  a.kind = SessionAction::Kind::message;
  a.conn = conn;
  a.message = std::move(message);
  out.push_back(std::move(a));
}

// Queues the close but leaves the peer entry; callers that want the peer gone erase it themselves,
// as tick does.
void Session::close(std::uint64_t conn, std::string reason, Actions& out) const {
  SessionAction a;
  a.kind = SessionAction::Kind::close_conn;
  a.conn = conn;
  a.reason = std::move(reason);
  out.push_back(std::move(a));
}

void Session::broadcast(const Envelope& message, std::optional<std::uint32_t> skip, Actions& out) const {
  for (const auto& [id, c] : clients_) {
    if (c.state != ClientState::joined || !c.conn || (skip && *skip == id)) continue;
    send(*c.conn, message, out);
  }
}

void Session::send_to_hosts(const Envelope& message, Actions& out) const {
  for (const auto& [id, c] : clients_) {
    if (c.role != Role::host || c.state != ClientState::joined || !c.conn) continue;
    send(*c.conn, message, out);
  }
}

// Unlike broadcast, this does not ask for the joined state, so a waiting client with a connection
// is reached too.
void Session::send_to_client(std::uint32_t c, Envelope message, Actions& out) const {
  const Client* cl = client(c);
  if (cl && cl->conn) send(*cl->conn, std::move(message), out);
}

void Session::open_peer(std::uint64_t conn, std::string via, bool local, std::uint64_t now) {
  Peer p;
  p.via = std::move(via);
  p.opened_at = now;
  p.local = local;
  // A local connection skips pake: its first message goes straight to handle_hello.
  p.trusted = local;
  peers_[conn] = std::move(p);
}

// The peer's stage decides the path: untrusted takes pake alone, trusted without a client goes to
// handle_hello, and a joined client reaches dispatch. Until the session has ended, a message on an
// unknown connection is dropped without an action.
void Session::handle_message(std::uint64_t conn, Envelope m, std::uint64_t now, Actions& out) {
  now_ = now;
  if (ended_) {
    close(conn, "ended", out);
    return;
  }
  Peer* p = find_peer(conn);
  if (!p) return;
  if (!p->trusted) {
    if (m.t == "pake") {
      pake(conn, *p, m, out);
    } else {
      peers_.erase(conn);
      close(conn, "handshake expected", out);
    }
    return;
  }
  if (!p->client) {
    handle_hello(conn, *p, m, out);
  } else {
    Client* c = client_of(*p);
    // A peer naming a missing client, or one not on this connection, is met as if there were
    // no peer at all.
    if (!c || c->conn != conn) return;
    // Set before the state is looked at, so waiting clients and plain pongs also hold off the
    // silence limit.
    c->last_heard = now;
    if (c->state == ClientState::waiting) {
      if (m.t == "bye") {
        peers_.erase(conn);
        clients_.erase(c->id);
        close(conn, "bye", out);
      }
    } else if (c->state == ClientState::joined) {
      dispatch(*c, conn, m, out);
    }
  }
  validation_step(out);
}

// Role conditions sit in the branch tests, so a viewer's lock or a host's valid matches nothing
// and is dropped without a reply. pong has an empty branch because its effect, last_heard, was set
// by handle_message.
void Session::dispatch(Client& c, std::uint64_t conn, Envelope& m, Actions& out) {
  const bool host = c.role == Role::host;
  const std::string& t = m.t;
  if (t == "ping") {
    Envelope pong = new_message("pong");
    pong.n = m.n;
    send(conn, std::move(pong), out);
  } else if (t == "pong") {
  } else if (t == "presence") {
    // Overwrites what tick has not sent yet, so several updates between two presence rounds go out
    // as the latest one.
    c.presence = std::move(m.b);
    c.presence_dirty = true;
  } else if (t == "edit" || t == "hold" || t == "release" || t == "moved" ||
             ((t == "lock" || t == "unlock" || t == "save" || t == "handover") && host) ||
             (t == "valid" && c.role == Role::replica) || (t == "snap" && (host || c.role == Role::replica))) {
    pipeline_message(c, conn, m, out);
  } else if (t == "limit" && host) {
    handle_limit(m, out);
  } else if (t == "invite" && host) {
    handle_invite(m, out);
  } else if (t == "uninvite" && host) {
    handle_uninvite(m, out);
  } else if (t == "key" && host) {
    handle_key(m);
  } else if ((t == "role" || t == "deny" || t == "approve" || t == "remove") && host) {
    admin_client(m, out);
  } else if (t == "assistant") {
    make_assistant_key(c, conn, out);
  } else if (t == "end" && host) {
    end_session("host-ended", out);
  } else if (t == "bye") {
    // A closed connection or silence reaches remove_client with the token left in place; saying
    // bye gives it up.
    c.token.clear();
    remove_client(c.id, now_, false, out);
  }
}

void Session::connection_closed(std::uint64_t conn, std::uint64_t now, Actions& out) {
  now_ = now;
  auto it = peers_.find(conn);
  if (it == peers_.end()) return;
  // Moved out and erased first, so wrong_try and remove_client no longer find this peer, while its
  // kid and client id stay usable.
  Peer p = std::move(it->second);
  peers_.erase(it);
  if (p.pake_kid) wrong_try(*p.pake_kid, now, out);
  if (p.client) {
    const Client* c = client(*p.client);
    // If the client has since moved to another connection, the closing of this old one must not
    // remove it.
    if (c && c->conn == conn) remove_client(*p.client, now, false, out);
  }
}

void Session::tick(std::uint64_t now, Actions& out) {
  now_ = now;
  if (ended_) return;

  // Pacing, in client-id order, then the edits it let through.
  for (auto& [id, c] : clients_)
    if (!c.edits.empty()) edit_pacing(id, now);
  validation_step(out);

  // Presence.
  if (since(now, last_presence_) >= kPresenceEvery) {
    last_presence_ = now;
    // Collected first, so a recipient gets the changes of all others in one message. With 1, 2 and
    // 3 joined and only 2 changed, 1 and 3 get 2's value, and 2, whose map stays empty, gets
    // nothing.
    std::vector<std::pair<std::uint32_t, Value>> changed;
    for (auto& [id, c] : clients_) {
      if (c.state != ClientState::joined || !c.presence_dirty) continue;
      c.presence_dirty = false;
      changed.emplace_back(id, c.presence);
    }
    if (!changed.empty()) {
      for (const auto& [id, c] : clients_) {
        if (c.state != ClientState::joined || !c.conn || c.role == Role::replica) continue;
        Value::Map peers;
        for (const auto& [pid, v] : changed)
          if (pid != id) peers.emplace_back(Value::uint(pid), v);
        if (peers.empty()) continue;
        Envelope m = new_message("presence");
        m.b = map_body({{"peers", Value::map(std::move(peers))}});
        send(*c.conn, std::move(m), out);
      }
    }
  }

  // Ping, to every connection with a client, waiting or joined.
  if (since(now, last_ping_) >= kPingEvery) {
    last_ping_ = now;
    for (const auto& [conn, p] : peers_) {
      if (!p.client || !client(*p.client)) continue;
      Envelope m = new_message("ping");
      m.n = now;
      send(conn, std::move(m), out);
    }
  }

  // Silence; the window's own page is never timed out.
  std::vector<std::uint32_t> silent;
  for (const auto& [id, c] : clients_) {
    // With pings 2000 apart, a client that answers has about three chances before 6000 is passed;
    // an age of exactly 6000 still counts as alive.
    if (c.state == ClientState::gone || !c.conn || since(now, c.last_heard) <= kSilenceLimit) continue;
    const Peer* p = peer(*c.conn);
    if (p && p->local) continue;
    // Ids are collected here and removed after the loop, because remove_client may change clients_
    // while it is walked.
    silent.push_back(id);
  }
  for (auto id : silent) remove_client(id, now, false, out);

  // Handshakes that took too long.
  std::vector<std::uint64_t> slow;
  for (const auto& [conn, p] : peers_) {
    if (p.client || p.local) continue;
    // Once a kid is set the limit runs from pairing_at: opened at 1000 and pairing from 9000, a
    // peer is cut after 19000, not 11000. A trusted remote peer that has no client yet is also
    // timed.
    if (since(now, p.pake_kid ? p.pairing_at : p.opened_at) > kHandshakeLimit) slow.push_back(conn);
  }
  for (auto conn : slow) {
    auto it = peers_.find(conn);
    if (it == peers_.end()) continue;
    std::optional<std::string> kid = it->second.pake_kid;
    peers_.erase(it);
    close(conn, "timeout", out);
    if (kid) wrong_try(*kid, now, out);
  }

  expire_holds(out);

  expire_codes(out);

  // Clients gone long enough lose their slot and their ticket.
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (it->second.state == ClientState::gone && since(now, it->second.gone_at) > kGoneKept) {
      // Client 7's entry is h:7. It goes first because the key is built from the iterator that the
      // next line invalidates.
      codes_.erase("h:" + std::to_string(it->first));
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

// code_ends_ is a heap with the earliest end on top, from which single entries cannot be removed;
// replaced codes therefore leave old entries, which expire_codes checks against codes_. Codes at
// kNeverExpires get no entry.
void Session::store_code(std::string kid, JoinCode code) {
  const std::uint64_t expires = code.expires;
  codes_[kid] = std::move(code);
  if (expires >= kNeverExpires) return;
  // Replaced and withdrawn codes leave entries behind; rebuild before they outgrow the codes.
  if (code_ends_.size() >= 2 * codes_.size() + 64) {
    std::vector<std::pair<std::uint64_t, std::string>> live;
    live.reserve(codes_.size());
    for (const auto& [k, c] : codes_)
      if (c.expires < kNeverExpires && k != kid) live.emplace_back(c.expires, k);
    code_ends_ = decltype(code_ends_)(std::greater<>{}, std::move(live));
  }
  code_ends_.emplace(expires, std::move(kid));
}

void Session::expire_codes(Actions& out) {
  // Notices go in kid order, as a walk over every code would send them.
  std::vector<std::string> due;
  while (!code_ends_.empty() && code_ends_.top().first <= now_) {
    due.push_back(code_ends_.top().second);
    code_ends_.pop();
  }
  if (due.empty()) return;
  // One kid can have several entries here; unique removes neighbours only, so the sort must come
  // first.
  std::sort(due.begin(), due.end());
  due.erase(std::unique(due.begin(), due.end()), due.end());
  for (const std::string& kid : due) {
    auto it = codes_.find(kid);
    if (it == codes_.end() || it->second.expires > now_) continue;  // gone, or replaced by a later one
    const CodeKind kind = it->second.kind;
    codes_.erase(it);
    if (kind != CodeKind::assistant_key) {
      Envelope m = new_message("code-gone");
      m.b = map_body({{"kid", Value::text(kid)}, {"reason", Value::text("expired")}});
      send_to_hosts(m, out);
    }
  }
}

// Returns the first broken rule as an error. last starts at 0, so id 0 fails as well.
Status Session::check_invariants() const {
  std::uint32_t last = 0;
  for (const auto& [id, c] : clients_) {
    if (id != c.id) return err("invariant: client " + std::to_string(id) + " holds id " + std::to_string(c.id));
    if (id <= last || id >= next_client_) return err("invariant: client ids out of order");
    last = id;
    if (c.conn) {
      const Peer* p = peer(*c.conn);
      // An empty p->client also differs from id, so a peer that names no client fails too.
      if (!p || p->client != id)
        return err("invariant: client " + std::to_string(id) + " names a connection that is not its own");
      if (c.state == ClientState::gone) return err("invariant: gone client " + std::to_string(id) + " holds a connection");
    }
    if (c.name.size() > 80 * 4 || c.device.size() > 80 * 4) return err("invariant: name too long");
  }
  for (const auto& [conn, p] : peers_) {
    if (p.client && !p.trusted) return err("invariant: untrusted peer with a client");
    if (p.pairing && !p.pake_kid) return err("invariant: pairing without a kid");
  }
  for (const auto& [kid, code] : codes_)
    if (code.kind == CodeKind::invite && kid.size() != 2) return err("invariant: invite kid " + kid);
  // Equal sizes plus a match for each hold mean the index has no leftover entries.
  if (hold_ends_.size() != holds_.size()) return err("invariant: hold expiry index out of step");
  for (const auto& [key, h] : holds_)
    if (!hold_ends_.contains({h.second, key})) return err("invariant: hold " + key + " missing from the expiry index");
  return {};
}

}  // namespace vt::live
