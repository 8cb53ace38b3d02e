/*
 * Turns the outcome of a run into the job's final state and hands runs to threads. run_job calls
 * job_end with the job's lock held and stores its answer; start_job_thread takes that lock only
 * when no thread could be had.
 */
#include "engines/job_runner.h"

#include <system_error>
#include <thread>

namespace vt::engines {

JobEnd job_end(const Result<RunOutcome>& run, bool cancelled, std::string_view error, bool has_result) {
  // A cancel decides even when the program never started (its folder may be gone already).
  if (cancelled) return {JobState::Cancelled, std::string(error)};
  if (!run) {
    // Keeps the code before the first colon; without a colon, npos makes substr take the whole
    // text.
    const std::string& text = run.error();
    return {JobState::Failed, text.substr(0, text.find(':'))};
  }
  if (run->supervisor_lost) return {JobState::Failed, "supervisor_lost"};
  if (run->exited) {
    // Exit code 0 alone is not enough: a result must have arrived and no error.
    if (error.empty() && run->exit_code == 0 && has_result) return {JobState::Done, std::string(error)};
    if (!error.empty()) return {JobState::Failed, std::string(error)};
    if (run->exit_code == 3) return {JobState::Failed, "script_failed"};
    return {JobState::Failed, "engine_failed"};
  }
  if (error.empty()) return {JobState::Failed, "timed_out"};
  return {JobState::Failed, std::string(error)};
}

void start_job_thread(EngineJob& job, std::function<void()> run) {
  if (!job_threads().start(std::move(run))) {
    std::lock_guard lock(job.mu);
    job.state = job.cancel.load() ? JobState::Cancelled : JobState::Failed;
    if (job.state == JobState::Failed) job.error = "cannot_start";
  }
}

}  // namespace vt::engines
