/*
 * Connects the shell to the platform application, fills the shared state registry and builds the
 * main window. The process start calls register_app_handlers before the event loop; setup then
 * runs as a callback of the application, and second_start when a later start hands its arguments
 * to this copy. They meet in states(): setup adds the states in a fixed order, with hooks in
 * between, and event handlers look them up when they fire. The window comes after the states and
 * the arguments, and the threads come after the window.
 */
#include "shell/setup.h"

#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/strict_json.h"
#include "common/thread_name.h"
#include "files/carry.h"
#include "files/grants.h"
#include "files/launch.h"
#include "platform/folders.h"
#include "platform/shell_app.h"
#include "platform/window_hooks.h"
#include "shell/app_config.h"
#include "shell/app_hooks.h"
#include "shell/cookie_shim.h"
#include "shell/invoke_handler.h"
#include "shell/launch_args.h"
#include "shell/popups.h"
#include "shell/process_start.h"
#include "shell/shell_config.h"
#include "shell/shell_flags.h"
#include "shell/shell_info.h"
#include "shell/shell_threads.h"
#include "shell/site_scheme.h"
#include "shell/start_files.h"
#include "shell/start_log.h"
#include "shell/states.h"
#include "shell/web_hooks.h"
#include "shell/window_places.h"
#include "shell/window_state.h"
#include "shell/windows.h"

