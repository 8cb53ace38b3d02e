#include "engines/commands.h"

#include "engines/engine_jobs.h"
#include "engines/engine_table.h"
#include "engines/slicer_jobs.h"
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
