#pragma once
// Whether the kernel delivers an address to this computer: its route is a local one. That holds
// for an interface's own addresses and for whole ranges a local route covers (`ip route add local
// 10.9.0.0/24 dev lo`, `ip -6 route add local fd35::/64 dev lo`), which a connect reaches though no
// interface lists them and, for IPv6, no socket may bind them.
#include <cstdint>
#include <optional>
#include <span>

namespace vt::net {

// `address`: 4 bytes (IPv4) or 16 (IPv6), in network order; `scope`: the link of a link-local
// IPv6 address, else 0. Nothing when the kernel could not be asked.
std::optional<bool> routes_locally(std::span<const std::uint8_t> address, std::uint32_t scope = 0);

}  // namespace vt::net
