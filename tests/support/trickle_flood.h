#pragma once
// Local peers that hold a server's connections without ever stalling: each connection sends one
// more byte of a request head every so often, never finishing it, and a connection the server
// closes is opened again at once. One thread of its own polls them all; the number of peers is
// fixed and the thread ends at stop() or after `at_most`, whichever comes first.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace vt::testing {

class TrickleFlood {
 public:
  using Clock = std::chrono::steady_clock;

  TrickleFlood(std::uint16_t port, std::size_t peers, std::chrono::milliseconds every, std::string head,
               std::chrono::seconds at_most = std::chrono::seconds(600))
      : port_(port), every_(every), head_(std::move(head)), end_(Clock::now() + at_most), peers_(peers) {
    room_for(peers + 512);
    thread_ = std::thread([this] { run(); });
  }
  ~TrickleFlood() { stop(); }
  TrickleFlood(const TrickleFlood&) = delete;
  TrickleFlood& operator=(const TrickleFlood&) = delete;

  // Ends the thread and closes every peer's connection.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::uint64_t connects() const { return connects_.load(); }  // connections opened, first ones included
  std::uint64_t closed() const { return closed_.load(); }      // connections the server ended
  std::size_t connected() const { return connected_.load(); }  // connections open right now

 private:
  struct Peer {
    int fd = -1;
    bool connecting = false;
    std::size_t sent = 0;
    Clock::time_point next{};
  };

  // Every peer needs a descriptor, and so does the server when it runs in this process.
  static void room_for(std::size_t fds) {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= fds) return;
    r.rlim_cur = std::min<rlim_t>(r.rlim_max, fds);
    ::setrlimit(RLIMIT_NOFILE, &r);
  }

  void open(Peer& p) {
    if (p.fd >= 0) {
      ::close(p.fd);
      if (!p.connecting) --connected_;
    }
    p = Peer{};
    p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (p.fd < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::connect(p.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ++connects_;
    if (rc != 0 && errno != EINPROGRESS) {
      ::close(p.fd);
      p.fd = -1;
      return;
    }
    p.connecting = true;
  }

  // One more byte of the head, from the start again once it is all sent (it never is in a test).
  bool trickle(Peer& p, Clock::time_point now) {
    const char byte = head_[p.sent % head_.size()];
    if (::send(p.fd, &byte, 1, MSG_NOSIGNAL) < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    ++p.sent;
    p.next = now + every_;
    return true;
  }

  void ended(Peer& p) {
    ++closed_;
    open(p);
  }

  void run() {
    std::vector<Peer> peers(peers_);
    for (auto& p : peers) open(p);
    std::vector<pollfd> fds(peers.size());
    char sink[4096];
    while (!stop_ && Clock::now() < end_) {
      auto now = Clock::now();
      for (std::size_t i = 0; i < peers.size(); ++i) {
        if (peers[i].fd < 0) open(peers[i]);  // out of descriptors a moment ago
        fds[i] = {peers[i].fd, static_cast<short>(peers[i].connecting ? POLLOUT : POLLIN), 0};
      }
      if (::poll(fds.data(), fds.size(), 20) < 0 && errno != EINTR) break;
      now = Clock::now();
      for (std::size_t i = 0; i < peers.size(); ++i) {
        Peer& p = peers[i];
        if (p.fd < 0) continue;
        const short ev = fds[i].revents;
        if (p.connecting) {
          if (ev == 0) continue;
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err != 0 || (ev & (POLLERR | POLLHUP))) {
            ended(p);
            continue;
          }
          p.connecting = false;
          ++connected_;
          if (!trickle(p, now)) ended(p);
          continue;
        }
        if (ev & (POLLIN | POLLERR | POLLHUP)) {
          ssize_t n = ::recv(p.fd, sink, sizeof sink, 0);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            ended(p);
            continue;
          }
        }
        if (now >= p.next && !trickle(p, now)) ended(p);
      }
    }
    for (auto& p : peers)
      if (p.fd >= 0) ::close(p.fd);
    connected_ = 0;
  }

  std::uint16_t port_;
  std::chrono::milliseconds every_;
  std::string head_;
  Clock::time_point end_;
  std::size_t peers_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> connects_{0}, closed_{0};
  std::atomic<std::size_t> connected_{0};
  std::thread thread_;
};

}  // namespace vt::testing
