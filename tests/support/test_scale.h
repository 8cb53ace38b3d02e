#pragma once
// Volume for tests that move bytes: the full amount once, in the optimised build; a small amount
// under the sanitizers, whose instrumented copies only need the cases, not the bytes.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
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

// The most the load alone raises a limit by: past it a wait is a hang, not a slow machine.
inline constexpr double kMostLoadScale = 6.0;

// The cores this process may run on (taskset narrows them; the load is shared by them alone).
inline int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return 1;
}

// The machine's load per core, rounded up and bounded: 1 on a quiet machine, 3-4 while the test
// command's sanitizer builds run beside the tests on 8 cores. The one-minute average lags a load
// that has just begun, so what is runnable this instant counts too. `loadavg` is
// /proc/loadavg's text ("18.02 12.50 9.10 27/1210 4242").
inline double load_scale_of(const char* loadavg, int cores) {
  double load1 = 0;
  long runnable = 0;
  long tasks = 0;
  if (std::sscanf(loadavg, "%lf %*f %*f %ld/%ld", &load1, &runnable, &tasks) < 1) return 1.0;
  // The reader itself is one of the runnable ones.
  const double load = std::max(load1, static_cast<double>(runnable - 1));
  const double scale = std::ceil(load / std::max(cores, 1));
  return std::clamp(scale, 1.0, kMostLoadScale);
}

inline double load_scale() {
  char text[128] = {};
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    text[n] = '\0';
    std::fclose(f);
  }
  return load_scale_of(text, usable_cores());
}

// How many times its limit every wait for something to happen allows: the largest of
// VT_TEST_TIME_SCALE (what the test command sets), the cores' scale (8 cores or more count 1,
// fewer in proportion) and the machine's load per core, read again at most once a second, so a
// limit taken under the test command's own builds grows with them and is the plain figure on a
// quiet machine.
inline double time_scale() {
  static const double fixed = [] {
    const char* v = std::getenv("VT_TEST_TIME_SCALE");
    const double set = v ? std::strtod(v, nullptr) : 1.0;
    const int cores = usable_cores();
    const double by_cores = std::ceil(8.0 / cores);
    return std::max({set, by_cores, 1.0});
  }();
  static std::atomic<double> by_load{0.0};
  static std::atomic<std::chrono::steady_clock::rep> read_at{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const auto last = read_at.load(std::memory_order_relaxed);
  if (by_load.load(std::memory_order_relaxed) == 0.0 ||
      now - last > std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)).count()) {
    by_load.store(load_scale(), std::memory_order_relaxed);
    read_at.store(now, std::memory_order_relaxed);
  }
  return std::max(fixed, by_load.load(std::memory_order_relaxed));
}

template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> limit) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) * time_scale()));
}

}  // namespace vt::testing
