#include "devices/live_net_sockets.h"
#include "net/local_route.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <initializer_list>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "support/netns.h"
#include "support/read_exact.h"
#include "devices/packet_bytes.h"
#include "support/rerun_self.h"

namespace vt::devices {
namespace {

using B = std::vector<std::uint8_t>;
using testing::cat;
using testing::remaining;

const B kReadHolding = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 10};
const B kWriteSingle = {0, 1, 0, 0, 0, 6, 1, 6, 0, 0, 0, 10};
const B kWhoIs = {0x81, 0x0B, 0x00, 0x08, 0x01, 0x00, 0x10, 0x08};
const B kMqttConnect = {0x10, 0x0E, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x3C, 0x00, 0x02, 'v', 't'};
const B kConnack = {0x20, 0x02, 0x00, 0x00};
const B kSubscribe = {0x82, 0x06, 0x00, 0x01, 0x00, 0x01, '#', 0x00};
const B kModbusWrite = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x06, 0x00, 0x0A, 0xCA, 0xBE};

// A CONNECT (client id "vt", user "u") whose password is `password`.
B connect_with_password(const B& password) {
  B body = {0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0xC2, 0x00, 0x3C, 0x00, 0x02, 'v', 't', 0x00, 0x01, 'u',
            static_cast<std::uint8_t>(password.size() >> 8), static_cast<std::uint8_t>(password.size())};
  body.insert(body.end(), password.begin(), password.end());
  return cat({{0x10}, remaining(body.size()), body});
}

// A SUBSCRIBE of one filter of `n` bytes, QoS 0.
B subscribe_of_filter(const B& filter) {
  B body = {0x00, 0x01, static_cast<std::uint8_t>(filter.size() >> 8), static_cast<std::uint8_t>(filter.size())};
  body.insert(body.end(), filter.begin(), filter.end());
  body.push_back(0x00);
  return cat({{0x82}, remaining(body.size()), body});
}

sockaddr_in v4(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

std::uint16_t port_of(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

UniqueFd listener(const char* ip, std::uint16_t port = 0) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = v4(ip, port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 16) != 0) return {};
  return fd;
}

UniqueFd udp(const char* ip, std::uint16_t port = 0) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto a = v4(ip, port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  return fd;
}

void send_to(int fd, const B& bytes, const char* ip, std::uint16_t port) {
  auto a = v4(ip, port);
  ASSERT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
            static_cast<ssize_t>(bytes.size()));
}

using vt::testing::read_exact;

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

B bytes_of(const shell::CommandResult& r) {
  B out;
  for (const auto& v : r->json()) out.push_back(v.get<std::uint8_t>());
  return out;
}

// Sockets whose consent prompt fails the test if shown.
struct NoPrompt : LiveNetSockets {
  std::atomic<int> asked{0};
  NoPrompt() {
    ask = [this](const platform::MessageDialog&) {
      ++asked;
      return std::optional<std::size_t>(1);
    };
  }
};

std::uint32_t open_ok(LiveNetSockets& s, const std::string& protocol, const std::string& host,
                      std::optional<std::uint16_t> port) {
  auto r = vt_live_net_open(s, "main", protocol, host, port);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? r->json().get<std::uint32_t>() : 0;
}

// ---------------------------------------------------------------------------------------------
// Host and address rules

TEST(DeviceHost, Normalises) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"PLC-1.Plant.Local", "plc-1.plant.local"},
      {"  [::1]  ", "::1"},
      {"[[fe80::1%eth0]]", "fe80::1%eth0"},
      {"\xE2\x80\x83meter_7\xC2\xA0", "meter_7"},
      {"192.168.1.255", "192.168.1.255"},
      {"", nullptr},
      {"   ", nullptr},
      {"[]", nullptr},
      {"plc 1", nullptr},
      {"plc/1", nullptr},
      {"pl\xC3\xA4nt", nullptr},
      {"host:502", "host:502"},
  };
  for (const auto& c : cases) {
    auto r = device_host_ok(c.in);
    if (c.out) {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error(), "that is not a host name or address");
    }
  }
  EXPECT_TRUE(device_host_ok(std::string(253, 'a')).ok());
  EXPECT_FALSE(device_host_ok(std::string(254, 'a')).ok());
}

TEST(DeviceAddress, Table) {
  constexpr const char* kV4Refused = "multicast, broadcast and 0.0.0.0 are not devices";
  constexpr const char* kV6Refused = "multicast and :: are not devices";
  struct Case {
    const char* ip;
    const char* refused;  // nullptr: accepted
    bool local;
  } cases[] = {
      {"0.0.0.0", kV4Refused, false},       {"255.255.255.255", kV4Refused, false},
      {"224.0.0.1", kV4Refused, false},     {"239.1.2.3", kV4Refused, false},
      {"239.255.255.255", kV4Refused, false}, {"223.255.255.255", nullptr, false},
      {"240.0.0.1", nullptr, false},        {"0.1.2.3", nullptr, false},
      {"10.0.0.1", nullptr, true},          {"127.0.0.1", nullptr, true},
      {"172.16.0.1", nullptr, true},        {"172.31.255.255", nullptr, true},
      {"172.32.0.1", nullptr, false},       {"172.15.255.255", nullptr, false},
      {"192.168.1.255", nullptr, true},     {"192.169.0.1", nullptr, false},
      {"169.254.1.1", nullptr, true},       {"8.8.8.8", nullptr, false},
      {"198.51.100.2", nullptr, false},     {"::", kV6Refused, false},
      {"ff02::1", kV6Refused, false},       {"::1", nullptr, true},
      {"fc00::1", nullptr, true},           {"fdff::1", nullptr, true},
      {"fe80::1", nullptr, true},           {"febf::1", nullptr, true},
      {"fec0::1", nullptr, false},          {"2001:db8::1", nullptr, false},
      {"::ffff:10.0.0.3", nullptr, true},   {"::ffff:8.8.8.8", nullptr, false},
      {"::ffff:255.255.255.255", kV4Refused, false}, {"::ffff:0.0.0.0", kV4Refused, false},
      {"::10.0.0.1", nullptr, false},
  };
  for (const auto& c : cases) {
    auto address = DeviceAddress::literal(c.ip, 1);
    ASSERT_TRUE(address) << c.ip;
    auto r = device_addr_check(*address);
    if (c.refused) {
      ASSERT_FALSE(r.ok()) << c.ip;
      EXPECT_EQ(r.error(), c.refused) << c.ip;
    } else {
      ASSERT_TRUE(r.ok()) << c.ip;
      EXPECT_EQ(*r, c.local) << c.ip;
    }
  }
}

TEST(DeviceAddress, Texts) {
  EXPECT_EQ(DeviceAddress::literal("192.0.2.1", 502)->with_port(), "192.0.2.1:502");
  EXPECT_EQ(DeviceAddress::literal("2001:db8::1", 502)->with_port(), "[2001:db8::1]:502");
  EXPECT_EQ(DeviceAddress::literal("2001:db8::1", 502)->ip_text(), "2001:db8::1");
}

