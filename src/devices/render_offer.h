#pragma once
// This computer as a render node: a WebSocket listener on every IPv4 interface, announced by
// mDNS under the page's tag, that hands one private peer at a time to the offering window as a
// render connection.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "devices/render_nodes.h"

namespace vt::devices {

// The whole opening handshake of a peer must end within this.
inline constexpr std::chrono::seconds kNodeHandshakeLimit{5};

// Offers the node for the calling window; answers the listener's port. Runs as a task (the
// mDNS registration is waited for); every failure after the listener started withdraws the
// node again through stop_advertising.
Result<std::uint16_t> vt_render_advertise(const std::shared_ptr<RenderNodes>& nodes, std::string_view label,
                                          std::string_view tag);

// Answers, now or later, the id of the next peer the window's node accepted, or nothing when
// the window has no node or the node stops. A waiting accept holds no thread.
void vt_render_accept(RenderNodes& nodes, std::string_view label,
                      std::function<void(Result<std::optional<std::uint64_t>>)> reply);

// Withdraws the calling window's node, if it has one, and closes its render connections.
Status vt_render_unadvertise(RenderNodes& nodes, std::string_view label);

// Whether an upgrade request's target names the node's one path ("/render", query ignored).
bool check_render_path(std::string_view target);

}  // namespace vt::devices
