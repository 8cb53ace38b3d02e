// The read-only device sockets end to end: the real program runs in one network namespace, the
// devices in another, joined by a veth pair and nothing else (a's routes all lead to b, which
// forwards nothing). A fixture page talks to a pymodbus server and a libmodbus one behind a
// recording relay, a mosquitto broker watched by mosquitto_sub, and a node-bacnet device whose side
// of the link is captured; what reached each device is checked against what the page was allowed
// to send.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "harness.h"
#include "support/tcp_relay.h"
#include "support/test_scale.h"
#include "support/veth_pair.h"

using namespace vt::e2e;
using vt::testing::VethOptions;
using vt::testing::VethPair;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

namespace {

const std::string kPeers = VT_DEVICE_PEERS;
constexpr std::uint16_t kRelayPort = 1502;   // the page's Modbus device, on b's veth address
constexpr std::uint16_t kServerPort = 5020;  // pymodbus, on b's loopback behind the relay

bool have(const std::string& check) { return std::system(("(" + check + ") >/dev/null 2>&1").c_str()) == 0; }

// Network namespaces are per thread: the calling thread joins `ns` for good.
bool join(const vt::testing::NetNamespace& ns) {
  vt::UniqueFd fd(::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC));
  return fd && ::setns(fd.get(), CLONE_NEWNET) == 0;
}

// Runs `f` on a thread inside `ns` and waits for it.
template <class F>
void run_in(const vt::testing::NetNamespace& ns, F f) {
  std::thread([&] {
    if (join(ns)) f();
  }).join();
}

sockaddr_in v4(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// Polls (bounded) until a TCP connect inside `ns` succeeds.
bool listening_in(const vt::testing::NetNamespace& ns, const std::string& ip, std::uint16_t port) {
  bool up = false;
  run_in(ns, [&] {
    for (int i = 0; i < 400 && !up; ++i) {
      vt::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      auto a = v4(ip, port);
      up = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      if (!up) std::this_thread::sleep_for(25ms);
    }
  });
  return up;
}

// A peer program inside a namespace, with its output in a file.
std::unique_ptr<Process> peer_in(const vt::testing::NetNamespace& ns, std::vector<std::string> argv,
                                 const fs::path& out) {
  auto all = ns.wrap();
  all.insert(all.end(), argv.begin(), argv.end());
  return std::make_unique<Process>(all, std::map<std::string, std::string>{{"PATH", "/usr/sbin:/usr/bin:/bin"}},
                                   out.parent_path(), out, out);
}

// A TCP relay on b's veth address to a server on b's loopback, for one connection after another,
// keeping what the shell sent on each; it stops taking connections at finish().
class RecordingRelays {
 public:
  RecordingRelays(const vt::testing::NetNamespace& b, const std::string& ip, std::uint16_t port,
                  std::uint16_t upstream) {
    run_in(b, [&] {
      listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      int one = 1;
      ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      auto a = v4(ip, port);
      if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_.get(), 16) != 0)
        listener_.reset();
    });
    if (!listener_) return;
    thread_ = std::thread([this, &b, upstream] {
      if (!join(b)) return;
      const auto until = std::chrono::steady_clock::now() + 120s;
      while (!stop_ && std::chrono::steady_clock::now() < until) {
        pollfd w{listener_.get(), POLLIN, 0};
        if (::poll(&w, 1, 50) <= 0) continue;
        vt::UniqueFd shell(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        vt::UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        auto u = v4("127.0.0.1", upstream);
        if (!shell || ::connect(server.get(), reinterpret_cast<sockaddr*>(&u), sizeof u) != 0) return;
        {
          std::lock_guard lock(mu_);
          seen_.emplace_back();
        }
        vt::testing::relay_both_ways(shell.get(), server.get(), 30000, [this](const std::uint8_t* p, std::size_t n) {
          std::lock_guard lock(mu_);
          seen_.back().insert(seen_.back().end(), p, p + n);
        });
        ++ended_;
      }
    });
  }
  ~RecordingRelays() { finish(); }
  bool ok() const { return static_cast<bool>(listener_); }
  // What the shell sent on each connection, in order, once `connections` of them ended (a
  // server that serves one connection at a time may still hold the last ones back).
  std::vector<Bytes> finish(std::size_t connections = 0) {
    (void)wait_until([&] { return ended_ >= connections; }, 60s);
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  vt::UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> ended_{0};
  std::mutex mu_;
  std::vector<Bytes> seen_;
  std::thread thread_;
};

// A RecordingRelays for the one connection a test makes.
class RecordingRelay : public RecordingRelays {
 public:
  using RecordingRelays::RecordingRelays;
  // What the shell sent, once its connection ended.
  Bytes finish() {
    auto all = RecordingRelays::finish(1);
    return all.empty() ? Bytes{} : all.front();
  }
};

// A UDP relay on b's veth address to a server on b's loopback: datagrams from the shell go to
// the server (and are kept), the server's answers go back to the shell.
class UdpRecordingRelay {
 public:
  UdpRecordingRelay(const vt::testing::NetNamespace& b, const std::string& ip, std::uint16_t port,
                    std::uint16_t upstream) {
    run_in(b, [&] {
      outside_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      inside_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      auto a = v4(ip, port);
      auto u = v4("127.0.0.1", upstream);
      if (::bind(outside_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          ::connect(inside_.get(), reinterpret_cast<sockaddr*>(&u), sizeof u) != 0)
        outside_.reset();
    });
    if (!outside_) return;
    thread_ = std::thread([this] {
      std::uint8_t buf[2048];
      sockaddr_in shell{};
      socklen_t shell_len = 0;
      while (!stop_) {
        pollfd p[2] = {{outside_.get(), POLLIN, 0}, {inside_.get(), POLLIN, 0}};
        if (::poll(p, 2, 50) <= 0) continue;
        if (p[0].revents & POLLIN) {
          shell_len = sizeof shell;
          ssize_t n = ::recvfrom(outside_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&shell), &shell_len);
          if (n > 0) {
            std::lock_guard lock(mu_);
            seen_.emplace_back(buf, buf + n);
            (void)::send(inside_.get(), buf, static_cast<std::size_t>(n), 0);
          }
        }
        if (p[1].revents & POLLIN) {
          ssize_t n = ::recv(inside_.get(), buf, sizeof buf, 0);
          if (n > 0 && shell_len)
            (void)::sendto(outside_.get(), buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&shell),
                           shell_len);
        }
      }
    });
  }
  ~UdpRecordingRelay() { finish(); }
  bool ok() const { return static_cast<bool>(outside_); }
  std::vector<Bytes> finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  vt::UniqueFd outside_, inside_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Bytes> seen_;
  std::thread thread_;
};

