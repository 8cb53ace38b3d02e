/*
 * Collects the machine's IPv4 addresses as dotted text, ordered for display. The interface walk
 * yields integers, and the ordering step then filters, sorts, removes repeats and formats them.
 * The filter, the range tests and the formatting read the top byte as the first octet, so values
 * must be in host order before they enter.
 */
#include "net/lan_addrs.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>

namespace vt::net {

bool lan_ipv4_filter(std::uint32_t a) {
  if ((a >> 24) == 127) return false;
  if ((a >> 16) == 0xA9FE) return false;  // 169.254/16
  return a != 0;
}

namespace {
bool private_v4(std::uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8;  // 10/8, 172.16/12, 192.168/16
}
}  // namespace

std::vector<std::string> order_lan_ipv4(const std::vector<std::uint32_t>& listed) {
  std::vector<std::uint32_t> kept;
  for (auto a : listed)
    if (lan_ipv4_filter(a)) kept.push_back(a);
  std::sort(kept.begin(), kept.end(), [](std::uint32_t x, std::uint32_t y) {
    const bool px = private_v4(x), py = private_v4(y);
    if (px != py) return px;
    return x < y;
  });
  // unique drops only neighbouring repeats, so it depends on the sort above.
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  std::vector<std::string> out;
  for (auto a : kept)
    out.push_back(std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
                  std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255));
  return out;
}

std::vector<std::string> lan_ipv4_addrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> hold(list, freeifaddrs);
  std::vector<std::uint32_t> found;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface can be listed without an address, so the null test must come first.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    found.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
  }
  return order_lan_ipv4(found);
}

}  // namespace vt::net
