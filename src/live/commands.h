#pragma once
// Binds this concern's commands to the dispatcher.
namespace vt::live {
void bind_commands();
}  // namespace vt::live