// A broker that answers a CONNECT with a CONNACK and then reads 4,000 bytes a second through a
// 4 KiB receive buffer.
class SlowBroker {
 public:
  SlowBroker(const vt::testing::NetNamespace& b, const std::string& ip, std::uint16_t port) {
    run_in(b, [&] {
      listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      int one = 1, small = 4096;
      ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      auto a = v4(ip, port);
      if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_.get(), 4) != 0)
        listener_.reset();
    });
    if (!listener_) return;
    thread_ = std::thread([this] {
      pollfd w{listener_.get(), POLLIN, 0};
      if (::poll(&w, 1, 60000) <= 0) return;
      vt::UniqueFd shell(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      std::uint8_t buf[400];
      pollfd r{shell.get(), POLLIN, 0};
      if (::poll(&r, 1, 30000) <= 0 || ::recv(shell.get(), buf, 2, 0) != 2) return;
      for (std::size_t left = buf[1]; left > 0;) {  // the rest of the CONNECT
        ssize_t n = ::recv(shell.get(), buf, std::min(left, sizeof buf), 0);
        if (n <= 0) return;
        left -= static_cast<std::size_t>(n);
      }
      const std::uint8_t connack[] = {0x20, 2, 0, 0};
      (void)::send(shell.get(), connack, sizeof connack, MSG_NOSIGNAL);
      for (int i = 0; i < 600 && !stop_; ++i) {
        ssize_t n = ::recv(shell.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return;
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~SlowBroker() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return static_cast<bool>(listener_); }

 private:
  vt::UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A capture of b's end of the link: the payloads of every UDP datagram that came from `from`.
class UdpCapture {
 public:
  UdpCapture(const vt::testing::NetNamespace& b, const std::string& link, const std::string& from) {
    ::inet_pton(AF_INET, from.c_str(), &from_);
    run_in(b, [&] {
      fd_.reset(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP)));
      sockaddr_ll at{};
      at.sll_family = AF_PACKET;
      at.sll_protocol = htons(ETH_P_IP);
      at.sll_ifindex = static_cast<int>(::if_nametoindex(link.c_str()));
      if (!fd_ || at.sll_ifindex == 0 || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
        fd_.reset();
    });
    if (!fd_) return;
    thread_ = std::thread([this] {
      std::uint8_t buf[2048];
      while (!stop_) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        if (n < 28 || (buf[0] >> 4) != 4 || buf[9] != IPPROTO_UDP) continue;
        std::size_t ihl = (buf[0] & 0x0f) * 4u;
        in_addr src{};
        std::memcpy(&src, buf + 12, 4);
        if (src.s_addr != from_.s_addr || static_cast<std::size_t>(n) < ihl + 8) continue;
        std::size_t udp_len = buf[ihl + 4] * 256u + buf[ihl + 5];
        if (udp_len < 8 || ihl + udp_len > static_cast<std::size_t>(n)) continue;
        std::lock_guard lock(mu_);
        seen_.emplace_back(buf + ihl + 8, buf + ihl + udp_len);
      }
    });
  }
  ~UdpCapture() { stop(); }
  bool ok() const { return static_cast<bool>(fd_); }
  std::vector<Bytes> stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  vt::UniqueFd fd_;
  in_addr from_{};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Bytes> seen_;
  std::thread thread_;
};

// One datagram from `from` (an address of b's) to a's discovery port.
bool send_from(const vt::testing::NetNamespace& b, const std::string& from, const std::string& to,
               const std::string& text) {
  bool sent = false;
  run_in(b, [&] {
    vt::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    auto src = v4(from, 0), dst = v4(to, 47808);
    sent = fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
           ::sendto(fd.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) ==
               static_cast<ssize_t>(text.size());
  });
  return sent;
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The shell in a, with the fixture page set to talk to one kind of device.
class DevicePeersE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      VethOptions o;
      o.b_extra_addrs = {"192.168.1.40/24", "203.0.113.7/24"};
      o.a_default_via_b = true;
      net_ = std::make_unique<VethPair>(o);
    } catch (const std::exception& e) {
      GTEST_SKIP() << "network namespaces cannot be made here: " << e.what();
    }
  }

  void start_shell(const std::string& part) {
    site_ = copy_fixture("device_peers", home_.dir() / "site") / "app";
    install_report_script(site_);
    std::string page = slurp(site_ / "index.html");
    page.replace(page.find("@PART@"), 6, part);
    write_file(site_ / "index.html", page);
    auto argv = net_->a().wrap();
    argv.push_back(VT_BINARY);
    shell_ = std::make_unique<Process>(argv, home_.env(display_, site_), home_.dir(), home_.dir() / "out.txt",
                                       home_.dir() / "err.txt");
  }
  std::optional<json> report() {
    auto r = wait_for_report(display_, 120s);
    if (shell_) shell_->stop();
    return r;
  }
  bool title_up(const std::string& title) {
    return wait_until(
        [&] {
          for (const auto& t : display_.window_titles())
            if (t == title) return true;
          return false;
        },
        60s);
  }
  std::string err() { return slurp(home_.dir() / "err.txt"); }

  std::unique_ptr<VethPair> net_;
  Display display_;
  ShellHome home_;
  fs::path site_;
  std::unique_ptr<Process> shell_;
};

