#include "shell/invoke_handler.h"

#include "shell/command_table.h"
#include "shell/dispatcher.h"

namespace vt::shell {

platform::InvokeHandler invoke_handler() {
  return [](platform::Invoke invoke, platform::InvokeResponder respond) {
    std::string name = invoke.command;
    if (!dispatch(std::move(invoke), respond)) respond(platform::InvokeReply::error(not_found_text(name)));
  };
}

platform::BodyLimit body_limit(const std::string& command, bool raw) {
  // A JSON form of the bytes (numbers, Base64) is longer than the bytes: only the command's
  // own reading of it can tell.
  const commands::Command* c = commands::find(command);
  if (!raw || !c || c->body_limit == 0) return platform::default_body_limit();
  return {c->body_limit, std::string(c->too_large)};
}

}  // namespace vt::shell
