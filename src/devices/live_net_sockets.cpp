#include "devices/live_net_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <future>
#include <vector>

#include "common/text.h"
#include "devices/readable_waits.h"
#include "shell/async_runtime.h"

namespace vt::devices {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kNotAllowed = "not_allowed: you did not allow a connection to that device";
constexpr const char* kNoSuchConnection = "no such connection (it was closed)";
constexpr std::size_t kTcpFirstRead = 4096;
constexpr std::size_t kTcpReadChunk = 65536;
constexpr std::size_t kTcpReadMax = 262144;
constexpr std::size_t kDatagramMax = 1500;
constexpr std::size_t kSendMax = 65536;
constexpr int kConnectMs = 3000;
constexpr const char* kSendFailed = "send failed, connection closed: ";
constexpr const char* kTooManyStreams =
    "too many devices were sent to in the last seconds: close a connection or wait a few seconds";
constexpr const char* kConnectFirst =
    "until the device answers as an MQTT broker, one CONNECT of under 128 bytes goes first and nothing else";

std::string sys_text(int code) { return std::strerror(code); }

std::string limit_text() {
  return "at most " + std::to_string(kMaxDeviceSockets) + " device connections at a time: close one first";
}

// A place among the open sockets, taken when an open is called and given back when it ends
// without a socket.
class OpenPlace {
 public:
  explicit OpenPlace(LiveNetSockets& sockets) : sockets_(sockets) {
    std::lock_guard lock(sockets_.open_mu);
    if (sockets_.open.size() + sockets_.opening >= kMaxDeviceSockets) return;
    ++sockets_.opening;
    held_ = true;
  }
  OpenPlace(const OpenPlace&) = delete;
  OpenPlace& operator=(const OpenPlace&) = delete;
  ~OpenPlace() {
    if (!held_) return;
    std::lock_guard lock(sockets_.open_mu);
    --sockets_.opening;
  }
  bool held() const { return held_; }
  // The socket takes the place (register_device_socket gives it up).
  void taken() { held_ = false; }

 private:
  LiveNetSockets& sockets_;
  bool held_ = false;
};

std::uint16_t default_port(DeviceProtocol p) {
  switch (p) {
    case DeviceProtocol::Modbus: return 502;
    case DeviceProtocol::Mqtt: return 1883;
    case DeviceProtocol::Bacnet: return kBacnetPort;
  }
  return 0;
}

bool is_broadcast_word(std::string_view host) {
  host = text::trim_unicode_space(host);
  if (host.size() != 9) return false;
  for (std::size_t i = 0; i < 9; ++i) {
    char c = host[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "broadcast"[i]) return false;
  }
  return true;
}

Result<bool> check_v4(const std::uint8_t* a) {
  if ((a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) || (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) ||
      (a[0] & 0xF0) == 224) {
    return err("multicast, broadcast and 0.0.0.0 are not devices");
  }
  bool local = a[0] == 10 || a[0] == 127 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
               (a[0] == 169 && a[1] == 254);
  return local;
}

Result<bool> check_v6(const std::uint8_t* a) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static constexpr std::uint8_t kZero[16] = {};
  if (a[0] == 0xFF || std::memcmp(a, kZero, 16) == 0) return err("multicast and :: are not devices");
  if (std::memcmp(a, kMapped, 12) == 0) return check_v4(a + 12);
  bool loopback = std::memcmp(a, kZero, 15) == 0 && a[15] == 1;
  bool local = loopback || (a[0] & 0xFE) == 0xFC || (a[0] == 0xFE && (a[1] & 0xC0) == 0x80);
  return local;
}

void set_timeout(int fd, int option, std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// A TCP connection within the time limit, left in blocking mode.
Result<UniqueFd> connect_tcp(const DeviceAddress& address) {
  UniqueFd fd(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return err(sys_text(errno));
  if (::connect(fd.get(), address.get(), address.length) != 0) {
    if (errno != EINPROGRESS) return err(sys_text(errno));
    auto deadline = Clock::now() + std::chrono::milliseconds(kConnectMs);
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return err(sys_text(ETIMEDOUT));
      pollfd p{fd.get(), POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return err(sys_text(errno));
      if (n == 0) return err(sys_text(ETIMEDOUT));
      break;
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return err(sys_text(errno));
    if (so_error != 0) return err(sys_text(so_error));
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return err(sys_text(errno));
  return fd;
}

// A UDP socket bound to the unspecified address of `family` at `port` (0: the system picks).
Result<UniqueFd> bound_udp(int family, std::uint16_t port) {
  UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return err(sys_text(errno));
  sockaddr_storage any{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&any);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_any;
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&any);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof(sockaddr_in);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), len) != 0) return err(sys_text(errno));
  return fd;
}

