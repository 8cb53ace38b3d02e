#pragma once
// The update state: where updates come from and how a package updates (settled once at
// start), the person's preferences and last check in updates.json, and updates.log.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "account/package_routes.h"
#include "platform/package_system.h"
#include "shell/app_config.h"
#include "shell/command.h"
#include "shell/shell_config.h"

namespace vt::account {

using shell::UpdateConfig;

enum class UpdateSource { Feed, Notify, Package, None };

// The words the update status reports ("feed", "appinstaller", ...); none for None.
std::optional<std::string_view> source_word(UpdateSource source);
std::optional<std::string_view> route_word(UpdateRoute route);
// Exactly one of "store", "appinstaller", "sideloaded".
std::optional<UpdateRoute> route_from_word(std::string_view word);

struct LastCheck {
  std::uint64_t at = 0;  // Unix milliseconds
  std::string outcome;
  std::string latest;
  std::string notes;
  bool asked = false;
  std::string detail;  // written only when not empty
  bool operator==(const LastCheck&) const = default;
};

struct Prefs {
  std::optional<bool> auto_check;  // the file's `auto`: the person's own choice
  std::optional<LastCheck> last;
  bool operator==(const Prefs&) const = default;
};

// updates.json's content; anything not valid (wrong type, a known key twice, trailing text)
// gives neither member. Unknown keys are skipped.
Prefs parse_update_prefs(std::string_view text);
// Reads the file; missing or unreadable gives neither member.
Prefs read_update_prefs(const std::optional<std::filesystem::path>& path);
// Compact JSON, keys in the file's order: {"auto":...,"last":...}.
std::string update_prefs_json(const Prefs& prefs);

UpdateSource decide_update_source(const std::optional<UpdateConfig>& config, bool portable,
                                  const platform::PackageSystem& packages);
// `route_env` is the value of VT_UPDATES_ROUTE (none when unset); it counts only in test mode
// and only for a packaged process.
UpdateRoute decide_update_route(const std::optional<UpdateConfig>& config, const platform::PackageSystem& packages,
                                std::optional<std::string_view> route_env);
// The same, reading VT_UPDATES_ROUTE from the environment.
UpdateRoute decide_update_route(const std::optional<UpdateConfig>& config, const platform::PackageSystem& packages);

// What the update state reads of the process's surroundings, once at start.
struct UpdatesEnvironment {
  bool flatpak = false;   // the copy runs in a Flatpak sandbox
  bool appimage = false;  // APPIMAGE is set (any value)
  std::optional<std::string> route;  // VT_UPDATES_ROUTE
  // This build's version.
  std::string version = std::string(config::kVersion);
  // The package system asked for the running package's version; none: this computer's.
  const platform::PackageSystem* packages = nullptr;
};
// This process's surroundings; `flatpak_info` is the file Flatpak puts into every sandbox.
UpdatesEnvironment read_updates_environment(const std::filesystem::path& flatpak_info = "/.flatpak-info");

struct Updates {
  static constexpr const char* kStateName = "Updates";

  Updates(std::optional<UpdateConfig> config_, std::optional<std::filesystem::path> prefs_path_, Prefs prefs_,
          UpdateSource source_, UpdateRoute route_, UpdatesEnvironment env_ = {});

  const std::optional<UpdateConfig> config;
  const std::optional<std::filesystem::path> prefs_path;  // updates.json; none without an app-data folder
  const bool flatpak = false;
  const bool appimage = false;
  const UpdateSource source;
  const UpdateRoute route;
  const std::string version;  // this build's
  const platform::PackageSystem& packages;

  std::mutex prefs_mu;  // guards prefs; held around every save of updates.json
  Prefs prefs;

  std::mutex busy_mu;  // taken before prefs_mu where both are needed
  bool busy = false;

  // The clock of records, log lines and the schedule (Unix milliseconds); tests set their own
  // before the state is shared.
  std::function<std::uint64_t()> clock;
};

// Setup's update step: settles source and route, reads the preferences and builds the state.
std::shared_ptr<Updates> create_updates(const std::optional<UpdateConfig>& config, bool portable,
                                        const platform::PackageSystem& packages,
                                        std::optional<std::filesystem::path> prefs_path,
                                        UpdatesEnvironment env = read_updates_environment());

// Writes updates.json (folder created first); nothing without a path; failures are dropped.
// The caller holds prefs_mu.
void save_update_prefs(const Updates& updates, const Prefs& prefs);
// Appends "<unix seconds> <text>" to updates.log beside updates.json, halving a log that has
// grown past 64 KiB first. Nothing without a path; failures are dropped.
void log_update(const Updates& updates, std::string_view text);
// Replaces the last check with one that ends now (no detail) and saves.
void record_last_check(Updates& updates, std::string_view outcome, std::string_view latest, std::string_view notes,
                       bool asked);

// The edition word of this copy ("flatpak", "appimage", "deb", the configured one, or by route).
std::string updates_install_kind(const Updates& updates);
// Whether automatic checks run.
bool auto_check_allowed(Updates& updates);
// The update status record, keys in their declared order.
shell::OrderedJson collect_updates_status(Updates& updates);

shell::CommandResult vt_updates_status(Updates& updates);
shell::CommandResult vt_updates_set_auto(Updates& updates, const shell::Call& call);

// A last check left "installing" the version that now runs: it becomes "installed", the
// preferences are saved, and "updated to <version>" is logged. Answers whether it recorded.
bool record_finished_install(Updates& updates, std::string_view program_version);

// Whether setup starts the update-check thread.
bool update_thread_wanted(const Updates& updates);
// The update-check thread's body (the schedule): never returns.
void update_check_thread(std::shared_ptr<Updates> updates);

std::uint64_t now_unix_ms();

}  // namespace vt::account
