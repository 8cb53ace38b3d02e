#pragma once
// Setup: the one step that turns the built application into a running shell.
#include <string>
#include <vector>

#include "common/result.h"

namespace vt::platform {
class App;
}

namespace vt::shell {
// Registers the site scheme, the command dispatcher and the window hooks.
void register_app_handlers(platform::App& app);
// Runs once on the main thread before the event loop.
Status setup(std::vector<std::string> args, std::string cwd);
// A later start handed its arguments (program path first) and working folder over.
void second_start(std::vector<std::string> argv, std::string cwd);
}  // namespace vt::shell
