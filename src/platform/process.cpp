/*
 * Finds programs on a PATH list, starts them with posix_spawn and collects their exit status. Both
 * run_detached and run_and_wait go through spawn(), while spawn_piped sets up its own descriptors;
 * all of them share SpawnSetup and set_child_attributes. A detached or inherited child is reaped
 * by a polling thread from reapers(), run_and_wait reaps its own child, and spawn_piped leaves
 * that to its caller. take_on_inherited_children must run before anything here starts a child,
 * since its waitpid(-1) would take that child's status too.
 */
#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/own_threads.h"

extern char** environ;

namespace vt::platform {
namespace {

using vt::UniqueFd;

// stat follows links, so a link to a program counts. The regular-file test is needed because
// folders usually carry the execute bit as well.
bool executable_file(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Takes the code as an argument because the posix_spawn family returns its error instead of
// setting errno.
std::string errno_text(int e) { return std::strerror(e); }

// The file actions and attributes every child gets.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  // Each flag records that its init worked: only then may the object be destroyed, and the
  // spawners refuse to go on unless both are set.
  bool actions_ok = false;
  bool attr_ok = false;

  SpawnSetup() {
    actions_ok = posix_spawn_file_actions_init(&actions) == 0;
    attr_ok = posix_spawnattr_init(&attr) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Child-side settings every spawned program gets: its own process group, an empty signal
// mask and default dispositions, so nothing the shell blocked or ignored leaks into it.
int set_child_attributes(posix_spawnattr_t& attr) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // The system does not let these two change their disposition, so they stay out of the set to
  // reset.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  // Group 0 means the child's own pid becomes its group id, which is what lets run_and_wait signal
  // -pid.
  int rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) {
    // The values set above take effect only when their flags are set here.
    rc = posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                            POSIX_SPAWN_SETSIGDEF));
  }
  return rc;
}

// Starts the program; `out_fd` (or /dev/null when negative) becomes stdout and stderr.
Result<pid_t> spawn(const std::vector<std::string>& argv, const SpawnOptions& opts, int out_fd) {
  if (argv.empty() || argv[0].empty()) return err("invalid: no program to start");
  // Either way the result is an absolute path, so the later change of folder in the child cannot
  // alter which program runs.
  auto program = opts.path_list ? find_program(argv[0], *opts.path_list) : find_program(argv[0]);
  if (!program) return std::move(program).take_error();

  SpawnSetup s;
  if (!s.actions_ok || !s.attr_ok) return err("error: could not prepare a child process");
  // File actions run in the child in the order they are added. A child that reads its stdin gets
  // end of file at once.
  int rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    if (out_fd >= 0) {
      // The copies made by dup2 do not inherit close-on-exec, so 1 and 2 survive the exec although
      // the pipe's own descriptor does not.
      rc = posix_spawn_file_actions_adddup2(&s.actions, out_fd, 1);
      if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, out_fd, 2);
    } else {
      rc = posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
      if (rc == 0) rc = posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
    }
  }
  // Descriptors the shell opened without close-on-exec (sockets, device files) stay with us.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (rc == 0 && opts.cwd) rc = posix_spawn_file_actions_addchdir_np(&s.actions, opts.cwd->c_str());

  // Own process group, so the whole tree can be killed.
  if (rc == 0) rc = set_child_attributes(s.attr);
  if (rc != 0) return err("error: could not prepare a child process: " + errno_text(rc));

  std::vector<std::string> args = argv;
  args[0] = program->string();
  std::vector<char*> cargv;
  cargv.reserve(args.size() + 1);
  // These pointers lead into `args`, which must stay unchanged until posix_spawn returns.
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawn(&pid, cargv[0], &s.actions, &s.attr, cargv.data(), environ);
  if (rc != 0) return err("error: could not start " + argv[0] + ": " + errno_text(rc));
  return pid;
}

// Blocks until the child ends, so it is called only after a kill. Gives -1 when there is nothing
// to wait for, such as a child already reaped elsewhere.
int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return exit_code_of(status);
}

OwnThreads& reapers() {
  static OwnThreads* threads = new OwnThreads("vt-reap");  // the exit stops it; never destroyed
  return *threads;
}

}  // namespace

void stop_child_reapers() { reapers().stop(); }

