#pragma once
// Add-on jobs: an add-on's engine run as an engine job. The page hands over the declaration with
// picture settings and the add-on's package; the shell finds the program, asks the person once,
// unpacks the package into a fresh job folder with the job description beside it, and runs the
// program with the add-on's arguments on a thread of its own.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engines/addon_rules.h"
#include "engines/engine_jobs.h"
#include "engines/package_reader.h"
#include "engines/program_runner.h"
#include "shell/command.h"

namespace vt::engines {

inline constexpr std::uint64_t kAddonLimitSeconds = 43200;
inline constexpr std::string_view kAddonJobFile = "vt-engine-job.json";
inline constexpr std::string_view kRenderManifest = "veltrane-render.json";

struct RenderSettings {
  std::optional<std::array<std::uint32_t, 3>> frames;  // first, last, frames per second
  std::uint32_t samples = 64;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::string engine = "cycles";
  std::string device = "cpu";
  bool denoise = true;
  std::string format = "png";
};

// The settings from (key, text) pairs in key order; the first bad pair answers.
Result<RenderSettings> parse_render_settings(const std::vector<std::pair<std::string, std::string>>& pairs);
// The one-line JSON of "vt-engine-job.json".
std::string write_job_file(const RenderSettings& settings);
// Writes every entry into the job folder (refused whole when the manifest is missing).
Status unpack_package(const std::filesystem::path& folder, const std::vector<PackageEntry>& entries);
// The arguments with each placeholder replaced.
std::vector<std::string> expand_addon_args(const AddonDeclaration& decl, const std::filesystem::path& folder,
                                           const RenderSettings& settings);

// Where a start looks, asks and runs; the shell's own by default.
struct AddonStart {
  AddonPlaces places = AddonPlaces::of_system();
  MessageAsk ask = native_message_ask();
  std::filesystem::path temp_root;  // empty: the system's temporary folder
  RunOptions run;
  std::uint64_t limit_seconds = kAddonLimitSeconds;
};

shell::CommandResult vt_engine_addon_start(EngineJobs& jobs, const shell::Call& call, const AddonStart& start = {});

}  // namespace vt::engines
