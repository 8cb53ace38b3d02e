#include "app/app_hooks.h"

#include <chrono>
#include <memory>
#include <mutex>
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
#include "devices/readable_waits.h"
#include "devices/render_nodes.h"
#include "devices/scanners.h"
#include "engines/engine_jobs.h"
#include "live/live_sessions.h"
#include "net/http_client.h"
#include "net/io_thread.h"
#include "platform/package_system.h"
#include "platform/shell_app.h"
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

// How long the exit waits for the join connections' sockets to close on their way out.
constexpr std::chrono::milliseconds kJoinCloseBound{1000};

// The concerns' threads, after every window's clean-up: each stop lets go of what it holds and
// joins its threads. Live sessions first (their page connections and servers), then the MCP
// server, the engine jobs, the sign-in waits and the device waits, then the network threads
// they all used.
void stop_concerns() {
  auto& registry = shell::states();
  if (auto* live = registry.find<live::LiveSessions>()) live::stop_live_sessions(*live);
  if (auto* control = registry.find<ai::Control>()) ai::stop_control(*control);
  // Jobs are cancelled and joined; the folders of jobs never fetched go with the process.
  if (auto* jobs = registry.find<engines::EngineJobs>()) engines::stop_engine_jobs(*jobs);
  if (auto* plc = registry.find<devices::PlcHub>()) devices::stop_plc(*plc);
  // The windows' clean-up told every device reader to end.
  devices::reader_threads().stop();
  // The mDNS daemons' threads end as the daemons go (the live one went with the sessions).
  if (auto* nodes = registry.find<devices::RenderNodes>()) {
    std::lock_guard lock(nodes->mdns_mu);
    nodes->mdns.reset();
  }
  if (auto* scanners = registry.find<devices::Scanners>()) {
    std::lock_guard lock(scanners->browser_mu);
    scanners->browser.reset();
  }
  account::stop_signin_timers();
  devices::stop_readable_waits();
  net::stop_join_io(kJoinCloseBound);
  net::stop_network_thread();
}

// The exit, on the main thread once its loop has ended: every window still open ends what it
// held as its close would (a hosted session ends, its page connections close), then the
// concerns stop with the loop still turning.
void exit_step() {
  auto& registry = shell::states();
  if (platform::App::exists())
    for (const auto& label : platform::App::get().window_labels()) window_destroyed(registry, label);
  platform::App::run_off_main(stop_concerns);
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
  h.exit_requested = exit_step;
  return h;
}

}  // namespace vt::app
