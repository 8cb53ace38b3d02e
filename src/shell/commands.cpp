/*
 * Gives each command of this concern a small handler that fetches what the command needs and
 * passes it to the function doing the work. The dispatcher stores these handlers at startup and
 * runs one per invoke, after take_arguments() has accepted the call. A handler takes its inputs
 * from the call, the process's state registry or the app host, and its result becomes the page's
 * answer.
 */
#include "shell/commands.h"

#include "files/grants.h"
#include "files/launch.h"
#include "shell/binding.h"
#include "shell/launch_args.h"
#include "shell/popups.h"
#include "shell/shell_config.h"
#include "shell/shell_info.h"
#include "shell/sync_badge.h"
#include "shell/window_state.h"
#include "shell/windows.h"

namespace vt::shell {

// Run once per set of bindings: a second run leaves the first handlers in place and records a
// wiring fault for each name.
void bind_commands() {
  // The state is looked up inside the handler, so it has to be registered by the time of the call,
  // not when binding.
  bind_command("vt_info", [](const Call& c) { return vt_info(states().get<ShellConfig>(), c.window); });
  bind_command("vt_device_name", [](const Call&) { return vt_device_name(); });
  bind_command("vt_open_url", [](const Call& c) { return vt_open_url(text_arg(c, "url")); });
  bind_command("vt_startlog_mark", [](const Call& c) { return vt_startlog_mark(c.window, text_arg(c, "stage")); });
  bind_command("vt_startlog_summary", [](const Call&) { return vt_startlog_summary(); });
  bind_command("vt_startlog_text", [](const Call& c) {
    // member() gives nullptr for both a missing and a null "previous", so either one arrives as
    // nullopt, distinct from an explicit false.
    const Json* p = member(c, "previous");
    return vt_startlog_text(p ? std::optional<bool>(p->get<bool>()) : std::nullopt);
  });

  // Windows and what the hub is handed from outside.
  bind_command("vt_windows_open", [](const Call& c) {
    auto& s = states();
    return vt_windows_open(app_host(), c.window, s.get<Suite>(), s.get<files::Grants>(), s.get<files::Launch>(),
                           c.args.at("args"));
  });
  bind_command("vt_windows_list", [](const Call&) { return vt_windows_list(app_host(), states().get<Suite>()); });
  bind_command("vt_windows_focus",
               [](const Call& c) { return vt_windows_focus(app_host(), states().get<Suite>(), text_arg(c, "id")); });
  bind_command("vt_windows_focus_hub",
               [](const Call&) { return vt_windows_focus_hub(app_host(), states().get<Suite>()); });
  // at() throws if "on" is absent; the dispatcher's run() would turn that into an error reply.
  bind_command("vt_set_fullscreen",
               [](const Call& c) { return vt_set_fullscreen(app_host(), c.window, c.args.at("on").get<bool>()); });
  bind_command("vt_is_fullscreen", [](const Call& c) { return vt_is_fullscreen(app_host(), c.window); });
  bind_command("vt_close_window", [](const Call& c) { return vt_close_window(app_host(), c.window); });
  bind_command("vt_test_windows", [](const Call&) { return vt_test_windows(); });
  bind_command("vt_links_launch", [](const Call& c) { return vt_links_launch(states().get<Links>(), c.window); });
  bind_command("vt_launch_apps", [](const Call& c) { return vt_launch_apps(states().get<LaunchApps>(), c.window); });
  bind_command("vt_sync_badge", [](const Call& c) { return vt_sync_badge(c, app_hub_icon()); });
  bind_command("vt_popup_restore",
               [](const Call& c) { return vt_popup_restore(states().get<PopupState>(), c.window); });
}

}  // namespace vt::shell
