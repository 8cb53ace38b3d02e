#pragma once
// What the carry-over of the former apps' data plans and has done.
#include <mutex>
#include <string>
#include <vector>

namespace vt::files {

struct CarryState {
  static constexpr const char* kStateName = "CarryState";
  std::mutex mu;
  std::vector<std::string> plan;  // slugs of former apps whose data waits
};

}  // namespace vt::files
