// veltrane-job-supervisor: runs one engine program and makes sure that, once it ends or is
// stopped, nothing it started is left.
//
// It is a child subreaper: it inherits every orphaned descendant of the program; after the
// program's end it kills the program's process group and then, round after round, every
// process whose parent it is, until it has no child left.
//
// The job may kill or stop this process itself (it runs as the same user, and set-user-ID
// programs must keep working in it, so no user namespace hides us). What then keeps the job's
// tree is told by the shell in the first byte of the control pipe:
//   's', 'o'  the shell has put this process into a cgroup of the job's own (a scope of the
//        user's manager, or a child of the shell's own cgroup, which we remove at the end), and
//        ends that cgroup whatever happens here;
//   'k'  no cgroup could be had: a keeper stays between the shell and the supervisor, a
//        subreaper too, so that the orphans of a supervisor killed by the job come to it, and
//        it ends them and reports the loss.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engines/job_supervisor/proc_stat.h"
#include "engines/job_supervisor/protocol.h"

extern char** environ;

namespace {

using namespace vt::engines::supervisor;

constexpr int kAnnounceMs = 200;

void say(const std::string& line) {
  std::string text = line + "\n";
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(kStatusFd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the shell is gone; the tree is still cleaned up
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

pid_t parent_of(pid_t pid) {
  ProcStat st;
  return read_proc_stat(pid, &st) ? st.parent : -1;
}

// Tells the shell of each process this one has adopted (other than the program) once, so that
// the shell can end them should this supervisor be killed.
void announce_adopted(pid_t program, std::vector<pid_t>& announced) {
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    ProcStat st;
    if (pid == program || !read_proc_stat(pid, &st) || st.parent != self) continue;
    if (std::find(announced.begin(), announced.end(), pid) != announced.end()) continue;
    announced.push_back(pid);
    say("adopted " + std::to_string(pid) + " " + std::to_string(st.start));
  }
  ::closedir(proc);
}

// SIGKILL to every process whose parent is this one; answers how many were found, -1 when
// /proc cannot be read.
int kill_own_children() {
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return -1;
  int found = 0;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (parent_of(pid) != self) continue;
    ::kill(pid, SIGKILL);
    ++found;
  }
  ::closedir(proc);
  return found;
}

void drain(int fd) {
  char buf[512];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

// Kills and reaps until no child is left at all. Without /proc the children cannot be named:
// it waits for them to end, without spinning, for a bounded time.
void sweep(int sigchld_fd) {
  int blind_rounds = 0;
  while (true) {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(-1, &status, WNOHANG)) > 0) {
    }
    if (r < 0 && errno == ECHILD) return;
    const bool named = kill_own_children() >= 0;
    if (!named && ++blind_rounds > 50) return;
    // Wait for one of them to end (or for an orphan to arrive), then look again.
    pollfd p{sigchld_fd, POLLIN, 0};
    ::poll(&p, 1, named ? 20 : 100);
    drain(sigchld_fd);
  }
}

