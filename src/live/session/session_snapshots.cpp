// Save points and the snapshots that bring a joiner up to date.
#include <algorithm>

#include "common/text.h"
#include "live/session/session.h"

namespace vt::live {

namespace {

// Records save points and brings joiners up to date one after another. While snapshot_for_ names a
// joiner, the others wait in the queue; the request goes to a replica or a joined host, and the
// snapshot that comes back is passed on as key revisions, then data chunks, then the commits made
// after it. Finishing one joiner clears snapshot_for_ and starts on the next.
constexpr std::size_t kRevsPerMessage = 10000;
constexpr std::size_t kHashChars = 200;

}  // namespace

void Session::handle_save(const Envelope& m, Actions& out) {
  auto q = body_u64(m.b, "q");
  // A save point beyond the newest commit is cut back: with seq_ at 40, a q of 55 is stored as 40.
  saved_q_ = q ? std::min(*q, seq_) : seq_;
  saved_hash_ = text::head_chars(body_str(m.b, "hash").value_or(""), kHashChars);
  const Value* at = m.b.find("at");
  Envelope s = new_message("saved");
  s.b = map_body({{"q", Value::uint(saved_q_)}, {"hash", Value::text(saved_hash_)}, {"at", at ? *at : Value()}});
  broadcast(s, std::nullopt, out);
}

void Session::serve_snapshots(Actions& out) {
  if (snapshot_for_) return;
  while (!snapshot_queue_.empty()) {
    const std::uint32_t f = snapshot_queue_.front();
    snapshot_queue_.pop_front();
    const Client* fc = client(f);
    // A queued client may have left before its turn came.
    if (!fc || fc->state != ClientState::joined) continue;
    std::optional<std::uint32_t> source = replica_client_;
    if (!source)
      for (const auto& [id, c] : clients_)
        if (c.role == Role::host && c.state == ClientState::joined) {
          source = id;
          break;
        }
    if (source && *source != f) {
      snapshot_for_ = f;
      Envelope r = new_message("snapreq");
      r.b = map_body({{"for", Value::uint(f)}});
      send_to_client(*source, std::move(r), out);
      return;
    }
    // No source (or the joiner is the source): an empty snapshot, then the log while it still
    // reaches back to the first commit.
    Envelope e = new_message("snap");
    e.b = map_body({{"i", Value::uint(0)}, {"of", Value::uint(0)}});
    send_to_client(f, std::move(e), out);
    if (!log_.empty() && log_.front().q <= 1)
      for (const LogEntry& l : log_) send_to_client(f, l.commit, out);
  }
}

void Session::handle_snap(const Envelope& m, Actions& out) {
  // A late snapshot for an earlier joiner is dropped, and so is one without "for", as an empty
  // optional does not equal a number.
  if (!snapshot_for_ || body_u64(m.b, "for") != std::uint64_t{*snapshot_for_}) return;
  const std::uint32_t x = *snapshot_for_;
  auto bq = body_u64(m.b, "q");
  const std::uint64_t q = bq ? std::min(*bq, seq_) : seq_;
  auto data = body_bin(m.b, "data").value_or(std::span<const std::uint8_t>{});
  const std::string enc(body_str(m.b, "enc").value_or(""));

  // key_table is ordered by the keys' bytes, as "revs" wants.
  Value::Map revs;
  auto flush = [&] {
    Envelope r = new_message("revs");
    r.q = q;
    r.b = map_body({{"keys", Value::map(std::move(revs))}});
    // Puts the moved-from map back to a known empty state for the next batch.
    revs = {};
    send_to_client(x, std::move(r), out);
  };
  for (const auto& [key, rev] : key_table_) {
    // A key changed after the snapshot is left out; its change arrives with the commits sent at
    // the end.
    if (rev.rev < 1 || rev.rev > q) continue;
    revs.emplace_back(Value::text(key), Value::uint(rev.rev));
    if (revs.size() == kRevsPerMessage) flush();
  }
  if (!revs.empty()) flush();

  // Rounds up, and sends one message even for empty data: 2 * kStateChunk + 1 bytes make 3 chunks,
  // 0 bytes make 1.
  const std::size_t count = data.empty() ? 1 : (data.size() + kStateChunk - 1) / kStateChunk;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t from = i * kStateChunk;
    const std::size_t len = std::min(kStateChunk, data.size() - std::min(from, data.size()));
    std::vector<std::pair<std::string, Value>> body{
        {"i", Value::uint(i)},
        {"of", Value::uint(count)},
        {"data", Value::bytes(Bytes(data.begin() + static_cast<std::ptrdiff_t>(from),
                                    data.begin() + static_cast<std::ptrdiff_t>(from + len)))}};
    if (i == 0) {
      body.emplace_back("enc", Value::text(enc));
      body.emplace_back("bytes", Value::uint(data.size()));
    }
    Envelope s = new_message("snap");
    s.q = q;
    s.b = map_body(std::move(body));
    send_to_client(x, std::move(s), out);
  }
  // Commits up to q are already part of the snapshot, so only later ones follow.
  for (const LogEntry& l : log_)
    if (l.q > q) send_to_client(x, l.commit, out);
  // Has to be cleared before serve_snapshots, which returns at once while it is set.
  snapshot_for_.reset();
  serve_snapshots(out);
}

}  // namespace vt::live
