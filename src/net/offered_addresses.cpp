/*
 * Produces the IPv4 addresses to offer, as text in browse order without repeats. The system's
 * interface list is reduced to host-order integers, which are filtered, turned into address
 * objects and sorted by the shared address rules. Ordering is separate from listing, so it can run
 * on any given set of integers.
 */
#include "net/offered_addresses.h"

#include "net/address_rules.h"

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

std::vector<std::string> order_lan_ipv4(const std::vector<std::uint32_t>& listed) {
  std::vector<IpAddr> kept;
  for (auto a : listed)
    if (lan_ipv4_filter(a)) kept.push_back(boost::asio::ip::make_address_v4(a));
  // Addresses that order alike are the same address: no stable sort (and its buffer) needed.
  std::sort(kept.begin(), kept.end(), browse_addr_order);
  // Works only because the sort has put equal addresses side by side.
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  std::vector<std::string> out;
  for (const auto& a : kept) out.push_back(addr_text(a));
  return out;
}

std::vector<std::string> lan_ipv4_addrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  // Frees the system's list on every way out, including an exception while the vector grows.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> hold(list, freeifaddrs);
  std::vector<std::uint32_t> found;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    found.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
  }
  return order_lan_ipv4(found);
}

}  // namespace vt::net