TEST(DeviceResolve, RefusalsBeforeAnyLookup) {
  struct Case {
    const char* host;
    std::uint16_t port;
    const char* answer;
  } cases[] = {
      {"127.0.0.1", 0, "port 0 is not a port"},
      {"plc 1", 502, "that is not a host name or address"},
      {"255.255.255.255", 502, "multicast, broadcast and 0.0.0.0 are not devices"},
      {"239.1.2.3", 502, "multicast, broadcast and 0.0.0.0 are not devices"},
      {"[ff02::1]", 502, "multicast and :: are not devices"},
      {"::", 502, "multicast and :: are not devices"},
  };
  for (const auto& c : cases) {
    auto r = resolve_device(c.host, c.port, false);
    ASSERT_FALSE(r.ok()) << c.host;
    EXPECT_EQ(r.error(), c.answer);
  }
  auto literal = resolve_device("192.168.1.255", 502, false);
  ASSERT_TRUE(literal.ok());
  EXPECT_FALSE(literal->needs_prompt);
  auto public_one = resolve_device("8.8.8.8", 502, false);  // judged only; nothing connects
  ASSERT_TRUE(public_one.ok());
  EXPECT_TRUE(public_one->needs_prompt);
  EXPECT_FALSE(resolve_device("8.8.8.8", 502, true)->needs_prompt);
  auto missing = resolve_device("no-such-host.invalid", 502, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().starts_with("cannot find no-such-host.invalid: ")) << missing.error();
}

TEST(DeviceConsent, DialogWording) {
  auto address = DeviceAddress::literal("198.51.100.2", 502);
  auto d = device_consent_dialog(" Plant\tOne\x7F\xC2\x85" + std::string(100, 'x'), *address, DeviceProtocol::Mqtt,
                                 "main");
  EXPECT_EQ(d.title, "Connect to a device?");
  EXPECT_EQ(d.kind, platform::MessageKind::Warning);
  EXPECT_EQ(d.text, "Connect to  PlantOne" + std::string(71, 'x') +
                        " (198.51.100.2) on port 502 with MQTT?\n\nThis device is not on this computer or a private network. "
                        "Brevan only reads from it and never writes to it.");
  ASSERT_EQ(d.buttons.size(), 2u);
  ASSERT_TRUE(d.default_button);
  EXPECT_EQ(*d.default_button, 1u);
  EXPECT_EQ(d.parent, "main");
}

// ---------------------------------------------------------------------------------------------
// Commands on loopback

TEST(LiveNetOpen, ArgumentRefusals) {
  NoPrompt s;
  struct Case {
    const char* protocol;
    const char* host;
    std::optional<std::uint16_t> port;
    const char* answer;
  } cases[] = {
      {"Modbus", "127.0.0.1", std::nullopt, "unknown protocol (modbus, mqtt or bacnet)"},
      {"", "127.0.0.1", std::nullopt, "unknown protocol (modbus, mqtt or bacnet)"},
      {"modbus", "broadcast", std::nullopt, "only BACnet discovers devices by broadcast"},
      {"mqtt", " BROADCAST ", std::nullopt, "only BACnet discovers devices by broadcast"},
      {"modbus", "127.0.0.1", 0, "port 0 is not a port"},
      {"mqtt", "a/b", std::nullopt, "that is not a host name or address"},
      {"bacnet", "255.255.255.255", std::nullopt, "multicast, broadcast and 0.0.0.0 are not devices"},
      {"bacnet", "239.1.2.3", std::nullopt, "multicast, broadcast and 0.0.0.0 are not devices"},
  };
  for (const auto& c : cases) {
    auto r = vt_live_net_open(s, "main", c.protocol, c.host, c.port);
    ASSERT_FALSE(r.ok()) << c.protocol << " " << c.host;
    EXPECT_EQ(r.error(), c.answer);
  }
  EXPECT_EQ(s.asked, 0);
  EXPECT_TRUE(s.open.empty());
}

TEST(LiveNetOpen, ConnectFailureNamesTheAddress) {
  NoPrompt s;
  auto l = listener("127.0.0.1");
  std::uint16_t port = port_of(l.get());
  l.reset();  // nothing listens there now
  auto r = vt_live_net_open(s, "main", "modbus", "127.0.0.1", port);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("cannot connect to 127.0.0.1:" + std::to_string(port) + ": ")) << r.error();
}

TEST(LiveNetModbus, ReadsPassWritesNeverLeave) {
  NoPrompt s;
  auto l = listener("127.0.0.1");
  std::uint32_t id = open_ok(s, "modbus", "[::ffff:127.0.0.1]", port_of(l.get()));
  ASSERT_EQ(id, 1u);
  UniqueFd peer(::accept(l.get(), nullptr, nullptr));
  ASSERT_TRUE(peer);

  auto write = vt_live_net_send(s, id, kWriteSingle);
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error(), "only the four Modbus reads (functions 1 to 4) are sent: Brevan never writes to a device");
  EXPECT_EQ(vt_live_net_send(s, id, B(65537, 0)).error(), "too much in one send");
  // The refusals left the socket usable, and nothing of them reached the device.
  ASSERT_TRUE(vt_live_net_send(s, id, kReadHolding).ok());
  EXPECT_EQ(read_exact(peer.get(), kReadHolding.size()), kReadHolding);
  EXPECT_FALSE(readable(peer.get(), 50));

  const B answer = {0, 1, 0, 0, 0, 23, 1, 3, 20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  ASSERT_EQ(::send(peer.get(), answer.data(), answer.size(), 0), static_cast<ssize_t>(answer.size()));
  auto got = vt_live_net_recv(s, id, 5000);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(bytes_of(got), answer);
  auto nothing = vt_live_net_recv(s, id, 0);
  ASSERT_TRUE(nothing.ok());
  EXPECT_TRUE(nothing->json().empty());

  peer.reset();
  auto closed = vt_live_net_recv(s, id, 5000);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), "the device closed the connection");
  EXPECT_EQ(vt_live_net_recv(s, id, 0).error(), "no such connection (it was closed)");
  EXPECT_EQ(vt_live_net_send(s, id, kReadHolding).error(), "no such connection (it was closed)");
  EXPECT_FALSE(vt_live_net_close(s, id)->json().get<bool>());
  EXPECT_EQ(s.asked, 0);
}

