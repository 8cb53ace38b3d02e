#pragma once
// Volume for tests that move bytes: the full amount once, in the optimised build; a small amount
// under the sanitizers, whose instrumented copies only need the cases, not the bytes.
#include <chrono>
#include <cstddef>
#include <cstdlib>

namespace vt::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif
#else
inline constexpr bool kUnderSanitizer = false;
#endif

// `full` in the optimised build, `small` under a sanitizer.
template <class T>
constexpr T volume(T full, T small) {
  return kUnderSanitizer ? small : full;
}

// What the test command sets in VT_TEST_TIME_SCALE on a machine with fewer cores, where the same
// steps take longer: every wait for something to happen allows that many times its limit.
inline double time_scale() {
  static const double scale = [] {
    const char* v = std::getenv("VT_TEST_TIME_SCALE");
    const double s = v ? std::strtod(v, nullptr) : 1.0;
    return s >= 1.0 ? s : 1.0;
  }();
  return scale;
}

template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> limit) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) * time_scale()));
}

}  // namespace vt::testing
