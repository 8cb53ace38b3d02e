#pragma once
// Binds this concern's commands to the dispatcher.
namespace vt::account {
void bind_commands();
}  // namespace vt::account
