#pragma once
// The atomic write of every file the shell writes of its own: a temporary file in the target's
// folder (created exclusively, not following links), written, flushed to disk, renamed over the
// target, the folder flushed; the old file's mode kept; on failure the temporary file is removed
// and the target is unchanged.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/result.h"

namespace vt::files {

// Failures answer "no folder", "no file name" or `io_error_text` of the system's error.
Status atomic_write(const std::filesystem::path& target, std::string_view data);
inline Status atomic_write(const std::filesystem::path& target, const Bytes& data) {
  return atomic_write(target, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// The same for a file that holds a secret: mode 0600 from the temporary's creation, also over
// an older file with a wider mode.
Status atomic_write_private(const std::filesystem::path& target, std::string_view data);

// Makes the file only when nothing of that name exists (a dangling link counts as existing),
// creating missing folders above it. True when this call made it; false, with nothing written,
// when something was there. A file made but not fully written is removed again.
Result<bool> create_exclusive(const std::filesystem::path& target, std::string_view data);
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
