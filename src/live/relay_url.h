#pragma once
// The website relay's WebSocket addresses: the site's base with its scheme turned into a
// WebSocket one, "/live/relay/", a kind and a room of 8 invite-alphabet characters.
#include <string_view>

namespace vt::live {

// True when `address` is the relay address of `kind` for the site at `site_base`: the base
// with "https://" as "wss://" (or "http://" as "ws://"), then "/live/relay/", the kind, "/" and
// exactly 8 upper-case characters of the invite alphabet. Byte for byte; no case folding.
bool relay_url_room(std::string_view address, std::string_view site_base, std::string_view kind);

}  // namespace vt::live
