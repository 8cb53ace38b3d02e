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

// A Modbus RTU frame: `frame` (unit, function, data) and its CRC-16, low byte first.
inline PacketBytes rtu(PacketBytes frame) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t byte : frame) {
    crc ^= byte;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

// A Modbus ASCII frame: ':', `frame` (unit, function, data) in upper-case hex, its LRC, CR LF.
inline PacketBytes ascii(const PacketBytes& frame) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  PacketBytes out = {':'};
  std::uint8_t sum = 0;
  auto put = [&](std::uint8_t b) {
    out.push_back(static_cast<std::uint8_t>(kHex[b >> 4]));
    out.push_back(static_cast<std::uint8_t>(kHex[b & 15]));
  };
  for (std::uint8_t b : frame) {
    sum = static_cast<std::uint8_t>(sum + b);
    put(b);
  }
  put(static_cast<std::uint8_t>(-sum));
  out.push_back('\r');
  out.push_back('\n');
  return out;
}

}  // namespace vt::testing
