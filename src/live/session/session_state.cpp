// The exported session state: writing it, and starting a session from it. The value holds
// resume tokens, tickets and invite passwords, so nothing here logs any of it.
#include <algorithm>

#include "common/text.h"
#include "live/session/join_code.h"
#include "live/session/session.h"

namespace vt::live {

namespace {

// Turns a running session into a single value and builds a new session from such a value. Export
// writes the clients, log, revision tables, locks and unexpired invites; import reads them back by
// the same field names and array positions and marks each client as gone. Import then raises the
// next client id and seq above what it read, and puts tickets and invites back into the code table
// so that people can rejoin or pair. read_start_state comes before that: it decodes the bytes,
// checks the app and picks out the schema, leaving format and version to import_state.
constexpr std::string_view kFormat = "veltrane-live-state";
constexpr std::uint64_t kMaxInviteLeft = 86400000;
constexpr std::size_t kSessionIdChars = 64;

Value T(std::string_view s) { return Value::text(std::string(s)); }
Value U(std::uint64_t v) { return Value::uint(v); }


// An array element as a non-negative integer, 0 otherwise.
std::uint64_t uint_at(const Value::Array& a, std::size_t i) {
  // A row that is too short reads as 0 as well, so missing trailing items are tolerated.
  return i < a.size() && a[i].type() == Value::Type::uint ? a[i].as_uint() : 0;
}

}  // namespace

// A target names the client who is to host the next session: it is written as host, and any other
// host or editor as editor. Without a target, roles are written as they stand.
Value Session::export_state(std::optional<std::uint32_t> target) const {
  // Edits accepted but not committed are sent again by their authors to the next session.
  std::map<std::uint32_t, std::uint64_t> pending;
  auto note = [&](const PendingEdit& e) {
    auto [it, fresh] = pending.emplace(e.client, e.n);
    // Keeps a client's lowest pending number: with edits 8 and 9 waiting, 8 stays.
    if (!fresh) it->second = std::min(it->second, e.n);
  };
  for (const PendingEdit& e : validation_queue_) note(e);
  if (validating_) note(*validating_);

  Value::Array clients;
  for (const auto& [id, c] : clients_) {
    // Someone still waiting was not admitted, and without a token there is nothing to resume by,
    // so neither is carried over; replicas are left out too.
    if (c.state == ClientState::waiting || c.token.empty() || c.role == Role::replica) continue;
    std::string_view role = role_word(c.role);
    if (target) {
      if (id == *target)
        role = "host";
      else if (c.role == Role::host || c.role == Role::editor)
        role = "editor";
    }
    std::uint64_t last_n = c.last_n;
    // Sets last_n back to just before the first pending edit, so the resent ones count as new:
    // last_n 9 with edit 8 pending is written as 7. The test for p->second > 0 keeps 0 - 1 from
    // wrapping.
    if (auto p = pending.find(id); p != pending.end() && p->second > 0) last_n = std::min(last_n, p->second - 1);
    std::vector<std::pair<std::string, Value>> m{{"c", U(id)},          {"name", T(c.name)},
                                                 {"device", T(c.device)}, {"role", T(role)},
                                                 {"prefix", T(c.prefix)}, {"token", T(c.token)},
                                                 {"last_n", U(last_n)}};
    if (!c.ticket.empty()) m.emplace_back("ticket", Value::bytes(c.ticket));
    if (c.of != 0) m.emplace_back("of", U(c.of));
    clients.push_back(map_body(std::move(m)));
  }

  Value::Array log;
  for (const LogEntry& e : log_) {
    const Value& b = e.commit.b;
    const Value* ops = b.find("ops");
    const Value* touched = b.find("touched");
    log.push_back(map_body({{"q", U(e.q)},
                            {"c", U(e.commit.c)},
                            {"n", U(e.commit.n)},
                            {"label", T(body_str(b, "label").value_or(""))},
                            {"ops", ops ? *ops : Value()},
                            {"touched", touched ? *touched : Value::array({})}}));
  }

  Value::Array keys;
  for (const auto& [k, r] : key_table_) {
    auto v = value_revs_.find(k);
    // The positions are the format: import reads rev at 1, changer at 2, deleted at 3 and the
    // value revision at 4, where 0 means the key has no entry in value_revs_.
    keys.push_back(Value::array({T(k), U(r.rev), U(r.changer), Value::boolean(r.deleted),
                                 U(v == value_revs_.end() ? 0 : v->second)}));
  }
  Value::Array props;
  for (const auto& [k, r] : prop_table_) props.push_back(Value::array({T(k), U(r.rev), U(r.changer)}));

  Value::Array invites;
  for (const auto& [kid, code] : codes_) {
    // Dropping expired invites also keeps expires - now_ below from wrapping. The time is written
    // as what is left, not as a moment on this session's clock. Tickets need no entry here, since
    // they travel with their clients.
    if (code.kind != CodeKind::invite || code.expires <= now_) continue;
    invites.push_back(map_body({{"code", T(code.text)},
                                {"secret", Value::bytes(code.secret)},
                                {"one_time", Value::boolean(code.one_time)},
                                {"left", U(code.expires - now_)}}));
  }
  Value::Array locks;
  for (const auto& k : locks_) locks.push_back(T(k));

  return map_body({{"format", T(kFormat)},
                   {"v", U(1)},
                   {"session", T(session_id_)},
                   {"app", T(config_.app)},
                   {"schema", U(config_.schema)},
                   {"seq", U(seq_)},
                   {"next_client", U(next_client_)},
                   {"saved", map_body({{"q", U(saved_q_)}, {"hash", T(saved_hash_)}})},
                   {"locks", Value::array(std::move(locks))},
                   {"clients", Value::array(std::move(clients))},
                   {"log", Value::array(std::move(log))},
                   {"keys", Value::array(std::move(keys))},
                   {"props", Value::array(std::move(props))},
                   {"invites", Value::array(std::move(invites))},
                   {"people_limit", U(people_limit_)}});
}

Result<Session> Session::import_state(const Value& v, SessionConfig config, RandomFill random) {
  // A missing format or version compares unequal and is refused like a wrong one.
  if (body_str(v, "format") != kFormat || body_u64(v, "v") != std::uint64_t{1}) return err("not a session state");
  if (body_str(v, "app").value_or("") != config.app || body_u64(v, "schema") != std::uint64_t{config.schema})
    return err("another app or schema");

  Session s(std::move(config), std::move(random));
  s.session_id_ = text::head_chars(body_str(v, "session").value_or(""), kSessionIdChars);
  s.seq_ = body_u64(v, "seq").value_or(0);
  // Held in a local because it may have to be raised once the imported ids are known.
  const std::uint64_t next = body_u64(v, "next_client").value_or(1);
  if (const Value* saved = v.find("saved")) {
    s.saved_q_ = body_u64(*saved, "q").value_or(0);
    s.saved_hash_ = std::string(body_str(*saved, "hash").value_or(""));
  }
  for (const Value& k : body_array(v, "locks"))
    if (k.type() == Value::Type::text) s.locks_.emplace(k.as_text());
  if (auto limit = body_u64(v, "people_limit")) s.people_limit_ = std::min(*limit, kMaxPeopleLimit);

  for (const Value& item : body_array(v, "clients")) {
    auto id64 = body_u64(item, "c");
    if (!id64) return err("client id");
    const auto id = static_cast<std::uint32_t>(*id64);
    Client c;
    c.id = id;
    c.role = parse_role(body_str(item, "role").value_or(""));
    // An unreadable role does not fail the import; the client comes in as an editor.
    if (c.role == Role::unknown) c.role = Role::editor;
    c.name = std::string(body_str(item, "name").value_or(""));
    c.device = std::string(body_str(item, "device").value_or(""));
    c.prefix = std::string(body_str(item, "prefix").value_or(""));
    c.token = std::string(body_str(item, "token").value_or(""));
    c.via = "lan";
    // A ticket that is not exactly 32 bytes long is dropped, and the client then gets no rejoin
    // code below.
    if (auto t = body_bin(item, "ticket"); t && t->size() == 32) c.ticket.assign(t->begin(), t->end());
    c.last_n = body_u64(item, "last_n").value_or(0);
    c.of = static_cast<std::uint32_t>(body_u64(item, "of").value_or(0));
    // No one is connected to the new session yet, so each client starts as gone.
    c.state = ClientState::gone;
    // If an id appears twice, the later record replaces the earlier one.
    s.clients_[id] = std::move(c);
  }

  std::uint64_t newest_q = 0;
  for (const Value& item : body_array(v, "log")) {
    auto q = body_u64(item, "q");
    if (!q) return err("log seq");
    const Value* ops = item.find("ops");
    const Value* touched = item.find("touched");
    LogEntry e;
    e.q = *q;
    e.commit = new_message("commit");
    e.commit.q = *q;
    e.commit.c = static_cast<std::uint32_t>(body_u64(item, "c").value_or(0));
    e.commit.n = body_u64(item, "n").value_or(0);
    // The body holds label, ops and touched where export_state looks for them, so an imported
    // session can be exported again.
    e.commit.b = map_body({{"c", U(e.commit.c)},
                           {"n", U(e.commit.n)},
                           {"label", T(body_str(item, "label").value_or(""))},
                           {"ops", ops ? *ops : Value()},
                           {"touched", touched ? *touched : Value::array({})}});
    newest_q = std::max(newest_q, *q);
    s.log_.push_back(std::move(e));
  }

  for (const Value& item : body_array(v, "keys")) {
    if (item.type() != Value::Type::array) return err("key");
    const auto& a = item.as_array();
    if (a.empty() || a[0].type() != Value::Type::text) return err("key name");
    const std::string key(a[0].as_text());
    // A missing or non-boolean fourth item means the key is not deleted.
    const bool deleted = a.size() > 3 && a[3].type() == Value::Type::boolean && a[3].as_bool();
    s.key_table_[key] = {uint_at(a, 1), static_cast<std::uint32_t>(uint_at(a, 2)), deleted};
    // The erase matters when a key is listed twice: a second row with 0 has to undo the value
    // revision set by the first.
    if (std::uint64_t vr = uint_at(a, 4); vr > 0)
      s.value_revs_[key] = vr;
    else
      s.value_revs_.erase(key);
  }
  for (const Value& item : body_array(v, "props")) {
    if (item.type() != Value::Type::array) return err("prop");
    const auto& a = item.as_array();
    if (a.empty() || a[0].type() != Value::Type::text) return err("prop key");
    s.prop_table_[std::string(a[0].as_text())] = {uint_at(a, 1), static_cast<std::uint32_t>(uint_at(a, 2))};
  }

  // A next id not above every imported one would hand a new joiner an imported client's id,
  // token and ticket; a seq below the log's newest q would reuse a q at the next commit.
  std::uint64_t highest = s.clients_.empty() ? 0 : s.clients_.rbegin()->first;
  // With next at 5 and 9 as the highest imported id, the result is 10; with no clients and a next
  // of 0 it is 1. Taking the highest id from the end relies on clients_ being ordered by id.
  s.next_client_ = static_cast<std::uint32_t>(std::max({next, highest + 1, std::uint64_t{1}}));
  s.seq_ = std::max(s.seq_, newest_q);

  // Must have the same form as the context in ensure_ticket_code and use the imported session id,
  // or a ticket from before the move would no longer pair.
  const Bytes rejoin = to_bytes("rejoin:" + s.session_id_);
  for (const auto& [id, c] : s.clients_) {
    if (c.ticket.empty()) continue;
    JoinCode code;
    code.kind = CodeKind::ticket;
    code.secret = c.ticket;
    code.context = rejoin;
    code.ttl = kNeverExpires;
    code.expires = kNeverExpires;
    // The same id form that ensure_ticket_code looks up, so that method finds these entries and
    // leaves them alone.
    s.store_code("h:" + std::to_string(id), std::move(code));
  }

  for (const Value& item : body_array(v, "invites")) {
    auto text = body_str(item, "code");
    auto secret = body_bin(item, "secret");
    auto left = body_u64(item, "left");
    // An incomplete or used-up invite is skipped by itself, whereas a bad client, log or key row
    // fails the whole import.
    if (!text || !secret || !left || *left == 0) continue;
    auto parts = normalize_join_code(*text);
    // The secret must agree with the code's text, and its tag must be free: of two invites with
    // one tag, the first is kept.
    if (!parts || !std::ranges::equal(parts->secret, *secret) || s.codes_.contains(parts->tag)) continue;
    JoinCode code;
    code.kind = CodeKind::invite;
    code.secret = to_bytes(parts->secret);
    code.context = to_bytes("lan:" + parts->tag);
    code.text = std::string(*text);
    // expires is set to the time left itself, with no clock value added, so it equals ttl;
    // anything above kMaxInviteLeft is cut to it.
    code.ttl = code.expires = std::min(*left, kMaxInviteLeft);
    code.one_time = body_bool(item, "one_time").value_or(false);
    s.store_code(parts->tag, std::move(code));
    // Remembered so that send_carried_codes can announce the invite to the hosts.
    s.carried_tags_.push_back(parts->tag);
  }
  return s;
}

Result<StartState> read_start_state(std::span<const std::uint8_t> bytes, std::string_view app) {
  // A state nests one level deeper than the messages it keeps (the log wraps each edit's
  // operations), so it may reach 1024 levels.
  auto decoded = decode_value(bytes, 1025);
  if (!decoded) return err("error: not a session state");
  StartState s;
  s.state = std::move(decoded->value);
  if (body_str(s.state, "app").value_or("") != app) return err("not_allowed: another app's session");
  // A state without a schema still passes here with s.schema untouched; import_state is where it
  // is refused.
  if (auto schema = body_u64(s.state, "schema")) s.schema = static_cast<std::uint32_t>(*schema);
  return s;
}

}  // namespace vt::live
