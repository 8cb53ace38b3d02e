#pragma once
// Binds every concern's commands to the dispatcher.

namespace vt::app {
// Calls each concern's bind_commands() in turn.
void bind_all_commands();
}  // namespace vt::app
