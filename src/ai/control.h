#pragma once
// The local MCP server that lets an AI app drive the hub: stopped until the hub starts it.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vt::ai {

struct Control {
  static constexpr const char* kStateName = "Control";
  std::mutex mu;
  bool running = false;
  std::optional<std::uint16_t> port;
  std::map<std::uint64_t, std::string> pending;  // request number -> the caller's session id
  std::uint64_t next_request = 1;
};

}  // namespace vt::ai
