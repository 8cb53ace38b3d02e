#pragma once
// The web process's side of a guarded main frame (see navigation.h).
#include <webkit2/webkit-web-extension.h>

#include <string>

namespace vt::fast {

// Asks the shell whether the page is guarded and, when it is, stops every request of its main
// frame for an outside web address (a first request or a redirect hop) before it leaves, and
// every load of it that would put in place of the site's page (of `origin`) an about:, data:
// or blob: page that the page did not ask for itself.
void guard_main_frame(WebKitWebPage* page, const std::string& origin);

}  // namespace vt::fast
