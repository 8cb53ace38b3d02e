#pragma once
// The copying half of the tests' recording relays: bytes both ways between two connected
// sockets, what the first one sent handed to `from_first` as it passes.
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace vt::testing {

// Returns when either side ends, a send fails, or nothing moves for `idle_ms`.
inline void relay_both_ways(int first, int second, int idle_ms,
                            const std::function<void(const std::uint8_t*, std::size_t)>& from_first) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    pollfd p[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
    if (::poll(p, 2, idle_ms) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int from = i == 0 ? first : second, to = i == 0 ? second : first;
      const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      if (i == 0) from_first(buf.data(), static_cast<std::size_t>(n));
      if (::send(to, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  }
}

}  // namespace vt::testing
