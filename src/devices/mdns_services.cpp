/*
 * Passes the services of a running mDNS browse to a callback, one at a time on the caller's
 * thread, until time runs out.
 */
#include "devices/mdns_services.h"

#include <utility>

namespace vt::devices {

void read_browse(platform::MdnsBrowse& browse, std::chrono::milliseconds listen,
                 const std::function<void(const ResolvedService&)>& found) {
  const auto deadline = std::chrono::steady_clock::now() + listen;
  for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
    // Rounded up, so a remaining 0.4 ms becomes a wait of 1 ms and not of 0.
    auto service = browse.next(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    if (!service) break;
    ResolvedService r;
    r.full_name = std::move(service->full_name);
    r.port = service->port;
    r.addresses = std::move(service->addresses);
    r.txt = std::move(service->txt);
    r.on_loopback = service->on_loopback;
    found(r);
  }
}

}  // namespace vt::devices
