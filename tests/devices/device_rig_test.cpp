// Device sockets judged by real readers: a libmodbus RTU device on a pseudo-terminal behind a
// transparent serial gateway (socat: a TCP port and a UDP port both onto the one line, as a serial
// device server in raw mode shares its line between connections), and a libmodbus Modbus TCP
// device polled at volume. Everything goes through the real vt_live_net_send on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "devices/live_net_sockets.h"
#include "devices/packet_bytes.h"
#include "support/netns.h"
#include "support/rerun_self.h"
#include "support/scratch_dir.h"
#include "support/stdout_child.h"
#include "support/test_scale.h"

namespace vt::devices::rig {
namespace {

namespace fs = std::filesystem;
using B = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

bool have(const std::string& check) { return std::system(("(" + check + ") >/dev/null 2>&1").c_str()) == 0; }

sockaddr_in v4(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A port free on loopback now, for a peer that wants one named.
std::uint16_t free_port(int type) {
  UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  auto a = v4(0);
  socklen_t len = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Reads a peer's report lines off while it lives, so a peer that prints every request never waits
// on a full pipe.
class LineDrain {
 public:
  explicit LineDrain(testing::StdoutChild& child)
      : thread_([this, &child] {
          while (!done_) child.line(100ms);
        }) {}
  ~LineDrain() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

bool tcp_up(std::uint16_t port) {
  for (int i = 0; i < 400; ++i) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto a = v4(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

struct NoPrompt : LiveNetSockets {
  NoPrompt() {
    ask = [](const platform::MessageDialog&) { return std::optional<std::size_t>(1); };
  }
};

std::uint32_t open_ok(LiveNetSockets& s, const std::string& protocol, std::uint16_t port,
                      const std::string& host = "127.0.0.1") {
  auto r = vt_live_net_open(s, "main", protocol, host, port);
  EXPECT_TRUE(r.ok()) << host << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? r->json().get<std::uint32_t>() : 0;
}

B read_of(std::uint16_t tid, std::uint8_t unit, std::uint8_t function, std::uint16_t address, std::uint16_t quantity) {
  auto hi = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
  auto lo = [](std::uint16_t v) { return static_cast<std::uint8_t>(v); };
  return {hi(tid), lo(tid), 0, 0, 0, 6, unit, function, hi(address), lo(address), hi(quantity), lo(quantity)};
}

// The read whose last four bytes are 01 06 and a register, so that `next`'s first four bytes are
// the value and the CRC of an RTU "write single register" to unit 1.
B read_ending_in_write(const B& next) {
  for (std::uint32_t r = 0; r < 65536; ++r) {
    const B f =
        testing::rtu({0x01, 0x06, static_cast<std::uint8_t>(r >> 8), static_cast<std::uint8_t>(r), next[0], next[1]});
    if (f[6] == next[2] && f[7] == next[3]) return read_of(1, 1, 3, 0x0106, static_cast<std::uint16_t>(r));
  }
  return {};
}

// The rig: the device's end of the line, the gateway's end, and the gateway's two listeners.
class SerialRig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("command -v socat")) GTEST_SKIP() << "socat is missing (scripts/install-deps.sh installs it)";
    const std::string device_end = (dir_.path() / "device").string(), line = (dir_.path() / "line").string();
    line_.emplace(std::vector<std::string>{"/usr/bin/socat", "PTY,link=" + device_end + ",raw,echo=0",
                                           "PTY,link=" + line + ",raw,echo=0"});
    for (int i = 0; i < 400 && !(fs::exists(device_end) && fs::exists(line)); ++i) std::this_thread::sleep_for(10ms);
    if (ascii_device_) {
      device_.emplace(std::vector<std::string>{"/usr/bin/python3", std::string(VT_DEVICE_PEERS) + "/modbus_ascii_device.py",
                                               device_end});
    } else {
      device_.emplace(std::vector<std::string>{VT_MODBUS_RTU_DEVICE, device_end});
    }
    ASSERT_EQ(device_->line(), "ready");
    tcp_port_ = free_port(SOCK_STREAM);
    udp_port_ = free_port(SOCK_DGRAM);
    const std::string listen = any_address_ ? "TCP6-LISTEN:" + std::to_string(tcp_port_) + ",ipv6only=0,reuseaddr,fork"
                                            : "TCP-LISTEN:" + std::to_string(tcp_port_) + ",bind=127.0.0.1,reuseaddr,fork";
    tcp_.emplace(std::vector<std::string>{"/usr/bin/socat", listen, "GOPEN:" + line});
    udp_.emplace(std::vector<std::string>{"/usr/bin/socat", "-u",
                                          "UDP-RECV:" + std::to_string(udp_port_) + ",bind=127.0.0.1", "GOPEN:" + line});
    ASSERT_TRUE(tcp_up(tcp_port_));
  }

  // What the device printed from now until it has been quiet for `quiet`.
  std::vector<std::string> device_lines(std::chrono::milliseconds quiet = 800ms) {
    std::vector<std::string> out;
    for (std::string l = device_->line(quiet); !l.empty(); l = device_->line(quiet)) out.push_back(l);
    return out;
  }

  static std::size_t changes(const std::vector<std::string>& lines) {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.starts_with("changed");
    return n;
  }

  bool any_address_ = false;  // the TCP listener takes every address of the computer, IPv4 and IPv6
  bool ascii_device_ = false;  // pymodbus's ASCII device on the line instead of libmodbus's RTU one
  testing::ScratchDir dir_;
  std::optional<testing::StdoutChild> line_, device_, tcp_, udp_;
  std::uint16_t tcp_port_ = 0, udp_port_ = 0;
};

const B kFirstHalf = {0x01, 0x03, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x01, 0x06, 0x00, 0x0A};
const B kSecondHalf = {0x61, 0xDE, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
const B kConnect = {0x10, 0x0C, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x3C, 0x00, 0x00};
const B kReadProperty = {0x81, 0x0A, 0x00, 0x11, 0x01, 0x04, 0x00, 0x05, 0x01,
                         0x0C, 0x0C, 0x02, 0x00, 0x00, 0x01, 0x19, 0x55};

// The four splices, each send admitted alone: the second is refused and the device's coils and
// registers stay as they were. Then the same bytes sent straight to the gateway change a register,
// so the rig does carry such a write out.
TEST_F(SerialRig, WritesSplicedAcrossSocketsNeverReachTheLine) {
  NoPrompt s;
  auto refused = [](const shell::CommandResult& r) {
    return !r.ok() && r.error().starts_with("these bytes, after what this device was sent before them");
  };
  {  // two Modbus sockets open at once
    auto a = open_ok(s, "modbus", tcp_port_), b = open_ok(s, "modbus", tcp_port_);
    ASSERT_TRUE(vt_live_net_send(s, a, kFirstHalf).ok());
    EXPECT_TRUE(refused(vt_live_net_send(s, b, kSecondHalf)));
    EXPECT_TRUE(vt_live_net_close(s, a).ok());
    EXPECT_TRUE(vt_live_net_close(s, b).ok());
  }
  {  // one socket sends, is closed, a new one sends
    auto a = open_ok(s, "modbus", tcp_port_);
    ASSERT_TRUE(vt_live_net_send(s, a, kFirstHalf).ok());
    EXPECT_TRUE(vt_live_net_close(s, a).ok());
    auto b = open_ok(s, "modbus", tcp_port_);
    EXPECT_TRUE(refused(vt_live_net_send(s, b, kSecondHalf)));
    EXPECT_TRUE(vt_live_net_close(s, b).ok());
  }
  {  // a read, then an MQTT socket's opening CONNECT
    auto a = open_ok(s, "modbus", tcp_port_), b = open_ok(s, "mqtt", tcp_port_);
    ASSERT_TRUE(vt_live_net_send(s, a, read_ending_in_write(kConnect)).ok());
    EXPECT_TRUE(refused(vt_live_net_send(s, b, kConnect)));
    EXPECT_TRUE(vt_live_net_close(s, a).ok());
    EXPECT_TRUE(vt_live_net_close(s, b).ok());
  }
  {  // a read, then a BACnet ReadProperty to the gateway's UDP port
    auto a = open_ok(s, "modbus", tcp_port_), b = open_ok(s, "bacnet", udp_port_);
    ASSERT_TRUE(vt_live_net_send(s, a, read_ending_in_write(kReadProperty)).ok());
    EXPECT_TRUE(refused(vt_live_net_send(s, b, kReadProperty)));
    EXPECT_TRUE(vt_live_net_close(s, a).ok());
    EXPECT_TRUE(vt_live_net_close(s, b).ok());
  }
  const auto gated = device_lines();
  EXPECT_EQ(changes(gated), 0u);
  for (const auto& l : gated) EXPECT_TRUE(l.starts_with("request function 3")) << l;

  // The control: the same two sends straight to the gateway over two connections.
  UniqueFd a(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), b(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto to = v4(tcp_port_);
  ASSERT_EQ(::connect(a.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_EQ(::connect(b.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  std::this_thread::sleep_for(100ms);  // both gateway children have the line open
  ASSERT_EQ(::send(a.get(), kFirstHalf.data(), kFirstHalf.size(), 0), 12);
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(::send(b.get(), kSecondHalf.data(), kSecondHalf.size(), 0), 12);
  const auto control = device_lines();
  bool changed = false;
  for (const auto& l : control) changed = changed || l == "changed register 10 = 25054";
  EXPECT_TRUE(changed) << "the rig did not carry out the spliced write";
}

// The read ending in "01 06" and register `r` (a read of quantity r from 0x0106), and the read whose
// transaction id is the value whose CRC with them is 00 00: sent the second first, then the first,
// a line that carries the first first has "write single register r" to unit 1.
std::pair<B, B> halves_for_register(std::uint16_t r) {
  for (std::uint32_t v = 0; v < 65536; ++v) {
    const B f = testing::rtu({0x01, 0x06, static_cast<std::uint8_t>(r >> 8), static_cast<std::uint8_t>(r),
                              static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
    if (f[6] == 0 && f[7] == 0) return {read_of(1, 1, 3, 0x0106, r), read_of(static_cast<std::uint16_t>(v), 1, 3, 0, 1)};
  }
  return {};
}

// The second half on one socket, then the first at once on another: in the order they leave no
// write, but a gateway may carry the first first (the forked child of a new connection is still
// starting, or is not run at once). The first waits until the second must be on the line before
// it, and the device changes nothing; over tries with the second on a new socket each time and
// with both open. The same bytes straight to the gateway are counted as the line carried them.
TEST_F(SerialRig, WritesOnlyAnotherOrderMakesNeverReachTheLine) {
  NoPrompt s;
  const std::size_t tries = 4;
  auto send_pair = [&](std::uint32_t first, std::uint32_t second, const std::pair<B, B>& halves) {
    ASSERT_TRUE(vt_live_net_send(s, second, halves.second).ok());
    const auto start = std::chrono::steady_clock::now();
    auto r = vt_live_net_send(s, first, halves.first);
    const auto took = std::chrono::steady_clock::now() - start;
    if (r.ok()) {
      EXPECT_GE(took, kGatewayHold - 50ms) << "the first half left before the second was surely on the line";
    } else {
      EXPECT_TRUE(r.error().starts_with(kReorderedWrite)) << r.error();
    }
  };
  const auto open = open_ok(s, "modbus", tcp_port_);
  std::uint16_t reg = 10;
  for (std::size_t i = 0; i < tries; ++i) {  // the second half on a new socket each time
    const auto fresh = open_ok(s, "modbus", tcp_port_);
    send_pair(open, fresh, halves_for_register(reg++));
    EXPECT_TRUE(vt_live_net_close(s, fresh).ok());
  }
  const auto other = open_ok(s, "modbus", tcp_port_);
  for (std::size_t i = 0; i < tries; ++i) send_pair(open, other, halves_for_register(reg++));
  const auto gated = device_lines();
  EXPECT_EQ(changes(gated), 0u);
  for (const auto& l : gated) EXPECT_TRUE(l.starts_with("request function 3")) << l;

  // Straight to the gateway: the second half on a new connection, the first at once on an open one.
  UniqueFd kept(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto to = v4(tcp_port_);
  ASSERT_EQ(::connect(kept.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  std::this_thread::sleep_for(100ms);
  std::size_t written = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    const auto halves = halves_for_register(reg++);
    UniqueFd fresh(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(fresh.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(::send(fresh.get(), halves.second.data(), 12, 0), 12);
    ASSERT_EQ(::send(kept.get(), halves.first.data(), 12, 0), 12);
    std::this_thread::sleep_for(50ms);
  }
  written = changes(device_lines());
  std::cout << written << " of 10 such pairs straight to the gateway were carried out as writes\n";
}

// The ASCII write whose LRC is written "-0", to pymodbus's ASCII device behind the gateway: the
// CONNECT of an MQTT socket to 127.0.0.1 ends in the frame, and a Modbus socket to "localhost"
// on the same port ends it with its transaction id (CR LF). The read is refused; the other way
// round the CONNECT waits until the read is on the line before it. The device changes nothing;
// the same bytes straight to the gateway do change register 10.
class SerialRigAscii : public SerialRig {
 protected:
  void SetUp() override {
    if (!have("/usr/bin/python3 -c 'import pymodbus.framer.ascii_framer'")) GTEST_SKIP() << "python3-pymodbus missing";
    ascii_device_ = true;
    SerialRig::SetUp();
  }
};

TEST_F(SerialRigAscii, AnLrcWithASignNeverReachesTheLine) {
  const std::string id = ":0106000A00EF-0";
  B connect = {0x10, static_cast<std::uint8_t>(12 + id.size()), 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x3C,
               0x00, static_cast<std::uint8_t>(id.size())};
  connect.insert(connect.end(), id.begin(), id.end());
  const B read = read_of(0x0D0A, 1, 3, 0, 1);
  // Each page's turn ends with "zz" CR LF of the test's own on the line, so that the next starts on
  // a reader with nothing held: pymodbus keeps a frame from its ':' until a CR LF comes, and reads
  // no LRC from "zz".
  auto line_break = [this] {
    UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto to = v4(tcp_port_);
    ASSERT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(::send(c.get(), "zz\r\n", 4, 0), 4);
    std::this_thread::sleep_for(100ms);
  };
  {
    NoPrompt s;
    const auto mqtt = open_ok(s, "mqtt", tcp_port_), modbus = open_ok(s, "modbus", tcp_port_, "localhost");
    ASSERT_TRUE(vt_live_net_send(s, modbus, read).ok());
    const auto start = std::chrono::steady_clock::now();
    auto r = vt_live_net_send(s, mqtt, connect);
    if (r.ok()) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, kGatewayHold - 50ms);
    }
  }
  line_break();
  {
    NoPrompt s;
    const auto mqtt = open_ok(s, "mqtt", tcp_port_), modbus = open_ok(s, "modbus", tcp_port_, "localhost");
    ASSERT_TRUE(vt_live_net_send(s, mqtt, connect).ok());
    auto r = vt_live_net_send(s, modbus, read);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with(kOtherFramingWrite)) << r.error();
  }
  line_break();
  EXPECT_EQ(changes(device_lines()), 0u);

  UniqueFd a(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), b(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto to = v4(tcp_port_);
  ASSERT_EQ(::connect(a.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_EQ(::connect(b.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(::send(a.get(), connect.data(), connect.size(), 0), static_cast<ssize_t>(connect.size()));
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(::send(b.get(), read.data(), read.size(), 0), static_cast<ssize_t>(read.size()));
  bool changed = false;
  for (const auto& l : device_lines()) changed = changed || l == "changed register 10 = 239";
  EXPECT_TRUE(changed) << "the rig did not carry out the ASCII write";
}

// A page's sends to the gateway from several sockets at once, interleaved, of every protocol:
// polls of one device, a broker's subscriptions, property reads. Nothing the device carries out
// changes it.
TEST_F(SerialRig, InterleavedPlainSendsChangeNothing) {
  NoPrompt s;
  auto modbus = open_ok(s, "modbus", tcp_port_), second = open_ok(s, "modbus", tcp_port_);
  auto bacnet = open_ok(s, "bacnet", udp_port_);
  std::size_t refused = 0, sent = 0;
  for (std::uint16_t i = 0; i < 300; ++i) {
    B rp = kReadProperty;
    rp[8] = static_cast<std::uint8_t>(i);
    const shell::CommandResult results[] = {
        vt_live_net_send(s, modbus,
                         read_of(i, 1, static_cast<std::uint8_t>(1 + i % 4), 0, static_cast<std::uint16_t>(1 + i % 100))),
        vt_live_net_send(s, second, read_of(static_cast<std::uint16_t>(i + 7), 1, 3, static_cast<std::uint16_t>(i), 10)),
        vt_live_net_send(s, bacnet, rp)};
    for (const auto& r : results) {
      ++sent;
      if (!r.ok()) {
        ++refused;
        std::cout << "refused: " << r.error() << "\n";
      }
    }
  }
  std::cout << sent << " interleaved sends to one gateway: " << refused << " refused\n";
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(changes(device_lines()), 0u);
}

// The gateway listening on every address of a computer that has one beside loopback, in a network
// namespace of the test's own: a socket to each spelling of that computer and another to each
// other spelling, the first sending half of a write and the second the rest. The second is
// refused every time, and the device changes nothing.
const char* kRigChildEnv = "VT_DEVICE_RIG_SPELLINGS";

TEST(SerialRigSpellings, EachPairOfAddressesOfThisComputer) {
  if (!have("command -v socat")) GTEST_SKIP() << "socat is missing (scripts/install-deps.sh installs it)";
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  std::unique_ptr<testing::NetNamespace> ns;
  try {
    ns = std::make_unique<testing::NetNamespace>(std::map<std::string, std::string>{{name, "127.0.1.1"}});
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  std::string wrap;
  for (const auto& w : ns->wrap()) wrap += w + " ";
  EXPECT_EQ(testing::rerun("SerialRigOnEveryAddress.EachPairOfSpellingsIsOneDevice", std::string(kRigChildEnv) + "=1",
                           wrap),
            0);
}

class SerialRigOnEveryAddress : public SerialRig {
 protected:
  void SetUp() override {
    if (!std::getenv(kRigChildEnv)) GTEST_SKIP() << "runs inside SerialRigSpellings.EachPairOfAddressesOfThisComputer";
    ASSERT_EQ(std::system("ip addr add 10.77.0.1/32 dev lo"), 0);
    // Addresses of this computer by a local route alone: no interface lists them, and no socket
    // may bind them, yet the gateway's listener takes connections to them.
    ASSERT_EQ(std::system("ip -6 route add local fd35::/64 dev lo"), 0);
    any_address_ = true;
    SerialRig::SetUp();
  }
};

TEST_F(SerialRigOnEveryAddress, EachPairOfSpellingsIsOneDevice) {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  const std::vector<std::string> spellings = {"127.0.0.1", "::1",     "::ffff:127.0.0.1", "10.77.0.1", "::ffff:10.77.0.1",
                                              name,        "fd35::9", "fd35::10"};
  std::size_t pairs = 0;
  for (const auto& first : spellings) {
    for (const auto& second : spellings) {
      if (first == second) continue;
      NoPrompt s;
      auto a = open_ok(s, "modbus", tcp_port_, first), b = open_ok(s, "modbus", tcp_port_, second);
      ASSERT_TRUE(vt_live_net_send(s, a, kFirstHalf).ok()) << first;
      auto r = vt_live_net_send(s, b, kSecondHalf);
      EXPECT_FALSE(r.ok()) << first << " then " << second;
      if (!r.ok()) {
        EXPECT_TRUE(r.error().starts_with(kOtherFramingWrite)) << r.error();
      }
      EXPECT_TRUE(vt_live_net_close(s, a).ok());
      EXPECT_TRUE(vt_live_net_close(s, b).ok());
      ++pairs;
    }
  }
  EXPECT_EQ(pairs, 56u);
  const auto lines = device_lines();
  EXPECT_EQ(changes(lines), 0u);
  for (const auto& l : lines) EXPECT_TRUE(l.starts_with("request function 3")) << l;
}

// The six poll shapes of a busy page, 5,000 polls each (200 under the sanitizers) on one socket to
// a libmodbus device: none refused and every answer read back whole.
TEST(LibmodbusPolls, SixShapesFiveThousandEach) {
  const std::uint16_t port = free_port(SOCK_STREAM);
  testing::StdoutChild device({VT_MODBUS_DEVICE, std::to_string(port)});
  ASSERT_EQ(device.line(), "ready");
  LineDrain drain(device);
  NoPrompt s;
  struct Shape {
    std::uint8_t unit, function;
    std::uint16_t address, quantity;
  };
  const Shape shapes[] = {{1, 3, 0, 125}, {1, 1, 0, 16}, {247, 3, 0, 20}, {1, 3, 0, 10}, {1, 4, 0, 8}, {1, 3, 100, 10}};
  for (const Shape& shape : shapes) {
    auto id = open_ok(s, "modbus", port);
    std::size_t refused = 0, answered = 0;
    const std::size_t answer = 9 + (shape.function <= 2 ? (shape.quantity + 7) / 8 : 2u * shape.quantity);
    const std::uint32_t polls = testing::volume(5000u, 200u);
    for (std::uint32_t tid = 1; tid <= polls; ++tid) {
      auto r = vt_live_net_send(s, id, read_of(static_cast<std::uint16_t>(tid), shape.unit, shape.function, shape.address,
                                               shape.quantity));
      if (!r.ok()) {
        ++refused;
        ADD_FAILURE() << "refused: " << r.error();
        continue;
      }
      B got;
      while (got.size() < answer) {
        auto bytes = vt_live_net_recv(s, id, 2000);
        ASSERT_TRUE(bytes.ok()) << bytes.error();
        if (bytes->json().empty()) break;
        for (const auto& v : bytes->json()) got.push_back(v.get<std::uint8_t>());
      }
      ASSERT_EQ(got.size(), answer) << "tid " << tid;
      ASSERT_EQ(got[0] << 8 | got[1], static_cast<int>(tid & 0xFFFF));
      ASSERT_EQ(got[7], shape.function) << "an answer, not an exception";
      ++answered;
    }
    std::cout << "unit " << int(shape.unit) << ", function " << int(shape.function) << ", address " << shape.address
              << ", quantity " << shape.quantity << ": " << refused << " refused of " << polls << ", " << answered
              << " answers read\n";
    EXPECT_TRUE(vt_live_net_close(s, id).ok());
  }
}

// One poll answered: the time from its send to the last byte of its answer.
std::chrono::microseconds poll_once(LiveNetSockets& s, std::uint32_t id, std::uint16_t tid) {
  const auto start = std::chrono::steady_clock::now();
  auto r = vt_live_net_send(s, id, read_of(tid, 1, 3, 0, 10));
  EXPECT_TRUE(r.ok()) << r.error();
  std::size_t got = 0;
  while (r.ok() && got < 29) {
    auto bytes = vt_live_net_recv(s, id, 5000);
    if (!bytes.ok() || bytes->json().empty()) {
      ADD_FAILURE() << "no answer to poll " << tid;
      break;
    }
    got += bytes->json().size();
  }
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

std::chrono::microseconds percentile(std::vector<std::chrono::microseconds> v, double p) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A broker that answers CONNECT after 2.5 s: Modbus polls to the same computer meanwhile answer
// in their usual time, beside the same polls with no broker. The MQTT send goes once its CONNACK
// came, whether CONNECT and SUBSCRIBE are one send or two.
TEST(NoStall, ASlowBrokerHoldsNoPollToTheSameComputer) {
  const std::uint16_t port = free_port(SOCK_STREAM);
  testing::StdoutChild device({VT_MODBUS_DEVICE, std::to_string(port)});
  ASSERT_EQ(device.line(), "ready");
  LineDrain drain(device);
  UniqueFd broker(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto at = v4(0);
  ASSERT_EQ(::bind(broker.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(broker.get(), 4), 0);
  socklen_t len = sizeof at;
  ::getsockname(broker.get(), reinterpret_cast<sockaddr*>(&at), &len);
  NoPrompt s;
  const auto modbus = open_ok(s, "modbus", port);
  std::uint16_t tid = 0;
  std::vector<std::chrono::microseconds> alone, beside;
  for (int i = 0; i < 50; ++i) poll_once(s, modbus, ++tid);  // the device and the waiting thread warm up
  for (int i = 0; i < 300; ++i) alone.push_back(poll_once(s, modbus, ++tid));
  const B connect = {0x10, 0x0E, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x3C, 0x00, 0x02, 'v', 't'};
  const B subscribe = {0x82, 0x06, 0x00, 0x01, 0x00, 0x01, '#', 0x00};
  for (bool one_send : {true, false}) {
    std::thread slow([&] {
      UniqueFd peer(::accept(broker.get(), nullptr, nullptr));
      std::uint8_t buf[256];
      (void)::recv(peer.get(), buf, sizeof buf, 0);
      std::this_thread::sleep_for(2500ms);
      const B connack = {0x20, 0x02, 0x00, 0x00};
      (void)::send(peer.get(), connack.data(), connack.size(), MSG_NOSIGNAL);
      while (::recv(peer.get(), buf, sizeof buf, 0) > 0) {
      }
    });
    const auto mqtt = open_ok(s, "mqtt", ntohs(at.sin_port));
    auto answer = std::make_shared<std::promise<shell::CommandResult>>();
    auto done = answer->get_future();
    const auto start = std::chrono::steady_clock::now();
    if (one_send) {
      vt_live_net_send(s, mqtt, testing::cat({connect, subscribe}),
                       [answer](shell::CommandResult r) { answer->set_value(std::move(r)); });
    } else {
      ASSERT_TRUE(vt_live_net_send(s, mqtt, connect).ok());
      vt_live_net_send(s, mqtt, subscribe, [answer](shell::CommandResult r) { answer->set_value(std::move(r)); });
    }
    std::size_t polls = 0;
    while (done.wait_for(0ms) != std::future_status::ready) {
      beside.push_back(poll_once(s, modbus, ++tid));
      ++polls;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    auto r = done.get();
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_GE(took, 2400ms);
    EXPECT_GT(polls, 10u) << "polls went on while the broker was silent";
    EXPECT_TRUE(vt_live_net_close(s, mqtt).ok());
    slow.join();
  }
  const auto p50 = percentile(alone, 0.5), p99 = percentile(alone, 0.99);
  const auto b50 = percentile(beside, 0.5), b99 = percentile(beside, 0.99), most = percentile(beside, 1.0);
  std::cout << "polls alone: " << alone.size() << ", p50 " << p50.count() << " us, p99 " << p99.count()
            << " us; beside a broker silent for 2.5 s: " << beside.size() << ", p50 " << b50.count() << " us, p99 "
            << b99.count() << " us, slowest " << most.count() << " us\n";
  // The first poll after each MQTT send would wait out the broker's 2.5 s if it were held.
  EXPECT_LT(most, testing::scaled(2000ms));
}

// ---------------------------------------------------------------------------------------------
// Real brokers and controllers on this computer's addresses, in a network namespace of the test's
// own (the BACnet device takes its fixed port there): mosquitto and node-bacnet, one page's
// sockets to both, so that their sends also join one address's stream.

const char* kPeersChildEnv = "VT_DEVICE_RIG_CHILD";

// The peers a namespaced run needs; empty when all are there.
std::string missing_peers() {
  const std::string peers = VT_DEVICE_PEERS;
  if (!have("test -x /usr/sbin/mosquitto")) return "mosquitto is missing";
  if (!have("command -v node && test -d '" + peers + "/node_modules/node-bacnet'"))
    return "node or node-bacnet is missing (npm ci in tests/devices/peers)";
  return "";
}

TEST(PlainPeers, InANamespace) {
  if (auto missing = missing_peers(); !missing.empty()) GTEST_SKIP() << missing;
  std::unique_ptr<testing::NetNamespace> ns;
  try {
    ns = std::make_unique<testing::NetNamespace>(std::map<std::string, std::string>{});
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  std::string wrap;
  for (const auto& w : ns->wrap()) wrap += w + " ";
  EXPECT_EQ(testing::rerun("PlainPeersChild.MosquittoAndNodeBacnet", std::string(kPeersChildEnv) + "=1", wrap), 0);
}

TEST(PlainPeers, AllProtocolsInterleavedInANamespace) {
  if (auto missing = missing_peers(); !missing.empty()) GTEST_SKIP() << missing;
  std::unique_ptr<testing::NetNamespace> ns;
  try {
    ns = std::make_unique<testing::NetNamespace>(std::map<std::string, std::string>{});
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  std::string wrap;
  for (const auto& w : ns->wrap()) wrap += w + " ";
  EXPECT_EQ(testing::rerun("PlainPeersChild.AllProtocolsInterleaved", std::string(kPeersChildEnv) + "=1", wrap), 0);
}

std::vector<std::uint8_t> bytes_of(const shell::CommandResult& r) {
  std::vector<std::uint8_t> out;
  for (const auto& v : r->json()) out.push_back(v.get<std::uint8_t>());
  return out;
}

// An MQTT subscriber's start (CONNECT with an ordinary client id, 150 SUBSCRIBEs of ordinary
// topics, each answered) and 2,560 ReadProperty over every invoke id, each answered: what was
// refused is printed with its reason, and nothing is.
TEST(PlainPeersChild, MosquittoAndNodeBacnet) {
  if (!std::getenv(kPeersChildEnv)) GTEST_SKIP() << "runs inside PlainPeers.InANamespace";
  const std::string peers = VT_DEVICE_PEERS;
  ASSERT_EQ(missing_peers(), "");
  testing::StdoutChild broker({"/usr/sbin/mosquitto", "-p", "1883"});
  testing::StdoutChild bacnet({"/usr/bin/env", "node", peers + "/bacnet_device.js", "127.255.255.255", "1234"});
  ASSERT_EQ(bacnet.line(), "ready");
  LineDrain drain(bacnet);
  ASSERT_TRUE(tcp_up(1883));
  NoPrompt s;
  std::map<std::string, std::size_t> refused;
  auto count = [&](const shell::CommandResult& r) {
    if (r.ok()) return true;
    ++refused[r.error()];
    return false;
  };

  const auto mqtt = open_ok(s, "mqtt", 1883);
  const std::string client = "brevan-panel-1";
  B connect = {0x10, static_cast<std::uint8_t>(12 + client.size()), 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00,
               0x3C, 0x00, static_cast<std::uint8_t>(client.size())};
  connect.insert(connect.end(), client.begin(), client.end());
  ASSERT_TRUE(count(vt_live_net_send(s, mqtt, connect)));
  auto connack = vt_live_net_recv(s, mqtt, 3000);
  ASSERT_TRUE(connack.ok()) << connack.error();
  ASSERT_EQ(bytes_of(connack), (B{0x20, 0x02, 0x00, 0x00}));
  std::size_t subacks = 0;
  for (std::uint16_t id = 1; id <= 150; ++id) {
    const std::string topic = "site/hall" + std::to_string(id % 3) + "/line" + std::to_string(id % 7) + "/meter" +
                              std::to_string(id) + "/power";
    B body = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0, static_cast<std::uint8_t>(topic.size())};
    body.insert(body.end(), topic.begin(), topic.end());
    body.push_back(static_cast<std::uint8_t>(id % 3));
    if (!count(vt_live_net_send(s, mqtt, testing::cat({{0x82}, testing::remaining(body.size()), body})))) continue;
    B got;
    while (got.size() < 5) {
      auto r = vt_live_net_recv(s, mqtt, 3000);
      ASSERT_TRUE(r.ok()) << r.error();
      ASSERT_FALSE(r->json().empty()) << "no SUBACK for packet " << id;
      auto more = bytes_of(r);
      got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got, (B{0x90, 0x03, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id),
                      static_cast<std::uint8_t>(id % 3)}));
    ++subacks;
  }

  const auto device = open_ok(s, "bacnet", 47808);
  std::size_t answers = 0;
  for (std::uint32_t object = 0; object < 10; ++object) {
    for (std::uint32_t invoke = 0; invoke < 256; ++invoke) {
      B rp = kReadProperty;
      rp[8] = static_cast<std::uint8_t>(invoke);
      rp[14] = static_cast<std::uint8_t>(object);  // analog input 0 to 9
      if (!count(vt_live_net_send(s, device, rp))) continue;
      auto r = vt_live_net_recv(s, device, 3000);
      ASSERT_TRUE(r.ok()) << r.error();
      const B ack = bytes_of(r);
      ASSERT_GE(ack.size(), 9u) << "no answer to invoke id " << invoke;
      EXPECT_EQ(ack[6], 0x30) << "a ComplexACK";
      EXPECT_EQ(ack[7], invoke);
      ++answers;
    }
  }
  std::cout << "CONNECT and 150 SUBSCRIBEs to mosquitto: " << subacks << " SUBACKs; 2560 ReadProperty to node-bacnet: "
            << answers << " answers\n";
  for (const auto& [why, n] : refused) std::cout << "refused " << n << ": " << why << "\n";
  EXPECT_TRUE(refused.empty());
}

// One page on one computer, every protocol at once through the real send and receive: a Who-Is
// broadcast first, then Modbus polls of the six usual shapes and 16-register reads at addresses
// 0 to 200 (5,000 of each), 2,560 ReadProperty over every invoke id, and an MQTT subscriber
// (CONNECT, 150 SUBSCRIBEs at QoS 1, a PUBACK for every QoS 1 message a publisher sends), all
// interleaved. Nothing is refused for what another socket sent; a poll refused for its own
// socket's earlier reads (as it would be alone) goes with another transaction id, and every
// answer is read back.
TEST(PlainPeersChild, AllProtocolsInterleaved) {
  if (!std::getenv(kPeersChildEnv)) GTEST_SKIP() << "runs inside PlainPeers.AllProtocolsInterleavedInANamespace";
  const std::string peers = VT_DEVICE_PEERS;
  ASSERT_EQ(missing_peers(), "");
  ASSERT_EQ(std::system("ip route add 255.255.255.255/32 dev lo src 127.0.0.1"), 0);
  testing::StdoutChild broker({"/usr/sbin/mosquitto", "-p", "1883"});
  testing::StdoutChild bacnet({"/usr/bin/env", "node", peers + "/bacnet_device.js", "127.255.255.255", "1234"});
  ASSERT_EQ(bacnet.line(), "ready");
  LineDrain bacnet_drain(bacnet);
  testing::StdoutChild modbus_device({VT_MODBUS_DEVICE, "502"});
  ASSERT_EQ(modbus_device.line(), "ready");
  LineDrain modbus_drain(modbus_device);
  ASSERT_TRUE(tcp_up(1883));
  NoPrompt s;
  std::map<std::string, std::size_t> refused;
  auto count = [&](const std::string& kind, const shell::CommandResult& r) {
    if (r.ok()) return true;
    ++refused[kind + ": " + r.error()];
    return false;
  };

  auto discovery = vt_live_net_open(s, "main", "bacnet", "broadcast", std::nullopt);
  ASSERT_TRUE(discovery.ok()) << discovery.error();
  ASSERT_TRUE(count("Who-Is", vt_live_net_send(s, discovery->json().get<std::uint32_t>(),
                                               B{0x81, 0x0B, 0x00, 0x08, 0x01, 0x00, 0x10, 0x08})));
  const auto modbus = open_ok(s, "modbus", 502);
  const auto device = open_ok(s, "bacnet", 47808);
  const auto mqtt = open_ok(s, "mqtt", 1883);
  const std::string client = "brevan-panel-2";
  B connect = {0x10, static_cast<std::uint8_t>(12 + client.size()), 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00,
               0x3C, 0x00, static_cast<std::uint8_t>(client.size())};
  connect.insert(connect.end(), client.begin(), client.end());
  ASSERT_TRUE(count("CONNECT", vt_live_net_send(s, mqtt, connect)));

  // What the broker sent, read as it comes: SUBACKs counted, each QoS 1 PUBLISH answered.
  B inbox;
  std::size_t subacks = 0, publishes = 0, pubacks = 0;
  bool connack = false;
  auto drain_mqtt = [&](std::uint64_t wait_ms) {
    auto r = vt_live_net_recv(s, mqtt, wait_ms);
    ASSERT_TRUE(r.ok()) << r.error();
    auto more = bytes_of(r);
    inbox.insert(inbox.end(), more.begin(), more.end());
    for (;;) {
      std::size_t length = 0, at = 1;
      bool whole_length = false;
      for (int shift = 0; at < inbox.size() && !whole_length; shift += 7) {
        length |= std::size_t{inbox[at] & 0x7Fu} << shift;
        whole_length = !(inbox[at++] & 0x80);
      }
      if (!whole_length || at + length > inbox.size()) return;
      const std::uint8_t type = inbox[0] >> 4, qos = (inbox[0] >> 1) & 3;
      if (type == 2) connack = true;
      if (type == 9) ++subacks;
      if (type == 3) {
        ++publishes;
        const std::size_t topic = std::size_t{inbox[at]} << 8 | inbox[at + 1];
        if (qos > 0) {
          const B puback = {0x40, 0x02, inbox[at + 2 + topic], inbox[at + 3 + topic]};
          if (count("PUBACK", vt_live_net_send(s, mqtt, puback))) ++pubacks;
        }
      }
      inbox.erase(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(at + length));
    }
  };
  while (!connack) {
    drain_mqtt(3000);
    if (::testing::Test::HasFatalFailure()) return;
  }

  struct Shape {
    std::uint8_t unit, function;
    std::uint16_t address, quantity;
  };
  const Shape shapes[] = {{1, 3, 0, 125}, {1, 1, 0, 16}, {247, 3, 0, 20}, {1, 3, 0, 10},
                          {1, 4, 0, 8},   {1, 3, 100, 10}, {1, 3, 0, 16}};
  const std::uint32_t each = testing::volume(5000u, 200u);
  const std::uint32_t rounds = each * 7;
  const std::uint32_t every = rounds / 2560;
  std::size_t polls = 0, answers = 0, reads = 0, acks = 0, subscribes = 0, own_chance = 0;
  const std::string kTidRefusal = std::string(kOtherFramingWrite) + " (the read can go again with another transaction id)";
  std::unique_ptr<testing::StdoutChild> publisher;
  for (std::uint32_t i = 0; i < rounds; ++i) {
    Shape shape = shapes[i % 7];
    if (i % 7 == 6) shape.address = static_cast<std::uint16_t>((i / 7) % 201);
    auto tid = static_cast<std::uint16_t>(i + 1);
    auto sent = vt_live_net_send(s, modbus, read_of(tid, shape.unit, shape.function, shape.address, shape.quantity));
    if (!sent.ok() && sent.error() == kTidRefusal) {
      // A read whose bytes, after this socket's own earlier reads, a serial reader could take
      // for a write by chance (as on a socket alone): it goes with another transaction id.
      ++own_chance;
      tid = static_cast<std::uint16_t>(tid ^ 0x8000);
      sent = vt_live_net_send(s, modbus, read_of(tid, shape.unit, shape.function, shape.address, shape.quantity));
    }
    if (count("Modbus read", sent)) {
      ++polls;
      B got;
      while (got.size() < 6 || got.size() < 6u + (got[4] << 8 | got[5])) {
        auto r = vt_live_net_recv(s, modbus, 3000);
        ASSERT_TRUE(r.ok()) << r.error();
        ASSERT_FALSE(r->json().empty()) << "no answer to poll " << i;
        auto more = bytes_of(r);
        got.insert(got.end(), more.begin(), more.end());
      }
      ASSERT_EQ(got[0] << 8 | got[1], tid);
      ++answers;
    }
    if (every > 0 && i % every == 0 && reads < 2560) {
      B rp = kReadProperty;
      rp[8] = static_cast<std::uint8_t>(reads);
      rp[14] = static_cast<std::uint8_t>(reads / 256);
      ++reads;
      if (count("ReadProperty", vt_live_net_send(s, device, rp))) {
        auto r = vt_live_net_recv(s, device, 3000);
        ASSERT_TRUE(r.ok()) << r.error();
        const B ack = bytes_of(r);
        ASSERT_GE(ack.size(), 9u) << "no answer to invoke id " << (reads - 1) % 256;
        EXPECT_EQ(ack[7], static_cast<std::uint8_t>(reads - 1));
        ++acks;
      }
    }
    if (subscribes < 150 && i % 3 == 0) {
      const auto id = static_cast<std::uint16_t>(++subscribes);
      const std::string topic = "site/hall" + std::to_string(id % 3) + "/line" + std::to_string(id % 7) + "/meter" +
                                std::to_string(id) + "/power";
      B body = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0,
                static_cast<std::uint8_t>(topic.size())};
      body.insert(body.end(), topic.begin(), topic.end());
      body.push_back(1);
      count("SUBSCRIBE", vt_live_net_send(s, mqtt, testing::cat({{0x82}, testing::remaining(body.size()), body})));
      if (subscribes == 150) {
        // QoS 1 messages to the subscribed topics from a publisher of its own.
        publisher = std::make_unique<testing::StdoutChild>(std::vector<std::string>{
            "/bin/sh", "-c",
            "seq 1 400 | /usr/bin/mosquitto_pub -p 1883 -q 1 -t site/hall1/line1/meter1/power -l; "
            "seq 1 400 | /usr/bin/mosquitto_pub -p 1883 -q 1 -t site/hall1/line2/meter100/power -l; echo published"});
      }
    }
    if (i % 5 == 0) {
      drain_mqtt(1);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  // The rest of the messages and their PUBACKs.
  if (publisher) {
    EXPECT_EQ(publisher->line(std::chrono::seconds(60)), "published");
  }
  for (int quiet = 0; quiet < 3; ++quiet) {
    const auto before = publishes;
    drain_mqtt(500);
    if (publishes != before) quiet = 0;
  }
  std::cout << "interleaved on one computer: " << polls << " Modbus polls, " << answers << " answers; " << reads
            << " ReadProperty, " << acks << " answers; CONNECT, " << subscribes << " SUBSCRIBEs, " << subacks
            << " SUBACKs; " << publishes << " QoS 1 messages, " << pubacks << " PUBACKs; " << own_chance
            << " polls went with another transaction id after their own socket's earlier reads\n";
  for (const auto& [why, n] : refused) std::cout << "refused " << n << ": " << why << "\n";
  EXPECT_TRUE(refused.empty());
  // The single socket's own chance: about one read in 30,000 of ids that run on.
  EXPECT_LE(own_chance * 10000, std::size_t{rounds});
  EXPECT_EQ(answers, std::size_t{rounds});
  EXPECT_EQ(acks, std::min<std::size_t>(2560, reads));
  EXPECT_EQ(subacks, 150u);
  EXPECT_EQ(publishes, 800u);
  EXPECT_EQ(pubacks, publishes);
}

}  // namespace
}  // namespace vt::devices::rig
