#pragma once
// Child processes: started from an argv array (never through a shell), stdin from /dev/null,
// every descriptor but the standard ones closed, the child in a process group of its own so
// that a time-out can kill everything it started.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "common/result.h"
#include "common/unique_fd.h"

namespace vt::platform {

// Finds a program the way the shell starts programs. A name holding "/" must be an absolute
// path to an executable regular file. A bare name is looked up in each entry of `path_list`
// (colon-separated); empty and relative entries are skipped, so the working folder is never
// searched. Fails "not_found: ..." when no entry holds an executable regular file of that name.
Result<std::filesystem::path> find_program(std::string_view name, std::string_view path_list);
// The same over the environment's PATH.
Result<std::filesystem::path> find_program(std::string_view name);

struct SpawnOptions {
  // Searched instead of the environment's PATH when set.
  std::optional<std::string> path_list;
  // The child's working folder; the caller's when unset.
  std::optional<std::filesystem::path> cwd;
};

// Starts argv[0] (found by `find_program`) with the rest as its arguments, output to
// /dev/null, and does not wait: a small reaper thread collects its exit so no zombie is left.
// Answers the child's process id (also its process group id).
Result<pid_t> run_detached(const std::vector<std::string>& argv, const SpawnOptions& opts = {});
// The exit: the threads that reap run_detached's children end (a child still running is left
// to the system) and are joined.
void stop_child_reapers();

// At the program's start, before it starts any process: takes on the children it did not start
// itself, which an earlier program in this process left when it replaced itself (its restart).
// Those that have ended are reaped now; the others are reaped, as run_detached's are, once they
// end. Answers how many were reaped now and how many are left running.
struct InheritedChildren {
  int reaped = 0;
  int running = 0;
};
InheritedChildren take_on_inherited_children();
// Whether `pid` is a child this program took on at its start and has not reaped yet.
bool inherited_child(pid_t pid);

// The children of this process as /proc shows them now, ended (not yet reaped) ones among them.
struct ChildProcess {
  pid_t pid = -1;
  char state = 0;    // 'Z' or 'X' for one that has ended
  std::string name;  // the kernel's name for it, at most 15 characters
};
std::vector<ChildProcess> child_processes();

struct RunOutput {
  int exit_code = -1;      // the exit status, or 128 + signal number when a signal ended it
  std::string output;      // stdout and stderr together, at most `max_output` bytes
  bool timed_out = false;  // the whole process group was killed at the deadline
};

// Starts argv and waits for it, collecting stdout and stderr. At the deadline the child's
// whole process group is killed and `timed_out` set.
Result<RunOutput> run_and_wait(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                               std::size_t max_output = 1 << 20, const SpawnOptions& opts = {});

// A child with its standard output and standard error on two pipes of their own.
struct PipedSpawn {
  std::filesystem::path program;  // absolute; started as it is, never searched for
  std::vector<std::string> argv;  // what the child sees, argv[0] included
  std::filesystem::path cwd;      // its working folder
  // Descriptors handed on as 3, 4, ... in this order; every other one is closed.
  std::vector<int> pass_fds;
};

struct PipedChild {
  pid_t pid = -1;  // also its process group id
  UniqueFd out;    // read ends, close-on-exec
  UniqueFd err;
};

// Starts the program with stdin from /dev/null, stdout and stderr each to a new pipe (made
// with O_CLOEXEC), this process's environment, an empty signal mask and default dispositions,
// in a process group of its own. Does not wait. Fails with the system's description of the
// failure alone (no code), for the caller to word.
Result<PipedChild> spawn_piped(const PipedSpawn& spec);

// The exit code of a wait status: the code itself, or 128 + the signal that ended it.
int exit_code_of(int wait_status);

// Hands a URL to the person's registered program through `xdg-open`, found on PATH by the
// rule above. Fails only when xdg-open cannot be started; what the opened program does
// afterwards is not waited for.
Status open_with_system(std::string_view url, const SpawnOptions& opts = {});

// The folders a PATH value names, split at ":", in order; empty and relative entries are
// skipped, so the working folder is never searched.
std::vector<std::filesystem::path> path_folders(std::string_view path_list);
// The same over the environment's PATH; none when PATH is not set.
std::optional<std::vector<std::filesystem::path>> path_folders();
// Every executable regular file (links followed) named by one of `names` in one of `folders`,
// folder by folder in the given order and, within a folder, name by name. A name that is
// empty, "." or "..", or holds "/" or NUL, names nothing.
std::vector<std::filesystem::path> find_on_path(const std::vector<std::string>& names,
                                                const std::vector<std::filesystem::path>& folders);

}  // namespace vt::platform
