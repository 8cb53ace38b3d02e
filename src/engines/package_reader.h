#pragma once
// Packages: ZIP archives of stored entries that pages hand over whole (scenes, add-on job
// inputs). The reader walks the local file headers from the start, takes each entry's size and
// CRC-32 from its header, checks the limits and the names, and stops at the first record that is
// no local header (in a whole archive, the central directory, which it never reads).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vt::engines {

inline constexpr std::size_t kMinPackageBytes = 30;
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{1} << 31;  // 2 GiB, itself accepted
inline constexpr std::uint64_t kMaxEntryBytes = std::uint64_t{1} << 30;    // 1 GiB
inline constexpr std::uint64_t kMaxEntriesBytes = std::uint64_t{1} << 31;  // all entries together
inline constexpr std::size_t kMaxEntries = 4096;
inline constexpr std::size_t kMaxEntryName = 260;

struct PackageEntry {
  std::string name;                    // as stored, "/" between parts
  std::span<const std::uint8_t> bytes;  // a view into the package: keep it while these are used
};

// The entries in archive order, or the first fault as a command error:
//   not_package: that is not a package
//   too_big: the package is too big
//   compressed_entry: the package has a compressed file
//   damaged: the package is cut short
//   damaged: a file in the package is damaged
//   bad_name: a file name is not text / a file name in the package is not allowed /
//             a file name is there twice
// An entry whose flags say its sizes follow the data (bit 3) must be followed by a descriptor
// repeating its CRC-32 and size, by the next record, or by the end; a streamed archive, whose
// headers carry no sizes, is damaged rather than read as empty files.
Result<std::vector<PackageEntry>> read_package(std::span<const std::uint8_t> package);

// A relative name with "/" between its parts: 1 to 260 bytes, no leading "/", no "\" or ":",
// no control character (below U+0020 or U+007F to U+009F), no empty, "." or ".." part.
bool entry_name_ok(std::string_view name);

// A page-given name made safe as one path component: letters and digits of any script, blank,
// ".", "_" and "-" kept (at most 60), then every leading blank and dot and the trailing blanks
// dropped; "scene" when nothing is left. Never "." or "..", never hidden.
std::string clean_file_name(std::string_view text);

}  // namespace vt::engines
