#include "live/server/lan_slots.h"

#include <map>

namespace vt::live {

LanSlotChoice choose_lan_slot(std::span<const LanSlot> open, const boost::asio::ip::address& newcomer,
                              std::size_t limit, std::size_t share) {
  std::map<boost::asio::ip::address, std::size_t> held;
  for (const LanSlot& s : open) ++held[s.peer];

  // The connection stalled longest among those `from` allows.
  auto longest_stalled = [&](auto from) -> std::optional<std::size_t> {
    std::optional<std::size_t> worst;
    for (std::size_t i = 0; i < open.size(); ++i) {
      const LanSlot& s = open[i];
      if (!s.stalled_since || !from(s)) continue;
      if (!worst || *s.stalled_since < *open[*worst].stalled_since) worst = i;
    }
    return worst;
  };

  if (held[newcomer] >= share) {
    // One address never holds more: a newcomer from it only takes a stalled place of its own.
    if (auto v = longest_stalled([&](const LanSlot& s) { return s.peer == newcomer; })) return LanSlotChoice::replace(*v);
    return LanSlotChoice::refuse();
  }
  if (open.size() < limit) return LanSlotChoice::take();
  if (auto v = longest_stalled([](const LanSlot&) { return true; })) return LanSlotChoice::replace(*v);
  // Peers that never pair would otherwise keep every joiner out: the address that holds the
  // most gives up its oldest connection that has not paired.
  std::optional<std::size_t> victim;
  std::size_t victim_held = 0;
  for (std::size_t i = 0; i < open.size(); ++i) {
    const LanSlot& s = open[i];
    if (s.paired) continue;
    const std::size_t h = held[s.peer];
    if (!victim || h > victim_held || (h == victim_held && s.accepted < open[*victim].accepted)) {
      victim = i;
      victim_held = h;
    }
  }
  if (victim) return LanSlotChoice::replace(*victim);
  return LanSlotChoice::refuse();
}

}  // namespace vt::live