// A receive takes everything already waiting, up to its limit, around the size of its first read:
// nothing is lost, repeated or reordered, whatever the size.
TEST(LiveNetModbus, AReceiveTakesAllThatWaitsWhateverItsSize) {
  struct Case {
    std::size_t waiting;
    std::size_t first;  // what the first receive answers
  };
  const Case cases[] = {{1, 1}, {29, 29}, {4095, 4095}, {4096, 4096}, {4097, 4097}, {70000, 70000}, {300000, 262144}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.waiting);
    NoPrompt s;
    auto l = listener("127.0.0.1");
    std::uint32_t id = open_ok(s, "modbus", "127.0.0.1", port_of(l.get()));
    UniqueFd peer(::accept(l.get(), nullptr, nullptr));
    ASSERT_TRUE(peer);
    int room = 1 << 20;
    ASSERT_EQ(::setsockopt(peer.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room), 0);
    B sent(c.waiting);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 255);
    ASSERT_EQ(::send(peer.get(), sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
    // Loopback: once nothing is left unacknowledged, it all waits in the shell's socket.
    for (int queued = 1, tries = 0; queued > 0 && tries < 2000; ++tries) {
      ASSERT_EQ(::ioctl(peer.get(), TIOCOUTQ, &queued), 0);
      if (queued > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    B got = bytes_of(vt_live_net_recv(s, id, 1000));
    EXPECT_EQ(got.size(), c.first);
    while (got.size() < sent.size()) {
      B more = bytes_of(vt_live_net_recv(s, id, 1000));
      if (more.empty()) break;
      got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got, sent);
    EXPECT_TRUE(vt_live_net_recv(s, id, 0)->json().empty());
  }
}

// Reads whose bytes are also an RTU write (one alone, or two together) are refused before any
// byte leaves; the socket stays usable, and another transaction id lets the read go.
TEST(LiveNetModbus, ReadsThatAreWritesInAnotherFramingNeverLeave) {
  NoPrompt s;
  auto l = listener("127.0.0.1");
  std::uint32_t id = open_ok(s, "modbus", "127.0.0.1", port_of(l.get()));
  UniqueFd peer(::accept(l.get(), nullptr, nullptr));
  ASSERT_TRUE(peer);
  const B rtu_write = {0x0D, 0x06, 0x00, 0x00, 0x00, 0x06, 0x09, 0x04, 0x00, 0x00, 0x00, 0x01};
  const std::string another_id = std::string(kOtherFramingWrite) + " (the read can go again with another transaction id)";
  EXPECT_EQ(vt_live_net_send(s, id, rtu_write).error(), another_id);
  const B first = {0x92, 0x10, 0x00, 0x00, 0x00, 0x06, 0x0C, 0x03, 0xCA, 0xFE, 0x13, 0x9B};
  const B second = {0x41, 0x80, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x2C, 0x00, 0x00, 0x01};
  ASSERT_TRUE(vt_live_net_send(s, id, first).ok());
  EXPECT_EQ(vt_live_net_send(s, id, second).error(), another_id);
  B again = second;
  again[0] = 0x42;
  ASSERT_TRUE(vt_live_net_send(s, id, again).ok());
  EXPECT_EQ(read_exact(peer.get(), 24), cat({first, again}));
  EXPECT_FALSE(readable(peer.get(), 50));
}

TEST(LiveNetModbus, ADeviceThatLeftFailsTheSendWithoutEndingTheProcess) {
  NoPrompt s;
  auto l = listener("127.0.0.1");
  std::uint32_t id = open_ok(s, "modbus", "127.0.0.1", port_of(l.get()));
  {
    UniqueFd peer(::accept(l.get(), nullptr, nullptr));
    linger hard{1, 0};  // a reset, so the next writes fail at once
    ::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  shell::CommandResult r = shell::Json(nullptr);
  for (int i = 0; i < 50 && r.ok(); ++i) r = vt_live_net_send(s, id, kReadHolding);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("send failed, connection closed: ")) << r.error();
  EXPECT_EQ(vt_live_net_send(s, id, kReadHolding).error(), "no such connection (it was closed)");
}

TEST(LiveNetModbus, ADrainRacingSendsLosesNothing) {
  NoPrompt s;
  auto l = listener("127.0.0.1");
  std::uint32_t id = open_ok(s, "mqtt", "localhost", port_of(l.get()));
  UniqueFd peer(::accept(l.get(), nullptr, nullptr));
  ASSERT_TRUE(vt_live_net_send(s, id, kMqttConnect).ok());
  ASSERT_EQ(read_exact(peer.get(), kMqttConnect.size()), kMqttConnect);
  ASSERT_EQ(::send(peer.get(), kConnack.data(), kConnack.size(), 0), 4);
  constexpr int kSends = 400;
  std::atomic<bool> stop{false};
  std::thread device([&] {  // streams to the shell and reads what it sends
    B chunk(4096, 7);
    while (!stop) {
      ::send(peer.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::yield();
    }
  });
  std::thread drain([&] {
    while (!stop) {
      auto r = vt_live_net_recv(s, id, 1);
      if (!r.ok()) break;
    }
  });
  const B ping = {0xC0, 0x00};
  int failed = 0;
  for (int i = 0; i < kSends; ++i) failed += vt_live_net_send(s, id, ping).ok() ? 0 : 1;
  stop = true;
  device.join();
  drain.join();
  EXPECT_EQ(failed, 0);
  B all = read_exact(peer.get(), 2 * kSends);
  ASSERT_EQ(all.size(), 2u * kSends);
  for (std::size_t i = 0; i < all.size(); i += 2) {
    EXPECT_EQ(all[i], 0xC0);
    EXPECT_EQ(all[i + 1], 0x00);
  }
}

TEST(LiveNetBacnet, UnicastHearsOnlyItsDeviceAndRefusesOverlongDatagrams) {
  NoPrompt s;
  auto device = udp("127.0.0.1");
  auto other_port = udp("127.0.0.1");
  auto other_host = udp("127.0.0.2");
  std::uint32_t id = open_ok(s, "bacnet", "127.0.0.1", port_of(device.get()));
  const B read_property = {0x81, 0x0A, 0x00, 0x11, 0x01, 0x04, 0x00, 0x05, 0x01,
                           0x0C, 0x0C, 0x02, 0x00, 0x00, 0x01, 0x19, 0x4B};
  ASSERT_TRUE(vt_live_net_send(s, id, read_property).ok());
  B got(2000);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(device.get(), got.data(), got.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  ASSERT_EQ(n, static_cast<ssize_t>(read_property.size()));
  got.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(got, read_property);
  const std::uint16_t shell_port = ntohs(from.sin_port);

  const B write_property = {0x81, 0x0A, 0x00, 0x11, 0x01, 0x04, 0x00, 0x05, 0x01,
                            0x0F, 0x0C, 0x02, 0x00, 0x00, 0x01, 0x19, 0x4B};
  EXPECT_EQ(vt_live_net_send(s, id, write_property).error(),
            "only Who-Is and ReadProperty are sent: Brevan never writes to a device");
  EXPECT_FALSE(readable(device.get(), 50));

  send_to(other_host.get(), {1, 1, 1}, "127.0.0.1", shell_port);    // another host: dropped
  send_to(device.get(), B(1501, 9), "127.0.0.1", shell_port);        // too long
  send_to(device.get(), B(1500, 5), "127.0.0.1", shell_port);        // the largest that fits
  send_to(other_port.get(), {2, 2}, "127.0.0.1", shell_port);        // same host, other port
  auto too_long = vt_live_net_recv(s, id, 5000);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), "receive failed: Message too long");
  auto full = vt_live_net_recv(s, id, 5000);
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(bytes_of(full), B(1500, 5));
  auto from_other_port = vt_live_net_recv(s, id, 5000);
  ASSERT_TRUE(from_other_port.ok());
  EXPECT_EQ(bytes_of(from_other_port), (B{2, 2}));
  EXPECT_TRUE(vt_live_net_recv(s, id, 0)->json().empty());
  EXPECT_TRUE(vt_live_net_close(s, id)->json().get<bool>());
  EXPECT_FALSE(vt_live_net_close(s, id)->json().get<bool>());
}

constexpr const char* kLimit = "at most 8 device connections at a time: close one first";

// A listener whose accept queue is full: the system drops further SYNs, so a connect to it waits
// for its whole time limit, like one to a device that never answers.
struct SilentDevice {
  UniqueFd l;
  std::vector<UniqueFd> queued;
  SilentDevice() {
    l.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto a = v4("127.0.0.1", 0);
    if (::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.get(), 0) != 0) return;
    auto to = v4("127.0.0.1", port_of(l.get()));
    for (int i = 0; i < 3; ++i) {
      queued.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      (void)::connect(queued.back().get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
};

std::size_t opening(LiveNetSockets& s) {
  std::lock_guard lock(s.open_mu);
  return s.opening;
}

// Opens count against the limit from their call: with eight waiting on a silent device, a ninth
// of any protocol is refused at once, and the places come back when the connects give up.
TEST(LiveNetSockets, OpensUnderWayHoldTheirPlaces) {
  NoPrompt s;
  SilentDevice silent;
  ASSERT_TRUE(silent.l);
  const std::uint16_t port = port_of(silent.l.get());
  std::vector<std::future<shell::CommandResult>> connecting;
  for (int i = 0; i < 8; ++i) {
    connecting.push_back(
        std::async(std::launch::async, [&] { return vt_live_net_open(s, "main", "modbus", "127.0.0.1", port); }));
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (opening(s) < 8 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(opening(s), 8u);
  auto device = udp("127.0.0.1");
  for (const char* protocol : {"modbus", "bacnet"}) {
    const auto start = std::chrono::steady_clock::now();
    auto ninth = vt_live_net_open(s, "main", protocol, "127.0.0.1", port_of(device.get()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    ASSERT_FALSE(ninth.ok());
    EXPECT_EQ(ninth.error(), kLimit);
  }
  EXPECT_EQ(vt_live_net_open(s, "main", "bacnet", "broadcast", std::nullopt).error(), kLimit);
  for (auto& each : connecting) {
    auto r = each.get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("cannot connect to 127.0.0.1:")) << r.error();
  }
  EXPECT_EQ(opening(s), 0u);
  EXPECT_EQ(open_ok(s, "bacnet", "127.0.0.1", port_of(device.get())), 1u);
}

TEST(LiveNetSockets, TheNinthIsRefusedAndClosed) {
  NoPrompt s;
  auto device = udp("127.0.0.1");
  std::uint16_t port = port_of(device.get());
  for (std::uint32_t i = 1; i <= 8; ++i) EXPECT_EQ(open_ok(s, "bacnet", "127.0.0.1", port), i);
  const std::size_t baseline = open_descriptors();
  for (const char* protocol : {"bacnet", "modbus"}) {
    auto ninth = vt_live_net_open(s, "main", protocol, "127.0.0.1", port);
    ASSERT_FALSE(ninth.ok());
    EXPECT_EQ(ninth.error(), kLimit);
  }
  EXPECT_EQ(open_descriptors(), baseline);
  EXPECT_TRUE(vt_live_net_close(s, 3)->json().get<bool>());
  EXPECT_EQ(open_ok(s, "bacnet", "127.0.0.1", port), 9u);
}

// Every socket to one device address feeds one stream, whatever its port and protocol; all of
// this computer's addresses are one device. The stream outlives its sockets for its bound, then
// goes with the next stream made; past the most streams kept, an open is refused.
TEST(LiveNetSockets, OneStreamPerDeviceAddressKeptForItsBound) {
  NoPrompt s;
  auto l = listener("127.0.0.1");
  auto other = listener("127.0.0.2");
  auto device = udp("127.0.0.1");
  const auto a = open_ok(s, "modbus", "127.0.0.1", port_of(l.get()));
  const auto b = open_ok(s, "mqtt", "127.0.0.2", port_of(other.get()));
  const auto c = open_ok(s, "bacnet", "127.0.0.1", port_of(device.get()));
  auto stream = (*take_device_socket(s, a))->stream;
  EXPECT_EQ((*take_device_socket(s, b))->stream, stream);
  EXPECT_EQ((*take_device_socket(s, c))->stream, stream);
  EXPECT_EQ(s.streams.size(), 1u);
  ASSERT_TRUE(vt_live_net_send(s, a, B{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}).ok());
  const auto sent_at = std::chrono::steady_clock::now();
  for (auto id : {a, b, c}) EXPECT_TRUE(vt_live_net_close(s, id).ok());
  {
    std::lock_guard lock(stream->mu);
    // 12 bytes at 1200 baud, then the readers' silence.
    EXPECT_GE(stream->keep_until, sent_at + kStreamKept + 12 * kSlowestByte - std::chrono::milliseconds(50));
    EXPECT_LE(stream->keep_until, sent_at + kStreamKept + 12 * kSlowestByte + std::chrono::milliseconds(50));
  }
  const std::string key = "this computer";
  EXPECT_EQ(device_stream(s, key), stream) << "kept after its sockets closed";
  {
    std::lock_guard lock(stream->mu);
    stream->keep_until = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
  }
  std::weak_ptr<DeviceStream> gone = stream;
  stream.reset();
  ASSERT_TRUE(device_stream(s, std::string("\x0a\x00\x00\x01", 4)));
  EXPECT_TRUE(gone.expired()) << "swept once its time was up";
  EXPECT_NE(device_stream(s, key), nullptr);
  // Full of streams just sent to: the next address waits.
  const auto later = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (auto& [k, kept] : s.streams) kept->keep_until = later;
  for (std::size_t i = s.streams.size(); i < kMaxDeviceStreams; ++i) {
    auto kept = device_stream(s, "x" + std::to_string(i));
    ASSERT_TRUE(kept);
    kept->keep_until = later;
  }
  EXPECT_EQ(device_stream(s, "one more"), nullptr);
  const auto open_before = s.open.size();
  auto refused = vt_live_net_open(s, "main", "bacnet", "10.0.0.2", 47808);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "too many devices were sent to in the last seconds: close a connection or wait a few seconds");
  EXPECT_EQ(s.open.size(), open_before);
  EXPECT_EQ(s.opening, 0u) << "the refused open gave its place back";
}

// The discovery socket's datagrams reach every device: one that completes a write in any kept
// stream is refused. (A discovery socket of the test's own that sends to loopback, not to the
// broadcast address.)
TEST(LiveNetSockets, ADiscoveryDatagramIsWatchedByEveryDevicesStream) {
  NoPrompt s;
  auto l = listener("127.0.0.1");
  auto device = udp("127.0.0.1");
  const B who_is = {0x81, 0x0B, 0x00, 0x0C, 0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08};
  // A read whose last bytes are 01 06 and a register, so that the Who-Is's first four bytes are
  // the value and the CRC of an RTU "write single register".
  B read;
  for (std::uint32_t r = 0; r < 65536 && read.empty(); ++r) {
    const B f = testing::rtu({0x01, 0x06, static_cast<std::uint8_t>(r >> 8), static_cast<std::uint8_t>(r), who_is[0], who_is[1]});
    if (f[6] == who_is[2] && f[7] == who_is[3])
      read = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x01, 0x06, static_cast<std::uint8_t>(r >> 8),
              static_cast<std::uint8_t>(r)};
  }
  ASSERT_FALSE(read.empty());
  auto discovery = std::make_shared<DeviceSocket>();
  discovery->fd = udp("127.0.0.1");
  discovery->udp = true;
  discovery->broadcast = true;
  discovery->protocol = DeviceProtocol::Bacnet;
  discovery->target = *DeviceAddress::literal("127.0.0.1", port_of(device.get()));
  auto id = register_device_socket(s, discovery);
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(vt_live_net_send(s, *id, who_is).ok()) << "alone it goes";
  const auto modbus = open_ok(s, "modbus", "127.0.0.1", port_of(l.get()));
  ASSERT_TRUE(vt_live_net_send(s, modbus, read).ok());
  auto refused = vt_live_net_send(s, *id, who_is);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with(kOtherFramingWrite)) << refused.error();
}

// The discovery: a Who-Is broadcast, or one sent to a device on this computer, then a
// Modbus socket opened after it: its first poll goes, as do the ones after.
TEST(LiveNetSockets, APollAfterADiscoveryGoes) {
  auto l = listener("127.0.0.1");
  auto device = udp("127.0.0.1");
  const B broadcast = {0x81, 0x0B, 0x00, 0x08, 0x01, 0x00, 0x10, 0x08};
  const B unicast = {0x81, 0x0A, 0x00, 0x08, 0x01, 0x00, 0x10, 0x08};
  for (int round = 0; round < 2; ++round) {
    NoPrompt s;
    if (round == 0) {
      auto discovery = std::make_shared<DeviceSocket>();
      discovery->fd = udp("127.0.0.1");
      discovery->udp = true;
      discovery->broadcast = true;
      discovery->protocol = DeviceProtocol::Bacnet;
      discovery->target = *DeviceAddress::literal("127.0.0.1", port_of(device.get()));
      auto id = register_device_socket(s, discovery);
      ASSERT_TRUE(id.ok());
      ASSERT_TRUE(vt_live_net_send(s, *id, broadcast).ok());
    } else {
      const auto bacnet = open_ok(s, "bacnet", "127.0.0.1", port_of(device.get()));
      ASSERT_TRUE(vt_live_net_send(s, bacnet, unicast).ok());
    }
    const auto modbus = open_ok(s, "modbus", "127.0.0.1", port_of(l.get()));
    for (std::uint8_t tid = 1; tid <= 5; ++tid) {
      auto r = vt_live_net_send(s, modbus, B{0x00, tid, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x0A});
      EXPECT_TRUE(r.ok()) << "round " << round << ", poll " << int(tid) << ": " << r.error();
    }
  }
}

// A stream past its bound is never handed back, even when no other address was opened since.
TEST(LiveNetSockets, AnExpiredStreamIsNotHandedBack) {
  NoPrompt s;
  auto kept = device_stream(s, "this computer");
  ASSERT_TRUE(kept);
  ASSERT_FALSE(kept->watch.admit(B{0x01, 0x06, 0x00, 0x0A}));
  kept->keep_until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::weak_ptr<DeviceStream> first = kept;
  kept.reset();
  EXPECT_EQ(device_stream(s, "this computer"), first.lock()) << "within its bound";
  first.lock()->keep_until = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
  auto fresh = device_stream(s, "this computer");
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(fresh->watch.seen(), 0u);
  EXPECT_EQ(s.streams.size(), 1u);
}

// Every spelling of this computer's addresses is one device, and a remote address written as
// IPv4-mapped IPv6 is its IPv4 form.
TEST(DeviceStreamKey, SpellingsOfOneHost) {
  const std::string here = "this computer";
  for (const char* ip : {"127.0.0.1", "127.0.0.2", "127.1.2.3", "::1", "::ffff:127.0.0.1", "::ffff:127.9.9.9"}) {
    EXPECT_EQ(device_stream_key(*DeviceAddress::literal(ip, 502)), here) << ip;
  }
  const auto v4 = device_stream_key(*DeviceAddress::literal("192.0.2.77", 502));
  EXPECT_NE(v4, here);
  EXPECT_EQ(device_stream_key(*DeviceAddress::literal("::ffff:192.0.2.77", 1883)), v4);
  EXPECT_NE(device_stream_key(*DeviceAddress::literal("192.0.2.78", 502)), v4);
  EXPECT_NE(device_stream_key(*DeviceAddress::literal("2001:db8::77", 502)), v4);
  EXPECT_TRUE(same_ip(*DeviceAddress::literal("::ffff:192.0.2.77", 1), *DeviceAddress::literal("192.0.2.77", 2)));
  EXPECT_FALSE(same_ip(*DeviceAddress::literal("192.0.2.77", 1), *DeviceAddress::literal("192.0.2.78", 1)));
}

TEST(LiveNetSockets, ASocketInUseOutlivesItsClose) {
  NoPrompt s;
  auto device = udp("127.0.0.1");
  std::uint32_t id = open_ok(s, "bacnet", "127.0.0.1", port_of(device.get()));
  auto held = take_device_socket(s, id);
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(drop_device_socket(s, id));
  EXPECT_GE((*held)->fd.get(), 0);
  int type = 0;
  socklen_t len = sizeof type;
  EXPECT_EQ(::getsockopt((*held)->fd.get(), SOL_SOCKET, SO_TYPE, &type, &len), 0);
}

// ---------------------------------------------------------------------------------------------
// MQTT speaks only to a broker, and every send has one deadline

// An accepted stream whose peer end the test holds; what the shell sent is read with a short
// time-out.
struct MqttPeer {
  NoPrompt s;
  UniqueFd l = listener("127.0.0.1");
  std::uint32_t id = open_ok(s, "mqtt", "127.0.0.1", port_of(l.get()));
  UniqueFd peer{::accept(l.get(), nullptr, nullptr)};

  // Everything the shell sent until it closed or was quiet for `quiet_ms`.
  B sent(int quiet_ms = 200) {
    B out;
    std::uint8_t buf[4096];
    while (readable(peer.get(), quiet_ms)) {
      ssize_t n = ::recv(peer.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
};

constexpr const char* kConnectFirst =
    "until the device answers as an MQTT broker, one CONNECT of under 128 bytes goes first and nothing else";

// The verified writes and the same shapes at other offsets: before the peer answered as a
// broker, nothing but one short CONNECT reaches it.
TEST(LiveNetMqtt, NothingButAShortConnectReachesAPeerBeforeItsConnack) {
  MqttPeer p;
  // A SUBSCRIBE (remaining length in shortest form) that begins with a Modbus write of
  // register 0x010A.
  const B shifted = {0x82, 0x86, 0x0C, 0x01, 0x00, 0x06, 0x01, 0x06, 0x01, 0x0A, 0xCA, 0xBE};
  B subscribe_write = cat({shifted, B(1532, 'A'), {0x00}});
  ASSERT_FALSE(device_send_gate(DeviceProtocol::Mqtt, false, subscribe_write));
  const B unsubscribe = {0xA2, 0x13, 0x00, 0x01, 0x00, 0x02, 0x01, 0x06, 0x00, 0x0B, 0xD0, 0x8D,
                         0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41};
  ASSERT_FALSE(device_send_gate(DeviceProtocol::Mqtt, false, unsubscribe));
  // A long CONNECT (a password carries no controls, so no Modbus write either).
  B password(1100, 'p');
  const B long_connect = connect_with_password(password);
  ASSERT_FALSE(device_send_gate(DeviceProtocol::Mqtt, false, long_connect));
  // The one that begins with a write is refused as such already (a server that reads MBAP from
  // a send's first byte would carry it out); the others wait for no CONNACK.
  const std::string write = std::string(kOtherFramingWrite) + " (the packet can go again with another packet id)";
  const std::pair<B, std::string_view> refusals[] = {{subscribe_write, write},
                                                     {unsubscribe, kConnectFirst},
                                                     {long_connect, kConnectFirst},
                                                     {cat({kSubscribe, kMqttConnect}), kConnectFirst},
                                                     {B{0xC0, 0x00}, kConnectFirst}};
  for (const auto& [bytes, refusal] : refusals) {
    auto r = vt_live_net_send(p.s, p.id, bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), refusal);
  }
  EXPECT_EQ(p.sent(), B{}) << "refused sends left the socket silent";

  // A short CONNECT goes; what follows it in the send waits for a CONNACK that never comes.
  const B run = cat({kMqttConnect, kSubscribe});
  const auto start = std::chrono::steady_clock::now();
  auto r = vt_live_net_send(p.s, p.id, run);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "send failed, connection closed: no CONNACK from an MQTT broker in time");
  EXPECT_GE(took, kSendTime - std::chrono::milliseconds(50));
  EXPECT_LT(took, kSendTime + std::chrono::milliseconds(1000));
  EXPECT_EQ(p.sent(), kMqttConnect);
  EXPECT_EQ(vt_live_net_send(p.s, p.id, kSubscribe).error(), "no such connection (it was closed)");
}

// Every position a page can give a Modbus write inside the CONNECT that may go first: it goes
// out as one CONNECT of at most 129 bytes, whose bytes 4-5 ("MQ") and 7 ('T') frame nothing.
TEST(LiveNetMqtt, TheOpeningConnectCarriesAWriteAtNoFrameStart) {
  for (std::size_t at = 0; at + kModbusWrite.size() <= 108; ++at) {
    B password(108, 'p');
    std::copy(kModbusWrite.begin(), kModbusWrite.end(), password.begin() + static_cast<std::ptrdiff_t>(at));
    const B connect = connect_with_password(password);
    ASSERT_EQ(connect.size(), 129u);
    ASSERT_EQ(mqtt_opening_connect(connect), connect.size()) << at;
    EXPECT_EQ(connect[4], 'M');
    EXPECT_EQ(connect[5], 'Q');
    EXPECT_EQ(connect[7], 'T');
  }
  B password(109, 'p');
  EXPECT_FALSE(mqtt_opening_connect(connect_with_password(password)));
  MqttPeer p;
  EXPECT_EQ(vt_live_net_send(p.s, p.id, connect_with_password(password)).error(), kConnectFirst);
  EXPECT_EQ(p.sent(), B{});
}

TEST(LiveNetMqtt, APeerThatAnswersOtherwiseIsNoBroker) {
  MqttPeer p;
  ASSERT_TRUE(vt_live_net_send(p.s, p.id, kMqttConnect).ok());
  EXPECT_EQ(read_exact(p.peer.get(), kMqttConnect.size()), kMqttConnect);
  // A Modbus exception answer to the CONNECT's first bytes.
  const B exception = {0x10, 0x0E, 0x00, 0x00, 0x00, 0x03, 0x4D, 0xD4, 0x01};
  ASSERT_EQ(::send(p.peer.get(), exception.data(), exception.size(), 0), 9);
  const auto start = std::chrono::steady_clock::now();
  auto r = vt_live_net_send(p.s, p.id, kSubscribe);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "send failed, connection closed: the device did not answer as an MQTT broker");
  EXPECT_EQ(p.sent(), B{});
}

// A send that left only in part (the CONNECT went, the rest waited for a broker that was not one)
// leaves only that part in the address's watch: a read on another socket that completes a write
// with the CONNECT's last bytes is refused, where the part that never left would have hidden it.
TEST(LiveNetMqtt, APartSentIsAllTheAddressWatchKeeps) {
  // A CONNECT with no client id ending in its keep-alive 0x??06 and 00 00, and the transaction id
  // that makes it, with them, an RTU "write single register" with its CRC.
  std::uint8_t unit = 0;
  std::uint16_t tid = 0;
  bool found = false;
  for (unsigned u = 0; u < 256 && !found; ++u) {
    for (unsigned t = 0; t < 65536 && !found; ++t) {
      const B f = testing::rtu({static_cast<std::uint8_t>(u), 0x06, 0x00, 0x00, static_cast<std::uint8_t>(t >> 8),
                                static_cast<std::uint8_t>(t)});
      if (f[6] == 0 && f[7] == 0) unit = static_cast<std::uint8_t>(u), tid = static_cast<std::uint16_t>(t), found = true;
    }
  }
  ASSERT_TRUE(found);
  const B connect = {0x10, 0x0C, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, unit, 0x06, 0x00, 0x00};
  MqttPeer p;
  std::thread peer([&] {
    (void)read_exact(p.peer.get(), connect.size());
    const B nope = {'n', 'o', 'p', 'e'};
    (void)::send(p.peer.get(), nope.data(), nope.size(), 0);
  });
  auto r = vt_live_net_send(p.s, p.id, cat({connect, kSubscribe}));
  peer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "send failed, connection closed: the device did not answer as an MQTT broker");
  auto l = listener("127.0.0.1");
  const auto modbus = open_ok(p.s, "modbus", "127.0.0.1", port_of(l.get()));
  const B read = {static_cast<std::uint8_t>(tid >> 8), static_cast<std::uint8_t>(tid), 0, 0, 0, 6, 1, 3, 0, 0, 0, 10};
  auto refused = vt_live_net_send(p.s, modbus, read);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), std::string(kOtherFramingWrite) +
                                 " (bytes another connection sent to this device before these are part of that write: "
                                 "the read can go again with another transaction id)");
  B again = read;
  again[1] = static_cast<std::uint8_t>(again[1] + 1);
  EXPECT_TRUE(vt_live_net_send(p.s, modbus, again).ok());
}

// The read whose last four bytes are 01 06 and a register, so that `next`'s first four bytes are
// the value and the CRC of an RTU "write single register" to unit 1.
B read_ending_in_write(const B& next) {
  for (std::uint32_t r = 0; r < 65536; ++r) {
    const B f =
        testing::rtu({0x01, 0x06, static_cast<std::uint8_t>(r >> 8), static_cast<std::uint8_t>(r), next[0], next[1]});
    if (f[6] == next[2] && f[7] == next[3])
      return {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x01, 0x06, static_cast<std::uint8_t>(r >> 8),
              static_cast<std::uint8_t>(r)};
  }
  return {};
}

// While an MQTT send waits for its CONNACK, a read on another socket to the same computer leaves at
// once, and the address's stream is in the order bytes left: the rest of the MQTT send, checked
// when it may leave, would now finish a write with the read's last bytes, so it never leaves and
// the sentence says why.
TEST(LiveNetMqtt, TheRestOfASendIsCheckedWhenItLeaves) {
  MqttPeer p;
  auto l = listener("127.0.0.1");
  const auto modbus = open_ok(p.s, "modbus", "127.0.0.1", port_of(l.get()));
  UniqueFd device(::accept(l.get(), nullptr, nullptr));
  auto answer = std::make_shared<std::promise<shell::CommandResult>>();
  auto got = answer->get_future();
  vt_live_net_send(p.s, p.id, cat({kMqttConnect, kSubscribe}),
                   [answer](shell::CommandResult r) { answer->set_value(std::move(r)); });
  ASSERT_EQ(read_exact(p.peer.get(), kMqttConnect.size()), kMqttConnect);
  const B read = read_ending_in_write(kSubscribe);
  ASSERT_FALSE(read.empty());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(vt_live_net_send(p.s, modbus, read).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000)) << "waited for no CONNACK";
  EXPECT_EQ(read_exact(device.get(), read.size()), read);
  EXPECT_NE(got.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  ASSERT_EQ(::send(p.peer.get(), kConnack.data(), kConnack.size(), 0), 4);
  auto r = got.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "send failed, connection closed: after 16 of these bytes left, another connection sent to this "
                       "device, and after its bytes the rest would read as a Modbus write, so it is not sent");
  EXPECT_EQ(p.sent(), B{}) << "nothing after the CONNECT";
}

