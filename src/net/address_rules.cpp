/*
 * Sorts IP addresses into kinds by their leading bytes, and gives them text forms and orderings.
 * The two private-range tests share the same byte checks and differ in two points: whether IPv4
 * loopback counts, and whether an IPv4-mapped address is unwrapped first. No function here keeps
 * state.
 */
#include "net/address_rules.h"

#include <algorithm>
#include <array>

namespace vt::net {
namespace {

bool private_v4(const std::array<unsigned char, 4>& b, bool loopback_counts) {
  if (b[0] == 10) return true;
  if (b[0] == 127) return loopback_counts;
  if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return true;
  if (b[0] == 192 && b[1] == 168) return true;
  return b[0] == 169 && b[1] == 254;
}

// The masks keep the prefix bits: seven for fc00::/7, ten for fe80::/10. fd12:: gives 0xfd12 &
// 0xfe00 = 0xfc00 and matches; fec0:: matches neither.
bool unique_or_link_local_v6(const std::array<unsigned char, 16>& b) {
  const unsigned first = (static_cast<unsigned>(b[0]) << 8) | b[1];
  return (first & 0xfe00) == 0xfc00 || (first & 0xffc0) == 0xfe80;
}

}  // namespace

bool is_private_addr(const IpAddr& addr) {
  if (addr.is_v4()) return private_v4(addr.to_v4().to_bytes(), true);
  const auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return private_v4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes(), true);
  if (v6.is_loopback()) return true;
  return unique_or_link_local_v6(v6.to_bytes());
}

bool is_local_network_addr(const IpAddr& addr) {
  if (addr.is_v4()) return private_v4(addr.to_v4().to_bytes(), false);
  // An IPv4-mapped address is judged as IPv6, and so is never local here.
  return unique_or_link_local_v6(addr.to_v6().to_bytes());
}

bool is_loopback_addr(const IpAddr& addr) {
  if (addr.is_v4()) return addr.to_v4().to_bytes()[0] == 127;
  const auto v6 = addr.to_v6();
  if (v6.is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes()[0] == 127;
  return v6.is_loopback();
}

std::optional<IpAddr> parse_ip_literal(std::string_view text) {
  // make_address accepts a zone, as in fe80::1%eth0, so the percent sign is refused first.
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return addr;
}

std::string addr_text(const IpAddr& addr) {
  if (addr.is_v4()) return addr.to_v4().to_string();
  // Rebuilding the address from its bytes drops the scope id, which to_string would append.
  return boost::asio::ip::address_v6(addr.to_v6().to_bytes()).to_string();
}

std::string url_host(const IpAddr& addr) { return addr.is_v4() ? addr_text(addr) : "[" + addr_text(addr) + "]"; }

bool natural_less(const IpAddr& a, const IpAddr& b) {
  if (a.is_v4() != b.is_v4()) return a.is_v4();
  if (a.is_v4()) return a.to_v4().to_bytes() < b.to_v4().to_bytes();
  return a.to_v6().to_bytes() < b.to_v6().to_bytes();
}

bool browse_addr_order(const IpAddr& a, const IpAddr& b) {
  if (a.is_v4() && b.is_v4()) {
    const bool pa = private_v4(a.to_v4().to_bytes(), false) && a.to_v4().to_bytes()[0] != 169;
    const bool pb = private_v4(b.to_v4().to_bytes(), false) && b.to_v4().to_bytes()[0] != 169;
    if (pa != pb) return pa;
  }
  return natural_less(a, b);
}

void sort_browse_addrs(std::vector<IpAddr>& addrs) { std::stable_sort(addrs.begin(), addrs.end(), browse_addr_order); }

bool is_link_local_v6(const IpAddr& addr) {
  if (!addr.is_v6()) return false;
  const auto b = addr.to_v6().to_bytes();
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

}  // namespace vt::net
