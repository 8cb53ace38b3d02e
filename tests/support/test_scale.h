#pragma once
// Volume for tests that move bytes: the full amount once, in the optimised build; a small amount
// under the sanitizers, whose instrumented copies only need the cases, not the bytes.
#include <cstddef>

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

}  // namespace vt::testing
