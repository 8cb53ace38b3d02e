/*
 * Follows torn-off windows from opening to closing and remembers, by block key, where they stood
 * and which to bring back. on_new_window registers a pop-up under its opener; its first usable
 * title, through place_popup, gives it a block and perhaps its old place. Moves then update that
 * block's rectangle in memory, and closing writes the file. When an opener closes, the blocks of
 * its pop-ups go to the restore list, which vt_popup_restore later hands to the same app.
 * PopupState is shared under its mu, which is released before windows are touched.
 */
#include "shell/popups.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "files/atomic_write.h"
#include "common/thread_name.h"
#include "shell/dispatcher.h"
#include "shell/shell_threads.h"
#include "shell/start_log.h"
#include "shell/states.h"
#include "shell/web_hooks.h"
#include "shell/window_places.h"
#include "shell/windows.h"

namespace vt::shell {
namespace {

std::atomic<std::uint32_t> g_next_popup{0};

// Code points of UTF-8 text with the byte span of each; an invalid byte stands for itself.
struct CodePoint {
  char32_t cp;
  std::size_t begin, end;
};
std::vector<CodePoint> code_points(std::string_view s) {
  std::vector<CodePoint> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: 110 means 2, 1110 means 3, 11110 means 4. For C3
    // A9, n is 2 and the value is (03 << 6) | 29, which is E9.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is taken byte by byte, so no span reaches past
    // `s`.
    if (i + n > s.size()) n = 1;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back({cp, i, i + n});
    i += n;
  }
  return out;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Without control characters, then trimmed of white space.
std::string clean(std::string_view s) {
  // Control characters go first, so that one at the edge cannot shield a space from the trimming.
  // Tabs and line feeds are control characters too and vanish without a space: "a\tb" gives "ab".
  std::vector<CodePoint> kept;
  for (const auto& c : code_points(s))
    if (!is_control(c.cp)) kept.push_back(c);
  std::size_t b = 0, e = kept.size();
  while (b < e && is_space(kept[b].cp)) ++b;
  while (e > b && is_space(kept[e - 1].cp)) --e;
  std::string out;
  for (std::size_t i = b; i < e; ++i) out.append(s.substr(kept[i].begin, kept[i].end - kept[i].begin));
  return out;
}

std::string cut_chars(const std::string& s, std::size_t max) {
  auto cps = code_points(s);
  // Counts code points, not bytes, so the cut never falls inside a multi-byte character.
  if (cps.size() <= max) return s;
  return s.substr(0, cps[max].begin);
}

// Must be called with the lock held.
void remove_restore(PopupState& state, const std::string& key) {
  std::erase(state.restore, key);
}

// The caller must hold the state's lock. Without a path the places live in memory only.
void write_locked(PopupState& state) {
  if (!state.path) return;
  (void)files::write_own_file(*state.path, popup_file_text(state.rects, state.restore));
}

platform::App* app() { return platform::App::exists() ? &platform::App::get() : nullptr; }

// Destroys the pop-up from the main loop, after whatever callback noticed it returned.
void destroy_later(const std::string& label) {
  (void)shell_threads().start([label] {
    platform::App::post([label] {
      if (auto* a = app()) a->destroy_window(label);
    });
  });
}

}  // namespace

std::string popup_app(std::string_view label) {
  if (auto slug = window_app_slug(label)) return *slug;
  return "app";
}

std::optional<std::string> block_key(std::string_view app, std::string_view title) {
  std::string a = clean(app), t = clean(title);
  if (a.empty() || t.empty() || t == "about:blank") return std::nullopt;
  // The limit covers the app and the bar as well: "ulmaro|" takes 7 of the 96 characters and
  // leaves 89 for the title. Titles that differ only after the cut share one key, and so one
  // place.
  return cut_chars(a + "|" + t, kMaxBlockChars);
}

// The count starts at 0 in each run, so a label means nothing to the next one; that is why places
// are kept by block key.
std::string next_popup_label() { return "popup-" + std::to_string(g_next_popup.fetch_add(1)); }

// Fields are split by tabs and entries by line ends, which works because block_key strips both
// from the keys. Rectangles are written oldest move first, the order that popup_moved relies on
// when it trims.
std::string popup_file_text(const std::vector<PopupRect>& rects, const std::vector<std::string>& restore) {
  std::string out(kPopupFileHeader);
  out += '\n';
  for (const auto& r : rects)
    out += "rect\t" + r.key + "\t" + std::to_string(r.x) + "\t" + std::to_string(r.y) + "\t" + std::to_string(r.w) +
           "\t" + std::to_string(r.h) + "\t" + std::to_string(r.scale) + "\n";
  for (const auto& k : restore) out += "restore\t" + k + "\n";
  return out;
}

void save_popup_places(PopupState& state) {
  std::lock_guard lock(state.mu);
  write_locked(state);
}

void popup_opened(PopupState& state, const std::string& label, const std::string& opener) {
  std::lock_guard lock(state.mu);
  // No block is set yet, so moves are ignored until popup_titled supplies one.
  state.open[label] = OpenPopup{opener, popup_app(opener), std::nullopt};
}

std::optional<PopupRect> popup_titled(PopupState& state, const std::string& label, const std::string& opener,
                                      std::string_view title) {
  auto key = block_key(popup_app(opener), title);
  if (!key) return std::nullopt;
  std::lock_guard lock(state.mu);
  auto it = state.open.find(label);
  // A title can arrive for a label that is not registered; it gets its entry here.
  if (it == state.open.end()) it = state.open.emplace(label, OpenPopup{opener, popup_app(opener), std::nullopt}).first;
  if (it->second.block == key) return std::nullopt;
  // Only the first block asks for a place. A later title switches the key under which moves are
  // saved but must not make a window jump that the user is already using.
  bool first = !it->second.block;
  it->second.block = *key;
  // The block is open again, so it no longer needs restoring.
  remove_restore(state, *key);
  if (!first) return std::nullopt;
  for (const auto& r : state.rects)
    if (r.key == *key) return r;
  return std::nullopt;
}

std::uint32_t scale_milli(std::optional<double> scale) {
  if (!scale || !std::isfinite(*scale)) return 1000;
  double v = std::round(*scale * 1000.0);
  // 1.25 gives 1250. The clamp comes before the cast because converting a double outside the
  // target's range is undefined; a negative scale ends as 0.
  return static_cast<std::uint32_t>(std::clamp(v, 0.0, 4294967295.0));
}

void popup_moved(PopupState& state, const std::string& label, int x, int y, int w, int h, double scale) {
  std::lock_guard lock(state.mu);
  auto it = state.open.find(label);
  if (it == state.open.end() || !it->second.block) return;
  const std::string& key = *it->second.block;
  // Removing the old entry and appending the new one keeps the list ordered by last move, so
  // trimming from the front drops the place unused for longest. `key` refers into the open entry,
  // not into rects, and stays valid across the erase.
  if (auto r = std::find_if(state.rects.begin(), state.rects.end(), [&](const PopupRect& p) { return p.key == key; });
      r != state.rects.end())
    state.rects.erase(r);
  state.rects.push_back(PopupRect{key, x, y, static_cast<std::uint32_t>(std::max(w, 0)),
                                  static_cast<std::uint32_t>(std::max(h, 0)), scale_milli(scale)});
  while (state.rects.size() > kMaxPopupRects) state.rects.erase(state.rects.begin());
}

void popup_closed(PopupState& state, const std::string& label) {
  std::lock_guard lock(state.mu);
  // Runs for the close request and again for the destroyed event; the second erase finds nothing.
  // The restore list is left alone, so a pop-up closed on its own does not come back, but one
  // closed with its opener does.
  state.open.erase(label);
  write_locked(state);
}

std::vector<std::string> popups_to_close(PopupState& state, const std::string& opener) {
  std::vector<std::string> labels;
  std::lock_guard lock(state.mu);
  // Entries stay in `open` here; popup_closed removes each as its window goes. A pop-up that never
  // had a usable title is closed but not remembered.
  for (const auto& [label, p] : state.open) {
    if (p.opener != opener) continue;
    labels.push_back(label);
    if (p.block && std::find(state.restore.begin(), state.restore.end(), *p.block) == state.restore.end())
      state.restore.push_back(*p.block);
  }
  write_locked(state);
  return labels;
}

CommandResult vt_popup_restore(PopupState& state, const std::string& caller) {
  std::string app_name = popup_app(caller);
  Json answer = Json::array();
  std::lock_guard lock(state.mu);
  std::vector<std::string> kept;
  for (auto& entry : state.restore) {
    auto bar = entry.find('|');
    std::string_view head = std::string_view(entry).substr(0, bar);
    // Split at the first bar, so a title may contain more: for the app "ulmaro", "ulmaro|Mix|A"
    // gives "Mix|A". Entries of other apps are kept in order.
    if (head == app_name) answer.push_back(bar == std::string::npos ? std::string() : entry.substr(bar + 1));
    else kept.push_back(std::move(entry));
  }
  state.restore = std::move(kept);
  // Written only when something was taken, so that a restart does not hand out the same titles
  // again.
  if (!answer.empty()) write_locked(state);
  return Answer(std::move(answer));
}

std::optional<std::string> on_new_window(const std::string& opener, const std::string& uri) {
  // Only the hub and the app windows tear blocks out.
  if (!window_app_slug(opener)) return std::nullopt;
  if (!on_navigation(uri)) return std::nullopt;
  auto* state = states().find<PopupState>();
  if (!state) return std::nullopt;
  std::string label = next_popup_label();
  startlog::log_stage("pop-up window " + label + " opened by window " + opener);
  popup_opened(*state, label, opener);
  return label;
}

namespace {

void bring_onto_screen(const std::string& label) {
  auto* a = app();
  if (!a) return;
  auto outer = a->window_outer(label);
  if (!outer) return;
  // A negative size cast to unsigned would become huge, hence the floor of 0.
  if (rect_visible(outer->x, outer->y, static_cast<std::uint32_t>(std::max(outer->w, 0)),
                   static_cast<std::uint32_t>(std::max(outer->h, 0)), a->monitors()))
    return;
  // Prefers the screen the hub is on, then the primary one; with neither the window stays where it
  // is.
  auto m = a->has_window("main") ? a->monitor_of("main") : std::nullopt;
  if (!m) m = a->primary_monitor();
  if (!m) return;
  int w = std::min(outer->w, m->w), h = std::min(outer->h, m->h);
  // The sizes are physical pixels; the window is resized in logical units.
  int scale = std::max(1, static_cast<int>(a->window_scale(label).value_or(1.0)));
  a->resize_window(label, w / scale, h / scale);
  // Centres the window at its capped size: 800 wide on a 1920 wide screen at x 0 lands at 560.
  a->move_window(label, m->x + (m->w - w) / 2, m->y + (m->h - h) / 2);
}

}  // namespace

void popup_window_event(const std::string& label, const platform::WindowEvent& event) {
  using K = platform::WindowEventKind;
  auto* state = states().find<PopupState>();
  if (!state) return;
  switch (event.kind) {
    case K::Moved:
    case K::Resized: {
      auto* a = app();
      if (!a) return;
      auto r = a->window_inner(label);
      if (!r) return;
      // Records the inner rectangle, in the pixels the scale belongs to; place_popup needs that
      // scale to turn the size back into logical units.
      popup_moved(*state, label, r->x, r->y, r->w, r->h, a->window_scale(label).value_or(1.0));
      break;
    }
    case K::CloseRequested:
    case K::Destroyed: popup_closed(*state, label); break;
    default: break;
  }
}

void popup_built(const std::string& label) {
  // Followed from the start, so that a pop-up closed before it is shown is forgotten too.
  if (auto* a = app()) a->add_window_event_handler(label, popup_window_event);
}

void popup_page_closed(const std::string& label) { destroy_later(label); }

void popup_shown(const std::string& label) {
  auto* a = app();
  if (!a) return;
  // The frame's geometry is known once the system has placed the newly shown window.
  (void)shell_threads().start([label] {
    // A false answer means the wait was broken off, and nothing more is posted.
    if (!shell_threads().sleep_for(std::chrono::milliseconds(200))) return;
    platform::App::post([label] { bring_onto_screen(label); });
  });
}

void place_popup(const std::string& label, const std::string& title) {
  if (title.empty()) return;
  auto* a = app();
  auto* state = states().find<PopupState>();
  if (!a || !state) return;
  a->set_title(label, title);
  std::string opener;
  {
    std::lock_guard lock(state->mu);
    // Copied out under a short lock, because popup_titled takes the same lock itself.
    if (auto it = state->open.find(label); it != state->open.end()) opener = it->second.opener;
  }
  auto rect = popup_titled(*state, label, opener, title);
  if (!rect) return;
  if (rect_visible(rect->x, rect->y, rect->w, rect->h, a->monitors())) {
    // Saved sizes are divided by their own scale: 1000 wide at 1250 is resized to 800. A saved 0
    // is read as 1.0 to avoid dividing by zero.
    double s = rect->scale == 0 ? 1.0 : rect->scale / 1000.0;
    a->resize_window(label, static_cast<int>(rect->w / s), static_cast<int>(rect->h / s));
    a->move_window(label, rect->x, rect->y);
    startlog::log_stage("pop-up window " + label + " put back where it was");
  } else {
    startlog::log_stage("pop-up window " + label + ": its last screen is gone, left where the system put it");
  }
}

void close_popups_of(const std::string& label) {
  auto* state = states().find<PopupState>();
  if (!state) return;
  // The blocks are recorded before any window closes, since popup_closed forgets the entries they
  // are read from. The lock is free again by the time close_window can set off those events.
  auto labels = popups_to_close(*state, label);
  if (auto* a = app())
    for (const auto& p : labels) a->close_window(p);
}

void popup_watch() {
  set_thread_name("vt-popup-watch");
  while (shell_threads().sleep_for(std::chrono::seconds(1))) {
    platform::App::post([] {
      auto* a = app();
      if (!a) return;
      // Looks at the windows on the main loop, not on this thread. destroy_later posts each
      // removal as a separate task, so no window is destroyed during the walk.
      for (const auto& label : a->window_labels())
        if (label.starts_with("popup-") && !a->window_realized(label)) destroy_later(label);
    });
  }
}

}  // namespace vt::shell
