#pragma once
// The web process's side of a guarded main frame (see navigation.h).
#include <webkit2/webkit-web-extension.h>

namespace vt::fast {

// Asks the shell whether the page is guarded and, when it is, stops every request of its main
// frame for an outside web address (a first request or a redirect hop) before it leaves.
void guard_main_frame(WebKitWebPage* page);

}  // namespace vt::fast