TEST_F(DevicePeersE2e, ModbusReadsPassAndWritesNeverReachTheServer) {
  if (!have("/usr/bin/python3 -c 'import pymodbus.server, pymodbus.client'")) GTEST_SKIP() << "python3-pymodbus missing";
  const auto& b = net_->b();
  auto server = peer_in(b, {"/usr/bin/python3", kPeers + "/modbus_server.py", std::to_string(kServerPort)},
                        home_.dir() / "modbus.txt");
  ASSERT_TRUE(listening_in(b, "127.0.0.1", kServerPort)) << slurp(home_.dir() / "modbus.txt");
  RecordingRelay relay(b, net_->b_ip(), kRelayPort, kServerPort);
  ASSERT_TRUE(relay.ok());

  start_shell("modbus");
  auto r = report();
  ASSERT_TRUE(r) << err();
  SCOPED_TRACE(r->dump());
  const Bytes read = {0, 0x42, 0, 0, 0, 6, 1, 3, 0, 0, 0, 3};
  EXPECT_EQ((*r)["opened"], 1);
  EXPECT_EQ((*r)["send"], true);
  EXPECT_EQ((*r)["read"], json(Bytes{0, 0x42, 0, 0, 0, 9, 1, 3, 6, 0, 100, 0, 101, 0, 102}));
  const std::string refused = "only the four Modbus reads (functions 1 to 4) are sent: Brevan never writes to a device";
  EXPECT_EQ((*r)["writeSingle"]["error"], refused);
  EXPECT_EQ((*r)["writeMultiple"]["error"], refused);
  EXPECT_EQ((*r)["closed"], true);
  // The relay saw the read and nothing else, and the registers are as they were.
  EXPECT_EQ(relay.finish(), read);
  EXPECT_EQ(b.output("/usr/bin/python3 " + kPeers + "/modbus_read.py " + std::to_string(kServerPort) + " 0 3"),
            "[100, 101, 102]");
}

// Frames that are more than one read reach neither kind of Modbus device: libmodbus frames a
// request by its function code and would take what follows a read's 12 bytes as a write.
class ModbusGateE2e : public DevicePeersE2e {
 protected:
  void run_gate(std::vector<std::string> server, const std::string& log) {
    const auto& b = net_->b();
    auto device = peer_in(b, std::move(server), home_.dir() / log);
    ASSERT_TRUE(listening_in(b, "127.0.0.1", kServerPort)) << slurp(home_.dir() / log);
    RecordingRelay relay(b, net_->b_ip(), kRelayPort, kServerPort);
    ASSERT_TRUE(relay.ok());

    start_shell("modbusGate");
    auto r = report();
    ASSERT_TRUE(r) << err();
    SCOPED_TRACE(r->dump());
    const std::string exact = "a Modbus read is exactly 12 bytes with length field 6";
    EXPECT_EQ((*r)["smuggled"]["error"], exact);
    EXPECT_EQ((*r)["read13"]["error"], exact);
    EXPECT_EQ((*r)["read260"]["error"], exact);
    EXPECT_EQ((*r)["send"], true);
    EXPECT_EQ((*r)["read"], json(Bytes{0, 0x42, 0, 0, 0, 9, 1, 3, 6, 0, 100, 0, 101, 0, 102}));
    EXPECT_EQ((*r)["closed"], true);
    // Only the plain read went through, and no register changed.
    EXPECT_EQ(relay.finish(), (Bytes{0, 0x42, 0, 0, 0, 6, 1, 3, 0, 0, 0, 3}));
    EXPECT_EQ(b.output("/usr/bin/python3 " + kPeers + "/modbus_read.py " + std::to_string(kServerPort) + " 0 4"),
              "[100, 101, 102, 103]");
  }
};