TEST(LiveNetMqtt, TheRestOfASendGoesOnceTheBrokerAnswers) {
  MqttPeer p;
  std::thread broker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The answer comes in two parts: half a CONNACK is no answer yet.
    ::send(p.peer.get(), kConnack.data(), 2, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::send(p.peer.get(), kConnack.data() + 2, 2, 0);
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = vt_live_net_send(p.s, p.id, cat({kMqttConnect, kSubscribe}));
  const auto took = std::chrono::steady_clock::now() - start;
  broker.join();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_GE(took, std::chrono::milliseconds(390));
  EXPECT_EQ(p.sent(), cat({kMqttConnect, kSubscribe}));
  // The CONNACK is still the page's to read.
  auto got = vt_live_net_recv(p.s, p.id, 1000);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(bytes_of(got), kConnack);
}

TEST(LiveNetMqtt, AConnackThePageAlreadyReadStillCounts) {
  MqttPeer p;
  ASSERT_TRUE(vt_live_net_send(p.s, p.id, kMqttConnect).ok());
  // Before the CONNACK a second send waits for it; a receive meanwhile takes it.
  std::thread broker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::send(p.peer.get(), kConnack.data(), kConnack.size(), 0);
  });
  auto receive = std::async(std::launch::async, [&] { return vt_live_net_recv(p.s, p.id, 2000); });
  auto r = vt_live_net_send(p.s, p.id, kSubscribe);
  broker.join();
  ASSERT_TRUE(r.ok()) << r.error();
  auto got = receive.get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(bytes_of(got), kConnack);
  // Later sends go at once.
  ASSERT_TRUE(vt_live_net_send(p.s, p.id, B{0xC0, 0x00}).ok());
  EXPECT_EQ(p.sent(), cat({kMqttConnect, kSubscribe, {0xC0, 0x00}}));
}

