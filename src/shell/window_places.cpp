/*
 * Follows where windows sit and carries it between live windows, memory and disk. Window events
 * reach place_event, which reads the window, merges the reading with the stored place and updates
 * the suite's map under places_mu; a move or resize changes only memory, while a close request or
 * a destruction can write the whole map out. The hub also keeps a state file of its own, saved
 * through save_main_place_later once moves and resizes have settled. For a new window, a saved
 * place counts only while it overlaps a monitor enough, and apply_place then copies it into the
 * window options.
 */
#include "shell/window_places.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "common/strict_json.h"
#include "files/atomic_write.h"
#include "platform/folders.h"
#include "shell/app_config.h"
#include "shell/popups.h"
#include "shell/shell_threads.h"
#include "shell/start_files.h"

namespace vt::shell {
namespace {

// Keeps the low 32 bits and reads them as signed, so a sum past the range wraps: 2147483647 + 1
// becomes -2147483648.
std::int32_t wrap(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v & 0xFFFFFFFF)); }

// Length shared by two spans on one axis, zero or negative when they are apart. A window at 1900
// that is 1000 wide, on a monitor from 0 to 1920, gives min(2900, 1920) - max(1900, 0) = 20, too
// little for the 64 needed across.
std::int32_t overlap(std::int32_t a, std::uint32_t alen, int b, int blen) {
  std::int32_t a_end = wrap(static_cast<std::int64_t>(a) + static_cast<std::int32_t>(alen));
  std::int32_t b_end = wrap(static_cast<std::int64_t>(b) + blen);
  return wrap(static_cast<std::int64_t>(std::min(a_end, b_end)) - std::max<std::int32_t>(a, b));
}

std::optional<std::string> files_text(const std::filesystem::path& path) { return read_start_file(path); }

std::string place_object_text(const Place& p) {
  return "{\"x\":" + std::to_string(p.x) + ",\"y\":" + std::to_string(p.y) + ",\"w\":" + std::to_string(p.w) +
         ",\"h\":" + std::to_string(p.h) + ",\"maximized\":" + (p.maximized ? "true" : "false") + "}";
}

// The caller must hold places_mu, because the whole map is read here. Without a places path the
// map lives in memory only.
void write_places(const Suite& suite) {
  if (!suite.places_path) return;
  (void)files::write_own_file(*suite.places_path, places_text(suite.places));
}

}  // namespace

bool rect_visible(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                  const std::vector<platform::Rect>& monitors) {
  // One monitor has to meet both minimums by itself: a window showing 40 pixels across on each of
  // two monitors does not count as visible.
  return std::any_of(monitors.begin(), monitors.end(), [&](const platform::Rect& m) {
    return overlap(x, w, m.x, m.w) >= kPlaceMinOverlapX && overlap(y, h, m.y, m.h) >= kPlaceMinOverlapY;
  });
}

bool place_visible(const Place& place, const std::vector<platform::Rect>& monitors) {
  return rect_visible(place.x, place.y, place.w, place.h, monitors);
}

// Needs both a position and an inner size, otherwise there is no place at all. An unread maximized
// flag counts as false and an unread scale as 1.
std::optional<Place> window_geometry(const GeometryReading& now, const std::optional<Place>& stored) {
  bool maximized = now.maximized.value_or(false);
  if (!now.position || !now.inner) return std::nullopt;
  double scale = now.scale.value_or(1.0);
  // Written as a negated test so that NaN, as well as zero and negative scales, falls back to 1
  // before the division below.
  if (!(scale > 0)) scale = 1.0;
  // The current rectangle of a maximized window is not the one to go back to, so the stored one is
  // kept and only the flag changes. With nothing stored, the current rectangle is used.
  if (maximized && stored) {
    Place p = *stored;
    p.maximized = true;
    return p;
  }
  // Physical to logical units, rounded toward zero: 1501 at scale 1.25 is 1200.8 and gives 1200.
  // The clamp keeps the value in range for the unsigned cast.
  auto logical = [scale](int v) {
    double d = std::trunc(static_cast<double>(v) / scale);
    return static_cast<std::uint32_t>(std::clamp(d, 0.0, 4294967295.0));
  };
  return Place{now.position->first, now.position->second, logical(now.inner->first), logical(now.inner->second),
               maximized};
}

