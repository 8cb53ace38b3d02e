#pragma once
// Which page bytes may reach a device: only requests that read. A pure function with no state,
// I/O or allocation, so it can sit on the send path and be fuzzed alone.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vt::devices {

// The number a device socket keeps for its protocol.
enum class DeviceProtocol : std::uint8_t { Modbus = 0, Mqtt = 1, Bacnet = 2 };

// Nothing when the bytes may go out as they are, else the sentence naming the rule they break.
// `broadcast` is true only for the BACnet discovery socket.
std::optional<std::string_view> device_send_gate(DeviceProtocol protocol, bool broadcast,
                                                 std::span<const std::uint8_t> bytes);

// The length of the CONNECT that opens `bytes` when it is short enough (under 128 remaining
// bytes) to go to a peer not yet known as a broker, else nothing. A server that frames by the
// MBAP length reads "MQ" there (19,793 bytes), and one that frames by function code reads 'T',
// which no server has: no Modbus frame completes inside it.
std::optional<std::size_t> mqtt_opening_connect(std::span<const std::uint8_t> bytes);

}  // namespace vt::devices
