#include "devices/render_nodes.h"

namespace vt::devices {

RenderNodes::RenderNodes(bool suite_) : suite(suite_) {}

std::vector<std::uint64_t> render_conn_ids_of(RenderNodes& nodes, std::string_view label) {
  std::vector<std::uint64_t> ids;
  std::lock_guard lock(nodes.conns_mu);
  for (const auto& [id, conn] : nodes.conns) {
    if (conn.window == label) ids.push_back(id);
  }
  return ids;
}

void stop_advertising(RenderNodes& nodes, std::string_view label) {
  {
    std::lock_guard lock(nodes.offer_mu);
    if (!nodes.offer || nodes.offer->window != label) return;
    nodes.offer.reset();
  }
  std::lock_guard lock(nodes.conns_mu);
  std::erase_if(nodes.conns, [](const auto& entry) { return entry.second.inbound; });
}

void remove_connection(RenderNodes& nodes, std::uint64_t id) {
  {
    std::lock_guard lock(nodes.conns_mu);
    if (nodes.conns.erase(id) == 0) return;
  }
  std::lock_guard lock(nodes.offer_mu);
  if (nodes.offer && nodes.offer->peer == id) nodes.offer->peer.reset();
}

}  // namespace vt::devices
