// The device send path (the socket lookup, the byte gate and the write) relaying a recorded
// stream to a draining loopback sink, beside its floor: a plain send() of the same bytes to the
// same sink, in the same run, rounds alternating. Two streams: 12-byte Modbus reads, and 64 KiB
// MQTT runs of the smallest packets (the gate's worst case per byte). Also the gate alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

// A loopback listener whose accepted connections are drained by a thread each.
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
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(listener_.get(), nullptr, nullptr);
        if (fd < 0) return;
        drains_.emplace_back([fd] {
          std::vector<char> buf(1 << 20);
          while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
          }
          ::close(fd);
        });
      }
    });
  }
  ~Sink() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    for (auto& t : drains_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  vt::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> drains_;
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

// A subscriber's run: SUBSCRIBE packets of 1 KiB (a packet id and topic filters), 64 to a run.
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
    while (run.size() % 1024 != 0) run.push_back(static_cast<std::uint8_t>('a' + run.size() % 26));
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
    auto plain = plain_connection(sink.port());
    const auto protocol = *device_protocol(stream.protocol);
    std::vector<double> ours, floor, gate;
    auto relay = [&] {
      auto t0 = Clock::now();
      for (const auto& m : stream.messages) {
        if (!device_send(sockets, id, m)) {
          std::fprintf(stderr, "send refused\n");
          std::exit(1);
        }
      }
      ours.push_back(mb_per_s(stream.bytes(), Clock::now() - t0));
    };
    auto plain_relay = [&] {
      auto t0 = Clock::now();
      for (const auto& m : stream.messages) {
        std::size_t sent = 0;
        while (sent < m.size()) {
          ssize_t n = ::send(plain.get(), m.data() + sent, m.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) std::exit(1);
          sent += static_cast<std::size_t>(n);
        }
      }
      floor.push_back(mb_per_s(stream.bytes(), Clock::now() - t0));
    };
    for (int r = 0; r < rounds; ++r) {
      if (r % 2 == 0) {
        relay();
        plain_relay();
      } else {
        plain_relay();
        relay();
      }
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
