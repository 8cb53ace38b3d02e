// The BACnet rule of the device byte gate. The first input byte picks the socket (odd: the
// discovery socket); the rest is the datagram. Whatever the gate admits must be a Who-Is, or
// off the discovery socket a non-segmented ReadProperty, at the APDU start worked out here.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "devices/device_send_gate.h"

namespace {

// Where the APDU starts: after the BVLC header, the NPDU version and control, the destination
// (network, length, address), the source (network, length, address) and the hop count.
std::optional<std::size_t> apdu_start(std::span<const std::uint8_t> m) {
  const std::uint8_t control = m[5];
  std::size_t at = 6;
  const bool destination = (control & 0x20) != 0;
  // An admitted address is at most 7 bytes, a data link's longest MAC.
  if (destination) {
    if (at + 3 > m.size() || m[at + 2] > 7) return std::nullopt;
    at += 3 + m[at + 2];
  }
  if (control & 0x08) {
    if (at + 3 > m.size() || m[at + 2] > 7) return std::nullopt;
    at += 3 + m[at + 2];
  }
  if (destination) at += 1;
  if (at >= m.size()) return std::nullopt;
  return at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using vt::devices::DeviceProtocol;
  const bool broadcast = (data[0] & 1) != 0;
  std::span<const std::uint8_t> m(data + 1, size - 1);
  if (vt::devices::device_send_gate(DeviceProtocol::Bacnet, broadcast, m)) return 0;
  if (m.size() < 8 || m.size() > 1497 || m[0] != 0x81 || m[2] * 256u + m[3] != m.size()) std::abort();
  if ((m[1] != 0x0A && m[1] != 0x0B) || m[4] != 1 || (m[5] & 0x80) != 0) std::abort();
  auto at = apdu_start(m);
  if (!at) std::abort();
  auto apdu = m.subspan(*at);
  const bool who_is = apdu.size() >= 2 && apdu[0] >> 4 == 1 && apdu[1] == 8;
  const bool read_property = apdu.size() >= 4 && apdu[0] >> 4 == 0 && (apdu[0] & 0x08) == 0 && apdu[3] == 12;
  if (!(who_is || (!broadcast && read_property))) std::abort();
  // Exact requests stay far below the 262 bytes a Modbus/UDP frame would need here (byte 4, the
  // NPDU version 1, is the high byte of its length).
  if (m.size() >= 262) std::abort();
  return 0;
}
