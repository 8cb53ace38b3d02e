#include "shell/command_wiring.h"

#include "files/carry.h"
#include "files/dialogs.h"
#include "files/file_commands.h"
#include "files/grants.h"
#include "files/launch.h"
#include "files/print.h"
#include "shell/dispatcher.h"
#include "shell/launch_args.h"
#include "shell/shell_config.h"
#include "shell/shell_info.h"
#include "shell/states.h"
#include "shell/sync_badge.h"
#include "shell/window_state.h"
#include "shell/windows.h"

namespace vt::shell {
namespace {

std::string text_arg(const Call& call, const char* key) { return call.args.at(key).get<std::string>(); }

template <class State>
Handler with_state(CommandResult (*fn)(State&, const Call&)) {
  return [fn](const Call& call) { return fn(states().get<State>(), call); };
}

}  // namespace

void bind_commands() {
  bind_command("vt_info", [](const Call& c) { return vt_info(states().get<ShellConfig>(), c.window); });
  bind_command("vt_device_name", [](const Call&) { return vt_device_name(); });
  bind_command("vt_open_url", [](const Call& c) { return vt_open_url(text_arg(c, "url")); });
  bind_command("vt_startlog_mark", [](const Call& c) { return vt_startlog_mark(c.window, text_arg(c, "stage")); });
  bind_command("vt_startlog_summary", [](const Call&) { return vt_startlog_summary(); });
  bind_command("vt_startlog_text", [](const Call& c) {
    const Json* p = member(c, "previous");
    return vt_startlog_text(p ? std::optional<bool>(p->get<bool>()) : std::nullopt);
  });

  bind_command("vt_read_file", with_state(&files::vt_read_file));
  bind_command("vt_write_file", with_state(&files::vt_write_file));
  bind_command("vt_create_file_exclusive", with_state(&files::vt_create_file_exclusive));
  bind_command("vt_remove_file", with_state(&files::vt_remove_file));
  bind_command("vt_stat", with_state(&files::vt_stat));
  bind_command("vt_list_dir", with_state(&files::vt_list_dir));

  // Windows, dialogs and what the hub is handed from outside.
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
  bind_command("vt_set_fullscreen",
               [](const Call& c) { return vt_set_fullscreen(app_host(), c.window, c.args.at("on").get<bool>()); });
  bind_command("vt_is_fullscreen", [](const Call& c) { return vt_is_fullscreen(app_host(), c.window); });
  bind_command("vt_close_window", [](const Call& c) { return vt_close_window(app_host(), c.window); });
  bind_command("vt_test_windows", [](const Call&) { return vt_test_windows(); });
  bind_command("vt_links_launch", [](const Call& c) { return vt_links_launch(states().get<Links>(), c.window); });
  bind_command("vt_launch_apps", [](const Call& c) { return vt_launch_apps(states().get<LaunchApps>(), c.window); });
  bind_command("vt_launch_files", [](const Call& c) {
    return files::vt_launch_files(states().get<files::Launch>(), states().get<Suite>(), c.window);
  });
  auto dialog = [](CommandResult (*fn)(files::Grants&, const std::string&, const files::DialogOpts&,
                                       const files::DialogRunner&)) {
    return [fn](const Call& c) -> CommandResult {
      auto opts = files::read_dialog_opts(c.command, c.args.at("opts"));
      if (!opts) return std::move(opts).take_error();
      return fn(states().get<files::Grants>(), c.window, *opts, files::native_dialog_runner());
    };
  };
  bind_command("vt_open_dialog", dialog(&files::vt_open_dialog));
  bind_command("vt_save_dialog", dialog(&files::vt_save_dialog));
  bind_command("vt_open_folder_dialog", dialog(&files::vt_open_folder_dialog));

  // Carry-over of the former apps' data, and the hub's sync sign.
  bind_command("vt_carry_plan", with_state(&files::vt_carry_plan));
  bind_command("vt_carry_put", with_state(&files::vt_carry_put));
  bind_command("vt_carry_take", with_state(&files::vt_carry_take));
  bind_command("vt_carry_done", [](const Call& c) {
    return files::vt_carry_done(states().get<files::CarryState>(), states().get<files::Grants>(), c);
  });
  bind_command("vt_sync_badge", [](const Call& c) { return vt_sync_badge(c, app_hub_icon()); });

  // Printing through the system's print server; both run on a worker.
  bind_command("vt_printers_list", [](const Call&) { return files::vt_printers_list(files::cups_backend()); });
  bind_command("vt_print", [](const Call& c) { return files::vt_print(files::cups_backend(), c); });
}

platform::InvokeHandler invoke_handler() {
  return [](platform::Invoke invoke, platform::InvokeResponder respond) {
    std::string name = invoke.command;
    if (!dispatch(std::move(invoke), respond)) respond(platform::InvokeReply::error(not_found_text(name)));
  };
}

}  // namespace vt::shell
