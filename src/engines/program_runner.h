#pragma once
// Runs one engine program in its job folder under veltrane-job-supervisor, turns what it
// prints into job events, and stops its whole process tree on cancel or at the time limit.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "engines/cancel_flag.h"
#include "engines/output_lines.h"

namespace vt::engines {

struct RunOutcome {
  bool exited = false;  // ended by itself (false: stopped, or its end was not seen)
  int exit_code = 0;    // its exit code, or 128 + the signal it died of; only when exited
  // Its supervisor ended without a word (killed, most likely by the job itself); the job's
  // tree went with it.
  bool supervisor_lost = false;
};

// What keeps a job's whole tree, so that nothing of it outlives the job even when the job
// kills or stops its supervisor. Set-user-ID programs work under each.
enum class Containment {
  Auto,       // the first of the three below that can be had here
  UserScope,  // a transient scope of the user's systemd manager (cgroup.kill ends it)
  OwnCgroup,  // a cgroup below the shell's own, where that can be written
  Keeper,     // no cgroup: a subreaper of ours above the supervisor ends the orphans
};

// Whether `way` can be had here; the reason when not.
Status containment_available(Containment way);

struct RunOptions {
  // The supervisor program; by default veltrane-job-supervisor beside this executable.
  std::optional<std::filesystem::path> supervisor;
  // How long the output readers may go on once the tree is gone (a process outside it may
  // still hold a pipe).
  std::chrono::milliseconds reader_grace{2000};
  // Auto reads VT_JOB_CONTAINMENT ("scope", "cgroup" or "keeper") when set. A way asked for
  // by name that cannot be had fails the start.
  Containment containment = Containment::Auto;
};

// veltrane-job-supervisor in the folder of this process's own executable.
std::filesystem::path supervisor_path();

// Runs `program` with `args` in `folder` and waits until it has ended or was stopped, no
// process of its tree is left, and both output readers are done. Cancel and the limit (the
// job stops once more than `limit_seconds` whole seconds have passed) are acted on at once.
// Fails only when the program cannot be started: "cannot_start: the program could not
// start: " and the system's description.
Result<RunOutcome> run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                               const std::filesystem::path& folder, CancelFlag& cancel, std::uint64_t limit_seconds,
                               const JobSink& sink, const RunOptions& opts = {});

}  // namespace vt::engines
