#pragma once
// The orders in which a raw serial gateway can put one address's recent sends on its line. A
// gateway reads each connection (and each datagram) apart and writes what it read to the line:
// one connection's bytes keep their order, but bytes that left on two connections close together
// can reach the line either way round, since a connection's bytes can wait in the gateway (a
// child still starting, a busy machine, a lost segment sent again) while another's go first. Each
// send is taken to reach the line within `kGatewayHold` of leaving; within that, every order of
// whole sends is judged for RTU and ASCII writes that take in the new send's bytes.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "devices/device_send_gate.h"

namespace vt::devices {

// How long a gateway may hold a send's bytes before they reach its line, after another
// connection's later bytes: longer than a forked gateway takes to start a new connection's
// child, than a loaded machine keeps a ready process waiting, and than TCP takes to send a lost
// segment again (200 ms at the least, twice).
inline constexpr std::chrono::milliseconds kGatewayHold{1000};

class LineOrders {
 public:
  using Clock = std::chrono::steady_clock;

  struct Verdict {
    // Where the write is, counted from the first byte of the bytes judged; nothing when no order
    // makes one.
    std::optional<WriteFound> found;
    // The write needs bytes that left before these to reach the line after them: from this time
    // on no such order is left, and these may go (as far as those bytes go).
    std::optional<Clock::time_point> clear_at;
  };

  // Whether `bytes`, leaving on `socket` at `now`, finish a write in an order the line may carry
  // them in with the recent sends of other sockets. Changes nothing.
  Verdict check(std::uint32_t socket, std::span<const std::uint8_t> bytes, Clock::time_point now);
  // `bytes` left on `socket` at `now` (no earlier than anything added before).
  void add(std::uint32_t socket, std::span<const std::uint8_t> bytes, Clock::time_point now);

  // Sends kept at most; past it, a send waits until older ones can no longer take part.
  static constexpr std::size_t kMaxUnits = 1 << 16;

  struct Unit {
    std::uint32_t socket = 0;
    Clock::time_point left;
    std::uint64_t seq = 0;
    std::size_t size = 0;
    std::vector<std::uint8_t> head, tail;  // the first and last bytes (all of it in `head` when short)
    // Once indexed: where a write that runs past its end may begin, and an ASCII frame under way
    // at its end.
    mutable std::vector<std::uint16_t> starts;
    mutable std::optional<SerialFrameWatch::Ascii> ascii;
  };

 private:
  // One judgement: `after` lets recent sends of other sockets reach the line after these.
  std::optional<WriteFound> judge(std::uint32_t socket, std::span<const std::uint8_t> bytes, Clock::time_point now,
                                  bool after, Clock::time_point* latest_after) const;
  const Unit& at(std::uint64_t seq) const { return units_[seq - units_.front().seq]; }
  void drop_front();
  // Lets go of the sends that can no longer take part in a frame a later send ends.
  void prune(Clock::time_point now);
  // Indexes what was added since the last judgement: while one socket alone sends, nothing is.
  void index() const;

  std::deque<Unit> units_;
  std::uint64_t next_seq_ = 0;
  // Each socket's kept sends, in order.
  std::map<std::uint32_t, std::deque<std::uint64_t>> of_socket_;
  // The index, up to `indexed_` (a seq): what a write that begins in a send and runs past its end
  // has of it (from its first byte to the send's end), and for each such opening the latest send of
  // each socket that has it, so that sends alike there are judged once; the sends that end inside
  // an ASCII frame, and the short ones (a frame can hold one whole).
  mutable std::uint64_t indexed_ = 0;
  mutable std::map<std::vector<std::uint8_t>, std::map<std::uint32_t, std::uint64_t>> openings_;
  mutable std::deque<std::uint64_t> ascii_open_, short_;
};

}  // namespace vt::devices
