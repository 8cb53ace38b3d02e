#include "app/app_hooks.h"

#include <memory>
#include <utility>

#include "account/account_state.h"
#include "account/updates.h"
#include "ai/ask_keys.h"
#include "ai/control.h"
#include "app/command_wiring.h"
#include "app/window_cleanup.h"
#include "devices/devices.h"
#include "devices/live_net_sockets.h"
#include "devices/machines.h"
#include "devices/plc.h"
#include "devices/render_nodes.h"
#include "devices/scanners.h"
#include "engines/engine_jobs.h"
#include "live/live_sessions.h"
#include "platform/package_system.h"
#include "shell/app_config.h"
#include "shell/process_start.h"
#include "shell/setup.h"
#include "shell/shell_config.h"
#include "shell/shell_info.h"
#include "shell/states.h"

namespace vt::app {
namespace {

template <class T, class... Args>
T& manage(Args&&... args) {
  return shell::states().manage<T>(std::make_shared<T>(std::forward<Args>(args)...));
}

}  // namespace

shell::AppHooks app_hooks() {
  shell::AppHooks h;
  h.states_after_suite = [](const shell::SetupInputs& in) {
    manage<live::LiveSessions>(in.site_root, in.config.suite);
    manage<devices::RenderNodes>(in.config.suite);
    manage<devices::Scanners>();
  };
  h.states_after_site = [](const shell::SetupInputs&) {
    manage<engines::EngineJobs>();
    manage<devices::PlcHub>();
    manage<devices::PlcClient>();
    manage<devices::LiveNetSockets>();
    manage<devices::Devices>();
    manage<devices::Machines>();
  };
  h.states_after_popups = [](const shell::SetupInputs&) {
    manage<ai::Control>();
    manage<ai::AskKeys>();
  };
  h.states_after_config = [](const shell::SetupInputs& in) {
    manage<account::Account>(in.config, shell::device_name(), account::build_settings(), account::program_links());
  };
  h.states_after_flags = [](const shell::SetupInputs& in) {
    auto updates = account::create_updates(in.config.updates, in.config.portable, platform::system_packages(),
                                           shell::app_data_path("updates.json"));
    shell::states().manage<account::Updates>(updates);
    account::record_finished_install(*updates, config::kVersion);
    if (account::update_thread_wanted(*updates))
      shell::start_needed_thread([updates] { account::update_check_thread(updates); });
  };
  h.bind_commands = bind_all_commands;
  h.window_destroyed = window_destroyed;
  h.exit_requested = [] {
    // Job folders of jobs never fetched go with the process.
    if (auto* jobs = shell::states().find<engines::EngineJobs>()) engines::remove_registered_job_folders(*jobs);
  };
  return h;
}

}  // namespace vt::app