GeometryReading read_geometry(const std::string& label) {
  GeometryReading g;
  if (!platform::App::exists()) return g;
  auto& app = platform::App::get();
  g.maximized = app.window_maximized(label);
  // Position and size come from one reading, so they are both present or both empty; when empty,
  // window_geometry gives nothing and the stored place stays as it was.
  if (auto r = app.window_inner(label)) {
    g.position = std::pair{r->x, r->y};
    g.inner = std::pair{r->w, r->h};
  }
  g.scale = app.window_scale(label);
  return g;
}

void apply_place(platform::WindowOptions& window, const Place& place, int scale) {
  // A place is in physical pixels; the window's size is given in logical units.
  scale = std::max(scale, 1);
  window.width = static_cast<int>(std::clamp<std::uint32_t>(place.w, kPlaceMinWidth, 1u << 30)) / scale;
  window.height = static_cast<int>(std::clamp<std::uint32_t>(place.h, kPlaceMinHeight, 1u << 30)) / scale;
  window.maximized = place.maximized;
  if (place.maximized) window.position.reset();
  else window.position = std::pair<int, int>{place.x, place.y};
}

std::string places_text(const std::map<std::string, Place>& places) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, place] : places) {
    if (!first) out += ",";
    first = false;
    // The key passes through the JSON writer to be quoted and escaped; invalid UTF-8 in it is
    // replaced instead of throwing.
    out += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace) + ":" + place_object_text(place);
  }
  return out + "}";
}

void save_places(Suite& suite, const std::string& key, const Place& place) {
  // Held across the file write too, so two savers cannot write at once and the file matches the
  // map as it stood.
  std::lock_guard lock(suite.places_mu);
  suite.places[key] = place;
  write_places(suite);
}

std::optional<Place> visible_saved_place(Suite& suite, const std::string& key,
                                         const std::vector<platform::Rect>& monitors) {
  std::optional<Place> saved;
  {
    std::lock_guard lock(suite.places_mu);
    if (auto it = suite.places.find(key); it != suite.places.end()) saved = it->second;
  }
  // A place that is off every monitor is only withheld; it stays in the map and can be used again
  // when its monitor returns.
  if (saved && place_visible(*saved, monitors)) return saved;
  return std::nullopt;
}

void place_event(Suite& suite, const std::string& key, const GeometryReader& read, const platform::WindowEvent& event) {
  using K = platform::WindowEventKind;
  switch (event.kind) {
    case K::Moved:
    case K::Resized: {
      // The reader runs under this lock, so it must not take places_mu itself.
      std::lock_guard lock(suite.places_mu);
      std::optional<Place> stored;
      if (auto it = suite.places.find(key); it != suite.places.end()) stored = it->second;
      if (auto now = window_geometry(read(), stored)) suite.places[key] = *now;
      break;
    }
    case K::CloseRequested: {
      std::optional<Place> stored;
      {
        // Released before save_places, which locks the same mutex; holding it until then would
        // deadlock.
        std::lock_guard lock(suite.places_mu);
        if (auto it = suite.places.find(key); it != suite.places.end()) stored = it->second;
      }
      if (auto now = window_geometry(read(), stored)) save_places(suite, key, *now);
      break;
    }
    // The window is not read any more; what earlier events stored is written, and a key without a
    // place writes nothing.
    case K::Destroyed: {
      std::lock_guard lock(suite.places_mu);
      if (suite.places.count(key)) write_places(suite);
      break;
    }
    default: break;
  }
}

// The handler holds the suite by reference, so the suite must outlive it; key and label are its
// own copies.
platform::WindowEventHandler place_event_handler(Suite& suite, std::string key, std::string label) {
  return [&suite, key = std::move(key), label = std::move(label)](const std::string&, const platform::WindowEvent& e) {
    place_event(suite, key, [&] { return read_geometry(label); }, e);
  };
}

