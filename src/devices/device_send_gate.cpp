#include "devices/device_send_gate.h"

#include <cstddef>

namespace vt::devices {
namespace {

using Bytes = std::span<const std::uint8_t>;
using Verdict = std::optional<std::string_view>;

std::size_t be16(Bytes b, std::size_t at) { return (std::size_t{b[at]} << 8) | b[at + 1]; }

Verdict modbus_gate(Bytes b) {
  if (b.size() < 8 || b.size() > 260) return "not a Modbus TCP frame";
  if (b[2] != 0 || b[3] != 0) return "protocol id is not 0";
  std::size_t length = be16(b, 4);
  if (length < 2 || length != b.size() - 6) return "the length field does not match the frame";
  if (b[7] < 1 || b[7] > 4) {
    return "only the four Modbus reads (functions 1 to 4) are sent: Brevan never writes to a device";
  }
  return std::nullopt;
}

// The CONNECT's variable header starts at `at`; `remaining` is its remaining length.
Verdict mqtt_connect(Bytes b, std::size_t at, std::size_t remaining, std::uint8_t flags) {
  static constexpr std::uint8_t kHeader[] = {0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04};
  if (remaining < 10) return "CONNECT must be MQTT 3.1.1";
  for (std::size_t i = 0; i < sizeof kHeader; ++i) {
    if (b[at + i] != kHeader[i]) return "CONNECT must be MQTT 3.1.1";
  }
  std::uint8_t connect_flags = b[at + 7];
  if (connect_flags & 0x01) return "CONNECT reserved flag is set";
  if (connect_flags & 0x04) {
    return "CONNECT with a will message is refused: a will is a publish, and Brevan never publishes";
  }
  if (flags != 0) return "bad flags in the packet header";
  return std::nullopt;
}

Verdict mqtt_gate(Bytes b) {
  if (b.empty()) return "nothing to send, or too much";
  std::size_t pos = 0;
  while (pos < b.size()) {
    std::uint8_t type = b[pos] >> 4;
    std::uint8_t flags = b[pos] & 0x0F;
    ++pos;
    std::size_t remaining = 0;
    for (int i = 0;; ++i) {
      if (pos >= b.size()) return "cut-off packet";
      std::uint8_t digit = b[pos++];
      remaining |= std::size_t{digit & 0x7Fu} << (7 * i);
      if (!(digit & 0x80)) break;
      if (i == 3) return "bad remaining length";
    }
    if (remaining > b.size() - pos) return "cut-off packet";
    switch (type) {
      case 1:
        if (auto refused = mqtt_connect(b, pos, remaining, flags)) return refused;
        break;
      case 3:
        return "PUBLISH is never sent: Brevan only reads";
      case 4:
      case 12:
      case 14:
        if (flags != 0) return "bad flags in the packet header";
        break;
      case 8:
      case 10:
        if (flags != 2) return "bad flags in the packet header";
        break;
      default:
        return "not a packet a subscriber sends";
    }
    pos += remaining;
  }
  return std::nullopt;
}

Verdict bacnet_gate(Bytes b, bool broadcast) {
  if (b.size() < 8 || b.size() > 1497) return "not a BACnet/IP packet";
  if (b[0] != 0x81 || be16(b, 2) != b.size()) return "not BACnet/IP (BVLC header)";
  if (b[1] != 0x0A && b[1] != 0x0B) return "only original unicast and broadcast messages are sent";
  if (b[4] != 1) return "unknown NPDU version";
  std::uint8_t control = b[5];
  if (control & 0x80) return "network-layer messages are never sent";
  std::size_t pos = 6;
  if (control & 0x20) {
    if (b.size() < 9) return "cut-off NPDU";
    pos = 9 + std::size_t{b[8]};
  }
  if (control & 0x08) {
    if (pos + 2 >= b.size()) return "cut-off NPDU";
    pos += 3 + std::size_t{b[pos + 2]};
  }
  if (control & 0x20) pos += 1;
  if (pos >= b.size()) return "no application data";
  Bytes apdu = b.subspan(pos);
  std::uint8_t kind = apdu[0] >> 4;
  bool who_is = kind == 1 && apdu.size() >= 2 && apdu[1] == 8;
  if (broadcast) {
    if (who_is) return std::nullopt;
    return "only Who-Is goes out on the discovery broadcast";
  }
  if (who_is) return std::nullopt;
  if (kind == 0) {
    if (apdu[0] & 0x08) return "segmented requests are not sent";
    if (apdu.size() >= 4 && apdu[3] == 12) return std::nullopt;
  }
  return "only Who-Is and ReadProperty are sent: Brevan never writes to a device";
}

}  // namespace

std::optional<std::string_view> device_send_gate(DeviceProtocol protocol, bool broadcast,
                                                 std::span<const std::uint8_t> bytes) {
  switch (protocol) {
    case DeviceProtocol::Modbus:
      return modbus_gate(bytes);
    case DeviceProtocol::Mqtt:
      return mqtt_gate(bytes);
    case DeviceProtocol::Bacnet:
      return bacnet_gate(bytes, broadcast);
  }
  return "unknown protocol (modbus, mqtt or bacnet)";
}

}  // namespace vt::devices
