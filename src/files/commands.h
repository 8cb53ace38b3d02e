#pragma once
// Binds this concern's commands to the dispatcher.
namespace vt::files {
void bind_commands();
}  // namespace vt::files
