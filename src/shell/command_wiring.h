#pragma once
// Binds every concern's commands to the dispatcher and gives the window layer its invoke
// handler.
#include <string>

#include "platform/shell_app.h"

namespace vt::shell {
// Calls each concern's bind_commands() in turn.
void bind_all_commands();
// The window layer's invoke handler: the dispatcher, and the not-found refusal.
platform::InvokeHandler invoke_handler();
// The window layer's body limits: a raw body's from the command table, the most an arena
// carries for every other body and command.
platform::BodyLimit body_limit(const std::string& command, bool raw);
}  // namespace vt::shell
