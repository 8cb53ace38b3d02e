#pragma once
// Which program the desktop registered for a link scheme ("x-scheme-handler/<scheme>"), as GIO
// reads it from the desktop files and mimeapps lists of XDG_DATA_HOME, XDG_DATA_DIRS and the
// config folders. Asked before a link of another program's scheme is handed to xdg-open, which
// would give a link nobody claims to a web browser.
#include <string_view>

namespace vt::platform {

// True when some installed program is the default for the scheme.
bool scheme_has_handler(std::string_view scheme);

}  // namespace vt::platform
