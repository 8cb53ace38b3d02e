#pragma once
// Report lines from a test peer's output, each waited for with a limit.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

namespace vt::testing {

// The next line read from `fd`, without its line end; nothing at the end of the output or
// after `limit`. `pending` holds what was read past that line, for the next call.
inline std::optional<std::string> next_line(int fd, std::string& pending, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = pending.find('\n'); nl != std::string::npos) {
      std::string l = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return l;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || fd < 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    pending.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace vt::testing
