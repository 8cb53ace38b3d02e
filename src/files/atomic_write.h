#pragma once
// The atomic write of every file the shell writes of its own: a temporary file in the target's
// folder (created exclusively, not following links), written, flushed to disk, renamed over the
// target, the folder flushed; the old file's mode kept; on failure the temporary file is removed
// and the target is unchanged.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/result.h"

namespace vt::files {

// Failures answer "no folder", "no file name" or `io_error_text` of the system's error.
// `new_mode` is the mode of a file that did not exist (the umask applies); an existing file
// keeps its own.
Status atomic_write(const std::filesystem::path& target, std::string_view data, mode_t new_mode = 0644);
inline Status atomic_write(const std::filesystem::path& target, const Bytes& data) {
  return atomic_write(target, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// The same for a file that holds a secret: mode 0600 from the temporary's creation, also over
// an older file with a wider mode.
Status atomic_write_private(const std::filesystem::path& target, std::string_view data);

// The same inside an open folder: the temporary file, the rename and the flush all go through
// `dir`, so they land in that folder whatever happens to its path meanwhile. With `fixed_mode`
// the file has `new_mode` whatever the old one had. Before writing,
// the folder's temporaries left by writers that no longer run are removed.
Status atomic_write_in(int dir, const std::string& name, std::string_view data, mode_t new_mode = 0644,
                       bool fixed_mode = false);
// Where the bytes of a write come from while it runs: each call answers the next part, an
// empty part at the end, or an error, which fails the write as any other failure does.
using PartSource = std::function<Result<std::string_view>()>;
// The same with the bytes written part by part as `next` gives them, so that a write can run
// while its bytes are still coming.
Status atomic_write_in(int dir, const std::string& name, const PartSource& next, mode_t new_mode = 0644,
                       bool fixed_mode = false);

// A file the shell keeps of its own: missing folders made 0700, a new file 0600.
Status write_own_file(const std::filesystem::path& target, std::string_view data);
// Makes `folder` and every missing folder above it with mode 0700; existing ones keep theirs.
Status make_private_folders(const std::filesystem::path& folder);

// Removes the temporary files of atomic writes into `dir` whose writer process no longer
// runs (told by their name form only); answers how many went.
std::size_t remove_stale_temps(int dir);
// The writer's process id when `name` has the form of a temporary file's name.
std::optional<pid_t> temp_file_writer(std::string_view name);

// Makes the file only when nothing of that name exists (a dangling link counts as existing),
// creating missing folders above it. True when this call made it; false, with nothing written,
// when something was there. A file made but not fully written is removed again.
Result<bool> create_exclusive(const std::filesystem::path& target, std::string_view data);
// The same inside an open folder (no folders are made).
Result<bool> create_exclusive_in(int dir, const std::string& name, std::string_view data);
inline Result<bool> create_exclusive(const std::filesystem::path& target, const Bytes& data) {
  return create_exclusive(target, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// The temporary file's name for a target file name: ".<name>.vt-<pid>-<nanos>.tmp". A name too
// long for the folder entry is cut at a character boundary; the pid and nanoseconds still set
// it apart from the other writers' names.
std::string temp_file_name(std::string_view name, pid_t pid, std::uint32_t nanos);

// An errno as a command's error text: "not_found: " or "permission_denied: " for the errors
// that mean those, then the system's message and " (os error <n>)".
std::string io_error_text(int error);

}  // namespace vt::files
