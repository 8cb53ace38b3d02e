#pragma once
// The window layer's way into the dispatcher: its invoke handler and body limits.
#include <string>

#include "platform/shell_app.h"

namespace vt::shell {
// The window layer's invoke handler: the dispatcher, and the not-found refusal.
platform::InvokeHandler invoke_handler();
// The window layer's body limits: a raw body's from the command table, the most an arena
// carries for every other body and command.
platform::BodyLimit body_limit(const std::string& command, bool raw);
}  // namespace vt::shell
