/*
 * Collects the render services found during one timed browse into JSON rows. The command checks
 * the window, copies this computer's own service name, gets the shared daemon and lets it feed
 * each resolved service to a collector on the stack. The rows are read once the browse has
 * returned.
 */
#include "devices/render_browse.h"

#include <algorithm>

namespace vt::devices {
namespace {

// Folds only A to Z, whatever the locale; DNS names are compared without regard to ASCII case.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::chrono::milliseconds render_browse_time(std::optional<std::uint64_t> ms) {
  if (!ms) return std::chrono::milliseconds(1500);
  // Clamped while still unsigned, so a huge number cannot turn negative in milliseconds: 20 gives
  // 100, 9000 gives 5000.
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(*ms, 100, 5000));
}

void RenderBrowse::add(const ResolvedService& service) {
  if (own_ && ascii_iequal(service.full_name, *own_)) return;
  const std::string suffix = std::string(".") + kRenderServiceType;
  // The suffix starts with a dot, so "X._vtrender._tcp.local." leaves "X" to be checked as the
  // tag.
  if (!service.full_name.ends_with(suffix)) return;
  auto tag = render_tag_ok(std::string_view(service.full_name).substr(0, service.full_name.size() - suffix.size()));
  if (!tag || tags_.contains(*tag)) return;
  auto addrs = private_service_addrs(service);
  net::sort_browse_addrs(addrs);
  auto host = std::find_if(addrs.begin(), addrs.end(), [](const net::IpAddr& a) { return !net::is_link_local_v6(a); });
  if (host == addrs.end()) return;
  // Recorded only once an address is found, so a service without one does not block a later
  // service of the same tag.
  tags_.insert(*tag);
  nlohmann::ordered_json row;
  row["tag"] = *tag;
  row["name"] = *tag;
  row["host"] = net::addr_text(*host);
  row["port"] = service.port;
  rows_.push_back(std::move(row));
}

Result<nlohmann::ordered_json> vt_render_browse(RenderNodes& nodes, std::string_view label,
                                                std::optional<std::uint64_t> ms) {
  if (auto gate = render_window_gate(nodes.suite, label); !gate) return std::move(gate).take_error();
  const auto listen = render_browse_time(ms);
  std::optional<std::string> own;
  {
    // Held just for the copy, not for the listening time.
    std::lock_guard lock(nodes.node_mu);
    if (nodes.node) own = nodes.node->service_name;
  }
  auto daemon = render_mdns_handle(nodes);
  if (!daemon) return std::move(daemon).take_error();
  RenderBrowse browse(std::move(own));
  auto started = (*daemon)->browse(kRenderServiceType, listen, [&](const ResolvedService& s) { browse.add(s); });
  if (!started) return err(mdns_error(started.error()));
  return browse.rows();
}

}  // namespace vt::devices
