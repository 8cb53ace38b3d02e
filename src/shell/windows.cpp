/*
 * Opens, lists, focuses and closes the shell's windows for pages, and follows each app window
 * until it is destroyed. An open request is decoded by read_open_args, checked by the gates, given
 * a numbered label and then built on the main thread, where its event handler is attached. The
 * label ties the rest together: window_app_slug reads the app back from it for the window list and
 * for the key of the saved place. The hub page hears of opened, focused and closed windows through
 * a script call. Handlers hold the host, suite, grants and launch by reference, so these must
 * outlive the windows.
 */
#include "shell/windows.h"

#include "platform/page_channel.h"
#include "platform/window_hooks.h"
#include "shell/popups.h"
#include "shell/window_places.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <future>
#include <memory>

#include "common/resources.h"
#include "common/thread_name.h"
#include "shell/cookie_shim.h"
#include "files/grants.h"
#include "files/launch.h"
#include "shell/dispatcher.h"
#include "shell/shell_flags.h"
#include "shell/site_path.h"
#include "shell/site_scheme.h"
#include "shell/start_log.h"
#include "shell/states.h"
#include "shell/web_hooks.h"

namespace vt::shell {
namespace {

// Forwards to the platform application, looked up afresh on each call because there may be none.
// Without one, queries answer with nothing, setters do nothing, and create and focus return an
// error.
class AppHost final : public WindowHost {
 public:
  bool exists(const std::string& label) override { return app() && app()->has_window(label); }
  std::vector<std::string> labels() override { return app() ? app()->window_labels() : std::vector<std::string>{}; }
  std::optional<std::string> title(const std::string& label) override {
    return app() ? app()->window_title(label) : std::nullopt;
  }
  std::optional<bool> focused(const std::string& label) override {
    return app() ? app()->window_focused(label) : std::nullopt;
  }
  void set_title(const std::string& label, const std::string& title) override {
    if (app()) app()->set_title(label, title);
  }
  void eval(const std::string& label, const std::string& script) override {
    if (app()) app()->eval(label, script);
  }
  Status create(const platform::WindowOptions& options) override {
    if (!app()) return err("no application");
    return app()->create_window(options);
  }
  void add_event_handler(const std::string& label, platform::WindowEventHandler handler) override {
    if (app()) app()->add_window_event_handler(label, std::move(handler));
  }
  Status focus(const std::string& label) override {
    if (!exists(label)) return err("the window is gone");
    app()->focus_window(label);
    return {};
  }
  void request_close(const std::string& label) override {
    if (app()) app()->close_window(label);
  }
  std::optional<bool> is_fullscreen(const std::string& label) override {
    return app() ? app()->is_fullscreen(label) : std::nullopt;
  }
  void set_fullscreen(const std::string& label, bool on) override {
    if (app()) app()->set_fullscreen(label, on);
  }
  void call_page(const std::string& label, platform::PageCall call,
                 std::function<void(platform::PageAnswer)> done) override {
    // The callback is still answered when there is no application, so a caller waiting for it is
    // not left hanging.
    if (!app()) return done(platform::PageAnswer{platform::PageAnswer::Kind::NotTaken, {}, {}});
    // Straight to the page when its window has a channel up; the main loop otherwise.
    if (platform::call_page_channel(label, call, done)) return;
    platform::App::post([label, call = std::move(call), done = std::move(done)]() mutable {
      // Checked again because the application may have ended between the posting and the running
      // of this task.
      if (!app()) return done(platform::PageAnswer{platform::PageAnswer::Kind::NotTaken, {}, {}});
      app()->call_page(label, std::move(call), std::move(done));
    });
  }
  bool on_main(const std::function<void()>& fn) override {
    // On the main thread the function runs directly: posting it and then waiting would block the
    // very loop that has to run it.
    if (is_main_thread()) {
      fn();
      return true;
    }
    if (!platform::App::exists()) return false;
    auto done = std::make_shared<std::promise<bool>>();
    auto answer = done->get_future();
    platform::App::post([fn, done] {
      fn();
      done->set_value(true);
    });
    try {
      return answer.get();
    } catch (...) {
      return false;  // the loop ended with the task still queued
    }
  }

