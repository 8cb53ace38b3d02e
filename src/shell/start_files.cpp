/*
 * Reads a start file through the shared bounded reader and turns failure into none, so start goes
 * on.
 */
#include "shell/start_files.h"

#include "common/strict_json.h"
#include "shell/start_log.h"

namespace vt::shell {

std::optional<std::string> read_start_file(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  auto bytes = json::read_small_file(*path, json::kOwnFileLimit);
  if (bytes) return std::move(*bytes);
  // A missing file is ordinary, so it leaves no log line.
  if (!bytes.error().starts_with("not_found: "))
    startlog::log_stage("start file skipped: " + path->string() + " (" + bytes.error() + ")");
  return std::nullopt;
}

}  // namespace vt::shell
