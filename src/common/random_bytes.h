#pragma once
#include <sys/random.h>

#include <cstddef>

namespace vt {

// Fills `out` from the kernel's random source, waiting for it at boot rather than failing.
inline void random_bytes(unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r > 0) got += static_cast<std::size_t>(r);
  }
}

}  // namespace vt
