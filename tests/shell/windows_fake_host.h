/*
 * Stands in for the real window layer so that window code can run without a display. Windows live
 * in a map by label, created through create() or put there by a test with add(), and the queries
 * read that map. Calls with an outside effect are also written to lists that tests compare
 * afterwards. Handlers registered on a window stay with it until fire() plays an event to them,
 * which is the way a test makes a window gain focus or go away.
 */
#pragma once
// A window layer for tests: windows by label with titles, focus and full screen, the scripts
// evaluated in each, and the event handlers registered on each.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/windows.h"

namespace vt::shell::testing {

class FakeHost : public WindowHost {
 public:
  // An empty optional stands for a value that cannot be read although the window exists; tests set
  // it to reach the fallbacks.
  struct Win {
    std::optional<std::string> title = std::string();
    std::optional<bool> focused = false;
    std::optional<bool> fullscreen = false;
    std::vector<platform::WindowEventHandler> handlers;
  };

  std::map<std::string, Win> windows;
  std::vector<std::pair<std::string, std::string>> evals;  // (label, script), in order
  std::vector<platform::WindowOptions> created;
  std::vector<std::string> close_requests;
  std::vector<std::pair<std::string, bool>> fullscreen_calls;
  std::vector<std::string> focus_calls;
  std::optional<std::string> create_error;  // the next create fails with this text
  std::optional<std::string> focus_error;   // every focus fails with this text

  void add(const std::string& label, std::string title = "") { windows[label].title = std::move(title); }

  // Sends an event to the window's handlers, as the layer does.
  void fire(const std::string& label, platform::WindowEvent event) {
    // Copied before the erase below, which destroys the window's own list. The copy also lets a
    // handler change the windows while the loop runs.
    auto handlers = windows[label].handlers;
    // The window goes before its handlers run, so during Destroyed they already find that it no
    // longer exists.
    if (event.kind == platform::WindowEventKind::Destroyed) windows.erase(label);
    for (auto& h : handlers) h(label, event);
  }

  // Scripts evaluated in one window.
  std::vector<std::string> scripts(const std::string& label) const {
    std::vector<std::string> out;
    for (const auto& [l, s] : evals)
      if (l == label) out.push_back(s);
    return out;
  }

  bool exists(const std::string& label) override { return windows.count(label) != 0; }
  std::vector<std::string> labels() override {
    std::vector<std::string> out;
    // The map yields labels sorted. Returning them reversed makes a caller that relies on the
    // order without sorting fail its test.
    for (const auto& [l, _] : windows) out.push_back(l);
    // The layer gives no particular order.
    return {out.rbegin(), out.rend()};
  }
  std::optional<std::string> title(const std::string& label) override {
    auto it = windows.find(label);
    return it == windows.end() ? std::nullopt : it->second.title;
  }
  std::optional<bool> focused(const std::string& label) override {
    auto it = windows.find(label);
    return it == windows.end() ? std::nullopt : it->second.focused;
  }
  void set_title(const std::string& label, const std::string& t) override {
    // The check matters because windows[label] would otherwise create the missing window.
    if (exists(label)) windows[label].title = t;
  }
  void eval(const std::string& label, const std::string& script) override {
    if (exists(label)) evals.emplace_back(label, script);
  }
  Status create(const platform::WindowOptions& options) override {
    if (create_error) {
      auto e = *create_error;
      // Cleared after one use, so a test can follow a failed create with one that succeeds.
      create_error.reset();
      return err(e);
    }
    if (exists(options.label)) return err("a window with the label `" + options.label + "` already exists");
    created.push_back(options);
    windows[options.label].title = options.title;
    return {};
  }
  void add_event_handler(const std::string& label, platform::WindowEventHandler handler) override {
    if (exists(label)) windows[label].handlers.push_back(std::move(handler));
  }
  Status focus(const std::string& label) override {
    // Recorded before the error check, so failed attempts are listed too.
    focus_calls.push_back(label);
    if (focus_error) return err(*focus_error);
    return {};
  }
  // Only notes the request. The window stays until a test fires Destroyed.
  void request_close(const std::string& label) override { close_requests.push_back(label); }
  std::optional<bool> is_fullscreen(const std::string& label) override {
    auto it = windows.find(label);
    return it == windows.end() ? std::nullopt : it->second.fullscreen;
  }
  void set_fullscreen(const std::string& label, bool on) override {
    fullscreen_calls.emplace_back(label, on);
    if (exists(label)) windows[label].fullscreen = on;
  }
  // Runs the function at once on the calling thread, so its effects are there when the call
  // returns.
  bool on_main(const std::function<void()>& fn) override {
    fn();
    return true;
  }
};

}  // namespace vt::shell::testing