TEST_F(ModbusGateE2e, LibmodbusDeviceSeesOnlyThePlainRead) {
  if (!have("/usr/bin/python3 -c 'import pymodbus.client'")) GTEST_SKIP() << "python3-pymodbus missing";
  run_gate({VT_MODBUS_DEVICE, std::to_string(kServerPort)}, "libmodbus.txt");
  // The device handled one request, the read.
  EXPECT_EQ(slurp(home_.dir() / "libmodbus.txt"), "ready\nrequest function 3\nrequest function 3\n");
}

TEST_F(ModbusGateE2e, PymodbusDeviceSeesOnlyThePlainRead) {
  if (!have("/usr/bin/python3 -c 'import pymodbus.server, pymodbus.client'")) GTEST_SKIP() << "python3-pymodbus missing";
  run_gate({"/usr/bin/python3", kPeers + "/modbus_server.py", std::to_string(kServerPort)}, "modbus.txt");
}

TEST_F(DevicePeersE2e, ModbusWritesFramedAsMqttNeverReachTheDevice) {
  if (!have("/usr/bin/python3 -c 'import pymodbus.server, pymodbus.client'")) GTEST_SKIP() << "python3-pymodbus missing";
  const auto& b = net_->b();
  auto server = peer_in(b, {"/usr/bin/python3", kPeers + "/modbus_server.py", std::to_string(kServerPort)},
                        home_.dir() / "modbus.txt");
  ASSERT_TRUE(listening_in(b, "127.0.0.1", kServerPort)) << slurp(home_.dir() / "modbus.txt");
  RecordingRelay relay(b, net_->b_ip(), kRelayPort, kServerPort);
  ASSERT_TRUE(relay.ok());

  start_shell("mqttToModbus");
  auto r = report();
  ASSERT_TRUE(r) << err();
  SCOPED_TRACE(r->dump());
  EXPECT_EQ((*r)["opened"], 1);
  EXPECT_EQ((*r)["pingreq"]["error"], "PINGREQ and DISCONNECT have nothing after their header");
  EXPECT_EQ((*r)["subscribe"]["error"], "packet id 0 is not a packet id");
  EXPECT_EQ((*r)["disconnect"]["error"], "PINGREQ and DISCONNECT have nothing after their header");
  EXPECT_EQ((*r)["puback"]["error"], "PUBACK is a packet id and nothing else");
  EXPECT_EQ((*r)["closed"], true);
  EXPECT_EQ(relay.finish(), Bytes{});
  std::string unchanged = "[";
  for (int i = 0; i < 16; ++i) unchanged += (i ? ", " : "") + std::to_string(100 + i);
  EXPECT_EQ(b.output("/usr/bin/python3 " + kPeers + "/modbus_read.py " + std::to_string(kServerPort) + " 0 16"),
            unchanged + "]");
}

TEST_F(DevicePeersE2e, MqttPacketsWithMoreThanTheirStructureNeverReachTheBroker) {
  if (!have("command -v mosquitto_pub && command -v mosquitto_sub && test -x /usr/sbin/mosquitto"))
    GTEST_SKIP() << "mosquitto or its clients are missing";
  const auto& b = net_->b();
  const fs::path conf = home_.dir() / "mosquitto.conf";
  write_file(conf, "listener 1883 127.0.0.1\nallow_anonymous true\n");
  auto broker = peer_in(b, {"/usr/sbin/mosquitto", "-c", conf.string()}, home_.dir() / "broker.txt");
  ASSERT_TRUE(listening_in(b, "127.0.0.1", 1883)) << slurp(home_.dir() / "broker.txt");
  RecordingRelay relay(b, net_->b_ip(), 1884, 1883);
  ASSERT_TRUE(relay.ok());
  const fs::path seen = home_.dir() / "seen.txt";
  auto watcher = peer_in(b, {"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-t", "#", "-v"}, seen);
  auto saw = [&](const std::string& marker) {
    return wait_until(
        [&] {
          if (slurp(seen).find("marker " + marker) != std::string::npos) return true;
          b.output("mosquitto_pub -h 127.0.0.1 -t marker -m " + marker);
          return false;
        },
        20s);
  };
  ASSERT_TRUE(saw("start"));

  start_shell("mqttGate");
  auto r = report();
  ASSERT_TRUE(r) << err();
  SCOPED_TRACE(r->dump());
  const std::string empty = "PINGREQ and DISCONNECT have nothing after their header";
  EXPECT_EQ((*r)["pingPublish"]["error"], empty);
  EXPECT_EQ((*r)["disconnectPublish"]["error"], empty);
  EXPECT_EQ((*r)["pubackPublish"]["error"], "PUBACK is a packet id and nothing else");
  EXPECT_EQ((*r)["subscribeTrailing"]["error"],
            "SUBSCRIBE must list one or more topic filters, each with QoS 0 to 2, and end there");
  EXPECT_EQ((*r)["subscribeId0"]["error"], "packet id 0 is not a packet id");
  EXPECT_EQ((*r)["connectPastFlags"]["error"],
            "CONNECT must end after what its flags announce (client id, user name, password)");
  EXPECT_EQ((*r)["send"], true) << "CONNECT and SUBSCRIBE in one send";
  EXPECT_EQ((*r)["acks"], json(Bytes{0x20, 2, 0, 0, 0x90, 3, 0, 1, 0}));
  EXPECT_EQ((*r)["closed"], true);

  // The broker's relay saw the CONNECT and SUBSCRIBE alone; the watcher saw no publish.
  Bytes passed = {0x10, 14, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 60, 0, 2, 'v', 't', 0x82, 12, 0, 1, 0, 7};
  for (char c : std::string("plant/#")) passed.push_back(static_cast<std::uint8_t>(c));
  passed.push_back(0);
  EXPECT_EQ(relay.finish(), passed);
  ASSERT_TRUE(saw("end"));
  std::ifstream in(seen);
  for (std::string line; std::getline(in, line);) EXPECT_TRUE(line.starts_with("marker ")) << line;
}

