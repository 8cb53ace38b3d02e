/*
 * Asks the kernel over a netlink route socket which route it would use for one address, and
 * reports whether that route is a local one. The request is built in a fixed buffer, sent once,
 * and answers are read until one decides. An empty result means the question could not be put or
 * answered, which callers must keep apart from false.
 */
#include "net/local_route.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"

namespace vt::net {
namespace {

// Appends an attribute to a request whose buffer has room for it.
void put_attribute(nlmsghdr& head, unsigned short type, const void* data, std::size_t size) {
  // The attribute starts at the aligned end of the message. Its own length excludes padding while
  // the message length includes it: an IPv4 destination adds 8 bytes to the 28 of the headers,
  // giving 36, and an interface index then gives 44.
  auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&head) + NLMSG_ALIGN(head.nlmsg_len));
  a->rta_type = type;
  a->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  std::memcpy(RTA_DATA(a), data, size);
  head.nlmsg_len = static_cast<std::uint32_t>(NLMSG_ALIGN(head.nlmsg_len) + RTA_ALIGN(a->rta_len));
}

}  // namespace

std::optional<bool> routes_locally(std::span<const std::uint8_t> address, std::uint32_t scope) {
  if (address.size() != 4 && address.size() != 16) return std::nullopt;
  UniqueFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!sock) return std::nullopt;
  // The kernel answers at once; a time limit only guards against one that never does.
  timeval limit{1, 0};
  (void)::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  alignas(nlmsghdr) std::array<char, 256> request{};
  auto& head = *reinterpret_cast<nlmsghdr*>(request.data());
  head.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  head.nlmsg_type = RTM_GETROUTE;
  head.nlmsg_flags = NLM_F_REQUEST;
  head.nlmsg_seq = 1;
  auto& route = *static_cast<rtmsg*>(NLMSG_DATA(&head));
  route.rtm_family = address.size() == 4 ? AF_INET : AF_INET6;
  // The prefix length is in bits, 32 or 128, so the lookup is for this single address.
  route.rtm_dst_len = static_cast<unsigned char>(address.size() * 8);
  put_attribute(head, RTA_DST, address.data(), address.size());
  if (scope != 0) put_attribute(head, RTA_OIF, &scope, sizeof scope);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.get(), request.data(), head.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;

  alignas(nlmsghdr) std::array<char, 8192> answer{};
  for (;;) {
    const ssize_t n = ::recv(sock.get(), answer.data(), answer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // A receive that runs into the one-second limit also lands here; only an interrupted call is
    // retried.
    if (n <= 0) return std::nullopt;
    auto left = static_cast<unsigned int>(n);
    for (auto* m = reinterpret_cast<nlmsghdr*>(answer.data()); NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
      // Only messages carrying the request's sequence number count as its answer.
      if (m->nlmsg_seq != 1) continue;
      if (m->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(m));
        // No route at all (unreachable, or no such link): not delivered here.
        if (e->error == 0) continue;
        return false;
      }
      if (m->nlmsg_type == RTM_NEWROUTE) return static_cast<const rtmsg*>(NLMSG_DATA(m))->rtm_type == RTN_LOCAL;
    }
  }
}

}  // namespace vt::net
