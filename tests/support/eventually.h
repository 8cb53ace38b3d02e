#pragma once
// Waiting in a test for what another thread or process brings about.
#include <chrono>
#include <functional>
#include <thread>

#include "test_scale.h"

namespace vt::testing {

// Whether `cond` comes true within `limit`, checked every few milliseconds.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + scaled(limit);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vt::testing
