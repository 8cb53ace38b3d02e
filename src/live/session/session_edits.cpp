// The edit pipeline (pacing, checks, the replica round trip, commits and refusals), holds and
// locks.
#include <algorithm>

#include "common/text.h"
#include "live/session/session.h"

namespace vt::live {

namespace {

constexpr std::size_t kEditsRemoved = 1000;  // waiting edits past this remove the client
// Crossing this sends one flood warning. The flag that holds back repeats clears once fewer than
// kWarnCleared edits wait, so a queue hovering around 200 does not warn on every edit.
constexpr std::size_t kEditsWarned = 200;
constexpr std::size_t kWarnCleared = 100;
constexpr double kBudget = 100.0;  // edits at once, and per second
constexpr std::size_t kTouchedItems = 100000;
constexpr std::size_t kRefusalsKept = 1000;
constexpr std::size_t kTextChars = 200;
constexpr std::size_t kHoldKeys = 10000;
constexpr std::size_t kLockKeys = 100000;

// The first UTF-8 character of `s`.
std::string first_char(std::string_view s) {
  // Starts at 1, so the lead byte is taken as it is and the loop adds its continuation bytes
  // (10xxxxxx). An empty `s` gives an empty string, since substr clamps the count.
  std::size_t n = 1;
  while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
  return std::string(s.substr(0, n));
}


// Joins item key and field with a NUL, so that all properties of one item sit side by side in the
// ordered prop_table_ and commit_edit can erase them as one range. The NUL keeps "a" apart from
// "ab": "a\0" is no prefix of "ab\0x".
std::string prop_key(const std::string& k, const std::string& f) {
  std::string p = k;
  p += '\0';
  p += f;
  return p;
}

// The text items of body "keys", at most `limit` of them.
std::vector<std::string> key_list(const Value& body, std::size_t limit) {
  std::vector<std::string> keys;
  const Value* v = body.find("keys");
  if (!v || v->type() != Value::Type::array) return keys;
  for (const Value& k : v->as_array()) {
    if (k.type() != Value::Type::text) continue;
    // The limit counts accepted text items; items of other types are skipped without using it up.
    if (keys.size() == limit) break;
    keys.emplace_back(k.as_text());
  }
  return keys;
}

}  // namespace

// Only "k" is required; a missing or mistyped optional field leaves that member of TouchedEntry at
// its default.
std::optional<TouchedEntry> parse_touched(const Value& item) {
  if (item.type() != Value::Type::map) return std::nullopt;
  auto k = body_str(item, "k");
  if (!k) return std::nullopt;
  TouchedEntry e;
  e.k = std::string(*k);
  if (auto f = body_str(item, "f")) e.f = std::string(*f);
  e.r = body_u64(item, "r");
  // Just the first character counts, so "delete" and "d" mean the same to check_edit and
  // commit_edit.
  if (auto m = body_str(item, "m"); m && !m->empty()) e.m = first_char(*m);
  if (const Value* g = item.find("g")) {
    if (g->type() == Value::Type::boolean) e.g = g->as_bool();
    if (g->type() == Value::Type::uint) e.g = g->as_uint() > 0;
  }
  return e;
}

PendingEdit pending_edit(const Envelope& m, std::uint32_t c) {
  PendingEdit e;
  e.n = m.n;
  e.client = c;
  e.label = text::head_chars(body_str(m.b, "label").value_or(""), kTextChars);
  const Value* ops = m.b.find("ops");
  // Without "ops" the edit carries an empty array, so the validate and commit messages have the
  // field either way.
  e.ops = ops ? *ops : Value::array({});
  if (const Value* t = m.b.find("touched"); t && t->type() == Value::Type::array) {
    const auto& items = t->as_array();
    const std::size_t n = std::min(items.size(), kTouchedItems);
    e.touched.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
      if (auto entry = parse_touched(items[i])) e.touched.push_back(std::move(*entry));
  }
  return e;
}

// Routes a message by its type. An edit from a replica and a message of an unknown type are
// dropped without an answer.
void Session::pipeline_message(Client& c, std::uint64_t conn, const Envelope& m, Actions& out) {
  const std::string& t = m.t;
  if (t == "edit") {
    if (c.role != Role::replica) handle_edit(c, conn, m, out);
  } else if (t == "hold") {
    handle_hold(c, m, out);
  } else if (t == "release") {
    handle_release(c, m, out);
  } else if (t == "lock" || t == "unlock") {
    handle_lock(t == "lock", m, out);
  } else if (t == "valid") {
    handle_valid(m, out);
  } else if (t == "save") {
    handle_save(m, out);
  } else if (t == "snap") {
    handle_snap(m, out);
  } else if (t == "handover") {
    handle_handover(c, m, out);
  } else if (t == "moved") {
    handle_moved(c, m, out);
  }
}

// Queues the edit first and lets edit_pacing decide how many may move on. The edit that makes 1001
// waiting removes the client; `c` must not be used after remove_client, hence the copy-free early
// return.
void Session::handle_edit(Client& c, std::uint64_t conn, const Envelope& m, Actions& out) {
  c.edits.push_back(m);
  if (c.edits.size() > kEditsRemoved) {
    Envelope r = new_message("removed");
    r.b = map_body({{"reason", Value::text("flood")}});
    send(conn, std::move(r), out);
    remove_client(c.id, now_, true, out);
    rekey_all(out);
    return;
  }
  if (c.edits.size() > kEditsWarned && !c.flood_warned) {
    c.flood_warned = true;
    Envelope w = new_message("warn");
    w.b = map_body({{"reason", Value::text("flood")}});
    send(conn, std::move(w), out);
  }
  edit_pacing(c.id, now_);
}

// A token bucket: each edit costs 1, and the budget refills at 100 per 1000 ms up to 100. After
// 250 ms an empty budget is back at 25, so 25 edits pass and the rest wait for a later call. A
// clock that steps back counts as no time elapsed.
void Session::edit_pacing(std::uint32_t id, std::uint64_t now) {
  Client* c = find_client(id);
  if (!c) return;
  const std::uint64_t elapsed = now > c->budget_at ? now - c->budget_at : 0;
  c->budget = std::min(kBudget, c->budget + static_cast<double>(elapsed) / 1000.0 * kBudget);
  c->budget_at = now;
  while (c->budget >= 1.0 && !c->edits.empty()) {
    Envelope m = std::move(c->edits.front());
    c->edits.pop_front();
    // Numbers must rise but may skip: after 5, edit 7 passes, and a late 6 or a repeated 7 is
    // dropped.
    if (m.n <= c->last_n) continue;  // stale: dropped at no cost
    c->budget -= 1.0;
    validation_queue_.push_back(pending_edit(m, id));
    c->last_n = m.n;
  }
  if (c->edits.size() < kWarnCleared) c->flood_warned = false;
}

// Returns nothing when the edit may go ahead, otherwise the reason and, where known, the client to
// blame. Each stage walks all touched items before the next begins, so a lock on the last item is
// reported ahead of a hold on the first.
std::optional<std::pair<std::string, std::optional<std::uint32_t>>> Session::check_edit(const PendingEdit& e) const {
  using Fail = std::pair<std::string, std::optional<std::uint32_t>>;
  const Client* a = client(e.client);
  if (!a) return Fail{"gone", std::nullopt};
  if (a->role == Role::viewer || a->role == Role::replica) return Fail{"role", std::nullopt};
  for (const TouchedEntry& t : e.touched)
    if (locks_.contains(t.k)) return Fail{"locked", std::nullopt};
  for (const TouchedEntry& t : e.touched) {
    // Another client's hold stops "d", "s" and an "r" with `g` set. Creates, property changes and
    // plain "r" entries pass a held key.
    if (!(t.m == "d" || t.m == "s" || (t.m == "r" && t.g))) continue;
    auto h = holds_.find(t.k);
    if (h != holds_.end() && h->second.first != e.client) return Fail{"held", h->second.first};
  }
  for (const TouchedEntry& t : e.touched) {
    auto kt = key_table_.find(t.k);
    const bool known = kt != key_table_.end();
    const KeyRev rev = known ? kt->second : KeyRev{};
    const std::optional<std::uint32_t> changer = known ? std::optional(rev.changer) : std::nullopt;
    if (t.m == "c") {
      // A deleted key may be created again; a live one may not.
      if (known && !rev.deleted) return Fail{"exists", rev.changer};
      continue;
    }
    if (rev.deleted) return Fail{"deleted", rev.changer};
    if (t.m == "d") {
      auto v = value_revs_.find(t.k);
      // Deletes compare with the value's revision, which property changes leave alone. With the
      // value set at 5 and a property at 8, a delete based on 5 passes, while an "s" based on 5
      // fails because the key's revision is 8.
      if (t.r && v != value_revs_.end() && v->second > *t.r) return Fail{"changed", changer};
    } else if (t.m == "p") {
      if (t.r && t.f) {
        // Compares the one property's revision, so edits to different properties of the same item
        // do not refuse each other. An entry without `r` or `f` skips this check.
        auto p = prop_table_.find(prop_key(t.k, *t.f));
        const PropRev pr = p != prop_table_.end() ? p->second : PropRev{};
        if (*t.r != pr.rev) return Fail{"changed", pr.changer != 0 ? std::optional(pr.changer) : std::nullopt};
      }
    } else if (t.r && *t.r != rev.rev) {  // "s", "r" and any other letter
      return Fail{"changed", changer};
    }
  }
  return std::nullopt;
}

// Settles waiting edits in order. Without a replica the loop commits or refuses them all; with
// one, it sends the first edit that passes, parks it in validating_ and stops until handle_valid
// clears it. So each edit is checked against tables that already include the commits before it.
// Nothing starts while a handover is under way.
void Session::validation_step(Actions& out) {
  if (handover_state_ != 0 || validating_) return;
  while (!validation_queue_.empty()) {
    PendingEdit e = std::move(validation_queue_.front());
    validation_queue_.pop_front();
    if (auto fail = check_edit(e)) {
      refuse_edit(e.n, e.client, std::move(fail->first), fail->second, out);
      continue;
    }
    if (replica_client_) {
      Envelope v = new_message("validate");
      // The number commit_edit will hand out next: with seq_ at 41 the replica is asked about 42.
      v.q = seq_ + 1;
      v.b = map_body({{"c", Value::uint(e.client)},
                      {"n", Value::uint(e.n)},
                      {"label", Value::text(e.label)},
                      {"ops", e.ops}});
      send_to_client(*replica_client_, std::move(v), out);
      validating_ = std::move(e);
      return;
    }
    commit_edit(e, out);
  }
}

// Takes the replica's verdict on the parked edit. An answer with nothing parked is ignored, and
// validating_ is cleared first so that validation_step can move on whatever the outcome.
void Session::handle_valid(const Envelope& m, Actions& out) {
  if (!validating_) return;
  PendingEdit e = std::move(*validating_);
  validating_.reset();
  if (handover_state_ != 0) {
    // Goes back to the front, not the end, to keep its place ahead of edits that came later.
    validation_queue_.push_front(std::move(e));
    return;
  }
  if (body_u64(m.b, "n") != e.n || body_u64(m.b, "c") != std::uint64_t{e.client}) {
    refuse_edit(e.n, e.client, "invalid", std::nullopt, out);
  } else if (body_bool(m.b, "ok") == true) {
    // A missing "ok" does not equal true, so it refuses the edit just as false does.
    commit_edit(e, out);
  } else {
    auto reason = body_str(m.b, "reason");
    refuse_edit(e.n, e.client, reason ? text::head_chars(*reason, kTextChars) : "invalid", std::nullopt, out);
  }
}

// Gives the edit the next sequence number, stamps it on the tables check_edit reads, then
// broadcasts and logs the commit.
void Session::commit_edit(const PendingEdit& e, Actions& out) {
  const std::uint64_t q = ++seq_;
  const std::uint32_t a = e.client;
  Value::Array touched;
  touched.reserve(e.touched.size());
  for (const TouchedEntry& t : e.touched) {
    if (t.m == "p") {
      // Raises the key's revision but not value_revs_, which is what lets a delete ignore property
      // changes.
      KeyRev& k = key_table_[t.k];
      k.rev = q;
      k.changer = a;
      if (t.f) prop_table_[prop_key(t.k, *t.f)] = {q, a};
    } else if (t.m != "r") {
      // A delete keeps its entry, marked deleted, so later edits can be refused with "deleted" and
      // the name of who did it. An "r" entry changes no table.
      key_table_[t.k] = {q, a, t.m == "d"};
      value_revs_[t.k] = q;
      if (t.m == "c") {
        // A created item starts without property revisions; those left by an earlier item under
        // the same key would refuse edits to the new one.
        const std::string from = prop_key(t.k, "");
        auto it = prop_table_.lower_bound(from);
        while (it != prop_table_.end() && it->first.starts_with(from)) it = prop_table_.erase(it);
      }
      if (auto h = t.m == "d" ? holds_.find(t.k) : holds_.end(); h != holds_.end()) {
        // Deleting an item ends its hold, and that notice goes out ahead of the commit itself.
        drop_hold(h);
        broadcast(holds_message({}, {Value::text(t.k)}), std::nullopt, out);
      }
    }
    Value::Map item{{Value::text("k"), Value::text(t.k)}, {Value::text("m"), Value::text(t.m)}};
    if (t.f) item.emplace_back(Value::text("f"), Value::text(*t.f));
    touched.push_back(Value::map(std::move(item)));
  }
  Envelope c = new_message("commit");
  c.q = q;
  c.c = a;
  c.n = e.n;
  c.b = map_body({{"c", Value::uint(a)},
                  {"n", Value::uint(e.n)},
                  {"label", Value::text(e.label)},
                  {"ops", e.ops},
                  {"touched", Value::array(std::move(touched))}});
  broadcast(c, std::nullopt, out);
  // Moved into the log last, since the broadcast above still needs it. The oldest commits fall out
  // past log_limit.
  log_.push_back({q, std::move(c)});
  while (log_.size() > config_.log_limit) log_.pop_front();
}

// Tells the author and also stores the refusal in its client record, up to the latest 1000. An
// author whose record is gone gets nothing stored.
void Session::refuse_edit(std::uint64_t n, std::uint32_t author, std::string reason, std::optional<std::uint32_t> by,
                          Actions& out) {
  std::vector<std::pair<std::string, Value>> body{{"n", Value::uint(n)}, {"reason", Value::text(std::move(reason))}};
  if (by) {
    body.emplace_back("by", Value::uint(*by));
    if (const Client* b = client(*by)) body.emplace_back("by_name", Value::text(b->name));
  }
  Envelope r = new_message("refuse");
  r.n = n;
  r.b = map_body(std::move(body));
  if (Client* a = find_client(author)) {
    a->refusals.push_back({n, r.b});
    while (a->refusals.size() > kRefusalsKept) a->refusals.pop_front();
  }
  send_to_client(author, std::move(r), out);
}

Envelope Session::holds_message(Value::Map set, Value::Array clear) {
  Envelope m = new_message("holds");
  m.b = map_body({{"set", Value::map(std::move(set))}, {"clear", Value::array(std::move(clear))}});
  return m;
}

// First come, first served: a free key goes to the caller, the caller's own hold gets a new lease,
// and another client's hold is left as it is. Renewals are not broadcast, as the holder stays the
// same.
void Session::handle_hold(const Client& c, const Envelope& m, Actions& out) {
  Value::Map set;
  for (std::string& key : key_list(m.b, kHoldKeys)) {
    auto it = holds_.find(key);
    if (it == holds_.end()) {
      set.emplace_back(Value::text(key), Value::uint(c.id));
      put_hold(key, c.id, now_ + kHoldLease);
    } else if (it->second.first == c.id) {
      put_hold(key, c.id, now_ + kHoldLease);
    }
  }
  if (!set.empty()) broadcast(holds_message(std::move(set), {}), std::nullopt, out);
}

void Session::handle_release(const Client& c, const Envelope& m, Actions& out) {
  Value::Array clear;
  if (body_bool(m.b, "all") == true) {
    for (auto it = holds_.begin(); it != holds_.end();) {
      if (it->second.first == c.id) {
        clear.push_back(Value::text(it->first));
        // Erasing invalidates the iterator, so the walk goes on from the one drop_hold returns.
        it = drop_hold(it);
      } else {
        ++it;
      }
    }
  } else {
    for (const std::string& key : key_list(m.b, SIZE_MAX)) {
      auto it = holds_.find(key);
      if (it == holds_.end() || it->second.first != c.id) continue;
      drop_hold(it);
      clear.push_back(Value::text(key));
    }
  }
  if (!clear.empty()) broadcast(holds_message({}, std::move(clear)), std::nullopt, out);
}

// Keeps holds_ and hold_ends_ in step: each hold has exactly one (end, key) entry in the index.
void Session::put_hold(const std::string& key, std::uint32_t c, std::uint64_t end) {
  auto [it, fresh] = holds_.try_emplace(key, c, end);
  if (!fresh) {
    // Must come before the new end is stored, because the old end is needed to find the index
    // entry.
    hold_ends_.erase({it->second.second, key});
    it->second = {c, end};
  }
  hold_ends_.emplace(end, key);
}

Session::HoldMap::iterator Session::drop_hold(HoldMap::iterator it) {
  hold_ends_.erase({it->second.second, it->first});
  return holds_.erase(it);
}

// The index is ordered by end, so the walk stops at the first hold still running. A hold that ends
// exactly at now_ lasts until a later pass.
void Session::expire_holds(Actions& out) {
  // The notice lists the keys in key order, as a walk over every hold would.
  std::vector<std::string> gone;
  while (!hold_ends_.empty() && hold_ends_.begin()->first < now_) {
    auto node = hold_ends_.extract(hold_ends_.begin());
    // Erase by key before the next line moves the key out of the node.
    holds_.erase(node.value().second);
    gone.push_back(std::move(node.value().second));
  }
  if (gone.empty()) return;
  std::sort(gone.begin(), gone.end());
  Value::Array clear;
  clear.reserve(gone.size());
  for (auto& k : gone) clear.push_back(Value::text(std::move(k)));
  broadcast(holds_message({}, std::move(clear)), std::nullopt, out);
}

// Reports just the keys whose state changed; locking a locked key or unlocking a free one adds
// nothing, and if no key changed, no notice is sent.
void Session::handle_lock(bool lock, const Envelope& m, Actions& out) {
  Value::Array add, del;
  for (std::string& key : key_list(m.b, kLockKeys)) {
    if (lock) {
      auto [it, fresh] = locks_.insert(std::move(key));
      if (fresh) add.push_back(Value::text(*it));
    } else if (locks_.erase(key) > 0) {
      del.push_back(Value::text(std::move(key)));
    }
  }
  if (add.empty() && del.empty()) return;
  Envelope n = new_message("locks");
  n.b = map_body({{"add", Value::array(std::move(add))}, {"del", Value::array(std::move(del))}});
  broadcast(n, std::nullopt, out);
}

}  // namespace vt::live
