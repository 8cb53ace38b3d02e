#pragma once
// The engines the pages hand work to (the Unreal Editor as a link target, and the slicers), the
// search that decides whether and where each one is on this computer, and the four page
// commands that list, find, pick and forget them. The shell never runs a program to learn its
// version: a slicer's stays unknown, the Unreal Editor's is read from its folder's name.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "files/dialogs.h"
#include "shell/command.h"

namespace vt::engines {

struct EngineEntry {
  std::string_view id;     // the key in commands and in "engines.conf"
  std::string_view label;  // the name shown to the person
  std::vector<std::string_view> stems;  // lower-case file names that count as its program
  std::uint32_t min_major = 0, min_minor = 0;
  std::string_view kind;  // "link" or "slicer"
};

// A decimal unsigned 32-bit number: digits only, one optional leading "+", no overflow.
std::optional<std::uint32_t> u32_text(std::string_view s);

// The table, in the order of `vt_engine_list`.
const std::vector<EngineEntry>& engine_table();
const EngineEntry* engine_by_id(std::string_view id);

// What the search found.
struct EngineFound {
  bool found = false;
  std::string version;  // "major.minor" when known
  std::string path;     // the program that decided
  std::string why;      // "", "unknown_version", "too_old" or "not_found"
};

// Where the search looks: the remembered programs file, the home folder (its "~" places) and
// the root the system places (/usr/bin, /usr/local/bin) hang from. Tests point these at a
// fixture tree.
struct SearchPlaces {
  std::optional<std::filesystem::path> conf;  // "engines.conf"; none: no app-data folder
  std::optional<std::filesystem::path> home;  // none: no home places
  std::filesystem::path root = "/";
  // The shell's own: the app-data folder's "engines.conf", the home folder and "/".
  static SearchPlaces of_system();
};

// The places the installers use for an engine, in search order (after the remembered path):
// for "unreal", each folder of the home with a `ue_folder_version`, names in descending byte
// order, then the source build in ~/UnrealEngine; for the slicers, the Debian program, the one
// in /usr/local/bin and the one in ~/.local/bin.
std::vector<std::filesystem::path> install_candidates(const EngineEntry& entry, const SearchPlaces& places);

// The UE_<major>.<minor> of an install folder's name (further parts ignored), or none.
std::optional<std::pair<std::uint32_t, std::uint32_t>> ue_folder_version(std::string_view name);

// Whether a file name (its last path part) counts as the engine's program: lower-cased, one of
// its stems, or an AppImage (".appimage") whose rest is a stem or begins with one and "-" or "_".
bool program_name_matches(const EngineEntry& entry, std::string_view file_name);
// The checked program path, or "not_this_program: that file is not <label>'s program",
// "not_found: that file is not there" or "not_found: that is not a program file" (not a regular
// file with execute permission).
Result<std::filesystem::path> check_engine_program(const EngineEntry& entry, const std::filesystem::path& path);

// The remembered program first, then the install places; the first that passes the check
// decides, even when it turns out too old. Never fails; reads the disk.
EngineFound find_engine(const EngineEntry& entry, const SearchPlaces& places);

// {"id", "name", "kind", "found", "version", "path", "why"} in that order.
shell::OrderedJson engine_info(const EngineEntry& entry, const EngineFound& found);

// The page commands. The search and the dialog run on the blocking pool.
shell::CommandResult vt_engine_list(const SearchPlaces& places);
shell::CommandResult vt_engine_find(const SearchPlaces& places, const std::string& engine);
// The file dialog "Find <label>" modal to `window`; null when the person cancels.
shell::CommandResult vt_engine_pick(const SearchPlaces& places, const std::string& window, const std::string& engine,
                                    const files::DialogRunner& run = files::native_dialog_runner());
shell::CommandResult vt_engine_forget(const SearchPlaces& places, const std::string& engine);

}  // namespace vt::engines
