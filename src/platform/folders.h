#pragma once
// The per-user folders of the shell and the program's own place.
#include <filesystem>
#include <optional>

namespace vt::platform {
// ${XDG_CONFIG_HOME:-~/.config} (a relative XDG value is ignored); none without a home.
std::optional<std::filesystem::path> config_home();
// ${XDG_DATA_HOME:-~/.local/share}.
std::optional<std::filesystem::path> data_home();
// ${XDG_CACHE_HOME:-~/.cache}.
std::optional<std::filesystem::path> cache_home();
// The XDG documents folder.
std::optional<std::filesystem::path> documents_dir();
// The running program's path.
std::optional<std::filesystem::path> exe_path();
// The home folder: $HOME when it is an absolute path, else the account's own.
std::optional<std::filesystem::path> home_dir();
// The temporary folder: $TMPDIR when it is an absolute path, else /tmp.
std::filesystem::path system_temp_dir();
}  // namespace vt::platform
