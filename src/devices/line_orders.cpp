#include "devices/line_orders.h"

#include <algorithm>
#include <array>
#include <map>

namespace vt::devices {
namespace {

using Unit = LineOrders::Unit;
using Clock = LineOrders::Clock;
using ByteSpan = std::span<const std::uint8_t>;

// What of a send a frame can take in: an RTU write is at most this long.
constexpr std::size_t kKeep = SerialFrameWatch::kTail - 1;
// Frame reads one judgement may make before it gives up and takes the send for a write.
constexpr std::size_t kBudget = 200'000;

ByteSpan head_of(const Unit& u) { return u.head; }
// The last bytes of a unit, as far as a frame can reach back into it.
ByteSpan tail_of(const Unit& u) {
  if (u.tail.empty()) return ByteSpan(u.head).last(std::min(u.head.size(), kKeep));
  return u.tail;
}

// The bytes of pieces laid one after the other, from a start in the first, as far as an RTU
// reader needs them: a write is read at most kKeep + 1 bytes long.
class Window {
 public:
  void clear() { bytes_.clear(); }
  // Adds a piece; false once the window is as long as any frame.
  bool add(ByteSpan piece) {
    const std::size_t room = SerialFrameWatch::kTail - bytes_.size();
    bytes_.insert(bytes_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(std::min(room, piece.size())));
    return bytes_.size() < SerialFrameWatch::kTail;
  }
  std::size_t size() const { return bytes_.size(); }
  ByteSpan bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

struct Judgement {
  std::size_t reads = 0;
  bool over_budget() { return ++reads > kBudget; }
};

// A write found from a start `before` bytes ahead of the judged send's first byte (0: in it), in a
// window whose judged part is `judged` bytes long: where it is, counted from that first byte.
WriteFound found_at(std::int64_t start, std::size_t length, std::size_t judged) {
  const std::int64_t last = std::min<std::int64_t>(start + static_cast<std::int64_t>(length) - 1,
                                                   static_cast<std::int64_t>(judged) - 1);
  return WriteFound{start, std::max<std::int64_t>(last, start)};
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
  // Where a write that runs past the unit's end may begin: only those reach a later piece.
  const ByteSpan t = tail_of(u);
  for (std::size_t at = 0; at < t.size(); ++at) {
    if (rtu_write_at(t, at).kind == RtuAt::Open) u.starts.push_back(static_cast<std::uint16_t>(at));
  }
  units_.push_back(std::move(u));
  // A send is of no use once two others left more than the hold after it, and a hold before now:
  // both must then reach the line after it and before any later send, which leaves it out of
  // every frame a later send can end.
  while (units_.size() > 1) {
    const auto after = units_.front().left + kGatewayHold;
    std::size_t settled = 0;
    for (const Unit& v : units_) {
      if (v.left > after && v.left + kGatewayHold < now) ++settled;
      if (settled >= 2) break;
    }
    if (settled < 2) break;
    units_.pop_front();
  }
}

LineOrders::Verdict LineOrders::check(std::uint32_t socket, std::span<const std::uint8_t> bytes,
                                      Clock::time_point now) const {
  // One socket's bytes alone keep their order: only its own watch reads them.
  if (std::all_of(units_.begin(), units_.end(), [&](const Unit& u) { return u.socket == socket; })) return {};
  if (units_.size() >= kMaxUnits) {
    // More than can be judged: these wait until older sends can no longer take part.
    return {WriteFound{0, 0}, units_.back().left + 2 * kGatewayHold};
  }
  Clock::time_point latest = Clock::time_point::min();
  auto found = judge(socket, bytes, now, true, &latest);
  if (!found) return {};
  // Would the write still be there if every recent send had to reach the line first?
  if (auto settled = judge(socket, bytes, now, false, nullptr)) return {settled, std::nullopt};
  return {found, latest + kGatewayHold};
}

std::optional<WriteFound> LineOrders::judge(std::uint32_t socket, std::span<const std::uint8_t> bytes,
                                            Clock::time_point now, bool after, Clock::time_point* latest_after) const {
  const std::size_t n = units_.size();
  // Sends of other sockets that left lately may reach the line after these.
  auto movable = [&](std::size_t j) {
    return after && units_[j].socket != socket && units_[j].left + kGatewayHold > now;
  };
  // The last two sends that cannot, of all and of each socket.
  std::array<std::ptrdiff_t, 2> fixed_last{-1, -1};
  std::map<std::uint32_t, std::array<std::ptrdiff_t, 2>> fixed_of;
  std::vector<std::size_t> right;  // sends that may come right after these
  for (std::size_t j = n; j-- > 0;) {
    auto& mine = fixed_of.try_emplace(units_[j].socket, std::array<std::ptrdiff_t, 2>{-1, -1}).first->second;
    if (movable(j)) {
      right.push_back(j);
      if (latest_after) *latest_after = std::max(*latest_after, units_[j].left);
      continue;
    }
    const auto at = static_cast<std::ptrdiff_t>(j);
    if (fixed_last[0] < 0) fixed_last[0] = at;
    else if (fixed_last[1] < 0) fixed_last[1] = at;
    if (mine[0] < 0) mine[0] = at;
    else if (mine[1] < 0) mine[1] = at;
  }
  // One send must reach the line before another: one socket's in its order, and any two that left
  // more than the hold apart.
  auto must_precede = [&](std::size_t a, std::size_t b) {
    const Unit &x = units_[a], &y = units_[b];
    if (x.socket == y.socket) return x.seq < y.seq;
    return y.left > x.left + kGatewayHold;
  };
  // Whether `j` can come right before these (or right before `chain`, itself right before these):
  // every send that must follow it is the chain or may follow these.
  auto can_end_before = [&](std::size_t j, std::ptrdiff_t chain) {
    const auto first_after = static_cast<std::ptrdiff_t>(
        std::upper_bound(units_.begin(), units_.end(), units_[j].left + kGatewayHold,
                         [](Clock::time_point t, const Unit& u) { return t < u.left; }) -
        units_.begin());
    for (std::ptrdiff_t f : fixed_last) {
      if (f >= first_after && f != chain && f != static_cast<std::ptrdiff_t>(j)) return false;
    }
    for (std::ptrdiff_t f : fixed_of.at(units_[j].socket)) {
      if (f > static_cast<std::ptrdiff_t>(j) && f != chain) return false;
    }
    if (chain >= 0 && must_precede(static_cast<std::size_t>(chain), j)) return false;
    if (chain >= 0 && units_[j].socket == units_[static_cast<std::size_t>(chain)].socket &&
        units_[j].seq + 1 != units_[static_cast<std::size_t>(chain)].seq)
      return false;
    return true;
  };
  // Whether `r` can come after `before` with nothing of `r`'s socket between them.
  auto can_follow = [&](std::size_t before, std::size_t r) {
    if (r == before || must_precede(r, before)) return false;
    return units_[r].socket != units_[before].socket || units_[before].seq + 1 == units_[r].seq;
  };

  Judgement judgement;
  Window w;
  const ByteSpan judged = bytes.first(std::min(bytes.size(), kKeep));
  const ByteSpan judged_tail = bytes.last(std::min(bytes.size(), kKeep));
  const std::int64_t tail_from = static_cast<std::int64_t>(bytes.size() - judged_tail.size());

  // Writes that run on from `w` (a start at its first byte) into sends that may follow these;
  // `left` is the send the window began in (none: these).
  std::optional<WriteFound> found;
  // Whether `r` can come after these when `left` came right before them.
  auto fits = [&](std::ptrdiff_t left, std::size_t r) {
    return left < 0 || (r != static_cast<std::size_t>(left) && !must_precede(r, static_cast<std::size_t>(left)));
  };
  auto run_on = [&](std::int64_t start, std::ptrdiff_t left) -> bool {
    const auto all = WriteFound{start, static_cast<std::int64_t>(bytes.size()) - 1};
    for (std::size_t r : right) {
      if (!fits(left, r) || (left >= 0 && !can_follow(static_cast<std::size_t>(left), r))) continue;
      if (judgement.over_budget()) return found = all, true;
      Window grown = w;
      grown.add(head_of(units_[r]));
      const RtuAt at = rtu_write_at(grown.bytes(), 0);
      bool write = at.kind == RtuAt::Write;
      if (at.kind == RtuAt::Open && grown.size() < SerialFrameWatch::kTail) {
        // It runs past that send too: into one more after a short one, else it is a write when its
        // counts are what a device checks.
        write = at.spec_counts;
        if (write && units_[r].size < 16) {
          write = false;
          for (std::size_t r2 : right) {
            if (!can_follow(r, r2) || !fits(left, r2)) continue;
            if (judgement.over_budget()) return found = all, true;
            Window again = grown;
            again.add(head_of(units_[r2]));
            const RtuAt more = rtu_write_at(again.bytes(), 0);
            if (more.kind == RtuAt::Write || (more.kind == RtuAt::Open && more.spec_counts)) {
              write = true;
              break;
            }
          }
        }
      }
      if (write) return found = all, true;
    }
    return false;
  };

  // Writes that begin in these and run on into a send that left before them.
  if (!right.empty()) {
    for (std::size_t at = 0; at < judged_tail.size(); ++at) {
      if (rtu_write_at(judged_tail, at).kind != RtuAt::Open) continue;
      w.clear();
      w.add(judged_tail.subspan(at));
      if (run_on(tail_from + static_cast<std::int64_t>(at), -1)) return found;
    }
    if (auto open = ascii_open_at_end(bytes)) {
      for (std::size_t r : right) {
        if (ascii_write_ends(open, head_of(units_[r]))) {
          return WriteFound{static_cast<std::int64_t>(open->colon), static_cast<std::int64_t>(bytes.size()) - 1};
        }
      }
    }
  }

  // Writes that begin in a send that may come right before these.
  for (std::size_t j = 0; j < n; ++j) {
    if (!can_end_before(j, -1)) continue;
    const Unit& l = units_[j];
    const ByteSpan lt = tail_of(l);
    for (std::uint16_t at : l.starts) {
      if (judgement.over_budget()) return WriteFound{0, static_cast<std::int64_t>(bytes.size()) - 1};
      const auto start = -static_cast<std::int64_t>(lt.size() - at);
      w.clear();
      w.add(lt.subspan(at));
      w.add(judged);
      const RtuAt r = rtu_write_at(w.bytes(), 0);
      if (r.kind == RtuAt::Write) return found_at(start, r.length, bytes.size());
      if (r.kind == RtuAt::Open && bytes.size() <= kKeep && w.size() < SerialFrameWatch::kTail &&
          run_on(start, static_cast<std::ptrdiff_t>(j)))
        return found;
    }
    if (l.size < 10) {
      // A short send can sit whole inside a frame: one that begins in the send before it.
      for (std::size_t k = 0; k < n; ++k) {
        if (k == j || !can_end_before(k, static_cast<std::ptrdiff_t>(j))) continue;
        const Unit& l2 = units_[k];
        const ByteSpan t2 = tail_of(l2);
        for (std::uint16_t at : l2.starts) {
          if (judgement.over_budget()) return WriteFound{0, static_cast<std::int64_t>(bytes.size()) - 1};
          w.clear();
          w.add(t2.subspan(at));
          w.add(head_of(l));
          w.add(judged);
          const RtuAt r = rtu_write_at(w.bytes(), 0);
          const auto start = -static_cast<std::int64_t>(t2.size() - at + l.size);
          if (r.kind == RtuAt::Write && r.length > t2.size() - at + l.size) return found_at(start, r.length, bytes.size());
        }
      }
    }
    if (auto open = ascii_open_at_end(lt)) {
      if (auto cr = ascii_write_ends(open, bytes)) {
        return WriteFound{-static_cast<std::int64_t>(lt.size() - open->colon), static_cast<std::int64_t>(*cr)};
      }
    }
  }
  return std::nullopt;
}

}  // namespace vt::devices
