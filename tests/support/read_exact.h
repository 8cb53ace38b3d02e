#pragma once
// Reading a socket's stream in a test.
#include <sys/socket.h>

#include <cstdint>
#include <vector>

namespace vt::testing {

// Reads exactly `n` bytes, or fewer when the stream ends, fails or a receive timeout runs out.
inline std::vector<std::uint8_t> read_exact(int fd, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

}  // namespace vt::testing
