#pragma once
// Torn-off pop-up windows: their labels, block keys, remembered places and the blocks to
// restore, kept in popup-windows.txt.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell_app.h"
#include "shell/command.h"
#include "shell/window_state.h"

namespace vt::shell {

inline constexpr std::size_t kMaxPopupRects = 48;
inline constexpr std::size_t kMaxBlockChars = 96;
inline constexpr std::string_view kPopupFileHeader =
    "# Veltrane Brevan: where torn-off windows were. App, block title and numbers only.";

// The app of a window label: "brevan" for the hub, the app's slug for an app window, "app"
// for any other label.
std::string popup_app(std::string_view label);
// "<app>|<title>", each without control characters and trimmed of white space, cut to 96
// characters; none when either part is empty or the title is "about:blank".
std::optional<std::string> block_key(std::string_view app, std::string_view title);

// The next pop-up label of the run: popup-0, popup-1, ...
std::string next_popup_label();

// The file's whole text (the caller holds the state's lock).
std::string popup_file_text(const std::vector<PopupRect>& rects, const std::vector<std::string>& restore);
// Writes popup-windows.txt through the atomic write; failures leave the old file.
void save_popup_places(PopupState& state);

// A pop-up was built for `opener`.
void popup_opened(PopupState& state, const std::string& label, const std::string& opener);
// The pop-up's page gave a title. Answers the saved rectangle to put it back at when this
// is its first usable title and its block has one.
std::optional<PopupRect> popup_titled(PopupState& state, const std::string& label, const std::string& opener,
                                      std::string_view title);
// The pop-up moved or was resized: its block's rectangle is replaced (memory only).
void popup_moved(PopupState& state, const std::string& label, int x, int y, int w, int h, double scale);
// The pop-up is closing or gone: forgotten, and the file written.
void popup_closed(PopupState& state, const std::string& label);
// The opener is closing: its pop-ups' blocks are remembered for restoring and the file
// written; answers the pop-ups to close.
std::vector<std::string> popups_to_close(PopupState& state, const std::string& opener);
// vt_popup_restore: hands out, once, the titles of the caller's app's blocks to restore.
CommandResult vt_popup_restore(PopupState& state, const std::string& caller);

// The scale factor times 1000, rounded and held in 32 bits.
std::uint32_t scale_milli(std::optional<double> scale);

// The window-layer side, main thread.
// The new-window hook of the hub and the app windows: the pop-up's label, or none.
std::optional<std::string> on_new_window(const std::string& opener, const std::string& uri);
// The pop-up was built: its window events are followed from here on.
void popup_built(const std::string& label);
// The handler popup_built adds: a move or resize records the place, a close request or the
// end of the window forgets the pop-up and rewrites the file.
void popup_window_event(const std::string& label, const platform::WindowEvent& event);
// The pop-up's page called window.close(): the pop-up is destroyed.
void popup_page_closed(const std::string& label);
// The pop-up was shown: brought onto a screen.
void popup_shown(const std::string& label);
// The document-title hook of a pop-up.
void place_popup(const std::string& label, const std::string& title);
// Records and closes the pop-ups opened by `label`.
void close_popups_of(const std::string& label);
// Every second: destroys pop-ups whose native window is gone. Never returns.
void popup_watch();

}  // namespace vt::shell
