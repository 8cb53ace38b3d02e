#pragma once
// The lock of a copy that is ending. As its end begins a copy gives up its name on the bus, so
// that a start made meanwhile becomes the running copy instead of being handed to one that opens
// no window; that start then waits on this lock, which the ending copy holds until it has gone,
// before it reads the pages' data the ending copy is still writing.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

namespace vt::shell {

// Takes the lock in `file` (made 0600 when missing) and keeps it until the process ends or
// replaces itself: the descriptor is close-on-exec, so neither a restart nor a child keeps it.
// False when the file cannot be opened or the lock not taken.
bool hold_end_lock(const std::filesystem::path& file);

// Whether this copy could take the lock in `file` at its end: opens it (made 0600 when missing)
// and lets it go again. The system's error when it cannot be opened.
std::error_code end_lock_writable(const std::filesystem::path& file);

// Waits, at most `bound`, until no process holds the lock in `file`, and holds none itself
// afterwards. Answers how long it waited, or nothing when the bound passed first or `give_up`
// (asked every few milliseconds) held; a file that cannot be opened is not waited for.
std::optional<std::chrono::milliseconds> wait_for_end_lock(const std::filesystem::path& file,
                                                           std::chrono::milliseconds bound,
                                                           const std::function<bool()>& give_up = {});

}  // namespace vt::shell