 private:
  static platform::App* app() { return platform::App::exists() ? &platform::App::get() : nullptr; }
};

// An app slug a page may open: 1 to 32 of a-z and 0-9, and not the hub's own.
bool plain_slug(std::string_view app) {
  // The slug becomes part of a site path and of a window label. Allowing no dots or slashes keeps
  // it to one path segment, and allowing no dash means the last dash of "app-notes-3" is the one
  // before the number.
  if (app.empty() || app.size() > 32 || app == "brevan") return false;
  return std::all_of(app.begin(), app.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// Accepts nothing, or a "?" followed by printable ASCII, 512 bytes in all at most. "?a=1" passes;
// "?a b" fails because a space is 0x20, below the lower bound. A "#" would start the URL's
// fragment, so it is refused. The unsigned cast makes bytes above 0x7F compare as large values,
// not negative ones.
bool good_search(std::string_view search) {
  if (search.empty()) return true;
  if (search.size() > 512 || search.front() != '?') return false;
  return std::all_of(search.begin(), search.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c >= 0x21 && c <= 0x7E && c != '#' && c != '\\';
  });
}

// Where an app window reopens: the place saved for its app while that is still on a screen.
std::optional<Place> visible_place(Suite& suite, const std::string& app) {
  if (!platform::App::exists()) return std::nullopt;
  // The monitors are asked for at opening time, so a place saved on a screen that has since been
  // removed is not used.
  return visible_saved_place(suite, app, platform::App::get().monitors());
}

std::string arg_error(std::string_view why) { return invalid_args_text("vt_windows_open", "args", why); }

}  // namespace

WindowHost& app_host() {
  // Created on first use and never deleted, so handlers and posted tasks can keep the reference
  // for the life of the process.
  static AppHost* host = new AppHost();
  return *host;
}

// The suite test comes first, so outside the suite even the hub gets the "off" answer.
Status hub_gate(std::string_view label, bool suite) {
  if (!suite) return err("off: not the suite");
  if (label != "main") return err("not_allowed: only the hub");
  return {};
}

// Size, position and maximized state are left to the caller; only the minimum size is set here.
platform::WindowOptions build_window(std::string label, std::string url, std::string title) {
  platform::WindowOptions w;
  w.label = std::move(label);
  w.url = std::move(url);
  w.title = std::move(title);
  w.min_width = 960;
  w.min_height = 600;
  w.invoke = true;
  w.guarded = true;  // the page stays on the site; outside addresses go to the system
  w.all_frame_scripts.push_back(cookie_shim_script());  // document.cookie, kept in local storage
  // The flags script and the bridge are both optional: when one is not found, the window is built
  // without it. When both are present, the flags script is listed first.
  if (auto* flags = states().find<ShellFlags>()) w.init_scripts.push_back(flags->script);
  if (auto bridge = resources::get("bridge.js")) w.init_scripts.emplace_back(*bridge);
  return w;
}

// Takes either an array in the order app, paths, search, such as ["notes", [], "?a=1"], or an
// object with those names. Only the app is required; the others keep their defaults when left out,
// and unknown object members are ignored.
Result<OpenArgs> read_open_args(const Json& value) {
  OpenArgs out;
  // Both helpers return the reason for a failure and nothing on success, so a filled `why` below
  // means that the conversion failed.
  auto text_list = [](const Json& v, std::vector<std::string>& into) -> std::optional<std::string> {
    if (auto why = conversion_error(commands::ArgType::TextList, v)) return why;
    into.clear();
    for (const Json& e : v) into.push_back(e.get<std::string>());
    return std::nullopt;
  };
  auto text = [](const Json& v, std::string& into) -> std::optional<std::string> {
    if (auto why = conversion_error(commands::ArgType::Text, v)) return why;
    into = v.get<std::string>();
    return std::nullopt;
  };
  if (value.is_array()) {
    if (value.size() > 3) return err(arg_error("invalid length " + std::to_string(value.size()) +
                                               ", expected fewer elements in array"));
    if (value.empty()) return err(arg_error("invalid length 0, expected struct OpenArgs with 3 elements"));
    if (auto why = text(value[0], out.app)) return err(arg_error(*why));
    if (value.size() > 1)
      if (auto why = text_list(value[1], out.paths)) return err(arg_error(*why));
    if (value.size() > 2)
      if (auto why = text(value[2], out.search)) return err(arg_error(*why));
    return out;
  }
  if (!value.is_object()) return err(arg_error(*conversion_error(commands::ArgType::Record, value, "OpenArgs")));
  auto app = value.find("app");
  if (app == value.end()) return err(arg_error("missing field `app`"));
  if (auto why = text(*app, out.app)) return err(arg_error(*why));
  if (auto p = value.find("paths"); p != value.end())
    if (auto why = text_list(*p, out.paths)) return err(arg_error(*why));
  if (auto s = value.find("search"); s != value.end())
    if (auto why = text(*s, out.search)) return err(arg_error(*why));
  return out;
}

// Changes nothing, so a refused request leaves no label, grant or pending file behind. The order
// matters: the slug's characters are checked before the slug is put into a path.
Status open_app_window_gates(const std::string& caller, const Suite& suite, const files::Grants& grants,
                             const OpenArgs& args) {
  if (!suite.suite) return err("off: not the suite");
  if (caller != "main") return err("not_allowed: only the hub opens windows");
  if (!plain_slug(args.app)) return err("unknown app");
  // A well-formed slug is not enough: the app's index page must also resolve under the suite's
  // root.
  if (!site_path(suite.root, "/apps/" + args.app + "/index.html")) return err("unknown app " + args.app);
  if (!good_search(args.search)) return err("bad search");
  // One path without a grant refuses the whole request, not just that file.
  for (const auto& p : args.paths)
    if (!files::grant_allows(grants, p)) return err("not_allowed: " + p);
  return {};
}

Result<std::string> open_app_window(WindowHost& host, const std::string& caller, Suite& suite,
                                    files::Grants& grants, files::Launch& launch, const OpenArgs& args) {
  if (Status gate = open_app_window_gates(caller, suite, grants, args); !gate) return std::move(gate).take_error();

  // The atomic step gives each opening its own number, even from several threads. A number is used
  // up even when the build fails, so gaps are normal.
  const std::uint32_t number = suite.next_app.fetch_add(1);
  const std::string label = "app-" + args.app + "-" + std::to_string(number);
  if (!args.paths.empty()) {
    for (const auto& p : args.paths) files::grant_opened_file(grants, p);
    std::lock_guard lock(suite.pending_mu);
    // Filed before the window is created, so the entry is in place by the time its page can run.
    // The window's Destroyed event removes it.
    suite.pending_files[label] = args.paths;
  }
  const std::string url = app_url("apps/" + args.app + "/index.html" + args.search);

  // Starts as the failure answer and is replaced by the label only at the end of the task. The
  // task can write to it by reference because on_main waits for it.
  Result<std::string> answer = err("error: the window could not be built");
  bool ran = host.on_main([&] {
    platform::WindowOptions w = build_window(label, url, args.app);
    // A saved place that is still on a screen wins; otherwise the window opens maximized, with
    // 1440 x 900 as its size.
    if (auto place = visible_place(suite, args.app)) {
      apply_place(w, *place, platform::default_window_scale());
    } else {
      w.width = 1440;
      w.height = 900;
      w.maximized = true;
    }
    if (Status built = host.create(w); !built) {
      answer = std::move(built).take_error();
      return;
    }
    // Reached only after a successful build, so a failed one attaches no handler and sends the hub
    // no notice.
    host.add_event_handler(label, app_window_event(host, suite, grants, launch, label));
    startlog::log_stage("app window " + label + " built");
    notify_hub_windows(host, "opened", label);
    answer = label;
  });
  // Here the task did not run, which is a different case from a window that could not be built.
  if (!ran) return err("error: the shell is closing");
  return answer;
}

void notify_hub_windows(WindowHost& host, std::string_view type, const std::string& label) {
  // Without a hub window the notice is dropped, not queued.
  if (!host.exists("main")) return;
  Json notice = Json::object();
  notice["id"] = label;
  notice["type"] = std::string(type);
  // The test before the call makes this do nothing while the hub page has not defined the
  // function. The JSON text serves as the script's argument, for example
  // {"id":"app-notes-3","type":"opened"}, with the label escaped by the writer.
  host.eval("main", "window.__vtDesktopWindows&&window.__vtDesktopWindows(" +
                        notice.dump(-1, ' ', false, Json::error_handler_t::replace) + ")");
}

platform::WindowEventHandler app_window_event(WindowHost& host, Suite& suite, files::Grants& grants,
                                              files::Launch& launch, std::string label) {
  return [&host, &suite, &grants, &launch, label = std::move(label)](
             const std::string&, const platform::WindowEvent& event) {
    using K = platform::WindowEventKind;
    // Runs before the switch, so on a close request the place is saved before the pop-ups are
    // closed. The key is the app and not the label: "app-notes-1" and "app-notes-2" share one
    // place, and the last one stored wins.
    if (auto app = window_app_slug(label))
      place_event(suite, *app, [&] { return read_geometry(label); }, event);
    switch (event.kind) {
      case K::Moved:
      case K::Resized: break;
      case K::CloseRequested: close_popups_of(label); break;
      case K::Destroyed: {
        {
          // The inner scope releases the lock before the hub is notified.
          std::lock_guard lock(suite.pending_mu);
          suite.pending_files.erase(label);
        }
        notify_hub_windows(host, "closed", label);
        break;
      }
      case K::Focused: notify_hub_windows(host, "focus", label); break;
      case K::FilesDropped: drop_files(host, grants, launch, label, event.paths); break;
      case K::Unfocused: break;
    }
  };
}

CommandResult vt_windows_open(WindowHost& host, const std::string& caller, Suite& suite, files::Grants& grants,
                              files::Launch& launch, const Json& args) {
  auto open = read_open_args(args);
  if (!open) return std::move(open).take_error();
  // Refusals and build failures both return their own text to the page; success returns the new
  // label as the id.
  auto label = open_app_window(host, caller, suite, grants, launch, *open);
  if (!label) return std::move(label).take_error();
  Json answer = Json::object();
  answer["id"] = *label;
  return Answer(std::move(answer));
}

CommandResult vt_windows_list(WindowHost& host, const Suite& suite) {
  if (!suite.suite) return err("off: not the suite");
  // Entries keep their declared member order: id, app, title, focused.
  std::vector<OrderedJson> entries;
  for (const auto& label : host.labels()) {
    auto app = window_app_slug(label);
    // Windows whose label names no app, such as "account", are left out; the hub is listed under
    // "brevan".
    if (!app) continue;
    OrderedJson e = OrderedJson::object();
    e["id"] = label;
    e["app"] = *app;
    // A title or focus state that cannot be read, for instance because the window has closed since
    // the labels were taken, becomes an empty title or false.
    e["title"] = host.title(label).value_or("");
    e["focused"] = host.focused(label).value_or(false);
    entries.push_back(std::move(e));
  }
  // The hub comes first and the rest follow in plain text order, so "app-notes-10" sorts before
  // "app-notes-2". The first test applies only when exactly one of the two is the hub.
  std::stable_sort(entries.begin(), entries.end(), [](const OrderedJson& a, const OrderedJson& b) {
    const auto& la = a["id"].get_ref<const std::string&>();
    const auto& lb = b["id"].get_ref<const std::string&>();
    if ((la == "main") != (lb == "main")) return la == "main";
    return la < lb;
  });
  return Answer(OrderedJson(std::move(entries)));
}

CommandResult vt_windows_focus(WindowHost& host, const Suite& suite, const std::string& id) {
  if (!suite.suite) return err("off: not the suite");
  // Existing is not enough: the label must also name an app or the hub, so "account" is unknown
  // here even while it is open.
  if (!window_app_slug(id) || !host.exists(id)) return err("unknown window");
  if (Status s = host.focus(id); !s) return std::move(s).take_error();
  return Answer(Json(nullptr));
}

CommandResult vt_windows_focus_hub(WindowHost& host, const Suite& suite) {
  if (!suite.suite) return err("off: not the suite");
  if (!host.exists("main")) return err("no hub");
  if (Status s = host.focus("main"); !s) return std::move(s).take_error();
  return Answer(Json(nullptr));
}

CommandResult vt_set_fullscreen(WindowHost& host, const std::string& caller, bool on) {
  auto now = host.is_fullscreen(caller);
  // Calls the host only for a real change. An unreadable state counts as not full screen: turning
  // on still goes through, turning off does nothing.
  if (now ? *now != on : on) host.set_fullscreen(caller, on);
  return Answer(Json(nullptr));
}

CommandResult vt_is_fullscreen(WindowHost& host, const std::string& caller) {
  return Answer(Json(host.is_fullscreen(caller).value_or(false)));
}

CommandResult vt_close_window(WindowHost& host, const std::string& caller) {
  // Other callers, the hub among them, get the same null answer but nothing is closed. For an app
  // window the request leads to its CloseRequested event, where its place is saved.
  if (caller == "account" || caller.starts_with("app-")) host.request_close(caller);
  return Answer(Json(nullptr));
}

CommandResult vt_test_windows() { return err("not in release builds"); }

}  // namespace vt::shell