TEST_F(DevicePeersE2e, MqttSubscribesReadsAndNeverPublishes) {
  if (!have("command -v mosquitto_pub && command -v mosquitto_sub && test -x /usr/sbin/mosquitto"))
    GTEST_SKIP() << "mosquitto or its clients are missing";
  const auto& b = net_->b();
  const fs::path conf = home_.dir() / "mosquitto.conf";
  write_file(conf, "listener 1883 0.0.0.0\nallow_anonymous true\n");
  auto broker = peer_in(b, {"/usr/sbin/mosquitto", "-c", conf.string()}, home_.dir() / "broker.txt");
  ASSERT_TRUE(listening_in(b, "127.0.0.1", 1883)) << slurp(home_.dir() / "broker.txt");
  // A watcher of every topic, known to be subscribed once it saw a marker.
  const fs::path seen = home_.dir() / "seen.txt";
  auto watcher = peer_in(b, {"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-t", "#", "-v"}, seen);
  auto saw = [&](const std::string& marker) {
    return wait_until(
        [&] {
          if (slurp(seen).find("marker " + marker) != std::string::npos) return true;
          b.output("mosquitto_pub -h 127.0.0.1 -t marker -m " + marker);
          return false;
        },
        20s);
  };
  ASSERT_TRUE(saw("start"));

  start_shell("mqtt");
  ASSERT_TRUE(title_up("mqtt-subscribed")) << err();
  ASSERT_EQ(b.output("mosquitto_pub -h 127.0.0.1 -t plant/temp -m 21.5"), "");
  auto r = report();
  ASSERT_TRUE(r) << err();
  SCOPED_TRACE(r->dump());
  EXPECT_EQ((*r)["send"], true) << "CONNECT and SUBSCRIBE in one send";
  EXPECT_EQ((*r)["acks"], json(Bytes{0x20, 2, 0, 0, 0x90, 3, 0, 1, 0}));
  Bytes publish = {0x30, 16, 0, 10};
  for (char c : std::string("plant/temp21.5")) publish.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ((*r)["publish"], json(publish));
  EXPECT_EQ((*r)["pagePublish"]["error"], "PUBLISH is never sent: Brevan only reads");
  EXPECT_EQ((*r)["will"]["error"],
            "CONNECT with a will message is refused: a will is a publish, and Brevan never publishes");
  EXPECT_EQ((*r)["ping"], json(Bytes{0xd0, 0}));
  EXPECT_EQ((*r)["closed"], true);

  ASSERT_TRUE(saw("end"));
  std::ifstream in(seen);
  for (std::string line; std::getline(in, line);)
    EXPECT_TRUE(line.starts_with("marker ") || line == "plant/temp 21.5") << line;
}

TEST_F(DevicePeersE2e, BacnetDiscoversReadsAndNeverWrites) {
  const std::string node = VT_NODE;
  if (node.empty() || !fs::exists(kPeers + "/node_modules/node-bacnet"))
    GTEST_SKIP() << "node or the node-bacnet package (npm ci in tests/devices/peers) is missing";
  const auto& b = net_->b();
  UdpCapture capture(b, VethPair::b_link(), net_->a_ip());
  ASSERT_TRUE(capture.ok());
  const fs::path log = home_.dir() / "bacnet.txt";
  auto device = peer_in(b, {node, kPeers + "/bacnet_device.js", "10.231.1.255", "1234"}, log);
  ASSERT_TRUE(wait_until([&] { return slurp(log).find("ready") != std::string::npos; }, 30s)) << slurp(log);

  start_shell("bacnet");
  ASSERT_TRUE(title_up("bacnet-hear")) << err();
  // A stranger first, then a private address: the discovery socket hears only the second.
  ASSERT_TRUE(send_from(b, "203.0.113.7", net_->a_ip(), "stranger"));
  ASSERT_TRUE(send_from(b, "192.168.1.40", net_->a_ip(), "private!"));
  auto r = report();
  ASSERT_TRUE(r) << err() << slurp(log);
  SCOPED_TRACE(r->dump());
  const Bytes who_is = {0x81, 0x0b, 0, 8, 1, 0, 0x10, 0x08};
  const Bytes read_property = {0x81, 0x0a, 0, 17, 1, 4, 0, 5, 1, 12, 0x0c, 0, 0, 0, 1, 0x19, 85};
  EXPECT_EQ((*r)["opened"], json({1, 2}));
  EXPECT_EQ((*r)["whoIs"], true);
  ASSERT_EQ((*r)["iAm"].size(), 1u);
  // I-Am of device 1234, from its broadcast.
  const Bytes i_am = (*r)["iAm"][0].get<Bytes>();
  const Bytes i_am_head = {0x81, 0x0b};
  const Bytes i_am_apdu = {0x10, 0x00, 0xc4, 0x02, 0x00, 0x04, 0xd2};
  EXPECT_TRUE(std::equal(i_am_head.begin(), i_am_head.end(), i_am.begin()));
  EXPECT_NE(std::search(i_am.begin(), i_am.end(), i_am_apdu.begin(), i_am_apdu.end()), i_am.end());
  EXPECT_EQ((*r)["readProperty"], true);
  // The complex ACK of ReadProperty: present value 21.5 as a REAL.
  const Bytes answer = {0x81, 0x0a, 0, 23, 1, 0, 0x30, 1, 12, 0x0c, 0, 0, 0, 1, 0x19, 85, 0x3e, 0x44, 0x41, 0xac, 0, 0, 0x3f};
  EXPECT_EQ((*r)["answer"], json({answer}));
  EXPECT_EQ((*r)["writeProperty"]["error"], "only Who-Is and ReadProperty are sent: Brevan never writes to a device");
  EXPECT_EQ((*r)["trailing"]["error"],
            "a ReadProperty is an object, a property and an optional array index, and nothing after");
  EXPECT_EQ((*r)["writeOnDiscovery"]["error"], "only Who-Is goes out on the discovery broadcast");
  EXPECT_EQ((*r)["heard"], json({text_bytes("private!")}));
  EXPECT_EQ((*r)["closed"], true);

  // The device's side of the link saw the Who-Is and the ReadProperty, nothing else from the shell.
  EXPECT_EQ(capture.stop(), (std::vector<Bytes>{who_is, read_property}));
  const std::string handled = slurp(log);
  EXPECT_NE(handled.find("whoIs from 10.231.1.1"), std::string::npos) << handled;
  EXPECT_NE(handled.find("readProperty 0:1 85"), std::string::npos) << handled;
  EXPECT_EQ(handled.find("writeProperty"), std::string::npos) << handled;
}

