#pragma once
// The addresses this computer offers on the LAN: its IPv4 addresses as live-session and render
// offers and session information show them (link-local ones left out).
#include <cstdint>
#include <string>
#include <vector>

namespace vt::net {

// Whether an interface address (host order) is one to offer: IPv4 other than loopback,
// link-local and 0.0.0.0.
bool lan_ipv4_filter(std::uint32_t addr);
// The kept addresses of a listing (host order) in the browse order (private ranges first, then
// ascending), each once.
std::vector<std::string> order_lan_ipv4(const std::vector<std::uint32_t>& listed);
// The interfaces' addresses so ordered; empty when they cannot be listed. Never fails.
std::vector<std::string> lan_ipv4_addrs();

}  // namespace vt::net
