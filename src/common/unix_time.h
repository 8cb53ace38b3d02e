#pragma once
// The wall clock as a count since the Unix epoch; a clock set before 1970 reads as 0.
#include <chrono>
#include <cstdint>

namespace vt {

template <class Unit>
std::uint64_t unix_time() {
  auto n = std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch()).count();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

inline std::uint64_t unix_time_ns() { return unix_time<std::chrono::nanoseconds>(); }
inline std::uint64_t unix_time_ms() { return unix_time<std::chrono::milliseconds>(); }

}  // namespace vt
