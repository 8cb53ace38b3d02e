/*
 * Connects the commands of seven concerns to the process's dispatcher and turns an invoke whose
 * name dispatch() does not know into a not-found reply.
 */
#include "shell/command_wiring.h"

#include "account/commands.h"
#include "ai/commands.h"
#include "devices/commands.h"
#include "engines/commands.h"
#include "files/commands.h"
#include "live/commands.h"
#include "shell/commands.h"
#include "shell/dispatcher.h"

namespace vt::shell {

void bind_all_commands() {
  shell::bind_commands();
  files::bind_commands();
  account::bind_commands();
  live::bind_commands();
  engines::bind_commands();
  devices::bind_commands();
  ai::bind_commands();
}

platform::InvokeHandler invoke_handler() {
  return [](platform::Invoke invoke, platform::InvokeResponder respond) {
    // Copied first because the invoke is moved into dispatch(), yet a refusal still needs the
    // name.
    std::string name = invoke.command;
    if (!dispatch(std::move(invoke), respond)) respond(platform::InvokeReply::error(not_found_text(name)));
  };
}

}  // namespace vt::shell
