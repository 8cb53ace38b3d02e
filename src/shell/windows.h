#pragma once
// Window labels, the building of the hub and app windows, and the window commands.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/shell_app.h"
#include "shell/command.h"
#include "shell/window_state.h"

namespace vt::files {
class Grants;
struct Launch;
}  // namespace vt::files

namespace vt::shell {

// What the window code asks of the window layer. The program's is the layer's App; tests
// give their own. Everything but `on_main` is called on the main thread.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual bool exists(const std::string& label) = 0;
  virtual std::vector<std::string> labels() = 0;
  virtual std::optional<std::string> title(const std::string& label) = 0;
  virtual std::optional<bool> focused(const std::string& label) = 0;
  virtual void set_title(const std::string& label, const std::string& title) = 0;
  virtual void eval(const std::string& label, const std::string& script) = 0;
  virtual Status create(const platform::WindowOptions& options) = 0;
  virtual void add_event_handler(const std::string& label, platform::WindowEventHandler handler) = 0;
  // Un-minimises, shows and focuses the window; the error of the focus step.
  virtual Status focus(const std::string& label) = 0;
  // As if the person closed the window: its close handling runs.
  virtual void request_close(const std::string& label) = 0;
  virtual std::optional<bool> is_fullscreen(const std::string& label) = 0;
  virtual void set_fullscreen(const std::string& label, bool on) = 0;
  // Runs `fn` on the main thread and waits for it (in place when called there). Answers false
  // when there is no main loop to run it.
  virtual bool on_main(const std::function<void()>& fn) = 0;
  // Any thread: calls the page's function in the window through the web-process extension;
  // `done` runs once, on the main thread or the page channel's thread. A layer without that
  // channel answers NotTaken.
  virtual void call_page(const std::string& label, platform::PageCall call,
                         std::function<void(platform::PageAnswer)> done) {
    (void)label;
    (void)call;
    done(platform::PageAnswer{platform::PageAnswer::Kind::NotTaken, {}, {}});
  }
};

// The window layer of the process.
WindowHost& app_host();

// The app slug of a window label: "brevan" for the hub, the text before the last hyphen of an
// "app-" label whose number fits 32 bits, none otherwise.
std::optional<std::string> window_app_slug(std::string_view label);

// The gate of commands only the hub may call.
Status hub_gate(std::string_view label, bool suite);

// The description of a hub or app window: flags then bridge in the top frame, the invoke,
// minimum inner size 960 x 600. The caller sets size and position.
platform::WindowOptions build_window(std::string label, std::string url, std::string title);

// The `args` of vt_windows_open.
struct OpenArgs {
  std::string app;
  std::vector<std::string> paths;
  std::string search;
};
// Reads the record as the dispatcher reads arguments (an object by name, or an array by
// position); a missing `app` or a member of the wrong type gives the argument error.
Result<OpenArgs> read_open_args(const Json& value);

// The gates of open_app_window, in order; nothing is changed by them.
Status open_app_window_gates(const std::string& caller, const Suite& suite, const files::Grants& grants,
                             const OpenArgs& args);
// Opens an app window for the hub and answers its label. Runs off the main thread: the
// window itself is built there through `host`.
Result<std::string> open_app_window(WindowHost& host, const std::string& caller, Suite& suite,
                                     files::Grants& grants, files::Launch& launch, const OpenArgs& args);

// Tells the hub's page that an app window opened, closed or got the focus.
void notify_hub_windows(WindowHost& host, std::string_view type, const std::string& label);

// The event handler of one app window.
platform::WindowEventHandler app_window_event(WindowHost& host, Suite& suite, files::Grants& grants,
                                              files::Launch& launch, std::string label);

// The window commands.
CommandResult vt_windows_open(WindowHost& host, const std::string& caller, Suite& suite, files::Grants& grants,
                              files::Launch& launch, const Json& args);
CommandResult vt_windows_list(WindowHost& host, const Suite& suite);
CommandResult vt_windows_focus(WindowHost& host, const Suite& suite, const std::string& id);
CommandResult vt_windows_focus_hub(WindowHost& host, const Suite& suite);
CommandResult vt_set_fullscreen(WindowHost& host, const std::string& caller, bool on);
CommandResult vt_is_fullscreen(WindowHost& host, const std::string& caller);
CommandResult vt_close_window(WindowHost& host, const std::string& caller);
CommandResult vt_test_windows();

}  // namespace vt::shell
