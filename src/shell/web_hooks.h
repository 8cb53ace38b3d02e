#pragma once
// What a hub or app window does on its own: which navigations load and which go to the
// system, where downloads are saved, the window title, and files dropped on the window.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dialogs.h"
#include "platform/shell_app.h"

namespace vt::files {
class Grants;
struct Launch;
}  // namespace vt::files

namespace vt::shell {

class WindowHost;

inline constexpr std::string_view kAddonSuffix = ".vtaddon.json";
inline constexpr std::uintmax_t kAddonMaxBytes = 16u * 1024 * 1024;

// Whether a URL may load inside a shell window: the site's own `veltrane://localhost`, and
// `about:`, `blob:` and `data:`. Nothing served over http is the site's.
bool allowed_url(std::string_view url);

// Hands a URL to the person's own programs; failures are the opener's to ignore.
using Opener = std::function<void(const std::string& url)>;
Opener system_opener();

// The navigation hook: answers whether the navigation goes on. A refused http, https or mailto
// URL goes to the system; anything else refused is cancelled without a word.
bool on_navigation(const std::string& url, const Opener& open = system_opener());

// The navigation rule of every window: the hub and app windows keep their page on the site
// (as on_navigation), frames inside them load what they load; the sign-in window, which
// carries the bridge, stays on the site's own origin in every frame and hands nothing out;
// other windows go where they go. A navigation whose frame is not known goes on when it is to
// an outside web address, so that a frame's load stays in its frame; the main frame's own is
// stopped before its request leaves (the window is guarded) and asked again as the main frame's.
bool window_navigation(const platform::NavigationRequest& request, const Opener& open = system_opener());

// Shows a dialog and answers later, on the main thread.
using DialogShower = std::function<void(const platform::FileDialog&, std::function<void(platform::DialogResult)>)>;
DialogShower native_dialog_shower();

// The download hook: asks where to save through a Save dialog owned by the window, grants the
// chosen file and hands it to `decide`; cancelling cancels the download.
void on_download(files::Grants& grants, const std::string& window, const std::string& suggested,
                 std::function<void(std::optional<std::string>)> decide,
                 const DialogShower& show = native_dialog_shower());

// The title hook: a page title that is not empty becomes the window's title, exactly.
void on_title_changed(WindowHost& host, const std::string& window, const std::string& title);

// A dropped add-on declaration, read whole.
struct DroppedAddon {
  std::string name;
  std::string text;
};
struct DropPlan {
  std::vector<DroppedAddon> addons;
  std::vector<std::string> files;
};
// Sorts dropped paths: add-on declarations (read, at most 16 MiB of UTF-8 text) and ordinary
// files, each in drop order; folders, missing paths and unusable add-on files go nowhere.
DropPlan plan_drop(const std::vector<std::string>& paths);

// Files released over the hub or an app window.
void drop_files(WindowHost& host, files::Grants& grants, files::Launch& launch, const std::string& label,
                const std::vector<std::string>& paths);

// The hub's window-event handler: reacts to dropped files only.
platform::WindowEventHandler hub_drop_handler(WindowHost& host, files::Grants& grants, files::Launch& launch);

// A page's own window.close(): as vt_close_window from that window (the hub stays, an app
// window goes through its close request), except that a pop-up is destroyed.
void on_page_close(WindowHost& host, const std::string& label);

}  // namespace vt::shell
