#pragma once
// Rules about an address: whether it is private, local or loopback, its text forms and the order
// of a browse's addresses. The two tests of the local-network commands are kept apart on purpose:
// `is_private_addr` (render nodes and scanners; this computer's loopback included) and
// `is_local_network_addr` (MTConnect reads and machine requests; loopback excluded).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace vt::net {

using IpAddr = boost::asio::ip::address;

bool is_private_addr(const IpAddr& addr);
bool is_local_network_addr(const IpAddr& addr);
// 127.0.0.0/8, ::1, and an IPv4-mapped loopback address.
bool is_loopback_addr(const IpAddr& addr);
// An IPv4 or IPv6 address literal without a zone; nothing for anything else.
std::optional<IpAddr> parse_ip_literal(std::string_view text);
// The address's standard text form (no zone): IPv4 dotted, IPv6 compressed.
std::string addr_text(const IpAddr& addr);
// The form a URL carries: IPv6 inside "[" and "]".
std::string url_host(const IpAddr& addr);
// Natural order: every IPv4 address first, each family by its bytes.
bool natural_less(const IpAddr& a, const IpAddr& b);
// The order of the addresses an mDNS browse found: IPv4 before IPv6; among IPv4, 10/8,
// 172.16/12 and 192.168/16 before all others; then ascending.
bool browse_addr_order(const IpAddr& a, const IpAddr& b);
// Sorts a browse's addresses by `browse_addr_order`, equal ones kept in their order.
void sort_browse_addrs(std::vector<IpAddr>& addrs);
// fe80::/10: an address a browse may find but a URL cannot carry without its zone.
bool is_link_local_v6(const IpAddr& addr);

}  // namespace vt::net
