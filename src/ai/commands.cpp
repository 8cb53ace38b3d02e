#include "ai/commands.h"

#include "ai/control.h"
#include "shell/binding.h"
#include "shell/window_state.h"

namespace vt::ai {

using shell::bind_command;
using shell::Call;
using shell::states;

void bind_commands() {
  // The local MCP server; only the hub drives it.
  auto plain = [](CommandResult (*fn)(Control&, const shell::Suite&, const std::string&)) {
    return [fn](const Call& c) { return fn(states().get<Control>(), states().get<shell::Suite>(), c.window); };
  };
  bind_command("vt_control_start", plain(&vt_control_start));
  bind_command("vt_control_stop", plain(&vt_control_stop));
  bind_command("vt_control_server", plain(&vt_control_server));
  bind_command("vt_control_new_token", plain(&vt_control_new_token));
  bind_command("vt_control_drop_session", [](const Call& c) {
    return vt_control_drop_session(states().get<Control>(), states().get<shell::Suite>(), c.window,
                                   shell::text_arg(c, "id"));
  });
  bind_command("vt_control_reply", [](const Call& c) {
    const auto* missing = shell::member(c, "missing");
    return vt_control_reply(states().get<Control>(), c.window, c.args.at("id").get<std::uint64_t>(),
                            c.args.at("answer"), missing && missing->get<bool>());
  });
}

}  // namespace vt::ai