// The writes found by attacking the sockets from a hostile page, through an "mqtt" socket to a
// Modbus server: refused, or held back until a CONNACK that never comes. The server sees one
// short CONNECT per connection at most, and no register changes.
class MqttAttacksE2e : public DevicePeersE2e {
 protected:
  // `answers`: the server answers a CONNECT (with a Modbus exception), which ends the held send
  // at once; a silent one lets it run to its deadline.
  void run_attacks(std::vector<std::string> server, const std::string& log, bool answers) {
    const auto& b = net_->b();
    auto device = peer_in(b, std::move(server), home_.dir() / log);
    ASSERT_TRUE(listening_in(b, "127.0.0.1", kServerPort)) << slurp(home_.dir() / log);
    RecordingRelays relays(b, net_->b_ip(), kRelayPort, kServerPort);
    ASSERT_TRUE(relays.ok());

    start_shell("mqttAttacksModbus");
    auto r = report();
    ASSERT_TRUE(r) << err();
    SCOPED_TRACE(r->dump());
    const std::string first =
        "until the device answers as an MQTT broker, one CONNECT of under 128 bytes goes first and nothing else";
    const std::string other_framing =
        "these bytes, after what this device was sent before them, would read as a Modbus write (RTU, ASCII or TCP "
        "framing) to a device of another framing, so they are not sent: Brevan never writes to a device (the packet "
        "can go again with another packet id)";
    const std::string control = "client id, user name and password hold no control characters";
    EXPECT_EQ((*r)["longForm"]["error"], "the remaining length is not written in its shortest form");
    EXPECT_EQ((*r)["shortForm"]["error"], other_framing);
    EXPECT_EQ((*r)["longConnect"]["error"], control);
    EXPECT_EQ((*r)["unsubscribe"]["error"], first);
    if (answers) {
      EXPECT_EQ((*r)["held"]["error"], "send failed, connection closed: the device did not answer as an MQTT broker");
    } else {
      EXPECT_EQ((*r)["held"]["error"], "send failed, connection closed: no CONNACK from an MQTT broker in time");
      EXPECT_GE((*r)["heldMs"].get<int>(), 2900);
    }
    EXPECT_LT((*r)["heldMs"].get<int>(), 3000 + vt::testing::scaled(1000ms).count());
    EXPECT_EQ((*r)["afterHeld"]["error"], "no such connection (it was closed)");
    // Passwords that carry an MBAP write hold control characters: none of the 12 goes.
    EXPECT_EQ((*r)["carrying"], json(std::vector<std::string>(12, control)));

    // The first connection carried the held send's CONNECT alone; each later one nothing.
    const Bytes connect = {0x10, 14, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 60, 0, 2, 'v', 't'};
    std::vector<Bytes> expected = {connect};
    for (std::size_t at = 0; at < 12; ++at) expected.push_back({});
    EXPECT_EQ(relays.finish(expected.size()), expected);
    std::string unchanged = "[";
    for (int i = 0; i < 16; ++i) unchanged += (i ? ", " : "") + std::to_string(100 + i);
    EXPECT_EQ(b.output("/usr/bin/python3 " + kPeers + "/modbus_read.py " + std::to_string(kServerPort) + " 0 16"),
              unchanged + "]");
  }
};

TEST_F(MqttAttacksE2e, PymodbusServerWritesNothing) {
  if (!have("/usr/bin/python3 -c 'import pymodbus.server, pymodbus.client'")) GTEST_SKIP() << "python3-pymodbus missing";
  run_attacks({"/usr/bin/python3", kPeers + "/modbus_server.py", std::to_string(kServerPort)}, "modbus.txt", false);
}

