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

#include <atomic>
#include <chrono>
#include <filesystem>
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

std::uint32_t open_ok(LiveNetSockets& s, const std::string& protocol, std::uint16_t port) {
  auto r = vt_live_net_open(s, "main", protocol, "127.0.0.1", port);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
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
    device_.emplace(std::vector<std::string>{VT_MODBUS_RTU_DEVICE, device_end});
    ASSERT_EQ(device_->line(), "ready");
    tcp_port_ = free_port(SOCK_STREAM);
    udp_port_ = free_port(SOCK_DGRAM);
    tcp_.emplace(std::vector<std::string>{"/usr/bin/socat", "TCP-LISTEN:" + std::to_string(tcp_port_) +
                                                                ",bind=127.0.0.1,reuseaddr,fork",
                                          "GOPEN:" + line});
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

}  // namespace
}  // namespace vt::devices::rig
