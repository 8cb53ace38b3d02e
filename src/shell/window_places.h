#pragma once
// Where app windows and the hub reopen: capturing a window's place, testing it against the
// monitors, applying it to a new window, and saving places.json and the hub's window state.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell_app.h"
#include "shell/window_state.h"

namespace vt::shell {

inline constexpr int kPlaceMinOverlapX = 64;
inline constexpr int kPlaceMinOverlapY = 32;
inline constexpr std::uint32_t kPlaceMinWidth = 960;
inline constexpr std::uint32_t kPlaceMinHeight = 600;

// Whether a rectangle overlaps one of the monitors by at least 64 across and 32 down (all
// values as signed 32-bit, sums wrapping). No monitors: false.
bool rect_visible(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                  const std::vector<platform::Rect>& monitors);
bool place_visible(const Place& place, const std::vector<platform::Rect>& monitors);

// What could be read of a window right now.
struct GeometryReading {
  std::optional<bool> maximized;
  std::optional<std::pair<int, int>> position;  // outer, physical pixels
  std::optional<std::pair<int, int>> inner;     // inner size, physical pixels
  std::optional<double> scale;
};
// The window's place now; while maximized, the stored place's rectangle survives.
std::optional<Place> window_geometry(const GeometryReading& now, const std::optional<Place>& stored);
GeometryReading read_geometry(const std::string& label);  // main thread

// Sets the new window's size (at least 960 x 600) and its position or maximized state.
void apply_place(platform::WindowOptions& window, const Place& place, int scale = 1);

// places.json text: compact, each place's members in the order x, y, w, h, maximized.
std::string places_text(const std::map<std::string, Place>& places);
// Stores the place and writes the whole map through the atomic write (failures ignored).
void save_places(Suite& suite, const std::string& key, const Place& place);

// The saved place of a key while it is on one of the monitors.
std::optional<Place> visible_saved_place(Suite& suite, const std::string& key,
                                         const std::vector<platform::Rect>& monitors);

// The place rules of one window keyed `key`: moves and resizes update the map, a close request
// saves the fresh place, destruction saves the stored one. `read` captures the window.
using GeometryReader = std::function<GeometryReading()>;
void place_event(Suite& suite, const std::string& key, const GeometryReader& read,
                 const platform::WindowEvent& event);
platform::WindowEventHandler place_event_handler(Suite& suite, std::string key, std::string label);

// The hub's own window-state file (installed copies): {"main":{x,y,w,h,maximized,fullscreen,decorated}}.
struct HubState {
  Place place;
  bool fullscreen = false;
  bool decorated = true;
};
std::string hub_state_text(const HubState& state);
std::optional<HubState> parse_hub_state(std::string_view text);
std::optional<std::filesystem::path> hub_state_path();
std::optional<HubState> read_hub_state();

// Delays a save until `delay` after the last call; each call starts one short thread, and
// only the thread of the latest call runs `save`.
class SaveLater {
 public:
  explicit SaveLater(std::chrono::milliseconds delay) : delay_(delay) {}
  void touch(std::function<void()> save);

 private:
  std::chrono::milliseconds delay_;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// The hub's second handler: a close request closes its pop-ups; in an installed copy a move
// or resize saves the hub's window state 700 ms after the last one.
platform::WindowEventHandler save_main_place_later(bool installed);

}  // namespace vt::shell
