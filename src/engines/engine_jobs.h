#pragma once
// Engine jobs: one run of an outside program (a slicer or an add-on's engine) in a job folder of
// its own, which the page follows by polling. `EngineJobs` is the registry (ids from 1, never
// reused); `EngineJob` is the record the registry, the job's thread (the runner) and the
// commands share. The runner writes progress, log lines, error and result name while the
// program runs, reads `cancel`, and sets the final state once at the end.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/own_threads.h"
#include "common/result.h"
#include "common/shared_bytes.h"
#include "engines/cancel_flag.h"
#include "shell/command.h"

namespace vt::engines {

enum class JobState : std::uint8_t {
  Running = 0,    // the job's thread is running or about to
  Done = 1,       // the program succeeded and `result` names its output
  Failed = 2,     // it could not start, failed or ran out of time; `error` says which
  Cancelled = 3,  // the page cancelled it and the runner stopped the program
};
// "running", "done", "failed", "cancelled".
std::string_view job_state_name(JobState state);

inline constexpr std::size_t kJobLogLines = 40;
inline constexpr std::uint64_t kMaxResultBytes = std::uint64_t{512} << 20;  // itself accepted
inline constexpr std::string_view kJobFolderPrefix = "veltrane-engine-";

// What `vt_engine_status` answers, copied under the job's lock.
struct JobStatus {
  JobState state = JobState::Running;
  float progress = 0;
  std::string error;
  std::vector<std::string> log;
};
// {"state", "progress", "error", "log"} in that order; progress as the float's shortest decimal
// form (0.1, not 0.10000000149011612), null when it is not finite.
shell::OrderedJson job_status_json(const JobStatus& status);

struct EngineJob {
  explicit EngineJob(std::filesystem::path job_folder) : folder(std::move(job_folder)) {}
  EngineJob(const EngineJob&) = delete;
  EngineJob& operator=(const EngineJob&) = delete;

  const std::filesystem::path folder;

  // Guards the fields below it. Held only for a short copy or update: no other lock is taken
  // under it, and the registry's lock is never held while it is taken.
  std::mutex mu;
  std::string error;                  // a code word such as "engine_failed"; empty: none
  std::deque<std::string> log;        // oldest first, at most kJobLogLines
  std::optional<std::string> result;  // the result file, relative to the folder ("out/plate.gcode")
  float progress = 0;                 // 0 to 1, kept there by the runner
  JobState state = JobState::Running;
  bool handing_over = false;  // a result call has claimed the bytes

  // Set by `vt_engine_cancel` without the lock; it wakes the run waiting on it.
  CancelFlag cancel;

  // Appends a line and drops the oldest beyond kJobLogLines. The caller holds `mu`.
  void add_log_line_locked(std::string line);
  // Takes `mu` and appends a line as above.
  void add_log_line(std::string line);
  // Takes `mu` and copies what the status answer shows.
  JobStatus status();
};

// The registry of jobs, one per process. Nothing removes a job except a handed-over result:
// failed, cancelled and never-fetched jobs stay until the process ends.
class EngineJobs {
 public:
  static constexpr const char* kStateName = "EngineJobs";

  // Enters a new record for `folder` (state running, progress 0, no error, empty log, no
  // result, cancel clear) under the next id; the first id is 1.
  std::pair<std::uint64_t, std::shared_ptr<EngineJob>> register_job(std::filesystem::path folder);
  std::shared_ptr<EngineJob> find_job(std::uint64_t id) const;
  // Drops a record; whoever still holds it keeps it alive.
  void remove_job(std::uint64_t id);
  // The folders of the jobs still registered.
  std::vector<std::filesystem::path> folders() const;
  // Sets every registered job's cancel flag.
  void cancel_all();

 private:
  std::mutex id_mu_;  // may be held while map_mu_ is taken, never the other way round
  std::uint64_t next_id_ = 0;
  mutable std::mutex map_mu_;
  std::map<std::uint64_t, std::shared_ptr<EngineJob>> jobs_;
};

// "veltrane-engine-<pid>-<ns as 16 lower-case hex digits>".
std::string job_folder_name(std::uint64_t pid, std::uint64_t ns);
// Makes a new job folder in `temp_root` (the system's temporary folder when empty) with one
// mkdir, mode 0700 (a taken name gets a new one, never reused), and its `out` folder inside.
// Fails "job_failed: " and the system's description.
Result<std::filesystem::path> new_job_folder(const std::filesystem::path& temp_root = {});

// Whether a result name may be handed back: an entry name of the form "out/<file>" ending in
// ".png", ".exr" or ".zip", or one of "out/result.json", "out/plate.gcode", "out/plate_1.gcode"
// and "out/plate.gcode.3mf".
bool result_name_ok(std::string_view name);
// The result file's bytes in a sealed memory file, opened through the folder without following
// a link ("out" itself included), or the error the page gets. `opened` hears the size once the
// file is open. Blocking file work.
Result<SharedBytes> read_job_result(const std::filesystem::path& folder, std::string_view name,
                                    const std::function<void(std::uint64_t)>& opened = {});

// Removes a folder with everything in it, walking by descriptors and never following a link
// (a link is removed itself). Failures are ignored: what cannot go stays.
void remove_job_folder(const std::filesystem::path& folder);
// Removes the folders of the jobs still registered (at a normal exit).
void remove_registered_job_folders(const EngineJobs& jobs);

// The jobs' threads (the runs and the delayed removals of cancelled jobs' folders), which the
// exit joins.
OwnThreads& job_threads();
// The exit: every job is cancelled and its thread joined, a delayed removal happens at once, then
// the folders of the jobs still registered go.
void stop_engine_jobs(EngineJobs& jobs);

// The page commands. `delay` is how long a cancelled job's folder stays (600 ms).
shell::CommandResult vt_engine_status(EngineJobs& jobs, std::uint64_t job);
shell::CommandResult vt_engine_result(EngineJobs& jobs, std::uint64_t job,
                                      const std::function<void(std::uint64_t)>& size_ahead = {});
shell::CommandResult vt_engine_cancel(EngineJobs& jobs, std::uint64_t job,
                                      std::chrono::milliseconds delay = std::chrono::milliseconds(600));

}  // namespace vt::engines
