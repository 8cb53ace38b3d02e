// Who a trusted connection is: the hello and its checks, the waiting room, admission with the
// welcome, resume, and the ways clients leave.
#include <algorithm>

#include "common/text.h"
#include "live/session/secret_compare.h"
#include "live/session/session.h"

namespace vt::live {

namespace {

// Counted in characters; a longer name or device is cut to this length rather than refused.
constexpr std::size_t kNameChars = 80;
// A longer assertion or picture is dropped whole, since a cut one would be useless, and the hello
// still goes on without it.
constexpr std::size_t kAssertionBytes = 2048;
constexpr std::size_t kPictureBytes = 16384;
// Bounds the work one resume can ask for; it counts the text items looked at, including those
// whose key is already held.
constexpr std::size_t kResumeHolds = 10000;

// Appends a pair to a copy of the map and does not look for an existing key, so callers must pass
// a key the map lacks.
Value with(Value map, std::string key, Value v) {
  Value::Map m = map.as_map();
  m.emplace_back(Value::text(std::move(key)), std::move(v));
  return Value::map(std::move(m));
}

// A view, not a copy: the bytes are valid only as long as the string behind `s`.
std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

bool Session::host_present() const {
  return std::any_of(clients_.begin(), clients_.end(), [](const auto& e) {
    return e.second.role == Role::host && e.second.state != ClientState::gone;
  });
}

// Waiting people count too, so the limit covers those still asking to come in. Hosts, replicas and
// assistants working for someone (`of` not 0) do not.
std::uint64_t Session::people_count() const {
  return static_cast<std::uint64_t>(std::count_if(clients_.begin(), clients_.end(), [](const auto& e) {
    const Client& c = e.second;
    return c.state != ClientState::gone && c.of == 0 &&
           (c.role == Role::editor || c.role == Role::viewer || c.role == Role::assistant);
  }));
}

// Destroys the caller's Peer record, so a caller holding a `Peer&` must return at once and not
// touch it again. The "deny" goes out before the close so that the reason can still reach the
// other end.
void Session::deny_hello(std::uint64_t conn, std::string_view reason, Actions& out) {
  peers_.erase(conn);
  Envelope m = new_message("deny");
  m.b = map_body({{"reason", Value::text(std::string(reason))}});
  send(conn, std::move(m), out);
  close(conn, std::string(reason), out);
}

void Session::handle_hello(std::uint64_t conn, Peer& p, const Envelope& m, Actions& out) {
  // Anything else as the opening message ends the connection with no "deny".
  if (m.t != "hello") {
    peers_.erase(conn);
    close(conn, "hello expected", out);
    return;
  }
  const Value& b = m.b;
  if (body_u64(b, "v") != std::optional<std::uint64_t>(1)) return deny_hello(conn, "protocol", out);
  if (!config_.app.empty() && body_str(b, "app") != std::optional<std::string_view>(config_.app))
    return deny_hello(conn, "app", out);
  // A negative or oversized schema differs from every configured one.
  const Value* schema = body_get(b, "schema");
  std::uint64_t want = config_.schema;
  // A missing or non-integer schema passes only when the configured one is 0. An integer must be
  // of the unsigned type and equal: with 3 configured, 3 passes, while 4, -3 and no schema at all
  // are denied.
  bool schema_ok = schema && schema->is_integer() ? schema->type() == Value::Type::uint && schema->as_uint() == want
                                                  : want == 0;
  if (!schema_ok) return deny_hello(conn, "schema", out);

  Role role = parse_role(body_str(b, "role").value_or(""));
  if (role == Role::host || role == Role::replica) {
    // Host and replica skip the waiting room below, so only a local connection may claim either
    // role.
    if (!p.local) return deny_hello(conn, "role", out);
    if (role == Role::replica) {
      std::uint32_t id = new_client(conn, p, b, Role::replica);
      replica_client_ = id;
      admit_client(id, out);
      return;
    }
    // Checked before the record is made, because the new client would itself count as a present
    // host.
    if (host_present()) return deny_hello(conn, "host-taken", out);
    admit_client(new_client(conn, p, b, Role::host), out);
    return;
  }
  if (body_get(b, "resume"))
    hello_resume(conn, p, b, out);
  else
    hello_new(conn, p, b, out);
}

// Ties an existing client record to a new connection. The order matters: the record and holds are
// updated first so the welcome shows them, then the resumer gets its catch-up and old refusals,
// and last the others hear of the change.
void Session::hello_resume(std::uint64_t conn, Peer& p, const Value& body, Actions& out) {
  const Value& r = *body_get(body, "resume");
  std::uint64_t cid = body_u64(r, "c").value_or(0);
  std::string_view token = body_str(r, "token").value_or("");
  // The range check comes before the cast, which would otherwise turn 4294967297 into client 1. A
  // missing id becomes 0, and ids are handed out from 1.
  Client* c = cid <= UINT32_MAX ? find_client(static_cast<std::uint32_t>(cid)) : nullptr;
  // The empty-token test must stay: a client that may not return has its token cleared, and a
  // hello without a token also reads as empty. A waiting client is turned away because resuming
  // would make it joined without being admitted.
  if (!c || c->token.empty() || !secret_equal(text_bytes(c->token), text_bytes(token)) ||
      c->state == ClientState::waiting)
    return deny_hello(conn, "resume", out);

  // The client's earlier connection may still be open. Its peer record goes first, so that only
  // the new connection stands for this client.
  if (c->conn && *c->conn != conn) {
    peers_.erase(*c->conn);
    close(*c->conn, "replaced", out);
  }
  std::uint64_t q = body_u64(r, "q").value_or(0);
  // Read before the state is overwritten; it decides whether the others are told "back" at the
  // end.
  const bool was_gone = c->state == ClientState::gone;
  c->conn = conn;
  c->state = ClientState::joined;
  c->last_heard = now_;
  c->via = p.via;
  // Codes starting "h:" carry a client's own id (see remove_client), so pairing with one keeps the
  // kid recorded earlier.
  if (!p.kid.empty() && !p.kid.starts_with("h:")) c->kid = p.kid;
  c->aud = p.aud;
  if (c->ticket.empty()) c->ticket = p.ticket;
  c->hash = std::string(body_str(body, "hash").value_or(""));
  p.client = c->id;
  const std::uint32_t id = c->id;

  Value::Map set;
  std::size_t seen = 0;
  // Takes back the listed holds that nobody has now, each with a fresh lease. A key held by
  // anyone, this client included, is skipped, so a duplicate in the list has no effect and no
  // lease is extended here.
  for (const Value& k : body_array(r, "holds")) {
    if (k.type() != Value::Type::text) continue;
    if (++seen > kResumeHolds) break;
    std::string key(k.as_text());
    if (holds_.contains(key)) continue;
    put_hold(key, id, now_ + kHoldLease);
    set.emplace_back(Value::text(key), Value::uint(id));
  }

  welcome_message(id, true, q, out);
  ensure_ticket_code(id);
  if (clients_.at(id).role == Role::host) send_carried_codes(out);
  // `n` is the first edit number whose refusal the client still wants: with 5, kept refusals 5 and
  // 6 are sent again and 4 is not.
  if (auto n = body_u64(r, "n")) {
    for (const Refusal& f : clients_.at(id).refusals) {
      if (f.n < *n) continue;
      Envelope m = new_message("refuse");
      m.n = f.n;
      m.b = f.body;
      send(conn, std::move(m), out);
    }
  }
  if (!set.empty()) {
    // Skips nobody, so the resumer also learns which of its holds it got back.
    Envelope m = new_message("holds");
    m.b = map_body({{"set", Value::map(std::move(set))}, {"clear", Value::array({})}});
    broadcast(m, std::nullopt, out);
  }
  // A client that only swapped connections was never announced as gone, so no "back" is sent for
  // it.
  if (was_gone) {
    Envelope m = new_message("peer");
    m.b = map_body({{"c", Value::uint(id)}, {"state", Value::text("back")}});
    broadcast(m, id, out);
  }
}

// Lets in a newcomer, either a person or an assistant working for `owner`. An assistant of the
// host is admitted at once; everyone else is left waiting while the hosts are sent a "join" to
// decide on.
void Session::hello_new(std::uint64_t conn, Peer& p, const Value& body, Actions& out) {
  std::uint32_t owner = p.owner;
  // The owner is already known when the connection paired with an assistant key. Otherwise a local
  // connection may name the key and its secret in the hello itself.
  if (owner == 0 && body_get(body, "assistant")) {
    const Value& a = *body_get(body, "assistant");
    if (!p.local) return deny_hello(conn, "role", out);
    std::string kid(body_str(a, "kid").value_or(""));
    auto secret = body_bin(a, "secret");
    auto code = codes_.find(kid);
    // A key whose expiry equals the current time is already expired.
    if (code == codes_.end() || code->second.kind != CodeKind::assistant_key || code->second.expires <= now_ ||
        !secret || !secret_equal(code->second.secret, *secret))
      return deny_hello(conn, "role", out);
    owner = code->second.owner;
    // Erasing the key makes it work once; the owner is read first because the iterator dies here.
    codes_.erase(code);
  }
  if (owner != 0) {
    const Client* o = client(owner);
    // The owner must be in the session right now, and a viewer may not have an assistant.
    if (!o || o->state != ClientState::joined || (o->role != Role::host && o->role != Role::editor))
      return deny_hello(conn, "role", out);
  }
  const bool person = owner == 0;
  // Counted before new_client adds the newcomer, who would otherwise be included.
  const std::uint64_t count = people_count();
  // Being over the limit does not deny anyone; it only adds "over" to the join. With a limit of 20
  // and 20 people, 20 >= 20 holds and the hosts see 21 people.
  const bool full = person && count >= people_limit_;
  // A person starts as editor whatever other role the hello named. The reference taken next stays
  // valid because map nodes do not move.
  std::uint32_t id = new_client(conn, p, body, person ? Role::editor : Role::assistant);
  Client& c = clients_.at(id);
  c.of = owner;
  if (!person && client(owner)->role == Role::host) {
    admit_client(id, out);
    return;
  }
  send(conn, new_message("waiting"), out);
  Envelope join = new_message("join");
  Value jb = map_body({{"c", Value::uint(id)},
                       {"name", Value::text(c.name)},
                       {"device", Value::text(c.device)},
                       {"via", Value::text(c.via)},
                       {"kid", Value::text(c.kid)},
                       {"proof", c.proof},
                       {"assertion", Value::text(c.assertion)},
                       {"picture", c.picture}});
  if (!c.aud.empty()) jb = with(std::move(jb), "aud", Value::text(c.aud));
  if (!person) {
    const Client* o = client(owner);
    jb = with(std::move(jb), "assistant",
              map_body({{"of", Value::uint(owner)}, {"of_name", Value::text(o ? o->name : std::string())}}));
  }
  if (full)
    jb = with(std::move(jb), "over", map_body({{"limit", Value::uint(people_limit_)}, {"people", Value::uint(count + 1)}}));
  join.b = std::move(jb);
  send_to_hosts(join, out);
}

// Makes the waiting record and links it both ways, `p.client` to the id and `c.conn` to the
// connection. The caller must then admit the client or leave it waiting. Ids count upwards, so one
// freed by a departure is not given out again.
std::uint32_t Session::new_client(std::uint64_t conn, Peer& p, const Value& body, Role role) {
  Client c;
  c.id = next_client_++;
  p.client = c.id;
  c.conn = conn;
  c.name = text::head_chars(body_str(body, "name").value_or(""), kNameChars);
  c.device = text::head_chars(body_str(body, "device").value_or(""), kNameChars);
  c.via = p.via;
  c.kid = p.kid;
  if (const Value* proof = body_get(body, "proof")) c.proof = *proof;
  auto assertion = body_str(body, "assertion");
  if (assertion && assertion->size() <= kAssertionBytes) c.assertion = std::string(*assertion);
  auto picture = body_bin(body, "picture");
  if (picture && picture->size() <= kPictureBytes) c.picture = *body_get(body, "picture");
  c.aud = p.aud;
  c.ticket = p.ticket;
  c.hash = std::string(body_str(body, "hash").value_or(""));
  c.prefix = client_prefix(c.id);
  c.token = random_token(16);
  c.state = ClientState::waiting;
  c.role = role;
  c.last_heard = now_;
  c.budget_at = now_;
  const std::uint32_t id = c.id;
  clients_[id] = std::move(c);
  return id;
}

// The form used in the welcome's list of peers; `of` appears only for assistants.
Value Session::peer_entry(const Client& c) const {
  Value e = map_body({{"c", Value::uint(c.id)},
                      {"name", Value::text(c.name)},
                      {"role", Value::text(std::string(role_word(c.role)))},
                      {"via", Value::text(c.via)}});
  if (c.of != 0) e = with(std::move(e), "of", Value::uint(c.of));
  return e;
}

// The form broadcast on admission, which adds the state "in".
Value Session::peer_notice(const Client& c) const {
  Value e = map_body({{"c", Value::uint(c.id)},
                      {"state", Value::text("in")},
                      {"name", Value::text(c.name)},
                      {"role", Value::text(std::string(role_word(c.role)))},
                      {"via", Value::text(c.via)}});
  if (c.of != 0) e = with(std::move(e), "of", Value::uint(c.of));
  return e;
}

// Marks the client joined, welcomes it, then announces it to the others. A replica stops halfway:
// no one is told of it, just as the welcome's peer list leaves replicas out.
void Session::admit_client(std::uint32_t id, Actions& out) {
  Client* c = find_client(id);
  if (!c) return;
  c->state = ClientState::joined;
  welcome_message(id, false, 0, out);
  ensure_ticket_code(id);
  const Client& cl = clients_.at(id);
  if (cl.role == Role::replica) return;
  if (cl.role == Role::host) send_carried_codes(out);
  Envelope m = new_message("peer");
  m.b = peer_notice(cl);
  broadcast(m, id, out);
}

// Sends the state of the session and picks how the client catches up on edits: by replaying the
// log, by a snapshot, or not at all. `q` matters only on a resume.
void Session::welcome_message(std::uint32_t id, bool resumed, std::uint64_t q, Actions& out) {
  const Client& c = clients_.at(id);
  // The oldest point the log can replay from. With entries 101 to 150 it is 100: a client at 100
  // gets 101 onwards, one at 99 has missed an entry that is no longer there. With an empty log
  // only a client already at `seq_` qualifies.
  const std::uint64_t first = log_.empty() ? seq_ : log_.front().q - 1;
  bool by_log = false;
  std::uint64_t start = 0;
  if (resumed) {
    // A `q` beyond `seq_` names edits this session never committed, so it cannot be caught up by
    // log.
    by_log = first <= q && q <= seq_;
    start = q;
  } else {
    // A newcomer whose copy matches the last save can start from that save, provided the log still
    // reaches back to it. The empty test keeps a hello without a hash from matching a session that
    // has no save yet.
    by_log = !c.hash.empty() && c.hash == saved_hash_ && saved_q_ >= first;
    start = saved_q_;
  }
  // Order of the cases matters: a replica gets "none" even if the log would do, while an assistant
  // gets the log when it can and "none" instead of a snapshot.
  std::string_view catchup = c.role == Role::replica ? "none" : by_log ? "log" : c.of != 0 ? "none" : "snapshot";

  Value::Array peers;
  for (const auto& [oid, o] : clients_)
    if (oid != id && o.state == ClientState::joined && o.role != Role::replica) peers.push_back(peer_entry(o));
  Value::Map holds;
  for (const auto& [key, h] : holds_) holds.emplace_back(Value::text(key), Value::uint(h.first));
  Value::Array locks;
  for (const auto& key : locks_) locks.push_back(Value::text(key));

  Envelope w = new_message("welcome");
  w.s = session_id_;
  w.q = seq_;
  Value body = map_body({{"c", Value::uint(id)},
                         {"prefix", Value::text(c.prefix)},
                         {"role", Value::text(std::string(role_word(c.role)))},
                         {"token", Value::text(c.token)},
                         {"session", Value::text(session_id_)},
                         {"app", Value::text(config_.app)},
                         {"schema", Value::uint(config_.schema)},
                         {"peers", Value::array(std::move(peers))},
                         {"holds", Value::map(std::move(holds))},
                         {"locks", Value::array(std::move(locks))},
                         {"saved", map_body({{"q", Value::uint(saved_q_)}, {"hash", Value::text(saved_hash_)}})},
                         {"catchup", Value::text(std::string(catchup))},
                         {"last_n", Value::uint(c.last_n)}});
  if (c.role == Role::host)
    body = with(std::move(body), "limit",
                map_body({{"max", Value::uint(people_limit_)}, {"default", Value::uint(config_.people_limit)}}));
  w.b = std::move(body);
  // Without a connection nothing is sent, and the client is not queued for a snapshot either.
  if (!c.conn) return;
  const std::uint64_t conn = *c.conn;
  send(conn, std::move(w), out);
  if (catchup == "log") {
    for (const LogEntry& e : log_)
      if (e.q > start) send(conn, e.commit, out);
  } else if (catchup == "snapshot") {
    snapshot_queue_.push_back(id);
    serve_snapshots(out);
  }
}

// Ends a client's stay. With `removed` false a joined client keeps its record and token and may
// resume; with true the token is cleared and it may not. A waiting client is erased in both cases.
void Session::remove_client(std::uint32_t id, std::uint64_t now, bool removed, Actions& out) {
  Client* c = find_client(id);
  if (!c || c->state == ClientState::gone) return;
  const ClientState old_state = c->state;
  const Role old_role = c->role;
  // Set before anything else, so a nested call for the same client returns at the top.
  c->state = ClientState::gone;
  c->gone_at = now;
  // An offered hand-over to this client can no longer be taken up, so it is cancelled, which lets
  // edits be checked again.
  if (handover_state_ == 1 && handover_to_ == id) {
    handover_state_ = 0;
    Envelope m = new_message("handover-off");
    m.b = map_body({{"to", Value::uint(id)}, {"reason", Value::text("gone")}});
    send_to_hosts(m, out);
  }
  if (removed) {
    c->token.clear();
    codes_.erase("h:" + std::to_string(id));
    // A removed client never comes back: its edits not yet accepted go with it, or the tick
    // would go on committing them (a flooder's thousand among them).
    c->edits.clear();
    c->flood_warned = false;
  }
  if (c->token.empty()) forget_client(id, now, out);
  // Looked up again because forget_client can remove other clients and change the map.
  c = find_client(id);
  if (!c) return;
  if (c->conn) {
    const std::uint64_t conn = *c->conn;
    c->conn.reset();
    peers_.erase(conn);
    close(conn, removed ? "removed" : "gone", out);
  }
  if (old_state == ClientState::joined) {
    if (replica_client_ == id) {
      replica_client_.reset();
      // The edit out at the leaving replica is decided without one.
      if (validating_) {
        // Back to the front, since it was taken before the edits now queued and must keep its
        // place.
        validation_queue_.push_front(std::move(*validating_));
        validating_.reset();
      }
    }
    // Frees the snapshot slot, so the serve_snapshots call below can move on to the next joiner.
    if (snapshot_for_ == id) snapshot_for_.reset();
    std::erase(snapshot_queue_, id);
    Value::Array cleared;
    for (auto it = holds_.begin(); it != holds_.end();) {
      if (it->second.first == id) {
        cleared.push_back(Value::text(it->first));
        // drop_hold keeps the expiry index in step and returns the next position, so the iterator
        // must not be advanced here as well.
        it = drop_hold(it);
      } else {
        ++it;
      }
    }
    if (!cleared.empty()) {
      Envelope m = new_message("holds");
      m.b = map_body({{"set", Value::map({})}, {"clear", Value::array(std::move(cleared))}});
      broadcast(m, std::nullopt, out);
    }
    if (old_role != Role::replica) {
      Envelope m = new_message("peer");
      m.b = map_body({{"c", Value::uint(id)}, {"state", Value::text(removed ? "removed" : "gone")}});
      broadcast(m, id, out);
      // Runs after the "peer" notice, so the others hear that the host is gone before the session
      // ends.
      if (old_role == Role::host && !removed) end_session("host-left", out);
    }
    serve_snapshots(out);
  } else if (old_state == ClientState::waiting) {
    // The others were never told of a waiting client, so its record goes without a broadcast.
    clients_.erase(id);
  }
}

// Clears what depends on a client that will not return: its assistant keys, so no new assistant
// can join with them, and its present assistants.
void Session::forget_client(std::uint32_t id, std::uint64_t now, Actions& out) {
  for (auto it = codes_.begin(); it != codes_.end();) {
    if (it->second.kind == CodeKind::assistant_key && it->second.owner == id)
      it = codes_.erase(it);
    else
      ++it;
  }
  // Ids are collected first because remove_client erases waiting clients, which would break a loop
  // over the map.
  std::vector<std::uint32_t> helpers;
  for (const auto& [hid, h] : clients_)
    if (h.of == id && h.state != ClientState::gone) helpers.push_back(hid);
  for (auto hid : helpers) {
    const Client* h = client(hid);
    if (!h || h->state == ClientState::gone) continue;
    // Must come before remove_client, which closes the connection.
    if (h->conn) {
      Envelope m = new_message("removed");
      m.b = map_body({{"reason", Value::text("person")}});
      send(*h->conn, std::move(m), out);
    }
    remove_client(hid, now, true, out);
  }
  // One rekey after all have left: their peer records are already gone, so none of them is
  // included.
  if (!helpers.empty()) rekey_all(out);
}

// Goes by peers rather than clients, so an encrypted connection that has not sent its hello yet is
// rekeyed too.
void Session::rekey_all(Actions& out) const {
  for (const auto& [conn, p] : peers_) {
    if (!p.encrypted) continue;
    SessionAction a;
    a.kind = SessionAction::Kind::rekey;
    a.conn = conn;
    out.push_back(std::move(a));
    send(conn, new_message("rekey"), out);
  }
}

}  // namespace vt::live
