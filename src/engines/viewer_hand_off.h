#pragma once
// "Open in…": a page's scene package unpacked into a new folder under Documents, in
// "Veltrane hand-off", and a viewer started on its scene file: usdview when it is on PATH, or
// the system's own program for the file's type (xdg-open). Hand-off folders stay.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "shell/command.h"

namespace vt::engines {

inline constexpr std::string_view kHandOffRoot = "Veltrane hand-off";

struct ViewerEntry {
  std::string_view id;
  std::string_view label;
  std::string_view program;  // empty: the system's own
  std::vector<std::string_view> reads;
};
const std::vector<ViewerEntry>& viewer_table();

// The scene entry names of a kind, in order of preference.
const std::vector<std::string_view>& scene_names(std::string_view kind);

// Where a hand-off looks and writes: the PATH folders (none: PATH is not set), the PATH the
// started programs are looked up on (none: the environment's), and the Documents folder (none:
// the system's).
struct ViewerPlaces {
  std::optional<std::vector<std::filesystem::path>> path;
  std::optional<std::string> path_list;
  std::optional<std::filesystem::path> documents;
  static ViewerPlaces of_system();
};

// The hand-off folder's path, or the first failure.
Result<std::string> hand_off(std::span<const std::uint8_t> package, const ViewerEntry& viewer, const std::string& kind,
                             const std::string& name, const std::filesystem::path& documents,
                             const ViewerPlaces& places);

shell::CommandResult vt_engine_open_list(const ViewerPlaces& places = ViewerPlaces::of_system());
shell::CommandResult vt_engine_open(const shell::Call& call, const ViewerPlaces& places = ViewerPlaces::of_system());

}  // namespace vt::engines
