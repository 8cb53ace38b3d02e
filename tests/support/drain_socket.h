#pragma once
// A blocking TCP client of a test's own that never waits on the server longer than it is told:
// slow and silent peers in the server tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vt::testing {

struct DrainSocket {
  // `rcvbuf` small makes a reader that holds little of what the server sends; `from`, when
  // given, is the local address it connects from.
  DrainSocket(const std::string& host, std::uint16_t port, int rcvbuf = 4096, const std::string& from = {}) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (!from.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~DrainSocket() { ::close(fd); }
  DrainSocket(const DrainSocket&) = delete;
  DrainSocket& operator=(const DrainSocket&) = delete;
  void send(const std::string& b) const { (void)!::send(fd, b.data(), b.size(), MSG_NOSIGNAL); }
  // Reads until the end: the byte count, or nothing while the server still holds the socket
  // open after `limit` without a byte.
  std::optional<std::uint64_t> drain(std::chrono::milliseconds limit) const {
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::uint64_t got = 0;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        got += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
      return got;
    }
  }
  int fd = -1;
  bool connected = false;
};

}  // namespace vt::testing
