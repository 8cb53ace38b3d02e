#include "devices/device_streams.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "net/local_route.h"

namespace vt::devices {
namespace {

using Clock = std::chrono::steady_clock;

// An address as the host it names: IPv4 (4 bytes, a mapped address too) or IPv6 (16), and the
// link of a link-local one.
struct Host {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t size = 0;
  std::uint32_t scope = 0;
};

constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
constexpr std::uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

Host host_of(const DeviceAddress& address) {
  Host h;
  if (address.family() == AF_INET) {
    std::memcpy(h.bytes.data(), &reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr, 4);
    h.size = 4;
  } else if (address.family() == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&a->sin6_addr);
    if (std::memcmp(b, kMapped, 12) == 0) {
      std::memcpy(h.bytes.data(), b + 12, 4);
      h.size = 4;
    } else {
      std::memcpy(h.bytes.data(), b, 16);
      h.size = 16;
      h.scope = a->sin6_scope_id;
    }
  }
  return h;
}

bool same_host(const Host& a, const Host& b) {
  return a.size == b.size && a.size > 0 && std::memcmp(a.bytes.data(), b.bytes.data(), a.size) == 0;
}

bool loopback(const Host& h) {
  return (h.size == 4 && h.bytes[0] == 127) || (h.size == 16 && std::memcmp(h.bytes.data(), kLoopback6, 16) == 0);
}

// Whether the system lets a socket take the address as its own: for IPv4 it does for every address
// a local route covers (and for any address where non-local binds are allowed).
bool binds(const Host& h) {
  sockaddr_storage s{};
  socklen_t length = 0;
  if (h.size == 4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    std::memcpy(&a->sin_addr, h.bytes.data(), 4);
    length = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    a->sin6_family = AF_INET6;
    std::memcpy(&a->sin6_addr, h.bytes.data(), 16);
    a->sin6_scope_id = h.scope;
    length = sizeof(sockaddr_in6);
  }
  UniqueFd fd(::socket(s.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&s), length) == 0;
}

// An interface's address with the same bytes, on any link: a link-local address of this computer
// named with another link's scope still names this computer for the join.
bool interface_address(const Host& h) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool own = false;
  for (ifaddrs* i = list; i && !own; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    const socklen_t length = i->ifa_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (auto a = DeviceAddress::from(i->ifa_addr, length)) own = same_host(host_of(*a), h);
  }
  ::freeifaddrs(list);
  return own;
}

}  // namespace

std::string DeviceAddress::ip_text() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text, sizeof text);
  } else if (family() == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, text, sizeof text);
  }
  return text;
}

std::uint16_t DeviceAddress::port() const {
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

std::string DeviceAddress::with_port() const {
  if (family() == AF_INET6) {
    return "[" + ip_text() + "]:" + std::to_string(ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port));
  }
  return ip_text() + ":" + std::to_string(ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port));
}

std::optional<DeviceAddress> DeviceAddress::from(const sockaddr* addr, socklen_t length) {
  if (!addr) return std::nullopt;
  DeviceAddress out;
  if (addr->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    out.length = sizeof(sockaddr_in);
  } else if (addr->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    out.length = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  std::memcpy(&out.storage, addr, out.length);
  return out;
}

std::optional<DeviceAddress> DeviceAddress::literal(const std::string& host, std::uint16_t port) {
  DeviceAddress out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.length = sizeof(sockaddr_in);
    return out;
  }
  out = DeviceAddress{};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  return std::nullopt;
}

bool same_ip(const DeviceAddress& a, const DeviceAddress& b) {
  const Host x = host_of(a), y = host_of(b);
  if (!same_host(x, y)) return false;
  return x.scope == 0 || y.scope == 0 || x.scope == y.scope;
}

bool own_address(const DeviceAddress& address) {
  const Host h = host_of(address);
  if (h.size == 0) return false;
  if (loopback(h) || interface_address(h)) return true;
  // What the kernel routes to this computer, for both families: an IPv6 address a local route
  // covers cannot be bound, yet a connect to it reaches this computer's listeners.
  if (net::routes_locally(std::span(h.bytes.data(), h.size), h.scope).value_or(false)) return true;
  return binds(h);
}

std::string device_stream_key(const DeviceAddress& address) {
  // Every loopback address and every address of this computer reach the same listeners.
  if (own_address(address)) return "this computer";
  const Host h = host_of(address);
  return std::string(reinterpret_cast<const char*>(h.bytes.data()), h.size);
}

