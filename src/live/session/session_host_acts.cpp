// What a host does to the session: roles, refusals, admission and removal of one client, the
// people limit, assistant keys for people, and the end.
#include <algorithm>

#include "live/session/session.h"

namespace vt::live {

namespace {

// Applies decisions about clients to the client table and queues the resulting messages and closes
// in the caller's action list. A decision about one client looks it up, checks that its state
// allows the act, changes the record and lets admit_client or remove_client finish admission and
// removal. Assistant keys go into the same code table that pairing reads, so a key made here is
// later redeemed by the pairing handshake. Ending the session empties the peer and code tables and
// sets a flag that turns a second end into a no-op.
constexpr std::uint64_t kAssistantKeyTtl = 60000;
constexpr std::uint64_t kAssistantsPerPerson = 4;

}  // namespace

void Session::admin_client(const Envelope& m, Actions& out) {
  std::uint64_t cid = body_u64(m.b, "c").value_or(0);
  // Checked before the narrowing cast, which would otherwise turn 4294967297 into client 1.
  if (cid > UINT32_MAX) return;
  const auto id = static_cast<std::uint32_t>(cid);
  Client* c = find_client(id);
  if (!c || c->role == Role::host || c->role == Role::replica) return;

  if (m.t == "role") {
    if (c->state != ClientState::joined) return;
    Role r = parse_role(body_str(m.b, "role").value_or(""));
    if (r == Role::unknown) r = Role::viewer;
    // A nonzero of marks the client as someone's assistant, so a request for editor is lowered to
    // assistant.
    if (c->of != 0 && r == Role::editor) r = Role::assistant;
    if (r != Role::editor && r != Role::viewer && r != Role::assistant) return;
    c->role = r;
    Envelope n = new_message("peer");
    n.b = map_body({{"c", Value::uint(id)}, {"state", Value::text("role")}, {"role", Value::text(std::string(role_word(r)))}});
    broadcast(n, std::nullopt, out);
    if (r == Role::viewer && c->of == 0) forget_client(id, now_, out);
  } else if (m.t == "deny") {
    if (c->state != ClientState::waiting) return;
    std::string reason = body_str(m.b, "reason") == std::optional<std::string_view>("full") ? "full" : "host";
    if (c->conn) {
      const std::uint64_t conn = *c->conn;
      Envelope d = new_message("deny");
      d.b = map_body({{"reason", Value::text(reason)}});
      send(conn, std::move(d), out);
      close(conn, "denied", out);
      peers_.erase(conn);
    }
    clients_.erase(id);
  } else if (m.t == "approve") {
    if (c->state != ClientState::waiting) return;
    Role r = parse_role(body_str(m.b, "role").value_or(""));
    // Approval cannot hand out host or replica; both fall back to editor, as an unknown word does.
    if (r == Role::unknown || r == Role::host || r == Role::replica) r = Role::editor;
    if (c->of != 0) r = r == Role::viewer ? Role::viewer : Role::assistant;
    c->role = r;
    admit_client(id, out);
  } else if (m.t == "remove") {
    if (c->state == ClientState::gone) return;
    if (c->conn) {
      // Queued before remove_client runs, while the client's connection is still at hand.
      Envelope r = new_message("removed");
      r.b = map_body({{"reason", Value::text("host")}});
      send(*c->conn, std::move(r), out);
    }
    remove_client(id, now_, true, out);
    rekey_all(out);
  }
}

void Session::handle_limit(const Envelope& m, Actions& out) {
  // Without a max the limit goes back to the configured one; kMaxPeopleLimit caps either value.
  std::uint64_t max = body_u64(m.b, "max").value_or(config_.people_limit);
  people_limit_ = std::min(max, kMaxPeopleLimit);
  Envelope n = new_message("limit");
  n.b = map_body({{"max", Value::uint(people_limit_)}, {"default", Value::uint(config_.people_limit)}});
  send_to_hosts(n, out);
}

void Session::make_assistant_key(Client& a, std::uint64_t conn, Actions& out) {
  auto answer = [&](Value body) {
    Envelope m = new_message("assistant-key");
    m.b = std::move(body);
    send(conn, std::move(m), out);
  };
  if ((a.role != Role::host && a.role != Role::editor) || a.of != 0)
    return answer(map_body({{"reason", Value::text("role")}}));
  // Present assistants and unexpired keys share one allowance: 3 assistants and 1 open key make 4,
  // so the next request is answered with "limit".
  std::uint64_t count = 0;
  for (const auto& [id, c] : clients_)
    if (c.state != ClientState::gone && c.of == a.id) ++count;
  for (const auto& [kid, code] : codes_)
    if (code.kind == CodeKind::assistant_key && code.owner == a.id && code.expires > now_) ++count;
  if (count >= kAssistantsPerPerson) return answer(map_body({{"reason", Value::text("limit")}}));

  std::string kid = "a:" + std::to_string(a.id) + ":" + random_token(4);
  JoinCode code;
  code.kind = CodeKind::assistant_key;
  code.owner = a.id;
  code.secret = random_bytes(32);
  std::string context = "assistant:" + session_id_;
  code.context.assign(context.begin(), context.end());
  code.ttl = kAssistantKeyTtl;
  code.expires = now_ + kAssistantKeyTtl;
  code.one_time = true;
  // Built before store_code, which takes the code by move, because the reply needs the secret too.
  Value body = map_body({{"kid", Value::text(kid)}, {"secret", Value::bytes(code.secret)}, {"context", Value::text(context)}});
  store_code(kid, std::move(code));
  answer(std::move(body));
}

void Session::end_session(std::string_view reason, Actions& out) {
  if (ended_) return;
  Envelope e = new_message("end");
  e.b = map_body({{"reason", Value::text(std::string(reason))}, {"q", Value::uint(seq_)}});
  // Queued before the loop below resets the connections it has to travel on.
  broadcast(e, std::nullopt, out);
  for (auto& [id, c] : clients_) {
    if (c.conn) {
      close(*c.conn, "ended", out);
      peers_.erase(*c.conn);
      c.conn.reset();
    }
    // A client that had already left keeps its earlier gone_at.
    if (c.state != ClientState::gone) c.gone_at = now_;
    c.state = ClientState::gone;
  }
  // Peers not tied to a client were not reached by the loop above, so they are closed here before
  // the table is cleared.
  for (const auto& [conn, p] : peers_)
    if (!p.client) close(conn, "ended", out);
  peers_.clear();
  codes_.clear();
  code_ends_ = {};
  ended_ = true;
}

}  // namespace vt::live
