#pragma once
// Handing a sliced print to Bambu Connect: the 3MF is written to a fixed folder under the
// temporary folder and Bambu Connect's import link for it is opened with the system's link
// opener. Nothing waits for Bambu Connect.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"
#include "shell/command.h"

namespace vt::engines {

inline constexpr std::uint64_t kMaxPrintBytes = std::uint64_t{1} << 30;

// Every byte but ASCII letters, digits, "-", "_", "." and "~" as "%" and two upper-case hex digits.
std::string percent_encode_uri(std::string_view text);
// ASCII letters, digits, blank, "_" and "-" of the page's name, at most 80, trimmed; "plate"
// when nothing is left.
std::string print_name(std::string_view raw);
// The import link of a print file.
std::string bambu_import_link(const std::filesystem::path& file);

// "<temp>/veltrane-<uid>", made 0700 when missing, opened without following a link; refused
// unless it is a folder of this user that nobody else may enter.
Result<UniqueFd> private_temp_folder(const std::filesystem::path& temp_root);

struct BambuPlaces {
  std::filesystem::path temp_root;       // empty: the system's temporary folder
  std::optional<std::string> path_list;  // where xdg-open is looked up; none: PATH
  std::function<bool(std::string_view)> has_handler;  // none: the desktop's registrations
};

shell::CommandResult vt_engine_bambu_connect(const shell::Call& call, const BambuPlaces& places = {});

}  // namespace vt::engines
