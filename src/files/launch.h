#pragma once
// Opened files waiting for the hub page, and the carry-over's state.
#include <mutex>
#include <string>
#include <vector>

namespace vt::files {

struct Launch {
  static constexpr const char* kStateName = "Launch";
  std::mutex mu;
  std::vector<std::string> pending;
  std::mutex ready_mu;
  bool hub_ready = false;
};

}  // namespace vt::files
