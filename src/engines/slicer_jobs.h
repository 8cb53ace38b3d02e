#pragma once
// Slicer jobs: a page hands a plate (an STL file) and a few print settings; the shell writes
// them into a job folder as the slicer's own settings files and runs PrusaSlicer or OrcaSlicer
// there as an engine job. The job is done when the slicer exits with 0 and its output is there.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engines/engine_jobs.h"
#include "engines/engine_table.h"
#include "engines/program_runner.h"
#include "shell/command.h"

namespace vt::engines {

inline constexpr std::uint64_t kSlicerLimitSeconds = 900;
inline constexpr std::size_t kMinPlateBytes = 84;                        // an empty binary STL
inline constexpr std::size_t kMaxPlateBytes = std::size_t{1} << 30;      // 1 GiB, itself accepted

// Where a start looks and runs; the shell's own by default, fixture places in tests.
struct SlicerStart {
  SearchPlaces places = SearchPlaces::of_system();
  std::filesystem::path temp_root;  // empty: the system's temporary folder
  RunOptions run;
  std::uint64_t limit_seconds = kSlicerLimitSeconds;
};

// The job's thread: runs the slicer in the job folder (progress and log lines reach the job)
// and sets the final state: failed "cannot_start", cancelled, done with `result_name` when the
// program exited with 0 and left that file, failed "engine_failed", or failed "timed_out".
void slicer_job(const std::filesystem::path& program, const std::vector<std::string>& args,
                const std::string& result_name, EngineJob& job, std::uint64_t limit_seconds,
                const RunOptions& opts = {});

// The page command: header "x-vt-engine" {engine, settings}, body the plate. Answers the new
// job's id. Until the job exists every failure leaves no folder behind.
shell::CommandResult vt_engine_start(EngineJobs& jobs, const shell::Call& call, const SlicerStart& start = {});

}  // namespace vt::engines
