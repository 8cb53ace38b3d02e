#pragma once
// The carry-over of the former separate apps' data: planning at start, the profile copy, the
// carried.json records and the commands of the built-in carry-over page.
//
// Folders on this platform (each former app is named by an identifier like this app's own,
// "com.veltrane." followed by its slug):
//   former app's web profile   ${XDG_DATA_HOME}/<former id>/webview      (its web-view data folder)
//   former app's grants        ${XDG_CONFIG_HOME}/<former id>/grants.json
//   carried.json               ${XDG_CONFIG_HOME}/<own id>/carried.json  (portable copies too)
//   profile copies             ${XDG_DATA_HOME}/<own id>/carry/<slug>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "files/carry_state.h"
#include "files/grants.h"
#include "shell/command.h"

namespace vt::files {

// File data a profile copy may hold, skipped names not counted.
inline constexpr std::uint64_t kCarryCopyLimit = 0x80000000ULL;
// Folder nesting a profile copy follows; a web profile is a few levels deep.
inline constexpr int kCarryCopyDepth = 64;

inline constexpr std::string_view kFormerAppIdPrefix = "com.veltrane.";
inline constexpr std::string_view kFormerProfileFolder = "webview";

bool is_former_app(std::string_view slug);
std::string former_app_id(std::string_view slug);

// Names a profile copy never takes, at any depth (exact, case-sensitive).
bool carry_skipped_name(std::string_view name);

// carried.json: an object from slug to record; a known key twice or of the wrong type
// anywhere makes the whole text invalid.
Result<CarryRecords> parse_carried(std::string_view text);
// Two-space indented; each record's fields in the order done, tries, result.
std::string encode_carried(const CarryRecords& records);
// Missing, unreadable or invalid gives no records.
CarryRecords read_carried(const std::filesystem::path& path);
// Through the atomic write, creating the folder; failures are ignored.
void save_carried(const std::optional<std::filesystem::path>& path, const CarryRecords& records);

// Copies a profile folder tree: regular files and folders only (links and special files are
// skipped, never followed), skipped names left out, at most kCarryCopyLimit bytes of file data
// counted in `count`. Fails with "too_big" past the limit, or the system's error text.
Status copy_profile(const std::filesystem::path& from, const std::filesystem::path& to, std::uint64_t& count);

struct CarryPlanInput {
  bool suite = false;
  bool portable = false;
  std::optional<std::filesystem::path> config_home;  // the per-user roaming base folder
  std::optional<std::filesystem::path> data_home;    // the per-user local base folder
  std::string own_id;                                // this application's identifier
};
// Reads carried.json and plans the former apps whose profile waits: only for the suite
// edition of an installed copy with both base folders known; a former app is skipped when its
// identifier is this app's own, it is done, it had kCarryMaxTries tries, or it has no profile.
std::shared_ptr<CarryState> plan_carry(const CarryPlanInput& input, std::shared_ptr<CarryWindows> windows);

// The window work through the application's window layer.
std::shared_ptr<CarryWindows> app_carry_windows();

// The page's commands. Refusals are the bare "not_allowed".
shell::CommandResult vt_carry_plan(CarryState& carry, const shell::Call& call);
shell::CommandResult vt_carry_put(CarryState& carry, const shell::Call& call);
shell::CommandResult vt_carry_take(CarryState& carry, const shell::Call& call);
shell::CommandResult vt_carry_done(CarryState& carry, Grants& grants, const shell::Call& call);

// The end of one former app's carry: old grants merged when `ok`, the record saved, the copy and
// the reader window removed.
Status finish_carry(CarryState& carry, Grants& grants, std::string_view caller, const std::string& slug, bool ok,
                    const nlohmann::json& result);

// Appends old grants after the current ones, up to the caps, keeping only paths whose key is the
// path itself and that are not granted yet; answers how many were added.
std::size_t merge_old_grants(GrantList& list, const GrantList& old);

}  // namespace vt::files
