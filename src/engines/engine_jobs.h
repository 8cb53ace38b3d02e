#pragma once
// Jobs of outside engines (slicers and add-ons), by job id.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace vt::engines {

enum class JobState { Running, Done, Failed, Cancelled };

struct EngineJob {
  std::string engine;
  JobState state = JobState::Running;
  double progress = 0;
  std::string error;
  std::string log;
  std::filesystem::path folder;  // the job's private temporary folder
};

struct EngineJobs {
  static constexpr const char* kStateName = "EngineJobs";
  std::mutex mu;
  std::map<std::uint64_t, EngineJob> jobs;
  std::uint64_t next_id = 1;
};

}  // namespace vt::engines