TEST_F(MqttAttacksE2e, LibmodbusServerWritesNothing) {
  if (!have("/usr/bin/python3 -c 'import pymodbus.client'")) GTEST_SKIP() << "python3-pymodbus missing";
  run_attacks({VT_MODBUS_DEVICE, std::to_string(kServerPort)}, "libmodbus.txt", true);
  // The device took each CONNECT's first 8 bytes for function 'T' (84), which it has not, and
  // the final check's read; nothing else.
  std::ifstream in(home_.dir() / "libmodbus.txt");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "ready");
  int reads = 0;
  while (std::getline(in, line)) {
    EXPECT_TRUE(line == "request function 84" || line == "request function 3") << line;
    reads += line == "request function 3";
  }
  EXPECT_EQ(reads, 1);
}

TEST_F(DevicePeersE2e, BacnetFramedWritesNeverReachAModbusUdpServer) {
  if (!have("/usr/bin/python3 -c 'import pymodbus.server, pymodbus.client'")) GTEST_SKIP() << "python3-pymodbus missing";
  const auto& b = net_->b();
  const std::string port = std::to_string(kServerPort);
  auto server = peer_in(b, {"/usr/bin/python3", kPeers + "/modbus_server.py", port, "udp"}, home_.dir() / "modbus.txt");
  const std::string read = "/usr/bin/python3 " + kPeers + "/modbus_read.py " + port + " 12 2 udp";
  ASSERT_TRUE(wait_until([&] { return b.output(read) == "[112, 113]"; }, 30s)) << slurp(home_.dir() / "modbus.txt");
  UdpRecordingRelay relay(b, net_->b_ip(), kRelayPort, kServerPort);
  ASSERT_TRUE(relay.ok());

  start_shell("bacnetAttacksModbusUdp");
  auto r = report();
  ASSERT_TRUE(r) << err();
  SCOPED_TRACE(r->dump());
  const std::string exact = "a ReadProperty is an object, a property and an optional array index, and nothing after";
  EXPECT_EQ((*r)["withData"]["error"], exact);
  EXPECT_EQ((*r)["padded"]["error"], "an NPDU address is at most 7 bytes");
  EXPECT_EQ((*r)["trailing"]["error"], exact);
  EXPECT_EQ((*r)["readProperty"], true);
  EXPECT_EQ((*r)["whoIs"], true);
  EXPECT_EQ((*r)["closed"], true);
  // Only the exact requests went out, and the server's registers are as they were.
  const Bytes who_is = {0x81, 0x0b, 0, 8, 1, 0, 0x10, 0x08};
  const Bytes read_property = {0x81, 0x0a, 0, 17, 1, 4, 0, 5, 1, 12, 0x0c, 0, 0, 0, 1, 0x19, 85};
  EXPECT_EQ(relay.finish(), (std::vector<Bytes>{read_property, who_is}));
  EXPECT_EQ(b.output(read), "[112, 113]");
}

// Devices that read Modbus in another framing (RTU or ASCII, over TCP or UDP, as pymodbus's
// framers and serial gateways do) get none of the writes a page built in their framing from the
// fields of a read, a CONNECT or a ReadProperty, and keep their registers.
TEST_F(DevicePeersE2e, WritesInOtherModbusFramingsNeverReachTheirDevices) {
  if (!have("/usr/bin/python3 -c 'import pymodbus.server, pymodbus.client'")) GTEST_SKIP() << "python3-pymodbus missing";
  const auto& b = net_->b();
  struct Server {
    std::uint16_t port;
    const char* transport;
    const char* framer;
  };
  const Server servers[] = {{5020, "tcp", "rtu"}, {5021, "tcp", "ascii"}, {5022, "udp", "ascii"}};
  std::vector<std::unique_ptr<Process>> running;
  auto registers = [&](const Server& s) {
    return b.output("/usr/bin/python3 " + kPeers + "/modbus_read.py " + std::to_string(s.port) + " 0 10 " +
                    s.transport + " " + s.framer);
  };
  const std::string unchanged = "[100, 101, 102, 103, 104, 105, 106, 107, 108, 109]";
  for (const Server& s : servers) {
    running.push_back(peer_in(b,
                              {"/usr/bin/python3", kPeers + "/modbus_server.py", std::to_string(s.port), s.transport,
                               s.framer},
                              home_.dir() / ("modbus" + std::to_string(s.port) + ".txt")));
    ASSERT_TRUE(wait_until([&] { return registers(s) == unchanged; }, 30s))
        << slurp(home_.dir() / ("modbus" + std::to_string(s.port) + ".txt"));
  }
  RecordingRelays rtu(b, net_->b_ip(), 1502, 5020), ascii_tcp(b, net_->b_ip(), 1503, 5021);
  UdpRecordingRelay ascii_udp(b, net_->b_ip(), 1504, 5022);
  ASSERT_TRUE(rtu.ok() && ascii_tcp.ok() && ascii_udp.ok());

  start_shell("otherFramings");
  auto r = report();
  ASSERT_TRUE(r) << err();
  SCOPED_TRACE(r->dump());
  const std::string other_framing =
      "these bytes, after what this device was sent before them, would read as a Modbus write (RTU, ASCII or TCP "
      "framing) to a device of another framing, so they are not sent: Brevan never writes to a device (the read can "
      "go again with another transaction id)";
  EXPECT_EQ((*r)["rtuSingle"]["error"], other_framing);
  EXPECT_EQ((*r)["rtuFirstHalf"], true);
  EXPECT_EQ((*r)["rtuSecondHalf"]["error"], other_framing);
  EXPECT_EQ((*r)["rtuRead"], true);
  EXPECT_EQ((*r)["asciiConnect"]["error"], "client id, user name and password hold no control characters");
  EXPECT_EQ((*r)["asciiReadProperty"]["error"], "an NPDU address is at most 7 bytes");
  EXPECT_EQ((*r)["rtuClosed"], true);
  EXPECT_EQ((*r)["asciiClosed"], true);
  EXPECT_EQ((*r)["udpClosed"], true);
  // What reached each device: the two reads on the RTU link, nothing on the others.
  EXPECT_EQ(rtu.finish(1), (std::vector<Bytes>{{0x92, 0x10, 0, 0, 0, 6, 0x0C, 3, 0xCA, 0xFE, 0x13, 0x9B,  //
                                                 0, 0x42, 0, 0, 0, 6, 1, 3, 0, 0, 0, 3}}));
  EXPECT_EQ(ascii_tcp.finish(1), (std::vector<Bytes>{Bytes{}}));
  EXPECT_EQ(ascii_udp.finish(), std::vector<Bytes>{});
  for (const Server& s : servers) EXPECT_EQ(registers(s), unchanged) << s.port << " " << s.transport << " " << s.framer;
}