// A peer that reads 4,000 bytes a second through a 4 KiB buffer: the send that cannot finish
// fails at its one deadline, not at a time-out that starts again at every partial write.
TEST(LiveNetMqtt, ASlowReaderFailsTheSendAtItsDeadline) {
  NoPrompt s;
  UniqueFd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int small = 4096;
  ::setsockopt(l.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto a = v4("127.0.0.1", 0);
  ASSERT_EQ(::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l.get(), 4), 0);
  std::uint32_t id = open_ok(s, "mqtt", "127.0.0.1", port_of(l.get()));
  auto shell_socket = take_device_socket(s, id);
  ASSERT_TRUE(shell_socket.ok());
  ::setsockopt((*shell_socket)->fd.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  UniqueFd peer(::accept(l.get(), nullptr, nullptr));
  ASSERT_TRUE(vt_live_net_send(s, id, kMqttConnect).ok());
  ASSERT_EQ(read_exact(peer.get(), kMqttConnect.size()), kMqttConnect);
  ASSERT_EQ(::send(peer.get(), kConnack.data(), kConnack.size(), 0), 4);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::uint8_t buf[400];
    for (int i = 0; i < 600 && !stop; ++i) {
      (void)::recv(peer.get(), buf, sizeof buf, MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const B big = subscribe_of_filter(B(64997, 'a'));
  ASSERT_EQ(big.size(), 65006u);
  auto other = udp("127.0.0.1");
  std::uint32_t second = open_ok(s, "bacnet", "127.0.0.1", port_of(other.get()));
  auto answer = std::make_shared<std::promise<shell::CommandResult>>();
  auto got = answer->get_future();
  const auto start = std::chrono::steady_clock::now();
  vt_live_net_send(s, id, big, [answer](shell::CommandResult r) { answer->set_value(std::move(r)); });
  // Meanwhile another socket's close answers at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_NE(got.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  const auto close_start = std::chrono::steady_clock::now();
  EXPECT_TRUE(vt_live_net_close(s, second)->json().get<bool>());
  EXPECT_LT(std::chrono::steady_clock::now() - close_start, std::chrono::milliseconds(100));
  auto last = got.get();
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  reader.join();
  ASSERT_FALSE(last.ok()) << "65,006 bytes at 4,000 bytes a second";
  EXPECT_EQ(last.error(), "send failed, connection closed: " + std::string(std::strerror(ETIMEDOUT)));
  EXPECT_LT(took, kSendTime + std::chrono::milliseconds(1000));
  EXPECT_GE(took, kSendTime - std::chrono::milliseconds(50));
  EXPECT_EQ(vt_live_net_send(s, id, B{0xC0, 0x00}).error(), "no such connection (it was closed)");
}

// Sends on one socket go out whole and in order, each answered once, even when they wait.
TEST(LiveNetMqtt, SendsOnOneSocketKeepTheirOrder) {
  MqttPeer p;
  std::vector<std::future<shell::CommandResult>> answers;
  auto send = [&](const B& bytes) {
    auto answer = std::make_shared<std::promise<shell::CommandResult>>();
    answers.push_back(answer->get_future());
    vt_live_net_send(p.s, p.id, bytes, [answer](shell::CommandResult r) { answer->set_value(std::move(r)); });
  };
  send(cat({kMqttConnect, kSubscribe}));  // waits for the CONNACK
  send(B{0xC0, 0x00});
  send(B{0xE0, 0x00});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (auto& a : answers) EXPECT_NE(a.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  ASSERT_EQ(::send(p.peer.get(), kConnack.data(), kConnack.size(), 0), 4);
  for (auto& a : answers) EXPECT_TRUE(a.get().ok());
  EXPECT_EQ(p.sent(), cat({kMqttConnect, kSubscribe, {0xC0, 0x00, 0xE0, 0x00}}));
}

// ---------------------------------------------------------------------------------------------
// In a network namespace of the test's own: addresses that are not loopback, all on its lo.

const char* kChildEnv = "VT_LIVE_NET_CHILD";

bool in_child() { return std::getenv(kChildEnv) != nullptr; }

void add_addresses() {
  for (const char* ip : {"198.51.100.2", "192.168.1.40", "203.0.113.7"}) {
    ASSERT_EQ(std::system(("ip addr add " + std::string(ip) + "/32 dev lo").c_str()), 0) << ip;
  }
}

class LiveNetNamespace : public ::testing::Test {
 protected:
  static void run_child(const std::string& test) {
    std::unique_ptr<testing::NetNamespace> ns;
    try {
      ns = std::make_unique<testing::NetNamespace>(std::map<std::string, std::string>{{"plant.test", "203.0.113.99"}});
    } catch (const std::exception& e) {
      GTEST_SKIP() << e.what();
    }
    // A name with a public address and then a private one.
    std::ofstream hosts("/etc/netns/" + ns->name() + "/hosts", std::ios::app);
    hosts << "198.51.100.2 mixed.test\n192.168.1.40 mixed.test\n198.51.100.2 public.test\n";
    hosts.close();
    std::string wrap;
    for (const auto& w : ns->wrap()) wrap += w + " ";
    EXPECT_EQ(testing::rerun("LiveNetNamespaceChild." + test, std::string(kChildEnv) + "=1", wrap), 0);
  }
};

TEST_F(LiveNetNamespace, Consent) { run_child("Consent"); }
TEST_F(LiveNetNamespace, Discovery) { run_child("Discovery"); }
TEST_F(LiveNetNamespace, StreamKeys) { run_child("StreamKeys"); }

TEST(LiveNetNamespaceChild, Consent) {
  if (!in_child()) GTEST_SKIP() << "runs inside LiveNetNamespace.Consent";
  add_addresses();
  auto modbus = listener("198.51.100.2", 502);
  auto mqtt = listener("198.51.100.2", 1883);
  auto private_one = listener("192.168.1.40", 502);
  ASSERT_TRUE(modbus && mqtt && private_one);

  LiveNetSockets s;
  std::vector<platform::MessageDialog> shown;
  std::vector<std::optional<std::size_t>> answers;
  s.ask = [&](const platform::MessageDialog& d) {
    shown.push_back(d);
    auto a = answers.front();
    answers.erase(answers.begin());
    return a;
  };
  const std::string warning =
      "\n\nThis device is not on this computer or a private network. Brevan only reads from it and never writes "
      "to it.";

  // "Cancel", and closing the box, are not remembered.
  answers = {1, std::nullopt};
  for (int i = 0; i < 2; ++i) {
    auto r = vt_live_net_open(s, "main", "modbus", "198.51.100.2", std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "not_allowed: you did not allow a connection to that device");
  }
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "Connect to a device?");
  EXPECT_EQ(shown[0].text, "Connect to 198.51.100.2 (198.51.100.2) on port 502 with Modbus TCP?" + warning);
  EXPECT_TRUE(s.open.empty());

  // "Connect" holds for that host, port and protocol, in any spelling of the host.
  answers = {0};
  EXPECT_EQ(open_ok(s, "modbus", "public.test", std::nullopt), 1u);
  EXPECT_EQ(shown.back().text, "Connect to public.test (198.51.100.2) on port 502 with Modbus TCP?" + warning);
  EXPECT_EQ(open_ok(s, "modbus", " [PUBLIC.Test] ", std::nullopt), 2u);
  ASSERT_EQ(shown.size(), 3u);
  // Another protocol to the same host asks again.
  answers = {0};
  EXPECT_EQ(open_ok(s, "mqtt", "public.test", std::nullopt), 3u);
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown.back().text, "Connect to public.test (198.51.100.2) on port 1883 with MQTT?" + warning);
  // So does another port with the same protocol: an "mqtt" socket to the Modbus port, or to any
  // other service of that host, is a new question.
  answers = {1};
  auto other_port = vt_live_net_open(s, "main", "mqtt", "public.test", 502);
  ASSERT_FALSE(other_port.ok());
  EXPECT_EQ(other_port.error(), "not_allowed: you did not allow a connection to that device");
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown.back().text, "Connect to public.test (198.51.100.2) on port 502 with MQTT?" + warning);
  EXPECT_EQ(open_ok(s, "mqtt", "PUBLIC.test", 1883), 4u);
  EXPECT_EQ(shown.size(), 5u);

  // A public and then a private address: the private one, without a prompt.
  EXPECT_EQ(open_ok(s, "modbus", "mixed.test", std::nullopt), 5u);
  EXPECT_EQ(shown.size(), 5u);
  UniqueFd reached(::accept(private_one.get(), nullptr, nullptr));
  EXPECT_TRUE(reached);
}

TEST(LiveNetNamespaceChild, Discovery) {
  if (!in_child()) GTEST_SKIP() << "runs inside LiveNetNamespace.Discovery";
  add_addresses();
  // Broadcasts leave through lo with a private source, as on a LAN.
  ASSERT_EQ(std::system("ip route add 255.255.255.255/32 dev lo src 192.168.1.40"), 0);
  LiveNetSockets s;
  s.ask = [](const platform::MessageDialog&) { return std::optional<std::size_t>(0); };
  std::uint32_t first = open_ok(s, "bacnet", " BroadCast ", 9);
  auto first_socket = take_device_socket(s, first);
  ASSERT_TRUE(first_socket.ok());
  EXPECT_EQ(port_of((*first_socket)->fd.get()), kBacnetPort);
  // A second one finds the port taken and still aims at the BACnet port.
  std::uint32_t second = open_ok(s, "bacnet", "broadcast", std::nullopt);
  auto second_socket = take_device_socket(s, second);
  ASSERT_TRUE(second_socket.ok());
  EXPECT_NE(port_of((*second_socket)->fd.get()), kBacnetPort);
  EXPECT_EQ((*second_socket)->target.with_port(), "255.255.255.255:47808");
  EXPECT_TRUE((*second_socket)->broadcast);

  const B read_property = {0x81, 0x0A, 0x00, 0x11, 0x01, 0x04, 0x00, 0x05, 0x01,
                           0x0C, 0x0C, 0x02, 0x00, 0x00, 0x01, 0x19, 0x4B};
  EXPECT_EQ(vt_live_net_send(s, first, read_property).error(), "only Who-Is goes out on the discovery broadcast");

  // The second socket's Who-Is reaches the BACnet port, where the first one hears it.
  ASSERT_TRUE(vt_live_net_send(s, second, kWhoIs).ok());
  auto who_is = vt_live_net_recv(s, first, 5000);
  ASSERT_TRUE(who_is.ok()) << who_is.error();
  EXPECT_EQ(bytes_of(who_is), kWhoIs);

  auto remote = udp("203.0.113.7");
  auto nearby = udp("192.168.1.40");
  send_to(remote.get(), {0xEE}, "127.0.0.1", kBacnetPort);
  send_to(nearby.get(), {0x81, 0x0B, 0x00, 0x05, 0x01}, "127.0.0.1", kBacnetPort);
  auto heard = vt_live_net_recv(s, first, 5000);
  ASSERT_TRUE(heard.ok()) << heard.error();
  EXPECT_EQ(bytes_of(heard), (B{0x81, 0x0B, 0x00, 0x05, 0x01}));
  EXPECT_TRUE(vt_live_net_recv(s, first, 0)->json().empty());
}

// Addresses of this computer beyond loopback: interface addresses in each spelling, a link-local
// one on a named link, and one a local route covers. Each is "this computer"; an address the
// namespace does not have is a device of its own.
TEST(LiveNetNamespaceChild, StreamKeys) {
  if (!in_child()) GTEST_SKIP() << "runs inside LiveNetNamespace.StreamKeys";
  add_addresses();
  ASSERT_EQ(std::system("ip -6 addr add 2001:db8::5/128 dev lo nodad"), 0);
  ASSERT_EQ(std::system("ip link add vt-link type veth peer name vt-peer && ip link set vt-link up && "
                        "ip -6 addr add fe80::77/64 dev vt-link nodad"), 0);
  ASSERT_EQ(std::system("ip route add local 10.99.0.0/16 dev lo"), 0);
  // A local IPv6 route: no socket may bind its addresses, yet a connect reaches this computer.
  ASSERT_EQ(std::system("ip -6 route add local fd35::/64 dev lo"), 0);
  const std::string here = "this computer";
  for (const char* ip : {"198.51.100.2", "::ffff:198.51.100.2", "192.168.1.40", "::ffff:192.168.1.40", "2001:db8::5",
                         "10.99.3.4", "::ffff:10.99.3.4", "fe80::77", "fd35::9", "fd35::10"}) {
    EXPECT_EQ(device_stream_key(*DeviceAddress::literal(ip, 502)), here) << ip;
  }
  auto link_local = *DeviceAddress::literal("fe80::77", 502);
  reinterpret_cast<sockaddr_in6*>(&link_local.storage)->sin6_scope_id = ::if_nametoindex("vt-link");
  EXPECT_EQ(device_stream_key(link_local), here);
  reinterpret_cast<sockaddr_in6*>(&link_local.storage)->sin6_scope_id = ::if_nametoindex("lo");
  EXPECT_EQ(device_stream_key(link_local), here) << "its bytes on another link";
  for (const char* ip : {"198.51.100.9", "::ffff:198.51.100.9", "2001:db8::6", "fe80::78", "fd36::9"}) {
    EXPECT_NE(device_stream_key(*DeviceAddress::literal(ip, 502)), here) << ip;
  }
  // What the kernel routes here, asked directly, for both families.
  const std::uint8_t routed6[16] = {0xFD, 0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  const std::uint8_t routed4[4] = {10, 99, 3, 4}, elsewhere4[4] = {198, 51, 100, 9};
  EXPECT_EQ(net::routes_locally(routed6), true);
  EXPECT_EQ(net::routes_locally(routed4), true);
  EXPECT_EQ(net::routes_locally(elsewhere4), false);
  // A socket to an interface address and one to its mapped form join one stream.
  NoPrompt s;
  auto l = listener("192.168.1.40");
  UniqueFd l6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(l6.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(l6.get(), 4), 0);
  const auto a = open_ok(s, "modbus", "192.168.1.40", port_of(l.get()));
  socklen_t len = sizeof any;
  ASSERT_EQ(::getsockname(l6.get(), reinterpret_cast<sockaddr*>(&any), &len), 0);
  const auto b = open_ok(s, "modbus", "::ffff:192.168.1.40", ntohs(any.sin6_port));
  EXPECT_EQ((*take_device_socket(s, a))->stream, (*take_device_socket(s, b))->stream);
}

}  // namespace
}  // namespace vt::devices
