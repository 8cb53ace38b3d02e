#pragma once
// Binds this concern's commands to the dispatcher.
namespace vt::engines {
void bind_commands();
}  // namespace vt::engines
