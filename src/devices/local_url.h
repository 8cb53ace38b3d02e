#pragma once
// Plain-HTTP URLs to machines on the local network (MTConnect agents, machine uploads): the URL
// read into host, port and target, and the host resolved once into the address contacted, so
// the address checked is the address connected to.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "net/address_rules.h"

namespace vt::devices {

struct LocalUrl {
  std::string host;  // brackets removed
  std::uint16_t port = 80;
  std::string target;  // from the "/" after the authority, query included
};

Result<LocalUrl> split_local_url(std::string_view url);

// A host name's addresses as the system's resolver answers them, or its error text.
using NameResolver = std::function<Result<std::vector<net::IpAddr>>(const std::string& host, std::uint16_t port)>;
Result<std::vector<net::IpAddr>> system_resolve(const std::string& host, std::uint16_t port);

struct LocalTarget {
  std::string url;           // built on `address`
  std::string checked_host;  // the host part of `url` as libcurl reads it
  net::IpAddr address;
};
// Every resolved address must be on the local network; the request goes to the first.
Result<LocalTarget> resolve_local_target(const LocalUrl& url, const NameResolver& resolve = system_resolve);

// The "Host" header of a machine request: the host (an IPv6 one in brackets), and ":" and the
// port unless it is 80.
std::string host_header_value(const LocalUrl& url);
// The host alone, an IPv6 one in brackets (a bare IPv6 host is not valid there).
std::string host_header_name(const LocalUrl& url);

// An MTConnect agent's document: "/<kind>" or "/<device>/<kind>", with an optional short,
// plain query.
bool mtconnect_target_ok(std::string_view target);
// A target that stays on one of the machines' upload paths (query included), also once
// percent-decoded.
bool machine_path_allowed(std::string_view target);

}  // namespace vt::devices