namespace {
std::mutex g_inherited_mu;
std::set<pid_t> g_inherited;  // taken on at the start, not yet reaped
}  // namespace

std::vector<ChildProcess> child_processes() {
  std::vector<ChildProcess> out;
  const pid_t self = ::getpid();
  // With `ec`, a /proc that cannot be opened gives an empty list instead of an exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file(entry.path() / "stat");
    std::string stat;
    // A process that ended since the listing leaves this line empty; the parenthesis check below
    // then skips it.
    std::getline(stat_file, stat);
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
    const auto open = stat.find('(');
    // The last parenthesis ends the name: "12 (a) b) S 1" gives the name "a) b", state S and
    // parent 1.
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0;
    if (!(rest >> state >> ppid) || ppid != self) continue;
    out.push_back({static_cast<pid_t>(std::stol(name)), state, stat.substr(open + 1, close - open - 1)});
  }
  return out;
}

InheritedChildren take_on_inherited_children() {
  InheritedChildren out;
  // Nothing of this program's own runs yet: every child there is, is one it inherited.
  int status = 0;
  while (::waitpid(-1, &status, WNOHANG) > 0) ++out.reaped;
  // What is left still runs, or ended just after the loop above. Each one gets its own reaper,
  // which names its pid and so cannot take the status of a child started later.
  for (const auto& child : child_processes()) {
    const pid_t pid = child.pid;
    {
      std::lock_guard lock(g_inherited_mu);
      // Entered before the reaper starts; otherwise a quick reaper could erase the pid first and
      // leave it in the set for good.
      g_inherited.insert(pid);
    }
    ++out.running;
    const bool watched = reapers().start([pid] {
      do {
        int st = 0;
        const pid_t r = ::waitpid(pid, &st, WNOHANG);
        // A result of 0 means the child still runs. An error other than EINTR also ends the watch,
        // as there is no such child to wait for.
        if (r == pid || (r < 0 && errno != EINTR)) {
          std::lock_guard lock(g_inherited_mu);
          g_inherited.erase(pid);
          return;
        }
      } while (reapers().sleep_for(std::chrono::milliseconds(100)));
    });
    // No thread will ever erase this pid, so it is taken out here. The child still counts in
    // `running`.
    if (!watched) {
      std::lock_guard lock(g_inherited_mu);
      g_inherited.erase(pid);
    }
  }
  return out;
}

bool inherited_child(pid_t pid) {
  std::lock_guard lock(g_inherited_mu);
  return g_inherited.contains(pid);
}

