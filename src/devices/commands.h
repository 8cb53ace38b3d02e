#pragma once
// Binds this concern's commands to the dispatcher.
namespace vt::devices {
void bind_commands();
}  // namespace vt::devices
