#pragma once
// The small rules of render nodes that outside input meets first: the tag a node is offered
// under, the connection id a send names, and the host a page asks to connect to.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "net/address_rules.h"

namespace vt::devices {

// Crockford's base-32 digits: no I, L, O or U.
inline constexpr std::string_view kRenderTagAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// The tag in ASCII upper case when that is exactly 2 characters of the tag alphabet; nothing
// otherwise (no trimming).
std::optional<std::string> render_tag_ok(std::string_view text);

// Where a render connection to a node is opened.
struct RenderTarget {
  net::IpAddr address;
  std::uint16_t port = 0;
  std::string url;  // ws://{address}:{port}/render, IPv6 in brackets
};
// The checks of a connect's host and port, in order: "not_allowed: an address, not a name"
// (brackets around it are dropped; no names, no zone), "not_allowed: this network's computers
// only", "error: bad port".
Result<RenderTarget> render_connect_target(std::string_view host, std::uint16_t port);

// The mDNS host name of a node: "vtrender-", the bytes as 8 lower-case hex digits, ".local.".
std::string render_host_name(const std::array<std::uint8_t, 4>& random);

}  // namespace vt::devices
