#include "shell/command_wiring.h"

#include "files/file_commands.h"
#include "files/grants.h"
#include "shell/dispatcher.h"
#include "shell/shell_config.h"
#include "shell/shell_info.h"
#include "shell/states.h"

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
}

platform::InvokeHandler invoke_handler() {
  return [](platform::Invoke invoke, platform::InvokeResponder respond) {
    std::string name = invoke.command;
    if (!dispatch(std::move(invoke), respond)) respond(platform::InvokeReply::error(not_found_text(name)));
  };
}

}  // namespace vt::shell
