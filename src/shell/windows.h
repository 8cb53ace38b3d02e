#pragma once
// Window labels and the building of the hub and app windows.
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/shell_app.h"

namespace vt::shell {

// The app slug of a window label: "brevan" for the hub, the text before the last hyphen of an
// "app-" label whose number fits 32 bits, none otherwise.
std::optional<std::string> window_app_slug(std::string_view label);

// The gate of commands only the hub may call.
Status hub_gate(std::string_view label, bool suite);

// The description of a hub or app window: flags then bridge in the top frame, the invoke,
// minimum inner size 960 x 600. The caller sets size and position.
platform::WindowOptions build_window(std::string label, std::string url, std::string title);

}  // namespace vt::shell
