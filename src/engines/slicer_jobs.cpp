/*
 * Starts slicer jobs and settles how they end. vt_engine_start checks the request, finds the
 * program, picks the settings files, fills a job folder, registers the job and starts its thread,
 * then answers with the id without waiting for the slicer. On that thread slicer_job blocks in
 * run_program and afterwards writes the final state under the job's mutex. The checks come before
 * the folder is made, so a refused request has nothing to clean up.
 */
#include "engines/slicer_jobs.h"

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <span>

#include "engines/blocking_pool.h"
#include "engines/job_runner.h"
#include "engines/p2s_presets.h"
#include "engines/slicer_files.h"
#include "engines/slicer_settings.h"
#include "shell/raw_body.h"

namespace vt::engines {
namespace {

namespace fs = std::filesystem;
using shell::Answer;
using shell::Call;
using shell::CommandResult;
using shell::Json;

// An existing file, a link followed; not a folder.
bool output_there(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

void slicer_job(const fs::path& program, const std::vector<std::string>& args, const std::string& result_name,
                EngineJob& job, std::uint64_t limit_seconds, const RunOptions& opts) {
  auto run = run_program(program, args, job.folder, job.cancel, limit_seconds, slicer_sink(job), opts);
  // Looked at before the lock: no other lock or file work under it.
  const bool output = run && run->exited && run->exit_code == 0 && output_there(job.folder / result_name);
  std::lock_guard lock(job.mu);
  // The order of the tests decides the outcome. Cancel comes first, so a job cancelled just as its
  // output was finished still ends as cancelled.
  if (job.cancel.load()) {
    job.state = JobState::Cancelled;  // also when the program never started
  } else if (!run) {
    // Only the code before the first colon is kept: "cannot_start: the program could not start:
    // ..." becomes "cannot_start". A text without a colon is kept whole.
    const std::string& text = run.error();
    job.state = JobState::Failed;
    job.error = text.substr(0, text.find(':'));
  } else if (run->supervisor_lost) {
    // Tested ahead of the last branch, which would report a lost supervisor as a time-out.
    job.state = JobState::Failed;
    job.error = "supervisor_lost";
  } else if (output) {
    job.state = JobState::Done;
    job.result = result_name;
    job.progress = 1;
  } else if (run->exited) {
    // Covers a non-zero exit code as well as an exit with 0 that left no output file.
    job.state = JobState::Failed;
    job.error = "engine_failed";
  } else {
    job.state = JobState::Failed;
    job.error = "timed_out";
  }
}

CommandResult vt_engine_start(EngineJobs& jobs, const Call& call, const SlicerStart& start) {
  auto header = shell::take_header(call, "x-vt-engine", true);
  if (!header) return err("invalid: missing job");
  // With exceptions turned off, malformed JSON comes back as a discarded value, tested next.
  Json request = Json::parse(*header, nullptr, false);
  if (request.is_discarded()) return err("invalid: missing job");
  if (!request.is_object() || !request.contains("engine") || !request["engine"].is_string())
    return err("invalid: missing engine");
  const EngineEntry* entry = engine_by_id(request["engine"].get<std::string>());
  if (!entry) return err("unknown_engine: no such engine");
  if (entry->kind != "slicer") return err("invalid: that engine does not render here");

  // A request without "settings" is read as an empty object, so the defaults apply.
  static const Json kNoSettings = Json::object();
  auto settings = parse_slicer_settings(settings_pairs(request.contains("settings") ? request["settings"] : kNoSettings));
  if (!settings) return std::move(settings).take_error();

  // Raw bytes are used where they lie: a plate may be 1 GiB.
  std::optional<Bytes> decoded;
  // The span owns nothing: it points into the call's body or into `decoded`, which is declared out
  // here so that it lives until the plate is written.
  std::span<const std::uint8_t> plate;
  if (call.raw) {
    plate = call.body;
  } else {
    decoded = shell::body_bytes(call);
    if (!decoded) return err("invalid: expected the plate");
    plate = *decoded;
  }
  // Both bounds are themselves accepted. The lower one is the 80-byte header plus the 4-byte
  // triangle count of a binary STL.
  if (plate.size() < kMinPlateBytes || plate.size() > kMaxPlateBytes)
    return err("invalid: the plate is not a sensible size");

  auto found = on_blocking_pool([&]() -> Result<EngineFound> { return find_engine(*entry, start.places); });
  if (!found) return std::move(found).take_error();
  if (!found->found) return err(found->why + ": " + std::string(entry->label) + " is not available");
  const fs::path program = found->path;

  SlicerInputs inputs;
  // This printer takes its presets from profiles found by way of the OrcaSlicer program, hence the
  // engine check.
  if (settings->target == "bambu-p2s") {
    if (entry->id != "orcaslicer") return err("invalid: that route uses OrcaSlicer");
    auto bbl = bbl_profile_dir(program);
    if (!bbl) return std::move(bbl).take_error();
    auto p2s = p2s_presets(*settings, *bbl);
    if (!p2s) return std::move(p2s).take_error();
    inputs = std::move(*p2s);
  } else if (entry->id == "orcaslicer") {
    inputs = orca_inputs(*settings);
  } else {
    // Any slicer other than "orcaslicer" lands here, so a new slicer in the engine table would be
    // given PrusaSlicer's files and arguments.
    inputs = prusa_inputs(*settings);
  }

  auto folder = new_job_folder(start.temp_root);
  if (!folder) return std::move(folder).take_error();
  if (auto written = write_job_inputs(*folder, plate, inputs); !written) return std::move(written).take_error();

  auto [id, job] = jobs.register_job(*folder);
  // The thread can outlive this call, so what it needs is captured by value. The plate is not
  // among it, being on disk by now.
  start_job_thread(*job, [program, inputs = std::move(inputs), job = job, limit = start.limit_seconds, opts = start.run] {
    slicer_job(program, inputs.args, inputs.result, *job, limit, opts);
  });
  return Answer(Json(id));
}

}  // namespace vt::engines
