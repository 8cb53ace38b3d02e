#pragma once
// What a run does to its job record: sinks that apply events under the job's lock, and the
// mapping of a run's outcome to the job's final state.
//
// The job type is the engine job record. It needs: `mu` (its lock), and under it `progress`
// (float), `result` (std::optional<std::string>), `error` (std::string), `log` (a sequence of
// std::string with push_back, size, erase and begin) and `state` (JobState); beside them
// `folder` (the job folder) and `cancel` (a CancelFlag).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engines/engine_jobs.h"
#include "engines/program_runner.h"

namespace vt::engines {


struct JobEnd {
  JobState state = JobState::Failed;
  std::string error;  // the job's error afterwards
};

// The final state of a job from its run: `cancelled` is the cancel flag once the run is over,
// `error` and `has_result` what the job held then.
JobEnd job_end(const Result<RunOutcome>& run, bool cancelled, std::string_view error, bool has_result);

// Starts `run` on a detached thread of its own. When no thread can be had the job, registered
// already, answers through its state: failed "cannot_start".
void start_job_thread(EngineJob& job, std::function<void()> run);

template <class Job>
void apply_job_event(Job& job, const JobEvent& e, bool with_result_and_error) {
  std::lock_guard lock(job.mu);
  switch (e.kind) {
    case JobEvent::Kind::Progress:
      job.progress = e.progress;
      break;
    case JobEvent::Kind::Result:
      if (with_result_and_error) job.result = e.text;
      break;
    case JobEvent::Kind::Error:
      if (with_result_and_error) job.error = e.text;
      break;
    case JobEvent::Kind::Log:
      job.log.push_back(e.text);
      while (job.log.size() > kJobLogLines) job.log.erase(job.log.begin());
      break;
  }
}

// Applies all four kinds of event.
template <class Job>
JobSink job_sink(Job& job) {
  return [&job](const JobEvent& e) { apply_job_event(job, e, true); };
}

// Applies progress and log; a slicer's result and error are decided by its own job.
template <class Job>
JobSink slicer_sink(Job& job) {
  return [&job](const JobEvent& e) { apply_job_event(job, e, false); };
}

// Runs the program in the job's folder and leaves the job in its final state.
template <class Job>
void run_job(const std::filesystem::path& program, const std::vector<std::string>& args, Job& job,
             std::uint64_t limit_seconds, const RunOptions& opts = {}) {
  auto run = run_program(program, args, job.folder, job.cancel, limit_seconds, job_sink(job), opts);
  std::lock_guard lock(job.mu);
  JobEnd end = job_end(run, job.cancel.load(), job.error, job.result.has_value());
  job.state = end.state;
  job.error = std::move(end.error);
  if (end.state == JobState::Done) job.progress = 1;
}

}  // namespace vt::engines
