#pragma once
// Binds every built command's handler to the dispatcher and gives the window layer its invoke
// handler.
#include "platform/shell_app.h"

namespace vt::shell {
void bind_commands();
// The window layer's invoke handler: the dispatcher, and the not-found refusal.
platform::InvokeHandler invoke_handler();
}  // namespace vt::shell