// Starts the program in its own process group, with default signal handling and the
// descriptors 0-2 only. Answers 0 and its pid, or the error.
int spawn_program(char** argv, pid_t* program) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                            POSIX_SPAWN_SETSIGDEF));
  }
  if (rc == 0) rc = ::posix_spawn(program, argv[0], &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

std::string read_text(const char* path) {
  std::string text;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// Moves this process out of the job's cgroup (a child of the shell's own) into its parent and
// removes it, once the job is gone: the shell may no longer be there to.
void leave_own_cgroup() {
  std::string mount;
  const std::string mounts = read_text("/proc/self/mountinfo");
  for (std::size_t at = 0; at < mounts.size();) {
    std::size_t end = mounts.find('\n', at);
    if (end == std::string::npos) end = mounts.size();
    const std::string line = mounts.substr(at, end - at);
    at = end + 1;
    auto dash = line.find(" - cgroup2 ");
    if (dash == std::string::npos) continue;
    // id parent dev root mountpoint ...
    std::size_t field = 0, pos = 0;
    std::string root;
    while (field < 5 && pos < dash) {
      std::size_t space = line.find(' ', pos);
      if (space == std::string::npos || space > dash) space = dash;
      if (field == 3) root = line.substr(pos, space - pos);
      if (field == 4 && root == "/") mount = line.substr(pos, space - pos);
      pos = space + 1;
      ++field;
    }
    if (!mount.empty()) break;
  }
  if (mount.empty()) return;
  const std::string groups = read_text("/proc/self/cgroup");
  auto line = groups.find("0::/");
  if (line == std::string::npos) return;
  std::string path = groups.substr(line + 3, groups.find('\n', line) - line - 3);
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 >= path.size()) return;
  const std::string own = mount + path;
  const std::string parent = mount + path.substr(0, slash);
  const std::string pid = std::to_string(::getpid());
  int fd = ::open((parent + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  const bool moved = ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
  ::close(fd);
  if (moved) ::rmdir(own.c_str());
}

// Runs the program and answers the exit code of this process. `life` (or -1) ends when the
// keeper above is gone: the job goes then as on a stop.
int supervise(char** argv, int sigchld_fd, int life, bool own_cgroup) {
  pid_t program = -1;
  if (int rc = spawn_program(argv, &program); rc != 0) {
    say("nostart " + std::to_string(rc));
    return 0;
  }
  say("started " + std::to_string(program));

  // Our own copies of the output pipes go, so that they end as soon as the tree is gone.
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::close(null_fd);
  }

  std::string ending;
  std::vector<pid_t> announced;
  while (ending.empty()) {
    // What the job left with us is told to the shell a few times a second: if this process is
    // killed, the shell ends those.
    announce_adopted(program, announced);
    pollfd fds[3] = {{kControlFd, POLLIN, 0}, {sigchld_fd, POLLIN, 0}, {life, POLLIN, 0}};
    if (::poll(fds, life >= 0 ? 3 : 2, kAnnounceMs) < 0) {
      if (errno == EINTR) continue;
      ending = "stopped";
      ::kill(-program, SIGKILL);
      break;
    }
    if (fds[0].revents != 0 || (life >= 0 && fds[2].revents != 0)) {
      // A byte, the end of the pipe or an error on it: stop. The leader is not reaped yet, so
      // the group id cannot have been taken by another process.
      ::kill(-program, SIGKILL);
      ending = "stopped";
      break;
    }
    if (fds[1].revents != 0) {
      drain(sigchld_fd);
      while (true) {
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) break;
        if (info.si_pid != program) {
          ::waitpid(info.si_pid, nullptr, 0);  // an adopted orphan ended
          std::erase(announced, info.si_pid);
          continue;
        }
        // The program ended by itself; its group goes before the leader is reaped.
        ::kill(-program, SIGKILL);
        ending = info.si_code == CLD_EXITED ? "exited " + std::to_string(info.si_status)
                                            : "signaled " + std::to_string(info.si_status);
        break;
      }
    }
  }
  int status = 0;
  while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
  }
  say(ending);
  sweep(sigchld_fd);
  if (own_cgroup) leave_own_cgroup();
  say("gone");
  return 0;
}

// The keeper: starts the supervisor as its only child and waits. A supervisor that ends other
// than cleanly (killed, most likely by the job) leaves its orphans here; they are ended, and
// the shell hears "lost". A stopped supervisor is woken at once.
int keep(char** argv, int sigchld_fd) {
  int life[2];
  if (::pipe2(life, O_CLOEXEC) != 0) {
    say("nostart " + std::to_string(errno));
    return 0;
  }
  pid_t inner = ::fork();
  if (inner < 0) {
    say("nostart " + std::to_string(errno));
    return 0;
  }
  if (inner == 0) {
    ::close(life[1]);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);  // not inherited
    ::_exit(supervise(argv, sigchld_fd, life[0], false));
  }
  ::close(life[0]);
  ::close(kControlFd);  // stops are the supervisor's to hear
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::close(null_fd);
  }
  while (true) {
    pollfd p{sigchld_fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
    drain(sigchld_fd);
    while (true) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WSTOPPED | WNOHANG) != 0 || info.si_pid == 0) break;
      if (info.si_pid != inner) continue;  // an orphan that ended (reaped), or one that stopped
      if (info.si_code == CLD_STOPPED || info.si_code == CLD_TRAPPED) {
        ::kill(inner, SIGCONT);
        continue;
      }
      const bool clean = info.si_code == CLD_EXITED && info.si_status == 0;
      if (!clean) say("lost");
      sweep(sigchld_fd);
      if (!clean) say("gone");
      return 0;
    }
  }
  ::kill(inner, SIGKILL);
  say("lost");
  sweep(sigchld_fd);
  say("gone");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: veltrane-job-supervisor <program> [arguments...]\n", stderr);
    return 2;
  }
  // The program must never hold our pipes: it would keep the shell's view of them open.
  if (::fcntl(kControlFd, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(kStatusFd, F_SETFD, FD_CLOEXEC) != 0) {
    std::fputs("veltrane-job-supervisor: started without its control and status pipes\n", stderr);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

  // How the job is kept; the end of the pipe first means the shell gave up before the start.
  char way = 0;
  ssize_t got;
  do {
    got = ::read(kControlFd, &way, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1 || (way != kContainedByScope && way != kContainedByOwnCgroup && way != kKeptByKeeper)) return 0;

  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &chld, nullptr);
  int sigchld_fd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigchld_fd < 0) {
    say("nostart " + std::to_string(errno));
    return 0;
  }
  if (way == kKeptByKeeper) return keep(argv + 1, sigchld_fd);
  return supervise(argv + 1, sigchld_fd, -1, way == kContainedByOwnCgroup);
}
