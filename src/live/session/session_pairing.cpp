// Pairing by join code on the host side, and the code table: invites, relay room keys, client
// tickets and their notices to the hosts.
#include <algorithm>

#include "live/session/join_code.h"
#include "live/session/labels.h"
#include "live/session/session.h"

namespace vt::live {

namespace {

// Runs the host side of a two-message handshake by join code and keeps the table of codes it draws
// on. A joiner's first message names a code and gets the host's message back; the second must
// carry a matching confirmation, after which the peer is marked encrypted and its new keys are
// queued for installation. Invites, room keys, assistant keys and tickets share one table keyed by
// id, and the kind decides whether the hosts are told when an entry is used up or burned.
constexpr std::uint64_t kInviteTtl = 600000;
constexpr std::uint64_t kInviteTtlMin = 10000;
constexpr std::uint64_t kInviteTtlMax = 86400000;
constexpr std::uint64_t kRoomKeyTtl = 28800000;
constexpr std::uint32_t kTriesAllowed = 3;
// Draws of a fresh tag before the free ones are searched for.
constexpr int kTagDraws = 4;

Envelope code_gone(const std::string& kid, std::string_view reason) {
  Envelope m = new_message("code-gone");
  m.b = map_body({{"kid", Value::text(kid)}, {"reason", Value::text(std::string(reason))}});
  return m;
}


}  // namespace

// pake_kid tells the two steps apart: it is set once a first message is accepted and cleared when
// the confirmation matches.
void Session::pake(std::uint64_t conn, Peer& p, const Envelope& m, Actions& out) {
  if (p.pake_kid)
    pake_confirm(conn, p, m, out);
  else
    pake_first(conn, m, out);
}

void Session::pake_first(std::uint64_t conn, const Envelope& m, Actions& out) {
  auto mb = body_bin(m.b, "m");
  std::span<const std::uint8_t> joiner = mb ? *mb : std::span<const std::uint8_t>{};
  std::string kid(body_str(m.b, "kid").value_or(""));
  auto code = codes_.find(kid);
  // A code is already expired when expires equals now_. Missing and expired codes get the same
  // answer, so the joiner cannot tell which it was.
  if (code == codes_.end() || code->second.expires <= now_) {
    peers_.erase(conn);
    close(conn, "unknown code", out);
    return;
  }
  // The size test has to come first: without an m the span is empty and joiner[0] would read past
  // it.
  if (joiner.size() != kSpake2MessageSize || joiner[0] != static_cast<std::uint8_t>(Spake2Side::a)) {
    peers_.erase(conn);
    close(conn, "bad handshake", out);
    return;
  }
  auto pairing = host_pairing(code->second.secret, code->second.context, joiner, random_);
  if (!pairing) {
    peers_.erase(conn);
    close(conn, "bad handshake", out);
    return;
  }
  Peer& p = peers_.at(conn);
  p.kid = kid;
  p.pake_kid = kid;
  p.pairing_at = now_;
  Envelope answer = new_message("pake");
  answer.b = map_body({{"m", Value::bytes(Bytes(pairing->host_message.begin(), pairing->host_message.end()))}});
  // Moved only now, after the answer has copied host_message out of it.
  p.pairing = std::move(*pairing);
  send(conn, std::move(answer), out);
}

void Session::pake_confirm(std::uint64_t conn, Peer& p, const Envelope& m, Actions& out) {
  if (!p.pairing) return;
  Pairing pairing = std::move(*p.pairing);
  p.pairing.reset();
  // Copied out because the id is still needed after the peer is erased or pake_kid is reset.
  std::string kid = *p.pake_kid;
  auto mb = body_bin(m.b, "m");
  if (!mb || !confirm_mac_matches(pairing, PairingSide::joiner, *mb)) {
    peers_.erase(conn);
    close(conn, "wrong code", out);
    wrong_try(kid, now_, out);
    return;
  }
  Key32 mac_host = confirm_mac(pairing, PairingSide::host);
  PairingKeys keys = pairing_keys(pairing.shared_key);
  p.pake_kid.reset();
  p.trusted = true;
  p.encrypted = true;
  p.aud = pairing_audience(keys.resume);
  Key32 ticket = pairing_ticket(keys.resume);
  p.ticket.assign(ticket.begin(), ticket.end());

  Envelope answer = new_message("pake");
  answer.b = map_body({{"m", Value::bytes(Bytes(mac_host.begin(), mac_host.end()))}});
  send(conn, std::move(answer), out);
  // Queued behind the confirmation, so a caller working through the actions in order sends that
  // message before the new keys are in place.
  SessionAction install;
  install.kind = SessionAction::Kind::install_keys;
  install.conn = conn;
  install.keys = host_key_state(keys);
  out.push_back(std::move(install));

  auto code = codes_.find(kid);
  if (code == codes_.end()) return;
  // For a code that stays in the table, a success clears the count, so only wrong tries in a row
  // burn it: two wrong, one right and two more wrong leave it usable.
  code->second.tries = 0;
  if (code->second.kind == CodeKind::assistant_key) {
    // Read before the erase below, which destroys the entry.
    p.owner = code->second.owner;
    if (code->second.one_time) codes_.erase(code);
  } else if (code->second.one_time) {
    codes_.erase(code);
    send_to_hosts(code_gone(kid, "used"), out);
  }
}

// Counts a failed confirmation against the code and removes the code at the third. The hosts hear
// of a burned invite or room key, and an invite is also replaced by a new one with the same
// one_time setting and its whole ttl again, not the rest of it. A burned assistant key or ticket
// goes without a notice.
void Session::wrong_try(const std::string& kid, std::uint64_t now, Actions& out) {
  auto it = codes_.find(kid);
  if (it == codes_.end()) return;
  if (++it->second.tries < kTriesAllowed) return;
  // Moved out before the erase because kind, ttl and one_time are used afterwards.
  JoinCode burned = std::move(it->second);
  codes_.erase(it);
  if (burned.kind == CodeKind::invite || burned.kind == CodeKind::room_key)
    send_to_hosts(code_gone(kid, "wrong-tries"), out);
  if (burned.kind == CodeKind::invite) new_join_code(burned.one_time, burned.ttl, kid, now, out);
}

// Stores a fresh invite under a tag that no entry holds and tells the hosts. An expired code still
// in the table keeps its tag occupied. Returns false, with nothing stored or sent, when no tag is
// free.
bool Session::new_join_code(bool one_time, std::uint64_t ttl, const std::optional<std::string>& replaces,
                            std::uint64_t now, Actions& out) {
  std::optional<JoinCodeParts> parts;
  for (int i = 0; i < kTagDraws && !parts; ++i) {
    parts = normalize_join_code(make_join_code_text(random_));
    if (parts && codes_.contains(parts->tag)) parts.reset();
  }
  if (!parts) {
    // Drawing again until a tag is free would never end with every tag taken: pick one of the
    // free tags instead, with fresh secret characters.
    std::vector<std::string> free_tags;
    for (char a : labels::kInviteAlphabet)
      for (char b : labels::kInviteAlphabet) {
        std::string tag{a, b};
        if (!codes_.contains(tag)) free_tags.push_back(std::move(tag));
      }
    if (free_tags.empty()) return false;
    Bytes pick = random_bytes(4);
    // Four random bytes form one number, highest byte first: 0, 0, 1, 2 give 258, which with 100
    // free tags picks index 58.
    std::uint32_t r = (std::uint32_t{pick[0]} << 24) | (std::uint32_t{pick[1]} << 16) |
                      (std::uint32_t{pick[2]} << 8) | pick[3];
    auto fresh = normalize_join_code(make_join_code_text(random_));
    parts = JoinCodeParts{free_tags[r % free_tags.size()], fresh ? fresh->secret : std::string("00000")};
  }
  JoinCode code;
  code.kind = CodeKind::invite;
  code.text = parts->tag + "-" + parts->secret;
  // Only the secret half is the handshake's password. The tag serves as the table id and is bound
  // in through the context below.
  code.secret = to_bytes(parts->secret);
  code.context = to_bytes("lan:" + parts->tag);
  code.ttl = ttl;
  code.expires = now + ttl;
  code.one_time = one_time;
  Envelope m = code_message(parts->tag, code, ttl);
  if (replaces) {
    Value::Map body = m.b.as_map();
    body.emplace_back(Value::text("reason"), Value::text("wrong-tries"));
    body.emplace_back(Value::text("replaces"), Value::text(*replaces));
    m.b = Value::map(std::move(body));
  }
  // The message was built from code above, so code can be moved away here.
  store_code(parts->tag, std::move(code));
  send_to_hosts(m, out);
  return true;
}

// The "expires" field carries a time left, not the clock value in code.expires. Callers therefore
// pass it in: the full ttl for a new invite, the remainder for a carried one.
Envelope Session::code_message(const std::string& tag, const JoinCode& code, std::uint64_t expires_in) const {
  Envelope m = new_message("code");
  m.b = map_body({{"code", Value::text(code.text)},
                  {"tag", Value::text(tag)},
                  {"expires", Value::uint(expires_in)},
                  {"one_time", Value::boolean(code.one_time)}});
  return m;
}

void Session::handle_invite(const Envelope& m, Actions& out) {
  auto ttl = body_u64(m.b, "ttl");
  // A given ttl is pulled into range, so 5000 becomes 10000 and 100000000 becomes 86400000;
  // kInviteTtl applies only when none is given.
  std::uint64_t t = ttl ? std::clamp(*ttl, kInviteTtlMin, kInviteTtlMax) : kInviteTtl;
  new_join_code(body_bool(m.b, "one_time").value_or(false), t, std::nullopt, now_, out);
}

void Session::handle_uninvite(const Envelope& m, Actions& out) {
  // Ids are collected first, since erasing from codes_ inside the loop over it would invalidate
  // the loop's iterator. Without a kid, tickets are spared because clients rejoin with them.
  std::vector<std::string> kids;
  if (auto kid = body_str(m.b, "kid")) {
    kids.emplace_back(*kid);
  } else {
    for (const auto& [k, code] : codes_)
      if (code.kind != CodeKind::ticket) kids.push_back(k);
  }
  for (const auto& kid : kids)
    if (codes_.erase(kid)) send_to_hosts(code_gone(kid, "stopped"), out);
}

void Session::handle_key(const Envelope& m) {
  std::string kid(body_str(m.b, "kid").value_or(""));
  auto secret = body_bin(m.b, "secret");
  std::string_view context = body_str(m.b, "context").value_or("");
  // Unfit input is dropped without an answer: the id must be 1 to 64 bytes long, the secret at
  // least 16, and the context must begin with "relay:".
  if (kid.empty() || kid.size() > 64 || !secret || secret->size() < 16 || context.size() < 6 ||
      !context.starts_with("relay:"))
    return;
  JoinCode code;
  code.kind = CodeKind::room_key;
  code.secret.assign(secret->begin(), secret->end());
  code.context = to_bytes(context);
  code.ttl = body_u64(m.b, "ttl").value_or(kRoomKeyTtl);
  // A ttl near 2^64 lives as long as it can instead of wrapping round to an expired code.
  code.expires = code.ttl > UINT64_MAX - now_ ? UINT64_MAX : now_ + code.ttl;
  code.one_time = body_bool(m.b, "one_time").value_or(false);
  store_code(std::move(kid), std::move(code));
}

// Turns a connected client's ticket into a code it can rejoin with, under "h:" and its id, such as
// "h:7" for client 7. Nothing is stored unless the connection is encrypted, and an existing entry
// is left as it is, so repeated calls change nothing.
void Session::ensure_ticket_code(std::uint32_t c) {
  const Client* cl = client(c);
  if (!cl || !cl->conn || cl->ticket.empty()) return;
  const Peer* p = peer(*cl->conn);
  if (!p || !p->encrypted) return;
  std::string kid = "h:" + std::to_string(c);
  if (codes_.contains(kid)) return;
  JoinCode code;
  code.kind = CodeKind::ticket;
  code.secret = cl->ticket;
  code.context = to_bytes("rejoin:" + session_id_);
  code.ttl = kNeverExpires;
  code.expires = kNeverExpires;
  store_code(std::move(kid), std::move(code));
}

// Tells the hosts about the invites that import_state brought over. The list is taken and emptied
// first, so a second call sends nothing.
void Session::send_carried_codes(Actions& out) {
  std::vector<std::string> tags = std::move(carried_tags_);
  carried_tags_.clear();
  for (const auto& tag : tags) {
    auto it = codes_.find(tag);
    // An invite used, burned or withdrawn since the import is passed over.
    if (it == codes_.end() || it->second.kind != CodeKind::invite) continue;
    // Guards the unsigned subtraction: an expired invite shows 0 left instead of a huge number.
    std::uint64_t left = it->second.expires > now_ ? it->second.expires - now_ : 0;
    Envelope m = code_message(tag, it->second, left);
    Value::Map body = m.b.as_map();
    body.emplace_back(Value::text("carried"), Value::boolean(true));
    m.b = Value::map(std::move(body));
    send_to_hosts(m, out);
  }
}

}  // namespace vt::live