std::shared_ptr<DeviceStream> device_stream(DeviceStreams& streams, const std::string& key) {
  const auto now = Clock::now();
  std::lock_guard lock(streams.streams_mu);
  // Streams no socket holds go once their time is up, the one asked for too: a stream past its
  // bound is never handed back.
  for (auto it = streams.streams.begin(); it != streams.streams.end();) {
    bool expired = false;
    if (it->second.use_count() == 1) {
      std::lock_guard stream_lock(it->second->mu);
      expired = it->second->keep_until <= now;
    }
    it = expired ? streams.streams.erase(it) : std::next(it);
  }
  auto found = streams.streams.find(key);
  if (found != streams.streams.end()) return found->second;
  if (streams.streams.size() >= kMaxDeviceStreams) return nullptr;
  auto stream = std::make_shared<DeviceStream>();
  // The discovery socket's datagrams reached this device as well.
  auto broadcast = streams.streams.find("broadcast");
  if (key != "broadcast" && broadcast != streams.streams.end()) {
    std::lock_guard stream_lock(broadcast->second->mu);
    stream->watch = broadcast->second->watch;
    stream->orders = broadcast->second->orders;
    stream->shared = true;
    stream->line_free = broadcast->second->line_free;
    stream->keep_until = broadcast->second->keep_until;
  }
  streams.streams.emplace(key, stream);
  return stream;
}

namespace {

// Counts `n` bytes sent into `stream`; under its lock.
void note_sent(DeviceStream& stream, std::size_t n) {
  const auto now = Clock::now();
  stream.line_free = std::max(stream.line_free, now) +
                     std::chrono::duration_cast<Clock::duration>(kSlowestByte * static_cast<std::int64_t>(n));
  stream.keep_until = stream.line_free + kStreamKept;
}

}  // namespace

StreamVerdict stream_check(DeviceStream& stream, const StreamSender& sender, std::span<const std::uint8_t> rest,
                           bool first, Clock::time_point now) {
  ModbusFrameWatch* own = first ? sender.own : nullptr;
  // The socket's own watch's serial part is the address's while it is the only one that sent there.
  stream.checked_same = own && !stream.shared && stream.sole == sender.id && own->seen() == stream.watch.seen();
  stream.checked_first = own && !stream.shared && stream.sole == 0 && stream.watch.seen() == 0 && own->seen() == 0;
  if (own) {
    if (auto found = own->check(rest)) return {other_framing_refusal(sender.protocol, rest, *found), {}, {}};
  }
  if (!stream.checked_same) {
    // What the socket alone did not make, bytes another socket sent took part in.
    if (auto found = stream.watch.check(rest)) {
      return {other_framing_refusal(sender.protocol, rest, *found, true), {}, {}};
    }
  }
  // The other orders the line may carry them in with other sockets' recent sends.
  const LineOrders::Verdict order = stream.orders.check(sender.id, rest, now);
  if (!order.found) return {};
  std::string refusal = reordered_refusal(sender.protocol, rest, *order.found);
  if (!order.clear_at) return {std::move(refusal), {}, {}};
  return {{}, order.clear_at, std::move(refusal)};
}

void stream_commit(DeviceStream& stream, const StreamSender& sender, std::span<const std::uint8_t> rest, bool first,
                   std::size_t left, Clock::time_point now) {
  ModbusFrameWatch* own = first ? sender.own : nullptr;
  if (own) own->commit();
  if (left == rest.size() && !stream.checked_same) {
    stream.watch.commit();
  } else if (left == rest.size()) {
    // Assigned, not made anew: the stream's copy reuses its room from send to send.
    stream.watch = own->serial();
  } else {
    // Only a part left: only that part is on the line. A part of bytes that made no write makes
    // none.
    (void)stream.watch.admit(rest.first(left));
  }
  stream.orders.add(sender.id, rest.first(left), now);
  if (stream.checked_first) stream.sole = sender.id;
  if (stream.sole != sender.id) stream.shared = true;
  stream.checked_same = stream.checked_first = false;
  note_sent(stream, left);
}

std::optional<std::string> broadcast_leave(DeviceStreams& streams, std::uint32_t sender, DeviceProtocol protocol,
                                           std::span<const std::uint8_t> bytes, const std::function<bool()>& leave) {
  const auto now = Clock::now();
  std::lock_guard all(streams.streams_mu);
  std::vector<std::unique_lock<std::mutex>> locks;
  locks.reserve(streams.streams.size());
  for (auto& [key, stream] : streams.streams) {
    locks.emplace_back(stream->mu);
    if (auto found = stream->watch.check(bytes)) {
      return other_framing_refusal(protocol, bytes, *found, key != "broadcast");
    }
    // A discovery does not wait: in any other order the line may carry, it is refused.
    if (auto found = stream->orders.check(sender, bytes, now).found) return reordered_refusal(protocol, bytes, *found);
  }
  if (!leave()) return std::nullopt;
  for (auto& [key, stream] : streams.streams) {
    stream->watch.commit();
    stream->orders.add(sender, bytes, now);
    stream->shared = true;
    note_sent(*stream, bytes.size());
  }
  return std::nullopt;
}

}  // namespace vt::devices
