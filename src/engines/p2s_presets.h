#pragma once
// The Bambu Lab P2S route: OrcaSlicer's own Bambu Lab presets, resolved through their
// "inherits" chains into flat presets, with the page's process choices on top.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "engines/slicer_files.h"
#include "engines/slicer_settings.h"

namespace vt::engines {

// (key, value) as written in the files: keys without their quotes and undecoded, values
// trimmed and byte for byte. Keys are unique; first met first, the child before its ancestors.
using PresetKeys = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kMaxPresetChain = 12;

// The BBL folder of the OrcaSlicer whose program is `program`: "resources/profiles/BBL",
// "../Resources/profiles/BBL" and "../share/OrcaSlicer/profiles/BBL" beside the program, then
// "/usr/share/OrcaSlicer/profiles/BBL"; for a program reached through a symbolic link, the
// three beside the link's target after those. Else "no_profile: this OrcaSlicer has no Bambu
// Lab presets".
Result<std::filesystem::path> bbl_profile_dir(const std::filesystem::path& program);

// The preset "<name>.json" in `folder` with its ancestors, "inherits" removed. Errors:
//   invalid: a preset name is not plain          (before any file is opened)
//   no_profile: this OrcaSlicer has no preset <name>
//   invalid: a preset file could not be read
//   invalid: a preset inherits too deeply        (the 12th file names a parent)
Result<PresetKeys> resolve_preset(const std::filesystem::path& folder, std::string_view name);

// The preset with each override put in place of the same key, or appended, as one compact
// JSON object with the values as read.
std::string apply_overrides(PresetKeys keys, const std::vector<std::pair<std::string, std::string>>& overrides);

// The process preset for a layer height.
std::string_view p2s_process_name(double layer);

// The three resolved presets (machine, process, filament, resolved in that order), the 15
// arguments and "out/plate.gcode.3mf".
Result<SlicerInputs> p2s_presets(const SlicerSettings& s, const std::filesystem::path& bbl);

}  // namespace vt::engines