namespace vt::shell {
namespace {

// For types built in place from constructor arguments; objects that come from a factory or brace
// initialization go to states().manage directly. The reference returned is the registry's.
template <class T, class... Args>
T& manage(Args&&... args) {
  return states().manage<T>(std::make_shared<T>(std::forward<Args>(args)...));
}

// The site folder: `app` beside the program when it holds index.html, else the folder named
// by VELTRANE_DESKTOP_ROOT when that is an absolute path to an existing folder, else `app`
// all the same (every page then answers "Not found").
std::filesystem::path find_site_root() {
  std::filesystem::path candidate;
  if (auto exe = platform::exe_path(); exe && exe->has_parent_path()) candidate = exe->parent_path() / "app";
  std::error_code ec;
  // The error_code overloads do not throw: a path that cannot be examined counts as absent.
  if (!candidate.empty() && std::filesystem::exists(candidate / "index.html", ec)) return candidate;
  if (const char* env = std::getenv("VELTRANE_DESKTOP_ROOT")) {
    std::filesystem::path p(env);
    // A relative path is ignored, as its meaning would change with the working folder of each
    // start.
    if (!p.empty() && p.is_absolute() && std::filesystem::is_directory(p, ec)) return p;
  }
  // Empty when the program's own path is not known and the variable gave no usable folder.
  return candidate;
}

// Whether the hub has a saved window state, which decides only whether it opens maximized.
bool hub_has_saved_state(const Suite& suite) {
  // A portable copy keeps its places in the suite, so the suite must have been filled from
  // places.json before this is asked.
  if (portable_data_dir()) return suite.places.count("main") != 0;
  auto config = platform::config_home();
  if (!config) return false;
  // A file that is missing, does not parse or has no object at its root counts as no saved state.
  auto text = read_start_file(*config / config::kAppId / ".window-state.json");
  auto doc = text ? json::parse_strict(*text) : Result<json::Document>(err("missing"));
  return doc && doc->value.is_object() && doc->value.contains("main");
}

}  // namespace

void register_app_handlers(platform::App& app, const AppHooks& app_hooks) {
  app.register_scheme("veltrane", site_scheme_handler());
  platform::Hooks hooks;
  // The loaded flag set here for the main page is what the watchdog at the end of setup tests.
  // Labels other than "main" and "app-" ones leave no stage in the log.
  hooks.on_load = [](const std::string& label, platform::LoadEvent e) {
    bool finished = e == platform::LoadEvent::Finished;
    if (label == "main") {
      if (finished) startlog::set_main_page_loaded();
      startlog::log_stage(finished ? "main page finished loading" : "main page started loading");
    } else if (label.starts_with("app-")) {
      startlog::log_stage("window " + label + (finished ? " page finished loading" : " page started loading"));
    }
  };
  // The hook is copied into the closure, so the handler does not depend on app_hooks outliving
  // this call.
  hooks.on_destroyed = [destroyed = app_hooks.window_destroyed](const std::string& label) {
    if (destroyed) destroyed(states(), label);
  };
  hooks.on_title = [](const std::string& label, const std::string& title) {
    if (label.starts_with("popup-")) place_popup(label, title);
    else on_title_changed(app_host(), label, title);
  };
  hooks.on_new_window = [](const std::string& opener, const std::string& uri) { return on_new_window(opener, uri); };
  hooks.on_popup_shown = [](const std::string& label) { popup_shown(label); };
  platform::set_popup_built_hook([](const std::string& label) { popup_built(label); });
  platform::set_page_close_hook([](const std::string& label) { on_page_close(app_host(), label); });
  hooks.popup_frame_scripts.push_back(cookie_shim_script());
  hooks.on_navigate = [](const platform::NavigationRequest& r) { return window_navigation(r); };
  // Only app windows and popups get a download decision from on_download; any other window is
  // answered at once with no path. Each branch must pass on or call `decide`, or the download
  // would stay undecided.
  hooks.on_download = [](const std::string& label, const std::string&, const std::string& suggested,
                         std::function<void(std::optional<std::string>)> decide) {
    if (window_app_slug(label) || label.starts_with("popup-"))
      on_download(states().get<files::Grants>(), label, suggested, std::move(decide));
    else
      decide(std::nullopt);
  };
  app.set_hooks(std::move(hooks));
  // Bound before the invoke handler is made and installed, so the commands are in place before a
  // page's call can arrive. An unset hook is skipped.
  if (app_hooks.bind_commands) app_hooks.bind_commands();
  app.set_invoke_handler(invoke_handler());
  app.set_body_limits(body_limit);
}

// The result tells whether the thread started; the caller chooses whether that matters. The thread
// belongs to shell_threads, which the exit stops.
bool start_optional_thread(std::function<void()> fn) { return shell_threads().start(std::move(fn)); }

// A thread the shell cannot do without: failing to start it stops the program with the
// fatal text "failed to spawn thread" (the panic hook writes it to the start log).
// The failure never unwinds through the toolkit's frames: it ends the program where it is.
void start_needed_thread(std::function<void()> fn) {
  if (start_optional_thread(std::move(fn))) return;
  // Thrown and caught on the spot so that an exception is current when terminate runs: the
  // terminate handler can then read its text. A bare std::terminate would carry none.
  try {
    throw std::runtime_error("failed to spawn thread");
  } catch (...) {
    std::terminate();  // the panic hook writes the failure with its text
  }
}

// The one error returned is that of create_window, and it leaves before the main window's event
// handlers and the threads are set up.
Status setup(std::vector<std::string> args, std::string cwd, const AppHooks& hooks) {
  // A folder that cannot be written costs the log and the end lock, not the start.
  note_unwritable_app_data(startlog::open_file(app_data_path("startup.log")));

  auto root = find_site_root();
  ShellConfig config = read_shell_config(root);
  // Set after the file is read, because run has already settled whether this copy is portable. The
  // managed ShellConfig and the flags script below are both made from this value.
  config.portable = portable_data_dir().has_value();
  auto site_headers_list = site_headers(config.headers);

  auto places_path = app_data_path("places.json");
  auto places = read_places(places_path);
  auto& suite = manage<Suite>(root, places_path, std::move(places), config.suite);
  const SetupInputs inputs{config, root};
  // Each states_after_ hook runs at a fixed point and may rely on the states managed above it, not
  // on those below: this one finds Suite but not yet Site.
  if (hooks.states_after_suite) hooks.states_after_suite(inputs);
  states().manage<Site>(std::make_shared<Site>(Site{root, std::move(site_headers_list)}));
  if (hooks.states_after_site) hooks.states_after_site(inputs);

  auto popups_path = app_data_path("popup-windows.txt");
  manage<PopupState>(popups_path, read_popup_file(popups_path));
  if (hooks.states_after_popups) hooks.states_after_popups(inputs);
  startlog::log_stage("setup: config read, windows, protocol and engine state managed");

  auto grants_path = app_data_path("grants.json");
  states().manage<files::Grants>(files::Grants::load(grants_path, read_start_file(grants_path)));
  manage<files::Launch>();
  manage<Links>();
  manage<LaunchApps>();
  manage<ShellConfig>(config);
  if (hooks.states_after_config) hooks.states_after_config(inputs);
  states().manage<ShellFlags>(std::make_shared<ShellFlags>(ShellFlags{shell_flags_script(config)}));

  if (hooks.states_after_flags) hooks.states_after_flags(inputs);

  // Done before the window is built, so the arguments are in place before its page can load.
  hand_over_arguments(args, cwd);
  startlog::log_stage("setup: update check scheduled, launch arguments handed over");

  std::string title = config.name.empty() ? std::string(config::kProductName) : config.name;
  startlog::log_stage("setup: building the main window");
  bool saved = hub_has_saved_state(suite);
  auto& carry = states().manage<files::CarryState>(files::plan_carry(
      files::CarryPlanInput{config.suite, portable_data_dir().has_value(), platform::config_home(),
                            platform::data_home(), std::string(config::kAppId)},
      files::app_carry_windows()));
  // When there is something to carry, the hub opens on the carry page in place of the site's
  // index.
  std::string page = carry.plan_empty() ? "index.html" : ".shell/carry.html";
  platform::WindowOptions hub = build_window("main", app_url(page), title);
  hub.width = 1440;
  hub.height = 900;
  // Only the presence of a saved entry counts here, not whether its place is still visible. With
  // an entry for a monitor that is gone, no place is applied below and the hub opens at 1440 by
  // 900, not maximized.
  hub.maximized = !saved;
  const bool portable = portable_data_dir().has_value();
  bool hub_fullscreen = false, hub_decorated = true;
  {
    auto monitors = platform::App::get().monitors();
    std::optional<Place> place;
    if (portable) {
      place = visible_saved_place(suite, "main", monitors);
    } else if (auto st = read_hub_state(); st && place_visible(st->place, monitors)) {
      // Every kind the saver keeps comes back: size, position, maximized, full screen and
      // decorations (the window is shown as it was).
      place = st->place;
      hub_fullscreen = st->fullscreen;
      hub_decorated = st->decorated;
    }
    // Applied to the options, so the window is created at its place and does not jump there
    // afterwards.
    if (place) apply_place(hub, *place, platform::default_window_scale());
  }
  if (Status s = platform::App::get().create_window(hub); !s) return s;
  // Full screen and decorations are set by window label, so they have to wait until the window
  // exists. Only the installed copy's saved state can change them; a portable copy keeps the
  // defaults.
  if (hub_fullscreen) platform::App::get().set_fullscreen("main", true);
  if (!hub_decorated) platform::set_window_decorated("main", false);
  // Only a portable copy gets the handler that works on the suite's places; the later saver is
  // added for both kinds and told which one this is.
  if (portable) platform::App::get().add_window_event_handler("main", place_event_handler(suite, "main", "main"));
  platform::App::get().add_window_event_handler("main", save_main_place_later(!portable));
  platform::App::get().add_window_event_handler(
      "main", hub_drop_handler(app_host(), states().get<files::Grants>(), states().get<files::Launch>()));
  // Started after the last early return, so a failed window leaves no popup thread behind.
  start_needed_thread(popup_watch);
  startlog::log_stage("setup: main window built, waiting for its page");

  // Without its watchdog the start goes on: the watchdog only ever adds a line.
  start_optional_thread([] {
    set_thread_name("startlog-watchdog");
    // Sleeping through shell_threads lets the exit cut the 20 s short, which a plain
    // std::this_thread sleep would not. A false result ends the thread without a line.
    if (!shell_threads().sleep_for(std::chrono::seconds(20))) return;
    if (startlog::main_page_loaded()) return;
    // last_stage() is evaluated before log_stage runs, so it names the stage before this line and
    // not the line itself.
    startlog::log_stage(
        "WATCHDOG 20 s after the window was built and the main page has not finished loading; last stage "
        "before this line: " +
        startlog::last_stage());
  });
  return {};
}

// Runs in the copy that is already running. The arguments are handed over even when the main
// window is gone; only the focus depends on it.
void second_start(std::vector<std::string> argv, std::string cwd) {
  auto& app = platform::App::get();
  bool present = app.has_window("main");
  startlog::log_stage(std::string("a second start was handed to this running copy; main window present: ") +
                      (present ? "true" : "false"));
  // The first entry is dropped, as start_after_end does with its list. The test is needed because
  // erasing from an empty vector is undefined.
  if (!argv.empty()) argv.erase(argv.begin());
  hand_over_arguments(argv, cwd);
  if (present) app.focus_window("main");
}

}  // namespace vt::shell
