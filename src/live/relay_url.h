#pragma once
// The website relay's addresses: the site's WebSocket base, "/live/relay/", a kind ("host" or
// "join"), "/" and an 8-character room of the join-code alphabet.
#include <string_view>

namespace vt::live {

// True when `address` is a relay address of `kind` for the site at `site_base` (an http or
// https base address). Byte for byte: no case folding, no normalising of the base.
bool relay_url_room(std::string_view address, std::string_view site_base, std::string_view kind);

}  // namespace vt::live
