#pragma once
// The window's relay link: starting it from a page, with its checks.
#include <string>
#include <string_view>

#include "common/result.h"
#include "live/live_sessions.h"
#include "live/relay/relay_client.h"
#include "shell/command.h"

namespace vt::live {

struct RelayArgs {
  std::string url;
  std::string ticket;
};
// The `args` of a relay start: an object, or an array of the two texts in order; errors worded
// as the dispatcher words a bad argument.
Result<RelayArgs> read_relay_args(const shell::Json& value);

// Checks the caller, the address (a host relay address of the site at `site_base`), the ticket
// and the window's session, then starts the window's relay client on the session's runtime,
// stopping the one before it. The link comes up later; only notices tell how it goes.
Status relay_start(LiveSessions& live, std::string_view label, const RelayArgs& args, std::string_view site_base,
                   const RelayDelays& delays = {});
inline Status vt_live_relay(LiveSessions& live, std::string_view label, const RelayArgs& args,
                            std::string_view site_base) {
  return relay_start(live, label, args, site_base);
}

}  // namespace vt::live
