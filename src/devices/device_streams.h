#pragma once
// What every socket to one device address sent, joined in the order bytes left: a raw serial
// gateway puts all its connections' bytes onto one line, where a device reads them as one stream.
// Here are the streams' keys (which addresses are one device), how long one is kept, their sweep,
// and the check and commit each send's bytes go through as they leave.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "devices/device_send_gate.h"
#include "devices/line_orders.h"

namespace vt::devices {

// An IP address with a port, as the system's socket calls take it.
struct DeviceAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  std::string ip_text() const;    // the address alone, in its usual form
  std::string with_port() const;  // "192.0.2.1:502", "[2001:db8::1]:502"
  std::uint16_t port() const;
  static std::optional<DeviceAddress> from(const sockaddr* addr, socklen_t length);
  // A numeric IPv4 or IPv6 address (no zone) with a port.
  static std::optional<DeviceAddress> literal(const std::string& host, std::uint16_t port);
};

// The same host however written: an IPv4-mapped IPv6 address is its IPv4 address. Link-local
// addresses of two named links differ.
bool same_ip(const DeviceAddress& a, const DeviceAddress& b);
// Whether `address` is this computer's own: loopback, an interface's address (any link), or any
// other address the system takes as local.
bool own_address(const DeviceAddress& address);
// The key of the stream an address's bytes join: all of this computer's addresses are one device,
// and a mapped address is its IPv4 one.
std::string device_stream_key(const DeviceAddress& address);

// One address's stream. Only the serial readers look at it: a Modbus TCP server reads each
// connection alone, so MBAP frames are looked for in each socket's own bytes, never here.
struct DeviceStream {
  std::mutex mu;
  SerialFrameWatch watch;
  // The recent sends of every socket, for the other orders a gateway may carry them in.
  LineOrders orders;
  // The one socket every byte of the stream came from, while there is one (0: none yet or
  // several): the serial part of its own watch is then this one, and one check serves both.
  std::uint32_t sole = 0;
  bool shared = false;
  // When a line at the slowest rate would have carried every byte sent, and how long the stream
  // is kept once no socket to the address is open.
  std::chrono::steady_clock::time_point line_free{};
  std::chrono::steady_clock::time_point keep_until{};
  // What the last check left for its commit.
  bool checked_same = false;
  bool checked_first = false;
};

// After the last socket to an address closes, its stream is kept until a serial line at 1200
// baud (11 bits a character, the slowest in use) could have carried every byte sent to it, and
// then this long: longer than any serial reader keeps a part-read frame through a silence (1.5
// characters in RTU, libmodbus's 0.5 s between bytes, Modbus ASCII's 1 s).
inline constexpr std::chrono::milliseconds kStreamKept{5000};
inline constexpr std::chrono::microseconds kSlowestByte{9167};
// Streams kept at once, for sockets open now or closed lately; a page past it waits for one to go.
inline constexpr std::size_t kMaxDeviceStreams = 1024;

// The stream of each device address ("broadcast" for the discovery socket's datagrams, which
// reach every device), kept while a socket to it is open and for a while after.
struct DeviceStreams {
  std::mutex streams_mu;
  std::map<std::string, std::shared_ptr<DeviceStream>> streams;
};

// The stream for `key`: the kept one while its time runs, else a new one; nothing when too many
// are kept. Streams no socket holds go once their time is up.
std::shared_ptr<DeviceStream> device_stream(DeviceStreams& streams, const std::string& key);

// A socket as its sends meet its address's stream: its id and protocol, and its own watch.
struct StreamSender {
  std::uint32_t id = 0;
  DeviceProtocol protocol = DeviceProtocol::Modbus;
  ModbusFrameWatch* own = nullptr;
};

// What a check answers: the bytes may leave now, or are refused, or may leave only from a time on
// (before it, a gateway could carry bytes other sockets sent lately after them, and with them they
// would read as a write).
struct StreamVerdict {
  std::optional<std::string> refused;
  std::optional<std::chrono::steady_clock::time_point> not_before;
  // The refusal if they cannot wait that long.
  std::string if_not_then;
  bool goes() const { return !refused && !not_before; }
};

// Both under the stream's lock, with the bytes' leaving between them so that the stream is in the
// order bytes leave. `rest` is what is left of a send; `first` when none of it left yet, so the
// socket's own watch judges the whole send too (its sends keep their order on their socket).
StreamVerdict stream_check(DeviceStream& stream, const StreamSender& sender, std::span<const std::uint8_t> rest,
                           bool first, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// Right after a check that let them go: `left` bytes of `rest` left (the socket's own watch takes
// the whole send on its first part).
void stream_commit(DeviceStream& stream, const StreamSender& sender, std::span<const std::uint8_t> rest, bool first,
                   std::size_t left, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// A discovery datagram reaches every device: `leave` sends it while every kept stream is held,
// once none of them would read a write with it; then each takes it. Nothing when it left (or
// `leave` answered false), else the refusal.
std::optional<std::string> broadcast_leave(DeviceStreams& streams, std::uint32_t sender, DeviceProtocol protocol,
                                           std::span<const std::uint8_t> bytes, const std::function<bool()>& leave);

}  // namespace vt::devices
