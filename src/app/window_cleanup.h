#pragma once
// What a destroyed window held of devices, live sessions and render nodes ends with it.
#include <string>

namespace vt::shell {
class StateRegistry;
}

namespace vt::app {
// Closes, in order, the window's device queues, its live-session connections and hosted
// session, then its render-node offer and connections. States that do not exist are skipped.
void window_destroyed(shell::StateRegistry& registry, const std::string& label);
}  // namespace vt::app
