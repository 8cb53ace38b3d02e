#pragma once
// The render nodes' mDNS daemon on the shell's mDNS layer: offers go to it as they are, and a
// browse reads its events until the listening time is over.
#include <memory>

#include "devices/render_nodes.h"
#include "platform/mdns.h"

namespace vt::devices {

// The layer's form of an offer: the same names, addresses and port, no TXT properties.
platform::MdnsOffer render_mdns_offer(const RenderServiceOffer& offer);

// A render daemon over one of the layer's daemons.
std::shared_ptr<RenderMdns> render_mdns_over(std::shared_ptr<platform::Mdns> layer);

// The render hooks with the layer's check and a daemon from `make` (the system's by default).
RenderHooks render_hooks_with_mdns(std::function<Result<std::shared_ptr<platform::Mdns>>()> make);

}  // namespace vt::devices
