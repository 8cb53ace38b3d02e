#pragma once
// "engines.conf": the programs the person picked for engines and add-ons, the Unreal project
// folder and the add-on programs the person allowed, one "key<TAB>value" line each, keys in
// byte order. Read leniently (a bad line is dropped, a bad file is an empty map); every change
// is one read-modify-write under one process-wide lock, written through the atomic write.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vt::engines {

// Keys compare byte by byte (std::string's order), shorter first on a shared beginning.
using EnginesConf = std::map<std::string, std::string>;

inline constexpr std::string_view kEnginesConfName = "engines.conf";
inline constexpr std::string_view kNoConfFolderText = "no folder for engines.conf";
inline constexpr std::string_view kCannotRememberText = "invalid: that path cannot be remembered";

// The file in the app-data folder; none when there is no such folder.
std::optional<std::filesystem::path> engines_conf_path();

// Whether a key is one the file may hold: an engine id, "unreal-project", or "allow:" /
// "program:" followed by an add-on id, ":" and a program name.
bool conf_key_ok(std::string_view key);

// The map in a file's text; lines that are not "key<TAB>value" with a valid key and a value
// are dropped, and a later line wins over an earlier one with the same key.
EnginesConf parse_engines_conf(std::string_view text);
// The remembered map; a missing, unreadable or non-UTF-8 file (or no folder) is an empty map.
EnginesConf read_engines_conf(const std::optional<std::filesystem::path>& path);

// The file's text, or "invalid: that path cannot be remembered" when a value holds a TAB, CR
// or LF or is not UTF-8 (written, either would drop entries or the whole file at the next read).
Result<std::string> write_engines_conf(const EnginesConf& conf);

// Reads the file, lets `change` edit the map, and saves it whole: all under one lock, so that
// two changes at once both land. Fails "no folder for engines.conf", "invalid: that path cannot
// be remembered", or the system's text of a folder or write failure (without a code); a failure
// leaves the file as it was. With `text_first` the text is made before the folder is looked
// for (the order the program pick answers its errors in).
Status change_engines_conf(const std::optional<std::filesystem::path>& path,
                           const std::function<void(EnginesConf&)>& change, bool text_first = false);

// Add-on ids: 2 to 64 of a-z, 0-9, "-" and ".", a letter first, no ".." or "--", not ending in
// "-" or ".".
bool addon_id_ok(std::string_view id);
// Program names: 1 to 40 ASCII letters, digits, ".", "_" and "-", a letter or digit first, not
// ending in ".exe" in any letter case.
bool program_name_ok(std::string_view name);

}  // namespace vt::engines
