// The device send path (the socket lookup, the byte gate and the write) relaying a recorded
// stream to a draining loopback sink, beside its floor: a plain send() of the same bytes to the
// same sink, in the same run, taking turns chunk by chunk. Two streams: 12-byte Modbus reads, and 64 KiB
// MQTT runs of 1 KiB SUBSCRIBEs. Also the gate alone, and on runs of the smallest packets (its
// worst case per byte).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "devices/device_send_gate.h"
#include "devices/live_net_sockets.h"

using namespace vt::devices;
using Clock = std::chrono::steady_clock;
using B = std::vector<std::uint8_t>;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A loopback listener whose accepted connections are all drained by one thread, so the two
// paths wait on the same reader and neither gets a drain thread the system happens to favour.
class Sink {
 public:
  Sink() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_.get(), 4) != 0) {
      std::perror("sink");
      std::exit(1);
    }
    socklen_t len = sizeof a;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    drain_ = std::thread([this] {
      std::vector<pollfd> fds = {{listener_.get(), POLLIN, 0}};
      std::vector<char> buf(1 << 20);
      while (!stop_) {
        if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
        for (std::size_t i = 1; i < fds.size(); ++i) {
          if (!fds[i].revents) continue;
          if (::recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT) == 0) fds[i].events = 0;  // ended
        }
        if (fds[0].revents & POLLIN) {
          int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
          if (fd >= 0) {
            // It answers as an MQTT broker would a CONNECT; the Modbus socket never reads it.
            static const std::uint8_t kConnack[] = {0x20, 0x02, 0x00, 0x00};
            (void)::send(fd, kConnack, sizeof kConnack, MSG_NOSIGNAL);
            fds.push_back({fd, POLLIN, 0});
          }
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
    });
  }
  ~Sink() {
    stop_ = true;
    drain_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  vt::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread drain_;
};

vt::UniqueFd plain_connection(std::uint16_t port) {
  vt::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // as the device sockets
  return fd;
}

struct Stream {
  const char* name;
  const char* protocol;
  std::vector<B> messages;  // one send each
  std::size_t bytes() const {
    std::size_t n = 0;
    for (const auto& m : messages) n += m.size();
    return n;
  }
};

Stream modbus_reads(std::size_t count) {
  Stream s{"Modbus 12-byte reads", "modbus", {}};
  for (std::size_t i = 0; i < count; ++i) {
    s.messages.push_back({static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0, 0, 0, 6, 1,
                          static_cast<std::uint8_t>(1 + i % 4), 0, static_cast<std::uint8_t>(i), 0, 10});
  }
  return s;
}

// A subscriber's run: SUBSCRIBE packets of 1 KiB (a packet id and a topic filter), 64 to a run.
Stream mqtt_runs(std::size_t count) {
  Stream s{"MQTT 64 KiB runs", "mqtt", {}};
  B run;
  for (std::uint16_t packet = 1; run.size() < 65536; ++packet) {
    const std::size_t remaining = 1024 - 3;
    run.push_back(0x82);
    run.push_back(static_cast<std::uint8_t>(0x80 | (remaining & 0x7F)));
    run.push_back(static_cast<std::uint8_t>(remaining >> 7));
    run.push_back(static_cast<std::uint8_t>(packet >> 8));
    run.push_back(static_cast<std::uint8_t>(packet));
    // One topic filter filling the packet, then its QoS.
    const std::size_t filter = remaining - 2 - 2 - 1;
    run.push_back(static_cast<std::uint8_t>(filter >> 8));
    run.push_back(static_cast<std::uint8_t>(filter));
    while (run.size() % 1024 != 1023) run.push_back(static_cast<std::uint8_t>('a' + run.size() % 26));
    run.push_back(1);
  }
  for (std::size_t i = 0; i < count; ++i) s.messages.push_back(run);
  return s;
}

// The gate's worst case per byte: 64 KiB of PINGREQ packets (2 bytes each).
B smallest_packets() {
  B run;
  while (run.size() < 65536) {
    run.push_back(0xC0);
    run.push_back(0x00);
  }
  return run;
}

