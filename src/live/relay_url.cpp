/*
 * Accepts an address only if it begins with the exact prefix rebuilt from the site's base and
 * kind, and the rest is a well-formed room.
 */
#include "live/relay_url.h"

#include <string>

#include "live/session/labels.h"

namespace vt::live {

bool relay_url_room(std::string_view address, std::string_view site_base, std::string_view kind) {
  std::string prefix;
  if (site_base.starts_with("https://"))
    prefix = "wss://" + std::string(site_base.substr(8));
  else if (site_base.starts_with("http://"))
    prefix = "ws://" + std::string(site_base.substr(7));
  else
    return false;
  prefix += "/live/relay/";
  prefix += kind;
  prefix += '/';
  if (!address.starts_with(prefix)) return false;
  const std::string_view room = address.substr(prefix.size());
  // Checked on everything after the prefix, so a further path or query behind the room fails too.
  if (room.size() != 8) return false;
  for (char ch : room)
    if (labels::kInviteAlphabet.find(ch) == std::string_view::npos) return false;
  return true;
}

}  // namespace vt::live