// A device that never answers the connect: its listener's queue is full, so the system drops the
// shell's SYNs. 300 opens to it from one page hold the shared workers no longer than 8 do, and the
// page's other commands answer meanwhile (each open held a worker for its 3 s, and a stat of the
// same page took 2.9 s).
TEST_F(DevicePeersE2e, OpensToASilentDeviceHoldUpNoOtherCommand) {
  vt::UniqueFd silent;
  std::vector<vt::UniqueFd> queued;
  run_in(net_->b(), [&] {
    silent.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto a = v4(net_->b_ip(), 1599);
    if (::bind(silent.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(silent.get(), 0) != 0) {
      silent.reset();
      return;
    }
    for (int i = 0; i < 3; ++i) {
      queued.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      (void)::connect(queued.back().get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
  });
  ASSERT_TRUE(silent);
  std::this_thread::sleep_for(200ms);

  start_shell("silentOpens");
  auto r = report();
  ASSERT_TRUE(r) << err();
  SCOPED_TRACE(r->dump());
  std::cout << "stat while 300 opens ran: at most " << (*r)["statMaxMs"] << " ms over " << (*r)["statCalls"]
            << " calls; the limit's refusals came within " << (*r)["limitedMaxMs"] << " ms\n";
  // Eight opens held their places to their time limit; the other 292 were refused at once.
  EXPECT_EQ((*r)["timedOut"], 8);
  EXPECT_EQ((*r)["limited"], 292);
  EXPECT_EQ((*r)["others"], json::array());
  EXPECT_LT((*r)["limitedMaxMs"].get<int>(), vt::testing::scaled(1000ms).count());
  EXPECT_GE((*r)["statCalls"].get<int>(), 20);
  EXPECT_LT((*r)["statMaxMs"].get<int>(), vt::testing::scaled(1000ms).count());
  EXPECT_TRUE((*r)["after"].get<std::string>().starts_with("cannot connect to 10.231.1.2:1599: ")) << (*r)["after"];
}

TEST_F(DevicePeersE2e, ASlowReaderFailsTheSendAtItsDeadlineAndHoldsUpNoWindow) {
  SlowBroker broker(net_->b(), net_->b_ip(), 1885);
  ASSERT_TRUE(broker.ok());
  start_shell("slowReader");
  auto r = report();
  ASSERT_TRUE(r) << err();
  SCOPED_TRACE(r->dump());
  EXPECT_EQ((*r)["connect"], true);
  EXPECT_EQ((*r)["connack"], json(Bytes{0x20, 2, 0, 0}));
  EXPECT_EQ((*r)["bigSize"], 65006);
  const json& sends = (*r)["sends"];
  ASSERT_FALSE(sends.empty());
  // Every send ended within its 3 s and a margin; the last one failed at its deadline. The page's
  // own times also carry 65,006 bytes through the bridge and answers across a loaded machine, so
  // the margin is wide here (the unit tests hold the deadline to the call tightly); a send that
  // held the main thread took 6 and 15 s to the same peer.
  const int margin = static_cast<int>(vt::testing::scaled(2000ms).count());
  for (const auto& each : sends) EXPECT_LT(each["ms"].get<int>(), 3000 + margin);
  EXPECT_EQ(sends.back()["outcome"], "send failed, connection closed: Connection timed out");
  EXPECT_GE(sends.back()["ms"].get<int>(), 2900);
  // Commands of this window and of another answered meanwhile, many times over (a send that held
  // the main thread kept them waiting until it ended).
  EXPECT_LT((*r)["mineMaxMs"].get<int>(), margin);
  EXPECT_GE((*r)["other"]["calls"].get<int>(), 10);
  EXPECT_LT((*r)["other"]["maxMs"].get<int>(), margin);
  EXPECT_EQ((*r)["closed"], false) << "the failed send closed the socket";
}

}  // namespace