double mb_per_s(std::size_t bytes, Clock::duration took) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(took).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  Sink sink;
  std::string json = "{";
  for (Stream stream : {modbus_reads(200000), mqtt_runs(600)}) {
    LiveNetSockets sockets;
    auto opened = vt_live_net_open(sockets, "bench", stream.protocol, "127.0.0.1", sink.port());
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().c_str());
      return 1;
    }
    const auto id = opened->json().get<std::uint32_t>();
    if (stream.protocol == std::string("mqtt")) {
      // An MQTT socket speaks MQTT once its peer answered a CONNECT as a broker.
      const B connect = {0x10, 0x0E, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x3C, 0x00, 0x02, 'v', 't'};
      if (!vt_live_net_send(sockets, id, connect).ok()) {
        std::fprintf(stderr, "the CONNECT was refused\n");
        return 1;
      }
    }
    auto plain = plain_connection(sink.port());
    const auto protocol = *device_protocol(stream.protocol);
    std::vector<double> ours, floor, gate;
    // The two paths take turns chunk by chunk (a run, or a thousand reads), so both meet the same
    // load on the machine and the same state of the sink's drain threads; each keeps its own time.
    const std::size_t chunk = stream.messages.size() > 10000 ? 1000 : 1;
    auto send_ours = [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) {
        if (!vt_live_net_send(sockets, id, stream.messages[i]).ok()) {
          std::fprintf(stderr, "send refused\n");
          std::exit(1);
        }
      }
    };
    auto send_plain = [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) {
        const auto& m = stream.messages[i];
        std::size_t sent = 0;
        while (sent < m.size()) {
          ssize_t n = ::send(plain.get(), m.data() + sent, m.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) std::exit(1);
          sent += static_cast<std::size_t>(n);
        }
      }
    };
    for (int r = 0; r < rounds; ++r) {
      Clock::duration ours_took{}, plain_took{};
      for (std::size_t from = 0, k = 0; from < stream.messages.size(); from += chunk, ++k) {
        const std::size_t to = std::min(from + chunk, stream.messages.size());
        for (int turn = 0; turn < 2; ++turn) {
          const bool ours_now = (turn == 0) == (k % 2 == 0);
          auto t0 = Clock::now();
          ours_now ? send_ours(from, to) : send_plain(from, to);
          (ours_now ? ours_took : plain_took) += Clock::now() - t0;
        }
      }
      ours.push_back(mb_per_s(stream.bytes(), ours_took));
      floor.push_back(mb_per_s(stream.bytes(), plain_took));
      auto t0 = Clock::now();
      std::size_t admitted = 0;
      for (const auto& m : stream.messages) admitted += device_send_gate(protocol, false, m) ? 0 : 1;
      gate.push_back(mb_per_s(stream.bytes(), Clock::now() - t0));
      if (admitted != stream.messages.size()) return 1;
    }
    const double o = median(ours), f = median(floor), g = median(gate);
    std::printf("%s: %zu bytes per round, %d rounds\n", stream.name, stream.bytes(), rounds);
    std::printf("  send path (gate and write): %9.1f MB/s\n", o);
    std::printf("  plain send (floor):         %9.1f MB/s\n", f);
    std::printf("  gate alone:                 %9.1f MB/s\n", g);
    std::printf("  ratio send path / floor:    %9.3f (goal: at least 0.9)\n", o / f);
    if (json.size() > 1) json += ",";
    json += "\"" + std::string(stream.protocol) + "\":{\"send_mb_s\":" + std::to_string(o) +
            ",\"plain_mb_s\":" + std::to_string(f) + ",\"gate_mb_s\":" + std::to_string(g) +
            ",\"ratio\":" + std::to_string(o / f) + "}";
  }
  const B worst = smallest_packets();
  std::vector<double> worst_gate;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < 200; ++i)
      if (device_send_gate(DeviceProtocol::Mqtt, false, worst)) return 1;
    worst_gate.push_back(mb_per_s(worst.size() * 200, Clock::now() - t0));
  }
  std::printf("MQTT gate alone on 64 KiB of PINGREQ (worst case): %.1f MB/s\n", median(worst_gate));
  json += ",\"mqtt_worst_gate_mb_s\":" + std::to_string(median(worst_gate));
  std::printf("RESULT %s}\n", json.c_str());
  return 0;
}
