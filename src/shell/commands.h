#pragma once
// Binds this concern's commands to the dispatcher.
namespace vt::shell {
void bind_commands();
}  // namespace vt::shell
