#pragma once
// Render nodes: this computer's offer as a node, and the render connections of each window.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::devices {

struct RenderConn {
  std::string window;     // label of the owning window
  bool inbound = false;   // accepted by this computer's node
};

struct NodeOffer {
  std::string window;                 // the window that made the offer
  std::optional<std::uint64_t> peer;  // the connection the node is busy with
};

struct RenderNodes {
  static constexpr const char* kStateName = "RenderNodes";

  explicit RenderNodes(bool suite_);

  const bool suite;

  std::mutex offer_mu;
  std::optional<NodeOffer> offer;

  std::mutex conns_mu;
  std::map<std::uint64_t, RenderConn> conns;
};

// The ids of a window's render connections, in id order.
std::vector<std::uint64_t> render_conn_ids_of(RenderNodes& nodes, std::string_view label);
// Withdraws the offer when that window made it, closing the node's connections.
void stop_advertising(RenderNodes& nodes, std::string_view label);
// Removes a connection, freeing the node when it was the node's peer. Unknown ids do nothing.
void remove_connection(RenderNodes& nodes, std::uint64_t id);

}  // namespace vt::devices