shell::Json byte_array(std::span<const std::uint8_t> bytes) {
  shell::Json out = shell::Json::array();
  out.get_ref<shell::Json::array_t&>().reserve(bytes.size());
  for (std::uint8_t b : bytes) out.push_back(b);
  return out;
}

// What the peer's first bytes say: 1 a CONNACK that accepts (20 02 xx 00), -1 anything else,
// 0 not enough of them yet.
int judge_first(const std::uint8_t* bytes, std::size_t got) {
  static constexpr int kConnack[4] = {0x20, 0x02, -1, 0x00};
  for (std::size_t i = 0; i < got && i < 4; ++i) {
    if (kConnack[i] >= 0 && bytes[i] != kConnack[i]) return -1;
  }
  return got >= 4 ? 1 : 0;
}

// Keeps what a receive took of the peer's first bytes; under `peer_mu`.
void note_first(DeviceSocket& s, const std::uint8_t* bytes, std::size_t n) {
  while (s.first_got < s.first.size() && n > 0) {
    s.first[s.first_got++] = *bytes++;
    --n;
  }
  if (int answer = judge_first(s.first.data(), s.first_got)) s.broker = answer;
}

// Whether the peer answered as a broker: what receives took of its first bytes, then what is
// still waiting on the socket, looked at without taking it from the page. A peer that ended the
// stream first did not. `partial`: unknown yet, though some of the bytes are there.
int broker_answer(DeviceSocket& s, bool* partial = nullptr) {
  if (partial) *partial = false;
  if (int known = s.broker.load()) return known;
  std::lock_guard lock(s.peer_mu);
  std::array<std::uint8_t, 4> seen = s.first;
  std::size_t got = s.first_got;
  if (got < seen.size()) {
    ssize_t n = 0;
    do {
      n = ::recv(s.fd.get(), seen.data() + got, seen.size() - got, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      s.broker = -1;
      return -1;
    }
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  int answer = judge_first(seen.data(), got);
  if (answer) s.broker = answer;
  if (partial) *partial = answer == 0 && got > 0;
  return answer;
}

// One receive: tried whenever its socket may hold something, answered once. The wait itself is
// the waiting thread's poll, so a receive holds no thread while the device is silent.
struct Receive : std::enable_shared_from_this<Receive> {
  LiveNetSockets* sockets = nullptr;
  std::uint32_t id = 0;
  std::shared_ptr<DeviceSocket> socket;
  Clock::time_point deadline;
  RecvDone done;

  void wait() {
    auto self = shared_from_this();
    when_readable(socket->fd.get(), deadline, [self](bool) { self->attempt(); });
  }

  // Reads what is there without waiting; nothing yet waits again until the deadline.
  void attempt() {
    std::optional<shell::CommandResult> answer = socket->udp ? datagram() : stream();
    if (answer) return done(std::move(*answer));
    // The program's end answers like the deadline: nothing came.
    if (Clock::now() >= deadline || readable_waits_stopped()) return done(shell::Json::array());
    wait();
  }

  std::optional<shell::CommandResult> stream() {
    // A device's answer is mostly a few bytes: they are read onto the stack, and the large
    // buffer is made only when that read comes back full.
    std::array<std::uint8_t, kTcpFirstRead> first;
    ssize_t n = 0;
    // Until an MQTT peer's first bytes are known, a send may be looking at them: it sees them
    // either still waiting on the socket or kept here, never gone in between.
    std::unique_lock<std::mutex> first_bytes;
    if (socket->protocol == DeviceProtocol::Mqtt && socket->broker.load() == 0)
      first_bytes = std::unique_lock(socket->peer_mu);
    do {
      n = ::recv(socket->fd.get(), first.data(), first.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (first_bytes) {
      if (n > 0) note_first(*socket, first.data(), static_cast<std::size_t>(n));
      first_bytes.unlock();
    }
    if (n < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return std::nullopt;
      drop_device_socket(*sockets, id);
      return err("connection lost: " + sys_text(e));
    }
    if (n == 0) {
      drop_device_socket(*sockets, id);
      return err("the device closed the connection");
    }
    std::size_t total = static_cast<std::size_t>(n);
    // A stream read short of its room has taken all that was there.
    if (total < first.size()) return byte_array(std::span(first.data(), total));
    std::vector<std::uint8_t> buf(kTcpReadMax);
    std::memcpy(buf.data(), first.data(), total);
    // What is already there comes along; a per-call flag leaves the socket's mode alone, so a
    // send running meanwhile still blocks as it should.
    while (total < kTcpReadMax) {
      std::size_t want = std::min(kTcpReadChunk, kTcpReadMax - total);
      ssize_t m = ::recv(socket->fd.get(), buf.data() + total, want, MSG_DONTWAIT);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) break;
      total += static_cast<std::size_t>(m);
    }
    return byte_array(std::span(buf.data(), total));
  }

  std::optional<shell::CommandResult> datagram() {
    std::array<std::uint8_t, kDatagramMax> buf{};
    for (;;) {
      sockaddr_storage from{};
      iovec iov{buf.data(), buf.size()};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      // MSG_TRUNC answers the datagram's whole length, so an over-long one is seen, not cut.
      ssize_t n = ::recvmsg(socket->fd.get(), &msg, MSG_TRUNC | MSG_DONTWAIT);
      if (n < 0) {
        int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) return std::nullopt;
        return err("receive failed: " + sys_text(e));
      }
      auto sender = DeviceAddress::from(reinterpret_cast<sockaddr*>(&from), msg.msg_namelen);
      if (!sender) continue;
      bool counts = false;
      if (socket->broadcast) {
        auto verdict = device_addr_check(*sender);
        counts = verdict.ok() && *verdict;
      } else {
        counts = same_ip(*sender, socket->target);
      }
      if (!counts) continue;
      if (static_cast<std::size_t>(n) > buf.size() || (msg.msg_flags & MSG_TRUNC)) {
        return err("receive failed: " + sys_text(EMSGSIZE));
      }
      return byte_array(std::span(buf.data(), static_cast<std::size_t>(n)));
    }
  }
};

// The stream key of a registered socket: its target, else its peer.
std::string socket_stream_key(const DeviceSocket& s) {
  if (s.broadcast) return "broadcast";
  if (s.udp) return device_stream_key(s.target);
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(s.fd.get(), reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "unknown";
  auto address = DeviceAddress::from(reinterpret_cast<sockaddr*>(&peer), length);
  return address ? device_stream_key(*address) : "unknown";
}

Result<std::uint32_t> open_device(LiveNetSockets& sockets, DeviceProtocol protocol, const DeviceAddress& address,
                                  OpenPlace& place) {
  auto socket = std::make_shared<DeviceSocket>();
  socket->protocol = protocol;
  if (protocol == DeviceProtocol::Bacnet) {
    auto fd = bound_udp(address.family(), 0);
    if (!fd) return err("cannot open a UDP port: " + fd.error());
    socket->fd = std::move(*fd);
    socket->udp = true;
    socket->target = address;
  } else {
    auto fd = connect_tcp(address);
    if (!fd) return err("cannot connect to " + address.with_port() + ": " + fd.error());
    socket->fd = std::move(*fd);
    int one = 1;
    (void)::setsockopt(socket->fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    set_timeout(socket->fd.get(), SO_SNDTIMEO, std::chrono::milliseconds(kConnectMs));
  }
  place.taken();
  return register_device_socket(sockets, std::move(socket), true);
}

}  // namespace

std::optional<DeviceProtocol> device_protocol(std::string_view name) {
  if (name == "modbus") return DeviceProtocol::Modbus;
  if (name == "mqtt") return DeviceProtocol::Mqtt;
  if (name == "bacnet") return DeviceProtocol::Bacnet;
  return std::nullopt;
}

std::string_view protocol_prompt_name(DeviceProtocol protocol) {
  switch (protocol) {
    case DeviceProtocol::Modbus: return "Modbus TCP";
    case DeviceProtocol::Mqtt: return "MQTT";
    case DeviceProtocol::Bacnet: return "BACnet/IP";
  }
  return "";
}

Result<std::string> device_host_ok(std::string_view host) {
  host = text::trim_unicode_space(host);
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  std::string out;
  for (char c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '%' || c == '-' || c == '.' || c == ':' ||
              c == '_';
    if (!ok) return err("that is not a host name or address");
    out.push_back(c);
  }
  if (out.empty() || out.size() > 253) return err("that is not a host name or address");
  return out;
}

Result<bool> device_addr_check_bytes(std::span<const std::uint8_t> address) {
  if (address.size() == 4) return check_v4(address.data());
  if (address.size() == 16) return check_v6(address.data());
  return err("that is not a host name or address");
}

Result<bool> device_addr_check(const DeviceAddress& address) {
  if (address.family() == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&address.storage);
    return check_v4(reinterpret_cast<const std::uint8_t*>(&a->sin_addr));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&address.storage);
  return check_v6(reinterpret_cast<const std::uint8_t*>(&a->sin6_addr));
}

Result<ResolvedDevice> resolve_device(const std::string& host, std::uint16_t port, bool remembered) {
  if (port == 0) return err("port 0 is not a port");
  auto name = device_host_ok(host);
  if (!name) return std::move(name).take_error();
  std::vector<DeviceAddress> addresses;
  if (auto literal = DeviceAddress::literal(*name, port)) {
    addresses.push_back(*literal);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(name->c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
      std::string why = rc == EAI_SYSTEM ? sys_text(errno) : ::gai_strerror(rc);
      return err("cannot find " + *name + ": " + why);
    }
    for (addrinfo* a = found; a; a = a->ai_next) {
      if (auto d = DeviceAddress::from(a->ai_addr, a->ai_addrlen)) addresses.push_back(*d);
    }
    ::freeaddrinfo(found);
  }
  if (addresses.empty()) return err("no address");
  std::optional<DeviceAddress> candidate;
  std::string refusal;
  for (const auto& address : addresses) {
    auto verdict = device_addr_check(address);
    if (!verdict) {
      refusal = verdict.error();
      continue;
    }
    if (*verdict || remembered) return ResolvedDevice{address, false};
    if (!candidate) candidate = address;
  }
  if (candidate) return ResolvedDevice{*candidate, true};
  return err(refusal);
}

platform::MessageDialog device_consent_dialog(std::string_view host, const DeviceAddress& address,
                                              DeviceProtocol protocol, const std::string& window) {
  platform::MessageDialog d;
  d.kind = platform::MessageKind::Warning;
  d.title = "Connect to a device?";
  d.text = "Connect to " + text::clean_text(host, 80) + " (" + address.ip_text() + ") on port " +
           std::to_string(address.port()) + " with " +
           std::string(protocol_prompt_name(protocol)) +
           "?\n\nThis device is not on this computer or a private network. Brevan only reads from it and never "
           "writes to it.";
  d.buttons = {"C_onnect", "_Cancel"};
  d.default_button = 1;
  d.parent = window;
  return d;
}

bool ask_device_consent(LiveNetSockets& sockets, std::string_view host, const DeviceAddress& address,
                        DeviceProtocol protocol, const std::string& window) {
  auto chosen = sockets.ask(device_consent_dialog(host, address, protocol, window));
  return chosen && *chosen == 0;
}

Result<std::uint32_t> register_device_socket(LiveNetSockets& sockets, std::shared_ptr<DeviceSocket> socket,
                                             bool reserved) {
  if (!socket->stream) socket->stream = device_stream(sockets, socket_stream_key(*socket));
  std::lock_guard lock(sockets.open_mu);
  if (!socket->stream) {
    if (reserved) --sockets.opening;
    return err(kTooManyStreams);
  }
  if (reserved) {
    --sockets.opening;
  } else if (sockets.open.size() + sockets.opening >= kMaxDeviceSockets) {
    // The new socket closes as `socket` goes.
    return err(limit_text());
  }
  std::uint32_t id = ++sockets.counter;
  sockets.open[id] = std::move(socket);
  return id;
}

Result<std::shared_ptr<DeviceSocket>> take_device_socket(LiveNetSockets& sockets, std::uint32_t id) {
  std::lock_guard lock(sockets.open_mu);
  auto it = sockets.open.find(id);
  if (it == sockets.open.end()) return err(kNoSuchConnection);
  return it->second;
}

bool drop_device_socket(LiveNetSockets& sockets, std::uint32_t id) {
  std::shared_ptr<DeviceSocket> gone;
  {
    std::lock_guard lock(sockets.open_mu);
    auto it = sockets.open.find(id);
    if (it == sockets.open.end()) return false;
    gone = std::move(it->second);
    sockets.open.erase(it);
  }
  // A receive or send still using it wakes at once; the descriptor closes with its last holder.
  gone->dropped = true;
  if (!gone->udp) ::shutdown(gone->fd.get(), SHUT_RDWR);
  return true;
}

Result<std::uint32_t> live_net_open_socket(LiveNetSockets& sockets) {
  auto fd = bound_udp(AF_INET, sockets.discovery_port);
  if (!fd) fd = bound_udp(AF_INET, 0);
  if (!fd) return err("cannot open a UDP port: " + fd.error());
  int one = 1;
  if (::setsockopt(fd->get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
    return err("cannot broadcast: " + sys_text(errno));
  }
  auto socket = std::make_shared<DeviceSocket>();
  socket->fd = std::move(*fd);
  socket->udp = true;
  socket->broadcast = true;
  socket->protocol = DeviceProtocol::Bacnet;
  auto* t = reinterpret_cast<sockaddr_in*>(&socket->target.storage);
  t->sin_family = AF_INET;
  t->sin_port = htons(kBacnetPort);
  t->sin_addr.s_addr = htonl(INADDR_BROADCAST);
  socket->target.length = sizeof(sockaddr_in);
  return register_device_socket(sockets, std::move(socket));
}

shell::CommandResult vt_live_net_open(LiveNetSockets& sockets, const std::string& window, const std::string& protocol,
                                      const std::string& host, std::optional<std::uint16_t> port) {
  auto proto = device_protocol(protocol);
  if (!proto) return err("unknown protocol (modbus, mqtt or bacnet)");
  if (is_broadcast_word(host)) {
    if (*proto != DeviceProtocol::Bacnet) return err("only BACnet discovers devices by broadcast");
    auto id = live_net_open_socket(sockets);
    if (!id) return std::move(id).take_error();
    return shell::Json(*id);
  }
  // The place counts from here: eight opens waiting on silent devices are all a page gets.
  OpenPlace place(sockets);
  if (!place.held()) return err(limit_text());
  std::uint16_t chosen_port = port.value_or(default_port(*proto));
  auto name = device_host_ok(host);
  bool remembered = false;
  if (name) {
    std::lock_guard lock(sockets.consent_mu);
    remembered = sockets.consented.contains({*name, chosen_port, *proto});
  }
  std::optional<Result<ResolvedDevice>> resolved;
  try {
    resolved = async_rt::run_blocking([&] { return resolve_device(host, chosen_port, remembered); });
  } catch (const std::exception& e) {
    return err(e.what());
  }
  if (!*resolved) return std::move(*resolved).take_error();
  ResolvedDevice device = std::move(**resolved);
  if (device.needs_prompt) {
    bool yes = false;
    try {
      yes = async_rt::run_blocking([&] { return ask_device_consent(sockets, host, device.address, *proto, window); });
    } catch (const std::exception& e) {
      return err(e.what());
    }
    if (!yes) return err(kNotAllowed);
    std::lock_guard lock(sockets.consent_mu);
    sockets.consented.insert({*name, chosen_port, *proto});
  }
  auto id = open_device(sockets, *proto, device.address, place);
  if (!id) return std::move(id).take_error();
  return shell::Json(*id);
}

void vt_live_net_recv(LiveNetSockets& sockets, std::uint32_t id, std::optional<std::uint64_t> wait_ms, RecvDone done) {
  std::uint64_t ms = wait_ms.value_or(1000);
  if (ms > 5000) ms = 5000;
  if (ms == 0) ms = 1;
  auto socket = take_device_socket(sockets, id);
  if (!socket) return done(std::move(socket).take_error());
  auto receive = std::make_shared<Receive>();
  receive->sockets = &sockets;
  receive->id = id;
  receive->socket = std::move(*socket);
  receive->deadline = Clock::now() + std::chrono::milliseconds(ms);
  receive->done = std::move(done);
  // What is there already is answered at once; only a wait goes to the waiting thread.
  receive->attempt();
}

shell::CommandResult vt_live_net_recv(LiveNetSockets& sockets, std::uint32_t id, std::optional<std::uint64_t> wait_ms) {
  auto answer = std::make_shared<std::promise<shell::CommandResult>>();
  auto got = answer->get_future();
  vt_live_net_recv(sockets, id, wait_ms, [answer](shell::CommandResult r) { answer->set_value(std::move(r)); });
  return got.get();
}

// One send: its bytes go out in turn after the earlier sends on its socket, with one deadline for
// all of it. Each part is checked against the address's stream as it leaves, so the stream is in
// the order bytes leave and no other socket waits for this one. Each step runs where it is called
// or on the device waiting thread, never blocks, and answers the next send in the socket's queue
// when this one is done (nullptr otherwise).
struct DeviceSend : std::enable_shared_from_this<DeviceSend> {
  LiveNetSockets* sockets = nullptr;
  std::uint32_t id = 0;
  std::shared_ptr<DeviceSocket> socket;
  std::vector<std::uint8_t> bytes;
  std::size_t sent = 0;
  std::size_t may_go = 0;  // bytes before this point may go out now
  Clock::time_point deadline;
  SendDone done;

  using Next = std::shared_ptr<DeviceSend>;

  // Runs `next` and the sends after it that finish without waiting.
  static void run(Next next) {
    while (next) next = next->start();
  }

  StreamSender sender() { return StreamSender{id, socket->protocol, &socket->watch}; }

  Next start() {
    if (socket->dropped) return finish(err(kNoSuchConnection));
    may_go = bytes.size();
    bool opening_connect = false;
    if (socket->protocol == DeviceProtocol::Mqtt) {
      int broker = broker_answer(*socket);
      if (broker < 0) return fail("the device did not answer as an MQTT broker");
      if (broker == 0) {
        if (socket->connect_sent) {
          may_go = 0;
        } else {
          auto opening = mqtt_opening_connect(bytes);
          if (!opening) {
            // A send that is a write as well is refused as such.
            std::optional<std::string> refused;
            if (!socket->broadcast) {
              std::lock_guard lock(socket->stream->mu);
              auto verdict = stream_check(*socket->stream, sender(), bytes, true);
              refused = verdict.not_before ? std::move(verdict.if_not_then) : std::move(verdict.refused);
            }
            return finish(err(refused ? std::move(*refused) : std::string(kConnectFirst)));
          }
          opening_connect = true;
          may_go = *opening;
        }
      }
    }
    if (opening_connect) socket->connect_sent = true;
    return write();
  }

  // What leaves now: the part that may go, checked with the rest of the send against the address's
  // stream and (on the first part) the socket's own, in one hold of the stream's lock with the
  // write itself.
  Next write() {
    while (sent < may_go || sent == 0) {
      if (socket->dropped) return fail("the connection was closed");
      ssize_t n = 0;
      int error = 0;
      std::optional<std::string> refused;
      std::optional<Clock::time_point> not_before;
      if (socket->broadcast) {
        refused = broadcast_leave(*sockets, id, socket->protocol, bytes, [&] {
          n = ::sendto(socket->fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                       socket->target.get(), socket->target.length);
          error = errno;
          return n > 0;
        });
      } else {
        DeviceStream& stream = *socket->stream;
        const std::span<const std::uint8_t> rest = std::span(bytes).subspan(sent);
        const bool first = sent == 0;
        std::lock_guard lock(stream.mu);
        StreamVerdict verdict = stream_check(stream, sender(), rest, first);
        refused = std::move(verdict.refused);
        if (verdict.not_before && sent < may_go) {
          // Sent now, a gateway could carry other connections' bytes after these and read a write:
          // they wait until it no longer can, or are refused if that is past their time.
          if (*verdict.not_before > deadline) refused = std::move(verdict.if_not_then);
          else not_before = verdict.not_before;
        }
        if (!refused && !not_before && sent < may_go) {
          // MSG_NOSIGNAL: a device that left answers EPIPE here instead of ending the process.
          if (socket->udp) {
            n = ::sendto(socket->fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                         socket->target.get(), socket->target.length);
          } else {
            n = ::send(socket->fd.get(), bytes.data() + sent, may_go - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
          }
          error = errno;
          if (n > 0) stream_commit(stream, sender(), rest, first, static_cast<std::size_t>(n));
        }
      }
      if (not_before && !refused) {
        // A wait on no descriptor is a timer; at the program's end it stops at once.
        when_readable(-1, *not_before, [self = shared_from_this()](bool) {
          run(readable_waits_stopped() ? self->fail("the program is ending") : self->write());
        });
        return nullptr;
      }
      if (refused) {
        if (sent == 0) return finish(err(std::move(*refused)));
        return fail("after " + std::to_string(sent) + " of these bytes left, another connection sent to this " +
                    "device, and after its bytes the rest would read as a Modbus write, so it is not sent");
      }
      if (sent == may_go) break;  // nothing may go before a broker answers
      if (n < 0 && error == EINTR) continue;
      if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
        if (Clock::now() >= deadline) return fail(sys_text(ETIMEDOUT));
        when_writable(socket->fd.get(), deadline, [self = shared_from_this()](bool ready) {
          run(ready ? self->write() : self->fail(sys_text(ETIMEDOUT)));
        });
        return nullptr;
      }
      if (n < 0) return fail(sys_text(error));
      if (n == 0) return fail(sys_text(EPIPE));
      sent = socket->udp ? bytes.size() : sent + static_cast<std::size_t>(n);
    }
    if (sent < bytes.size()) return hold();
    return finish(shell::Json(nullptr));
  }

  // The rest waits for the peer to answer as a broker; other sockets' sends go meanwhile.
  Next hold() {
    if (socket->dropped) return finish(err(kSendFailed + std::string("the connection was closed")));
    bool partial = false;
    int broker = broker_answer(*socket, &partial);
    if (broker > 0) {
      may_go = bytes.size();
      return write();
    }
    if (broker < 0) return fail("the device did not answer as an MQTT broker");
    if (Clock::now() >= deadline) return fail("no CONNACK from an MQTT broker in time");
    auto again = [self = shared_from_this()](bool) { run(self->hold()); };
    if (partial) {
      // Part of an answer is there: the socket stays readable, so look again a little later
      // (a wait on no descriptor is a timer).
      when_readable(-1, std::min(deadline, Clock::now() + std::chrono::milliseconds(10)), again);
    } else {
      when_readable(socket->fd.get(), deadline, again);
    }
    return nullptr;
  }

  Next fail(const std::string& why) {
    drop_device_socket(*sockets, id);
    return finish(err(kSendFailed + why));
  }

  // Answers this send and hands the socket to its next one.
  Next finish(shell::CommandResult result) {
    Next next;
    {
      std::lock_guard lock(socket->send_mu);
      if (socket->queued.empty()) {
        socket->sending = false;
      } else {
        next = std::move(socket->queued.front());
        socket->queued.pop_front();
      }
    }
    auto answer = std::move(done);
    answer(std::move(result));
    return next;
  }
};

void vt_live_net_send(LiveNetSockets& sockets, std::uint32_t id, std::vector<std::uint8_t> bytes, SendDone done) {
  auto taken = take_device_socket(sockets, id);
  if (!taken) return done(std::move(taken).take_error());
  if (bytes.size() > kSendMax) return done(err("too much in one send"));
  DeviceSocket& s = **taken;
  if (auto refused = device_send_gate(s.protocol, s.broadcast, bytes)) return done(err(std::string(*refused)));
  auto send = std::make_shared<DeviceSend>();
  send->sockets = &sockets;
  send->id = id;
  send->socket = std::move(*taken);
  send->bytes = std::move(bytes);
  send->deadline = Clock::now() + kSendTime;
  send->done = std::move(done);
  {
    std::lock_guard lock(send->socket->send_mu);
    if (send->socket->sending) {
      send->socket->queued.push_back(std::move(send));
      return;
    }
    send->socket->sending = true;
  }
  DeviceSend::run(std::move(send));
}

shell::CommandResult vt_live_net_send(LiveNetSockets& sockets, std::uint32_t id, std::span<const std::uint8_t> bytes) {
  auto answer = std::make_shared<std::promise<shell::CommandResult>>();
  auto got = answer->get_future();
  vt_live_net_send(sockets, id, std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                   [answer](shell::CommandResult r) { answer->set_value(std::move(r)); });
  return got.get();
}

shell::CommandResult vt_live_net_close(LiveNetSockets& sockets, std::uint32_t id) {
  return shell::Json(drop_device_socket(sockets, id));
}

}  // namespace vt::devices
