#pragma once
// Byte strings of device packets that the gate's and the sockets' tests both build.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace vt::testing {

using PacketBytes = std::vector<std::uint8_t>;

inline PacketBytes cat(std::initializer_list<PacketBytes> parts) {
  PacketBytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An MQTT remaining length of `n`, in its shortest form.
inline PacketBytes remaining(std::size_t n) {
  PacketBytes out;
  do {
    auto d = static_cast<std::uint8_t>(n % 128);
    n /= 128;
    if (n) d |= 0x80;
    out.push_back(d);
  } while (n);
  return out;
}

}  // namespace vt::testing
