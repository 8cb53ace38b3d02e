#pragma once
// A person at the test's X display: which windows are up (by title), and keys pressed through
// the server's test extension. Used with a small window manager, so a new box takes the focus.
#include <algorithm>
#include <string>

#include "harness.h"

namespace vt::e2e {

inline bool window_titled(const Display& display, const std::string& title) {
  const auto titles = display.window_titles();
  return std::find(titles.begin(), titles.end(), title) != titles.end();
}

// Presses and releases a key or a combination joined by "+" ("Return", "Alt_L+a").
inline bool press_key(const Display& display, const ShellHome& home, const std::string& key) {
  Process p({VT_PROBE_x_key, key}, {{"DISPLAY", display.name()}}, home.dir(), home.dir() / "key-out.txt",
            home.dir() / "key-err.txt");
  return p.wait(5s) == 0;
}

// Presses the key while the box titled `box` is up, until a window titled `after` shows (the
// page's sign that it has its answer). The box may not have the focus when it first appears.
inline bool answer_box(const Display& display, const ShellHome& home, const std::string& box, const std::string& key,
                       const std::string& after) {
  if (!wait_until([&] { return window_titled(display, box); }, 30s)) return false;
  return wait_until(
      [&] {
        if (window_titled(display, box)) press_key(display, home, key);
        return wait_until([&] { return window_titled(display, after); }, 700ms);
      },
      30s);
}

}  // namespace vt::e2e