// A name with a slash must be an absolute path and skips the list. A bare name is tried in each
// absolute folder in order, and the first executable file wins.
Result<std::filesystem::path> find_program(std::string_view name, std::string_view path_list) {
  if (name.empty()) return err("invalid: no program named");
  // The system calls stop at a NUL, so the file checked would not be the one named.
  if (name.find('\0') != std::string_view::npos) return err("invalid: a program name cannot hold NUL");
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path p{std::string(name)};
    if (!p.is_absolute()) return err("invalid: a program path must be absolute");
    if (executable_file(p)) return p;
    return err("not_found: " + std::string(name) + " is not an executable file");
  }
  std::size_t start = 0;
  // `<=` lets the last entry be seen and still ends: for "/usr/bin:/bin" (13 characters) start
  // goes 0, 9, 14. An empty list makes one pass with an empty entry, which is skipped.
  while (start <= path_list.size()) {
    std::size_t end = path_list.find(':', start);
    if (end == std::string_view::npos) end = path_list.size();
    std::string_view entry = path_list.substr(start, end - start);
    // An empty or relative entry would search the working folder: never.
    if (!entry.empty() && entry.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(std::string(entry)) / std::string(name);
      if (executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return err("not_found: " + std::string(name) + " is not on this computer's PATH");
}

Result<std::filesystem::path> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  // An unset PATH acts as an empty list: bare names are not found, absolute paths still work.
  return find_program(name, path ? std::string_view(path) : std::string_view());
}

// Returns as soon as the child has started, with its output going to /dev/null. Once the reaper
// has collected the child, the system may give the same pid to another process.
Result<pid_t> run_detached(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  auto pid = spawn(argv, opts, -1);
  if (!pid) return pid;
  pid_t child = *pid;
  // The reaper looks now and then rather than waiting, so that the exit can end it. Without a
  // thread (or after the exit) the child still runs and is left to the system when it ends,
  // which is better than failing an open that already happened.
  (void)reapers().start([child] {
    do {
      int status = 0;
      const pid_t r = ::waitpid(child, &status, WNOHANG);
      if (r == child || (r < 0 && errno != EINTR)) return;
    } while (reapers().sleep_for(std::chrono::milliseconds(100)));
  });
  return child;
}

// Gathers stdout and stderr together from one pipe, then waits for the exit; one deadline covers
// both phases. Running out of time is not an error result: the output so far comes back with
// `timed_out` set.
Result<RunOutput> run_and_wait(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                               std::size_t max_output, const SpawnOptions& opts) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return err("error: could not make a pipe: " + errno_text(errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  auto pid = spawn(argv, opts, write_end.get());
  if (!pid) return std::move(pid).take_error();
  write_end.reset();  // the child holds the only write end now, so its exit ends the stream

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  RunOutput out;
  // Rounds down to whole milliseconds, so 0 means the deadline has passed or is less than 1 ms
  // away.
  auto remaining_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : left;
  };
  // The negative pid reaches the whole process group, helpers the child started included.
  // `timed_out` is also what skips the polling loop below and leads to wait_exit; a failed poll
  // takes this way too.
  auto kill_group = [&] {
    ::kill(-*pid, SIGKILL);
    out.timed_out = true;
  };

  char buf[65536];
  while (true) {
    auto left = remaining_ms();
    if (left == 0) {
      kill_group();
      break;
    }
    pollfd p{read_end.get(), POLLIN, 0};
    // At most a second per wait, which also keeps the cast within int: with 2500 ms left it waits
    // 1000, 1000, then about 500.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      kill_group();
      break;
    }
    if (n == 0) continue;
    ssize_t got = ::read(read_end.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (got == 0) break;  // every writer closed its end
    // Past the limit the output is still read but dropped, so the child never blocks on a full
    // pipe. With a limit of 100, 90 held and 50 read, 10 are kept.
    std::size_t room = max_output > out.output.size() ? max_output - out.output.size() : 0;
    out.output.append(buf, std::min(room, static_cast<std::size_t>(got)));
  }
  read_end.reset();

  // The stream can end before the child does (it closed its output); the deadline still holds.
  while (!out.timed_out) {
    int status = 0;
    pid_t r = ::waitpid(*pid, &status, WNOHANG);
    if (r == *pid) {
      if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
      else if (WIFSIGNALED(status)) out.exit_code = 128 + WTERMSIG(status);
      return out;
    }
    // The status cannot be had, so `exit_code` keeps its initial value.
    if (r < 0 && errno != EINTR) return out;
    if (remaining_ms() == 0) {
      kill_group();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Reached only after the kill, so the wait is short and leaves no zombie. The code is usually
  // 137 (128 + SIGKILL's 9), but a child that had already exited keeps its own.
  out.exit_code = wait_exit(*pid);
  return out;
}

// A signal's death becomes 128 plus its number, as shells report it: SIGTERM (15) gives 143. A
// status that is neither an exit nor a death gives -1.
int exit_code_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// The program is used as given, without a PATH search, and argv[0] is passed unchanged. The child
// sees pass_fds as 3, 4 and so on, in their order. The caller gets the read ends and has to reap
// the pid.
Result<PipedChild> spawn_piped(const PipedSpawn& spec) {
  if (spec.program.empty() || spec.argv.empty()) return err(errno_text(EINVAL));
  int out_fds[2];
  int err_fds[2];
  if (::pipe2(out_fds, O_CLOEXEC) != 0) return err(errno_text(errno));
  UniqueFd out_read(out_fds[0]), out_write(out_fds[1]);
  if (::pipe2(err_fds, O_CLOEXEC) != 0) return err(errno_text(errno));
  UniqueFd err_read(err_fds[0]), err_write(err_fds[1]);

  // Every source moves above the numbers the child's descriptors take, so that one dup2 in
  // the child never overwrites a source that a later one still needs.
  const int first_free = 3 + static_cast<int>(spec.pass_fds.size());
  // Duplicates onto the lowest free number from `first_free` up: with two passed descriptors that
  // is 5 or higher, clear of 0 to 4. The caller's own descriptors stay open.
  auto lift = [&](int fd) -> Result<UniqueFd> {
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, first_free);
    if (moved < 0) return err(errno_text(errno));
    return UniqueFd(moved);
  };
  std::vector<UniqueFd> sources;
  for (int fd : {out_write.get(), err_write.get()}) {
    auto moved = lift(fd);
    if (!moved) return std::move(moved).take_error();
    sources.push_back(std::move(*moved));
  }
  for (int fd : spec.pass_fds) {
    auto moved = lift(fd);
    if (!moved) return std::move(moved).take_error();
    sources.push_back(std::move(*moved));
  }

  SpawnSetup s;
  if (!s.actions_ok || !s.attr_ok) return err(errno_text(ENOMEM));
  int rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  for (std::size_t i = 0; rc == 0 && i < sources.size(); ++i) {
    // The order of `sources` fixes the numbers: index 0 becomes stdout, 1 stderr, and 2 onwards
    // the passed ones from 3.
    rc = posix_spawn_file_actions_adddup2(&s.actions, sources[i].get(), static_cast<int>(i) + 1);
  }
  // Must follow the dup2 calls, since it closes the lifted sources they copy from.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, first_free);
  if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&s.actions, spec.cwd.c_str());
  if (rc == 0) rc = set_child_attributes(s.attr);
  if (rc != 0) return err(errno_text(rc));

  std::vector<std::string> args = spec.argv;
  std::vector<char*> cargv;
  cargv.reserve(args.size() + 1);
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawn(&pid, spec.program.c_str(), &s.actions, &s.attr, cargv.data(), environ);
  if (rc != 0) return err(errno_text(rc));
  // On return the write ends and their lifted copies close on this side, so the readers see end of
  // file once the child and its heirs have closed theirs.
  PipedChild child;
  child.pid = pid;
  child.out = std::move(out_read);
  child.err = std::move(err_read);
  return child;
}

// Success means only that xdg-open was started; whether it opened the link is not known here.
Status open_with_system(std::string_view url, const SpawnOptions& opts) {
  // xdg-open reads a leading "-" as an option of its own.
  if (url.empty() || url.front() == '-') return err("error: not a link");
  auto opener = opts.path_list ? find_program("xdg-open", *opts.path_list) : find_program("xdg-open");
  if (!opener) return err("error: no program to open links with (xdg-open was not found)");
  auto pid = run_detached({opener->string(), std::string(url)}, opts);
  if (!pid) return std::move(pid).take_error();
  return {};
}

// Splits by the same rules as find_program, dropping empty and relative entries. Order and
// duplicates are kept, and nobody checks that the folders exist.
std::vector<std::filesystem::path> path_folders(std::string_view path_list) {
  std::vector<std::filesystem::path> out;
  std::size_t start = 0;
  while (start <= path_list.size()) {
    std::size_t end = path_list.find(':', start);
    if (end == std::string_view::npos) end = path_list.size();
    std::string_view entry = path_list.substr(start, end - start);
    if (!entry.empty() && entry.front() == '/') out.emplace_back(std::string(entry));
    start = end + 1;
  }
  return out;
}

// Tells an unset PATH (nullopt) from one that is set but names no usable folder (an empty list).
std::optional<std::vector<std::filesystem::path>> path_folders() {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  return path_folders(std::string_view(path));
}

// Returns every match rather than the first, by folder and then by name within it. A folder listed
// twice gives its matches twice.
std::vector<std::filesystem::path> find_on_path(const std::vector<std::string>& names,
                                                const std::vector<std::filesystem::path>& folders) {
  std::vector<std::filesystem::path> out;
  for (const auto& folder : folders) {
    for (const auto& name : names) {
      // A slash would let a name leave its folder, and an absolute name would replace the folder
      // in the join below. The explicit length 2 keeps the NUL in the searched set.
      bool plain = !name.empty() && name != "." && name != ".." &&
                   name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
      if (!plain) continue;
      std::filesystem::path candidate = folder / name;
      if (executable_file(candidate)) out.push_back(std::move(candidate));
    }
  }
  return out;
}

}  // namespace vt::platform
