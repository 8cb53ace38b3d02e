/*
 * Fetches a document from an MTConnect agent on the local network, passing each check's error
 * straight back to the page.
 */
#include "devices/mtconnect.h"

namespace vt::devices {
shell::CommandResult vt_host_fetch(bool suite, const std::string& url, const HostFetchOptions& options) {
  if (!suite) return err("off: not the suite");
  auto split = split_local_url(url);
  if (!split) return err(split.error());
  // The path is checked before the host is resolved, so a refused path causes no name lookup.
  if (!mtconnect_target_ok(split->target)) return err("not_allowed: that is not an MTConnect agent path");
  auto target = resolve_local_target(*split, options.resolve);
  if (!target) return err(target.error());
  auto request = net::lan_request("GET", target->url, target->checked_host);
  request.headers.emplace_back("Host", host_header_name(*split));
  request.headers.emplace_back("Accept", "application/xml, text/xml");
  return lan_exchange(request, options.timeout, kHostBodyCap, &content_type_headers, options.size_ahead);
}

}  // namespace vt::devices
