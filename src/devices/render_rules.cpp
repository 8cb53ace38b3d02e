/*
 * Turns text from outside into checked values for render nodes: a normalised tag, a connection
 * target with a private literal address, and an mDNS host name; the functions share no state and
 * need no order of calls.
 */
#include "devices/render_rules.h"

#include "net/page_queue.h"

namespace vt::devices {

std::optional<std::string> render_tag_ok(std::string_view text) {
  if (text.size() != 2) return std::nullopt;
  std::string tag;
  for (char c : text) {
    const char up = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (kRenderTagAlphabet.find(up) == std::string_view::npos) return std::nullopt;
    tag.push_back(up);
  }
  return tag;
}

Result<RenderTarget> render_connect_target(std::string_view host, std::uint16_t port) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  auto addr = net::parse_ip_literal(host);
  if (!addr) return err("not_allowed: an address, not a name");
  if (!net::is_private_addr(*addr)) return err("not_allowed: this network's computers only");
  if (port == 0) return err("error: bad port");
  // Built from the parsed address, not from the text that came in, so the caller's spelling of the
  // host never reaches the URL.
  RenderTarget t{*addr, port, "ws://" + net::url_host(*addr) + ":" + std::to_string(port) + "/render"};
  return t;
}

std::string render_host_name(const std::array<std::uint8_t, 4>& random) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "vtrender-";
  for (auto b : random) {
    // High half first: the byte 0x0a gives "0a".
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 15]);
  }
  return name + ".local.";
}

}  // namespace vt::devices
