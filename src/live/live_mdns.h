#pragma once
// Offering a window's live session on the local network by mDNS, and looking for an offer: the
// instance name of a tag or room, the offer's random host name, the address order of a browse,
// and the three commands over the live state's one mDNS daemon.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "live/live_sessions.h"
#include "net/address_rules.h"
#include "platform/mdns.h"
#include "shell/command.h"

namespace vt::live {

inline constexpr std::string_view kLiveServiceType = "_vtbrevan._tcp.local.";

struct AdArgs {
  std::optional<std::string> tag;
  std::optional<std::string> room;  // present (even empty) wins over the tag
  std::string app;
  std::optional<std::uint64_t> ms;
};
// The `args` of the three commands; errors worded as the dispatcher words a bad argument.
Result<AdArgs> read_ad_args(const shell::Json& value, std::string_view command);

// The instance name of a tag or a room, or "bad tag" / "bad room".
Result<std::string> live_tag_name(const std::optional<std::string>& tag, const std::optional<std::string>& room);
// "vtbrevan-" and 8 lower-case hex digits of 4 fresh random bytes, ".local.".
std::string random_live_host();

// IPv4 before IPv6; private IPv4 before other IPv4; then by value (shared with the render nodes).
using net::browse_addr_order;
using net::sort_browse_addrs;
// 1500 ms when absent, else held to 100..5000 ms.
std::chrono::milliseconds live_browse_time(std::optional<std::uint64_t> ms);

// The live mDNS daemon, made on first use and kept ("mdns: " and the library's text on failure).
Result<std::shared_ptr<platform::Mdns>> live_mdns(LiveSessions& live);
// The live mDNS daemon when one was made; never makes one.
std::shared_ptr<platform::Mdns> live_mdns_if_any(LiveSessions& live);

Status vt_live_advertise(LiveSessions& live, std::string_view label, const AdArgs& args);
Status vt_live_unadvertise(LiveSessions& live, std::string_view label, const AdArgs& args);
Result<shell::OrderedJson> vt_live_browse(LiveSessions& live, std::string_view label, const AdArgs& args);

}  // namespace vt::live
