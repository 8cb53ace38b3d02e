#pragma once
// Window-layer hooks and settings beside the App's own: what happens when a page closes its
// own window, when a pop-up is built, and the decorations and scale of windows.
#include <functional>
#include <string>

namespace vt::platform {

// A page asked to close its own window (window.close()). Runs on the main thread once the
// web view's callback has returned; without a hook such a request is ignored.
void set_page_close_hook(std::function<void(const std::string& window)> hook);
// A pop-up from the new-window hook was built and is not yet shown (main thread).
void set_popup_built_hook(std::function<void(const std::string& popup)> hook);

// The scale new windows get: physical pixels per logical unit (at least 1).
int default_window_scale();
// Shows or hides the window's frame (main thread).
void set_window_decorated(const std::string& label, bool on);

}  // namespace vt::platform
