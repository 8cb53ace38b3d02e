#pragma once
// Read-only sockets to field devices (Modbus, MQTT, BACnet), by socket id.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace vt::devices {

struct NetSocket {
  std::string protocol;  // "modbus", "mqtt" or "bacnet"
  std::string host;
  std::uint16_t port = 0;
};

struct LiveNetSockets {
  static constexpr const char* kStateName = "LiveNetSockets";
  std::mutex mu;
  std::map<std::uint64_t, NetSocket> sockets;
  std::uint64_t next_id = 1;
};

}  // namespace vt::devices
