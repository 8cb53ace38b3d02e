#pragma once
// The Unreal project link: the person picks a project folder once (remembered in
// "engines.conf" as "unreal-project"); a send writes a scene package into the project's
// "Veltrane/<name>" folder, each file moved into place whole, and on the first send two small
// USD layers: a root layer composing the scene under a user layer that belongs to the person.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "files/dialogs.h"
#include "shell/command.h"

namespace vt::engines {

inline constexpr std::string_view kUnrealProjectKey = "unreal-project";

// Nothing, "not_found: that folder is not there" or "not_a_project: that folder has no Unreal
// project file (.uproject)".
Status check_unreal_project(const std::filesystem::path& folder);

// The two layers' texts.
std::string root_layer_text(std::string_view name, std::string_view scene);
std::string user_layer_text();
// A new name for the temporary file an entry is written to before it is moved into place.
std::string temporary_entry_name();

// The send target's path, or the first failure.
Result<std::string> send_to_unreal(std::span<const std::uint8_t> package, const std::filesystem::path& project,
                                   const std::string& name);

shell::CommandResult vt_engine_project(const std::optional<std::filesystem::path>& conf);
shell::CommandResult vt_engine_project_pick(const std::optional<std::filesystem::path>& conf, const std::string& window,
                                            const files::DialogRunner& run = files::native_dialog_runner());
shell::CommandResult vt_engine_send(const std::optional<std::filesystem::path>& conf, const shell::Call& call);

}  // namespace vt::engines
