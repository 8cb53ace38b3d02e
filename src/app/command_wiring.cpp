/*
 * Gathers the bind_commands() of seven namespaces into one function, which app_hooks() hands to
 * the shell as its hook for binding commands.
 */
#include "app/command_wiring.h"

#include "account/commands.h"
#include "ai/commands.h"
#include "devices/commands.h"
#include "engines/commands.h"
#include "files/commands.h"
#include "live/commands.h"
#include "shell/commands.h"

namespace vt::app {

void bind_all_commands() {
  shell::bind_commands();
  files::bind_commands();
  account::bind_commands();
  live::bind_commands();
  engines::bind_commands();
  devices::bind_commands();
  ai::bind_commands();
}

}  // namespace vt::app
