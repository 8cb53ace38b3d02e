#include "devices/line_orders.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <set>

namespace vt::devices {
namespace {

using Unit = LineOrders::Unit;
using Clock = LineOrders::Clock;
using ByteSpan = std::span<const std::uint8_t>;

// What of a send a frame can take in: an RTU write is at most one byte longer.
constexpr std::size_t kKeep = SerialFrameWatch::kTail - 1;
// Frame reads one judgement may make; past them it takes the send for a write.
constexpr std::size_t kBudget = 100'000;
// A send this short can sit whole inside a frame of fixed length.
constexpr std::size_t kShort = 8;
// Bytes of a following send read first; all of them only when a frame runs on past these.
constexpr std::size_t kFirstLook = 16;

// Whether an RTU reader takes `b` for the function of a write.
bool write_byte(std::uint8_t b) { return rtu_write_at(std::array<std::uint8_t, 2>{0, b}, 0).kind != RtuAt::None; }

ByteSpan tail_of(const Unit& u) {
  if (u.tail.empty()) return ByteSpan(u.head).last(std::min(u.head.size(), kKeep));
  return u.tail;
}

// An RTU reader that starts at the first byte of `first` and reads on into `rest`, one piece after
// the other.
RtuAt read_across(ByteSpan first, std::initializer_list<ByteSpan> rest) {
  std::array<std::uint8_t, SerialFrameWatch::kTail> buf;  // only what `fill` wrote is read
  std::size_t size = 0;
  auto fill = [&](std::size_t look) {
    size = std::min(first.size(), buf.size());
    std::copy_n(first.begin(), size, buf.begin());
    bool more = false;
    for (ByteSpan piece : rest) {
      const std::size_t take = std::min({piece.size(), buf.size() - size, look});
      std::copy_n(piece.begin(), take, buf.begin() + static_cast<std::ptrdiff_t>(size));
      size += take;
      more = more || take < piece.size();
      if (take < piece.size()) break;
    }
    return more;
  };
  const bool more = fill(kFirstLook);
  RtuAt at = rtu_write_at(ByteSpan(buf.data(), size), 0);
  if (more && at.kind == RtuAt::Open && (at.length == 0 || at.length > size)) {
    fill(buf.size());
    at = rtu_write_at(ByteSpan(buf.data(), size), 0);
  }
  return at;
}

}  // namespace

void LineOrders::add(std::uint32_t socket, std::span<const std::uint8_t> bytes, Clock::time_point now) {
  Unit u;
  u.socket = socket;
  u.left = now;
  u.seq = next_seq_++;
  u.size = bytes.size();
  if (bytes.size() <= 2 * kKeep) {
    u.head.assign(bytes.begin(), bytes.end());
  } else {
    u.head.assign(bytes.begin(), bytes.begin() + kKeep);
    u.tail.assign(bytes.end() - kKeep, bytes.end());
  }
  of_socket_[socket].push_back(u.seq);
  units_.push_back(std::move(u));
  prune(now);
}

void LineOrders::prune(Clock::time_point now) {
  // A send takes part in no frame a later send can end once two others that must reach the line
  // after it (its own socket's later ones, or any that left more than the hold after it) can no
  // longer wait: both then come between it and any later send.
  while (units_.size() > 1) {
    const Unit& front = units_.front();
    const auto& mine = of_socket_.at(front.socket);
    const bool own_settled = mine.size() >= 3 && at(mine[2]).left + kGatewayHold < now;
    const auto later = std::upper_bound(units_.begin(), units_.end(), front.left + kGatewayHold,
                                        [](Clock::time_point when, const Unit& v) { return when < v.left; });
    const bool others_settled = units_.end() - later >= 2 && std::next(later)->left + kGatewayHold < now;
    if (!own_settled && !others_settled && units_.size() <= kMaxUnits) break;
    drop_front();
  }
}

void LineOrders::index() const {
  if (units_.empty()) return;
  for (std::uint64_t seq = std::max(indexed_, units_.front().seq); seq < next_seq_; ++seq) {
    const Unit& u = at(seq);
    // Where a write that runs past the send's end may begin: only those reach a later send.
    const ByteSpan t = tail_of(u);
    for (std::size_t from = 0; from < t.size(); ++from) {
      if (rtu_write_at(t, from).kind != RtuAt::Open) continue;
      u.starts.push_back(static_cast<std::uint16_t>(from));
      openings_[std::vector<std::uint8_t>(t.begin() + static_cast<std::ptrdiff_t>(from), t.end())][u.socket] = u.seq;
    }
    u.ascii = ascii_open_at_end(t);
    if (u.ascii) ascii_open_.push_back(u.seq);
    if (u.size <= kShort) short_.push_back(u.seq);
  }
  indexed_ = next_seq_;
}

void LineOrders::drop_front() {
  const Unit& u = units_.front();
  auto mine = of_socket_.find(u.socket);
  mine->second.pop_front();
  if (mine->second.empty()) of_socket_.erase(mine);
  const ByteSpan t = tail_of(u);
  for (std::uint16_t from : u.starts) {
    auto key = openings_.find(std::vector<std::uint8_t>(t.begin() + from, t.end()));
    if (key == openings_.end()) continue;
    auto latest = key->second.find(u.socket);
    if (latest != key->second.end() && latest->second == u.seq) key->second.erase(latest);
    if (key->second.empty()) openings_.erase(key);
  }
  if (!ascii_open_.empty() && ascii_open_.front() == u.seq) ascii_open_.pop_front();
  if (!short_.empty() && short_.front() == u.seq) short_.pop_front();
  units_.pop_front();
}

LineOrders::Verdict LineOrders::check(std::uint32_t socket, std::span<const std::uint8_t> bytes,
                                      Clock::time_point now) {
  // One socket's bytes alone keep their order: only its own watch reads them.
  if (of_socket_.empty() || (of_socket_.size() == 1 && of_socket_.begin()->first == socket)) return {};
  prune(now);
  if (units_.size() >= kMaxUnits) {
    // More than can be judged: these wait, and look again, until older sends can no longer take part.
    return {WriteFound{0, 0}, now + kGatewayHold / 20};
  }
  index();
  Clock::time_point latest = Clock::time_point::min();
  auto found = judge(socket, bytes, now, true, &latest);
  if (!found) return {};
  // Would the write still be there if every recent send had to reach the line first?
  if (auto settled = judge(socket, bytes, now, false, nullptr)) return {settled, std::nullopt};
  return {found, std::max(latest + kGatewayHold, now + std::chrono::milliseconds(1))};
}

std::optional<WriteFound> LineOrders::judge(std::uint32_t socket, std::span<const std::uint8_t> bytes,
                                            Clock::time_point now, bool after, Clock::time_point* latest_after) const {
  constexpr std::uint64_t kNone = ~std::uint64_t{0};
  // Of each socket, the sends that must reach the line before these (the last two) and the
  // later ones, which may come after these: another socket's that left within the hold.
  struct Sends {
    std::array<std::uint64_t, 2> fixed{kNone, kNone};
    std::deque<std::uint64_t>::const_iterator movable, end;
  };
  std::map<std::uint32_t, Sends> sockets;
  std::array<std::uint64_t, 3> fixed{kNone, kNone, kNone};  // the last three of all, newest first
  auto note_fixed = [&](std::uint64_t seq) {
    for (auto& f : fixed) {
      if (f == kNone || seq > f) std::swap(f, seq);
      if (seq == kNone) break;
    }
  };
  for (const auto& [id, seqs] : of_socket_) {
    Sends& s = sockets[id];
    s.end = seqs.end();
    s.movable = seqs.end();
    if (after && id != socket) {
      s.movable = std::partition_point(seqs.begin(), seqs.end(),
                                       [&](std::uint64_t q) { return at(q).left + kGatewayHold <= now; });
    }
    const auto fixed_count = s.movable - seqs.begin();
    if (fixed_count >= 1) s.fixed[0] = *(s.movable - 1);
    if (fixed_count >= 2) s.fixed[1] = *(s.movable - 2);
    for (std::uint64_t q : s.fixed)
      if (q != kNone) note_fixed(q);
    for (auto m = s.movable; m != s.end; ++m) {
      if (latest_after) *latest_after = std::max(*latest_after, at(*m).left);
    }
  }
  auto must_precede = [&](const Unit& x, const Unit& y) {
    if (x.socket == y.socket) return x.seq < y.seq;
    return y.left > x.left + kGatewayHold;
  };
  // Whether `u` can come right before these, or right before `chain` when that comes right before
  // these: every send that must follow it is the chain or may follow these.
  auto can_end_before = [&](const Unit& u, const Unit* chain) {
    for (std::uint64_t f : fixed) {
      if (f == kNone || f == u.seq || (chain && f == chain->seq)) continue;
      if (at(f).left > u.left + kGatewayHold) return false;
    }
    for (std::uint64_t f : sockets.at(u.socket).fixed) {
      if (f != kNone && f > u.seq && !(chain && f == chain->seq)) return false;
    }
    if (chain) {
      if (must_precede(*chain, u)) return false;
      if (u.socket == chain->socket && u.seq + 1 != chain->seq) return false;
    }
    return true;
  };
  // Whether `r` can come after these with `left` right before them, and right after `before`.
  auto can_follow = [&](const Unit* left, const Unit* before, const Unit& r) {
    if (left && (r.seq == left->seq || must_precede(r, *left))) return false;
    if (left && r.socket == left->socket && left->seq + 1 != r.seq && !before) return false;
    if (before && (r.seq == before->seq || must_precede(r, *before))) return false;
    if (before && r.socket == before->socket && before->seq + 1 != r.seq) return false;
    return true;
  };

  std::size_t reads = 0;
  const auto everything = WriteFound{0, static_cast<std::int64_t>(bytes.size()) - 1};
  std::optional<WriteFound> found;
  // Each send that may come right after these.
  auto for_each_right = [&](auto&& visit) {
    for (const auto& [id, s] : sockets) {
      for (auto m = s.movable; m != s.end; ++m) {
        if (visit(at(*m))) return true;
      }
    }
    return false;
  };
  // A write that begins in `opening` (bytes up to the end of these, or of the send before them)
  // and runs on into sends that may follow these.
  auto runs_on = [&](ByteSpan opening, std::initializer_list<ByteSpan> between, const Unit* left,
                     std::int64_t start) {
    std::vector<std::uint8_t> lead(opening.begin(), opening.end());
    for (ByteSpan b : between) lead.insert(lead.end(), b.begin(), b.end());
    return for_each_right([&](const Unit& r) {
      if (!can_follow(left, nullptr, r)) return false;
      // When the function is that send's first byte, only a send that begins with one can follow.
      if (lead.size() == 1 && (r.head.empty() || !write_byte(r.head[0]))) return false;
      if (++reads > kBudget) return found = everything, true;
      const RtuAt read = read_across(lead, {ByteSpan(r.head)});
      bool write = read.kind == RtuAt::Write;
      if (read.kind == RtuAt::Open && lead.size() + r.size < SerialFrameWatch::kTail &&
          (read.length == 0 || read.length > lead.size() + r.size)) {
        // It runs past that send too: into one more after a short one, else it is a write when its
        // counts are what a device checks.
        write = read.spec_counts;
        if (write && r.size <= kShort) {
          write = for_each_right([&](const Unit& r2) {
            if (!can_follow(left, &r, r2)) return false;
            if (++reads > kBudget) return true;
            const RtuAt more = read_across(lead, {ByteSpan(r.head), ByteSpan(r2.head)});
            return more.kind == RtuAt::Write || (more.kind == RtuAt::Open && more.spec_counts);
          });
        }
      }
      if (write) found = WriteFound{start, static_cast<std::int64_t>(bytes.size()) - 1};
      return write;
    });
  };

  const ByteSpan judged = bytes.first(std::min(bytes.size(), kKeep));
  const ByteSpan judged_tail = bytes.last(std::min(bytes.size(), kKeep));
  const auto tail_from = static_cast<std::int64_t>(bytes.size() - judged_tail.size());
  const bool any_right = std::any_of(sockets.begin(), sockets.end(), [](const auto& s) { return s.second.movable != s.second.end; });

  // Writes that begin in these and run on into a send that left before them.
  if (any_right) {
    for (std::size_t from = 0; from < judged_tail.size(); ++from) {
      if (rtu_write_at(judged_tail, from).kind != RtuAt::Open) continue;
      if (runs_on(judged_tail.subspan(from), {}, nullptr, tail_from + static_cast<std::int64_t>(from))) return found;
    }
    if (auto open = ascii_open_at_end(bytes)) {
      const bool write = for_each_right([&](const Unit& r) { return ascii_write_ends(open, r.head).has_value(); });
      if (write) return WriteFound{static_cast<std::int64_t>(open->colon), static_cast<std::int64_t>(bytes.size()) - 1};
    }
  }

  // Writes that begin in a send that may come right before these: each opening once, in the
  // latest send of each socket that has it.
  for (const auto& [opening, latest] : openings_) {
    for (const auto& [id, seq] : latest) {
      const Unit& l = at(seq);
      if (!can_end_before(l, nullptr)) continue;
      if (++reads > kBudget) return everything;
      const auto start = -static_cast<std::int64_t>(opening.size());
      const RtuAt read = read_across(opening, {judged});
      if (read.kind == RtuAt::Write) {
        return WriteFound{start, std::min<std::int64_t>(start + static_cast<std::int64_t>(read.length) - 1,
                                                        static_cast<std::int64_t>(bytes.size()) - 1)};
      }
      if (read.kind == RtuAt::Open && bytes.size() < kKeep && any_right &&
          (read.length == 0 || read.length > opening.size() + bytes.size()) && runs_on(opening, {bytes}, &l, start))
        return found;
      break;  // one feasible send with this opening is enough
    }
  }
  // A short send right before these can sit whole inside a frame that begins in the send before it:
  // only openings whose frame runs on past the next two bytes at least can hold one.
  std::vector<std::pair<const std::vector<std::uint8_t>*, const std::map<std::uint32_t, std::uint64_t>*>> wide;
  for (const auto& [opening, latest] : openings_) {
    const RtuAt open = rtu_write_at(opening, 0);
    if (open.length == 0 || open.length > opening.size() + 2) wide.push_back({&opening, &latest});
  }
  std::set<std::pair<std::uint32_t, std::vector<std::uint8_t>>> seen_short;
  if (!wide.empty()) {
    for (std::uint64_t s_seq : short_) {
      const Unit& l = at(s_seq);
      if (!can_end_before(l, nullptr) || !seen_short.insert({l.socket, l.head}).second) continue;
      for (const auto& [opening, latest] : wide) {
        if (opening->size() == 1 && (l.head.empty() || !write_byte(l.head[0]))) continue;
        const RtuAt open = rtu_write_at(*opening, 0);
        if (open.length != 0 && open.length <= opening->size() + l.size) continue;
        for (const auto& [id, seq2] : *latest) {
          const Unit& l2 = at(seq2);
          if (seq2 == s_seq || !can_end_before(l2, &l)) continue;
          if (++reads > kBudget) return everything;
          const RtuAt read = read_across(*opening, {ByteSpan(l.head), judged});
          if (read.kind == RtuAt::Write && read.length > opening->size() + l.size) {
            const auto start = -static_cast<std::int64_t>(opening->size() + l.size);
            return WriteFound{start, std::min<std::int64_t>(start + static_cast<std::int64_t>(read.length) - 1,
                                                            static_cast<std::int64_t>(bytes.size()) - 1)};
          }
          break;
        }
      }
    }
  }
  // An ASCII frame that a send right before these left open.
  for (std::uint64_t seq : ascii_open_) {
    const Unit& l = at(seq);
    if (!can_end_before(l, nullptr)) continue;
    if (auto cr = ascii_write_ends(l.ascii, bytes)) {
      return WriteFound{-static_cast<std::int64_t>(tail_of(l).size() - l.ascii->colon), static_cast<std::int64_t>(*cr)};
    }
  }
  return std::nullopt;
}

}  // namespace vt::devices
