/*
 * Compares secrets with libsodium once the lengths are settled, and wraps its random generator as
 * a RandomFill.
 */
#include "live/session/secret_compare.h"

#include <sodium.h>

#include "live/session/sodium_ready.h"

#include "live/session/random.h"

namespace vt::live {

bool secret_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  // An empty span may have a null pointer, so sodium_memcmp is not called.
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

RandomFill system_random() {
  return [](std::span<std::uint8_t> out) {
    (void)detail::sodium_ready();
    if (!out.empty()) randombytes_buf(out.data(), out.size());
  };
}

}  // namespace vt::live
