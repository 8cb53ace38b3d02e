/*
 * Holds the one process-wide registry, never destroyed, and ends the process, after logging the
 * type's name, when a required state is missing.
 */
#include "shell/states.h"

#include <cstdio>
#include <cstdlib>

#include "shell/start_log.h"

namespace vt::shell {

void StateRegistry::missing(const std::string& name) {
  std::string text = "state not managed: " + name;
  startlog::log_panic(text.c_str(), false);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
}

StateRegistry& states() {
  static StateRegistry* r = new StateRegistry();
  return *r;
}

}  // namespace vt::shell