std::string hub_state_text(const HubState& s) {
  return "{\"main\":{\"x\":" + std::to_string(s.place.x) + ",\"y\":" + std::to_string(s.place.y) +
         ",\"w\":" + std::to_string(s.place.w) + ",\"h\":" + std::to_string(s.place.h) +
         ",\"maximized\":" + (s.place.maximized ? "true" : "false") +
         ",\"fullscreen\":" + (s.fullscreen ? "true" : "false") + ",\"decorated\":" + (s.decorated ? "true" : "false") +
         "}}";
}

std::optional<HubState> parse_hub_state(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc || !doc->value.is_object() || !doc->value.contains("main")) return std::nullopt;
  const Json& m = doc->value["main"];
  if (!m.is_object() || doc->is_repeated("/main")) return std::nullopt;
  for (const char* k : {"x", "y", "w", "h", "maximized", "fullscreen", "decorated"})
    if (doc->is_repeated(std::string("/main/") + k)) return std::nullopt;
  // The place members follow the places.json rules; the two flags are optional.
  Json one = Json::object();
  // The five place members are wrapped as a places document with the single key "main", so
  // parse_places applies its checks. A missing or out-of-range member empties its result, and then
  // there is no hub state.
  one["main"] = Json::object();
  for (const char* k : {"x", "y", "w", "h", "maximized"})
    if (m.contains(k)) one["main"][k] = m[k];
  auto places = parse_places(one.dump());
  auto it = places.find("main");
  if (it == places.end()) return std::nullopt;
  HubState s;
  s.place = it->second;
  if (m.contains("fullscreen") && m["fullscreen"].is_boolean()) s.fullscreen = m["fullscreen"].get<bool>();
  if (m.contains("decorated") && m["decorated"].is_boolean()) s.decorated = m["decorated"].get<bool>();
  return s;
}

std::optional<HubState> read_hub_state() {
  auto path = hub_state_path();
  if (!path) return std::nullopt;
  auto text = files_text(*path);
  return text ? parse_hub_state(*text) : std::nullopt;
}

std::optional<std::filesystem::path> hub_state_path() {
  auto config = platform::config_home();
  if (!config) return std::nullopt;
  return *config / std::string(config::kAppId) / ".window-state.json";
}

// With a 700 ms delay, calls at 0, 300 and 600 ms take numbers 1, 2 and 3. The first two threads
// wake, see 3 and do nothing; the third saves at 1300 ms. Each thread shares ownership of the
// counter, so it may outlive this object.
void SaveLater::touch(std::function<void()> save) {
  std::uint64_t mine = generation_->fetch_add(1) + 1;
  // Cut short by the exit, it saves at once: the last place is kept all the same.
  (void)shell_threads().start([gen = generation_, mine, delay = delay_, save = std::move(save)] {
    (void)shell_threads().sleep_for(delay);
    if (gen->load() == mine) save();
  });
}

namespace {

// Saves the hub's size, position, maximized, decorations and full screen (main thread).
void save_hub_state() {
  if (!platform::App::exists()) return;
  auto& app = platform::App::get();
  if (!app.has_window("main")) return;
  auto path = hub_state_path();
  if (!path) return;
  std::optional<Place> stored;
  // The last saved file supplies the stored place, so a maximized hub keeps its earlier rectangle.
  if (auto st = read_hub_state()) stored = st->place;
  auto place = window_geometry(read_geometry("main"), stored);
  if (!place) return;
  HubState s{*place, app.is_fullscreen("main").value_or(false), app.window_decorated("main").value_or(true)};
  (void)files::write_own_file(*path, hub_state_text(s));
}

}  // namespace

platform::WindowEventHandler save_main_place_later(bool installed) {
  auto later = std::make_shared<SaveLater>(std::chrono::milliseconds(700));
  return [installed, later](const std::string&, const platform::WindowEvent& e) {
    using K = platform::WindowEventKind;
    if (e.kind == K::CloseRequested) {
      close_popups_of("main");
      // Saved at once, without the delay: a delayed save that runs after the hub is gone finds no
      // window and writes nothing.
      if (installed) save_hub_state();
    } else if (installed && (e.kind == K::Moved || e.kind == K::Resized)) {
      // The delay ends on a background thread, so the save is posted to the main thread, where
      // windows are read.
      later->touch([] { platform::App::post(save_hub_state); });
    }
  };
}

}  // namespace vt::shell
