#include "engines/commands.h"

#include "engines/addon_jobs.h"
#include "engines/addon_rules.h"
#include "engines/bambu_connect.h"
#include "engines/engine_jobs.h"
#include "engines/engine_table.h"
#include "engines/slicer_jobs.h"
#include "engines/engines_conf.h"
#include "engines/unreal_link.h"
#include "engines/viewer_hand_off.h"
#include "shell/binding.h"

namespace vt::engines {

using shell::bind_command;
using shell::Call;
using shell::states;
using shell::text_arg;

namespace {
std::uint64_t job_arg(const Call& c) { return c.args.at("job").get<std::uint64_t>(); }
}  // namespace

void bind_commands() {
  // The engine table: the search and the dialog run on the blocking pool.
  bind_command("vt_engine_list", [](const Call&) { return vt_engine_list(SearchPlaces::of_system()); });
  bind_command("vt_engine_find",
               [](const Call& c) { return vt_engine_find(SearchPlaces::of_system(), text_arg(c, "engine")); });
  bind_command("vt_engine_pick", [](const Call& c) {
    return vt_engine_pick(SearchPlaces::of_system(), c.window, text_arg(c, "engine"));
  });
  bind_command("vt_engine_forget",
               [](const Call& c) { return vt_engine_forget(SearchPlaces::of_system(), text_arg(c, "engine")); });

  // Slicing a plate: the search on the blocking pool, the slicer on the job's own thread.
  bind_command("vt_engine_start", [](const Call& c) { return vt_engine_start(states().get<EngineJobs>(), c); });

  // Add-on engines: the lookup, the dialogs and the consent box run on the blocking pool.
  bind_command("vt_engine_addon_find", [](const Call& c) { return vt_engine_addon_find(c); });
  bind_command("vt_engine_addon_pick", [](const Call& c) { return vt_engine_addon_pick(c); });
  bind_command("vt_engine_addon_start",
               [](const Call& c) { return vt_engine_addon_start(states().get<EngineJobs>(), c); });

  // Hand-offs: to a viewer, an Unreal project and Bambu Connect.
  bind_command("vt_engine_open_list", [](const Call&) { return vt_engine_open_list(); });
  bind_command("vt_engine_open", [](const Call& c) { return vt_engine_open(c); });
  bind_command("vt_engine_project", [](const Call&) { return vt_engine_project(engines_conf_path()); });
  bind_command("vt_engine_project_pick",
               [](const Call& c) { return vt_engine_project_pick(engines_conf_path(), c.window); });
  bind_command("vt_engine_send", [](const Call& c) { return vt_engine_send(engines_conf_path(), c); });
  bind_command("vt_engine_bambu_connect", [](const Call& c) { return vt_engine_bambu_connect(c); });

  // Following a job.
  bind_command("vt_engine_status",
               [](const Call& c) { return vt_engine_status(states().get<EngineJobs>(), job_arg(c)); });
  bind_command("vt_engine_result", [](const Call& c) {
    return vt_engine_result(states().get<EngineJobs>(), job_arg(c), c.size_ahead);
  });
  bind_command("vt_engine_cancel",
               [](const Call& c) { return vt_engine_cancel(states().get<EngineJobs>(), job_arg(c)); });
}

}  // namespace vt::engines
