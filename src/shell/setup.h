#pragma once
// Setup: the one step that turns the built application into a running shell.
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"

namespace vt::platform {
class App;
}

namespace vt::shell {
struct AppHooks;
// Registers the site scheme, the window hooks (a destroyed window's clean-up among them) and
// the command dispatcher, with every command the hooks bind.
void register_app_handlers(platform::App& app, const AppHooks& hooks);
// Runs once on the main thread before the event loop; the hooks make the other concerns'
// states at their places.
Status setup(std::vector<std::string> args, std::string cwd, const AppHooks& hooks);
// A thread the start can go on without: false when it could not be started.
bool start_optional_thread(std::function<void()> fn);
// A thread the shell cannot do without: failing to start it stops the program with the
// fatal text "failed to spawn thread".
void start_needed_thread(std::function<void()> fn);
// A later start handed its arguments (program path first) and working folder over.
void second_start(std::vector<std::string> argv, std::string cwd);
}  // namespace vt::shell
