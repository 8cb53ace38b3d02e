#pragma once
// Binds every concern's commands to the dispatcher and gives the window layer its invoke
// handler.
#include "platform/shell_app.h"

namespace vt::shell {
// Calls each concern's bind_commands() in turn.
void bind_all_commands();
// The window layer's invoke handler: the dispatcher, and the not-found refusal.
platform::InvokeHandler invoke_handler();
}  // namespace vt::shell
