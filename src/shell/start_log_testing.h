#pragma once
// Test hooks of the start log that the program itself never uses.
#include <functional>

namespace vt::startlog {

// Runs `fn` while holding the record's lock, as a thread inside log_stage does.
void hold_lock_for_tests(const std::function<void()>& fn);

}  // namespace vt::startlog
