#pragma once
// The program's assembly: what every concern above the shell's frame hands it.
#include "shell/app_hooks.h"

namespace vt::app {
// The states, commands, window clean-up and exit step of every concern.
shell::AppHooks app_hooks();
}  // namespace vt::app
