#pragma once
// Binds this concern's commands to the dispatcher.
namespace vt::ai {
void bind_commands();
}  // namespace vt::ai
