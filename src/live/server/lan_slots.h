#pragma once
// Who may hold the LAN server's connection places, and who gives way to a newcomer. No sockets
// here: the server hands in what it knows of each open connection.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/ip/address.hpp>

namespace vt::live {

struct LanSlot {
  boost::asio::ip::address peer;
  std::chrono::steady_clock::time_point accepted;
  // The session paired it (a joiner waiting for the host's answer or admitted): it is never
  // given up for a newcomer, unless it stalls.
  bool paired = false;
  // Since when it has held its place without use, once that is past the grace.
  std::optional<std::chrono::steady_clock::time_point> stalled_since;
};

struct LanSlotChoice {
  enum class Kind : std::uint8_t { take, replace, refuse };
  Kind kind = Kind::refuse;
  std::size_t victim = 0;  // replace: the index of the connection that gives way

  static LanSlotChoice take() { return {Kind::take, 0}; }
  static LanSlotChoice replace(std::size_t i) { return {Kind::replace, i}; }
  static LanSlotChoice refuse() { return {Kind::refuse, 0}; }
  friend bool operator==(const LanSlotChoice&, const LanSlotChoice&) = default;
};

// A newcomer from `newcomer` among the `open` connections, with at most `limit` open and at most
// `share` from any one address (loopback included):
// - from an address that holds its share, it takes the place of that address's connection
//   stalled longest, or is refused;
// - under the limit it takes a free place;
// - at the limit it takes the place of the connection stalled longest, else of the oldest
//   unpaired connection of the address that holds the most, else it is refused.
LanSlotChoice choose_lan_slot(std::span<const LanSlot> open, const boost::asio::ip::address& newcomer,
                              std::size_t limit, std::size_t share);

}  // namespace vt::live
