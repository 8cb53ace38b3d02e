#include "app/window_cleanup.h"

#include "devices/devices.h"
#include "devices/render_nodes.h"
#include "live/live_sessions.h"
#include "shell/states.h"

namespace vt::app {

void window_destroyed(shell::StateRegistry& registry, const std::string& label) {
  if (auto* devs = registry.find<devices::Devices>()) devices::close_window_devices(*devs, label);
  if (auto* live = registry.find<live::LiveSessions>()) {
    // The ids are collected under the lock and closed after it, since closing takes it again.
    for (auto id : live::page_conn_ids_of(*live, label)) live::close_page_conn(*live, id);
    live::end_window_session(*live, label);
  }
  if (auto* nodes = registry.find<devices::RenderNodes>()) {
    devices::stop_advertising(*nodes, label);
    for (auto id : devices::render_conn_ids_of(*nodes, label)) devices::remove_connection(*nodes, id);
  }
}

}  // namespace vt::app
