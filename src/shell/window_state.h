#pragma once
// The window layer's states: Suite (site root, places, app-window bookkeeping), the pop-up
// places, and the hub-bound queues of join links and app slugs.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vt::shell {

// A window's saved place: outer position in physical pixels, inner size in logical units.
struct Place {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool maximized = false;
  bool operator==(const Place&) const = default;
};

// places.json: an object mapping each app key to a Place with all five members. Anything
// invalid gives an empty map.
std::map<std::string, Place> parse_places(std::string_view text);
std::map<std::string, Place> read_places(const std::optional<std::filesystem::path>& path);

struct Suite {
  static constexpr const char* kStateName = "Suite";
  Suite(std::filesystem::path root_, std::optional<std::filesystem::path> places_path_,
        std::map<std::string, Place> places_, bool suite_)
      : root(std::move(root_)), places_path(std::move(places_path_)), places(std::move(places_)), suite(suite_) {}

  const std::filesystem::path root;
  const std::optional<std::filesystem::path> places_path;
  std::mutex pending_mu;
  std::map<std::string, std::vector<std::string>> pending_files;  // by window label
  std::mutex places_mu;
  std::map<std::string, Place> places;  // by app key ("main" for the hub)
  std::atomic<std::uint32_t> next_app = 1;
  const bool suite;
};

// A saved pop-up rectangle: block key, outer position, inner size, scale times 1000.
struct PopupRect {
  std::string key;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::uint32_t scale = 1000;
  bool operator==(const PopupRect&) const = default;
};

// A pop-up the shell built and has not yet seen close.
struct OpenPopup {
  std::string opener;  // label of the window whose page opened it
  std::string app;     // the opener's app
  std::optional<std::string> block;  // none until its page gives it a usable title
};

struct PopupFile {
  std::vector<PopupRect> rects;  // at most 48, the newest last
  std::vector<std::string> restore;
};
// popup-windows.txt: "rect" lines of 7 fields and "restore" lines of 2; others skipped.
PopupFile parse_popup_file(std::string_view text);
PopupFile read_popup_file(const std::optional<std::filesystem::path>& path);

struct PopupState {
  static constexpr const char* kStateName = "PopupState";
  PopupState(std::optional<std::filesystem::path> path_, PopupFile file)
      : path(std::move(path_)), rects(std::move(file.rects)), restore(std::move(file.restore)) {}
  const std::optional<std::filesystem::path> path;
  std::mutex mu;
  std::vector<PopupRect> rects;
  std::vector<std::string> restore;
  std::map<std::string, OpenPopup> open;  // by pop-up label
};

// Texts waiting for the hub page until it takes them once; pushed after that.
struct HubQueue {
  explicit HubQueue(std::string hook_) : hook(std::move(hook_)) {}
  const std::string hook;
  std::mutex pending_mu;
  std::vector<std::string> pending;
  std::mutex ready_mu;
  bool hub_ready = false;
};

struct Links : HubQueue {
  static constexpr const char* kStateName = "Links";
  Links() : HubQueue("__vtDesktopLink") {}
};

struct LaunchApps : HubQueue {
  static constexpr const char* kStateName = "LaunchApps";
  LaunchApps() : HubQueue("__vtDesktopApp") {}
};

}  // namespace vt::shell
