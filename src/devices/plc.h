#pragma once
// The PLC side of Modbus TCP: a loopback listener whose requests the page answers (PlcHub),
// and one client connection to a PLC (PlcClient).
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/bytes.h"

namespace vt::devices {

struct PlcHub {
  static constexpr const char* kStateName = "PlcHub";
  std::mutex mu;
  std::optional<std::uint16_t> port;         // the listener's port while it runs
  std::map<std::uint64_t, Bytes> pending;    // request id -> request frame, waiting for the page
  std::uint64_t next_id = 1;
};

struct PlcClient {
  static constexpr const char* kStateName = "PlcClient";
  std::mutex mu;
  std::optional<std::string> host;  // the connected PLC, none when not connected
  std::uint16_t port = 0;
};

}  // namespace vt::devices
