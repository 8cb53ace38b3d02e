// veltrane-job-supervisor: runs one engine program and makes sure that, once it ends or is
// stopped, nothing it started is left.
//
// Where the system lets an unprivileged process make user and PID namespaces, the program runs
// in a PID namespace of its own under a small init of ours: the kernel ends every process of a
// namespace with its first one, `setsid` or not, and the init dies with the supervisor however
// the supervisor ends (PR_SET_PDEATHSIG). From inside, nothing of the job can address the
// supervisor or the shell: their pids do not exist there.
//
// Elsewhere it is a child subreaper: it inherits every orphaned descendant; after the program's
// end it kills the program's process group and then, round after round, every process whose
// parent it is, until it has no child left. No privilege and no cgroup needed either way.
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
#include <sched.h>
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

bool write_file(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Puts this process into a new user namespace (mapping only its own ids, so the program keeps
// them) whose next child starts a new PID namespace. False where the system does not allow it.
bool enter_namespaces() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) return false;
  return write_file("/proc/self/setgroups", "deny") &&
         write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") &&
         write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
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

void write_line(int fd, const std::string& line) {
  std::string text = line + "\n";
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// The first process of the job's PID namespace. It starts the program, reaps every process
// that ends up with it, and once the program has ended reports how and exits, which ends every
// other process of the namespace. `report` takes "nostart <errno>", "exited <code>" or
// "signaled <n>"; `life` ends when the supervisor is gone.
[[noreturn]] void namespace_init(char** argv, int report, int life) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  // The supervisor may have gone before the line above.
  pollfd p{life, POLLIN, 0};
  if (::poll(&p, 1, 0) > 0) ::_exit(1);
  ::close(kControlFd);
  ::close(kStatusFd);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_UNBLOCK, &chld, nullptr);
  pid_t program = -1;
  if (int rc = spawn_program(argv, &program); rc != 0) {
    write_line(report, "nostart " + std::to_string(rc));
    ::_exit(0);
  }
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(-1, &status, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      ::_exit(1);
    }
    if (r != program) continue;  // an orphan of the job ended
    write_line(report, WIFEXITED(status) ? "exited " + std::to_string(WEXITSTATUS(status))
                                         : "signaled " + std::to_string(WTERMSIG(status)));
    ::_exit(0);
  }
}

// Runs the program under a namespace init; answers the supervisor's exit code.
int run_isolated(char** argv, int sigchld_fd) {
  int report[2], life[2];
  if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(life, O_CLOEXEC) != 0) {
    say("nostart " + std::to_string(errno));
    return 0;
  }
  pid_t init = ::fork();
  if (init < 0) {
    say("nostart " + std::to_string(errno));
    return 0;
  }
  if (init == 0) {
    ::close(report[0]);
    ::close(life[1]);
    namespace_init(argv, report[1], life[0]);
  }
  ::close(report[1]);
  ::close(life[0]);
  say("isolated");
  say("started " + std::to_string(init));

  // Our own copies of the output pipes go, so that they end as soon as the tree is gone.
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::close(null_fd);
  }

  std::string ending, pending;
  bool report_open = true;
  while (ending.empty()) {
    pollfd fds[3] = {{kControlFd, POLLIN, 0}, {sigchld_fd, POLLIN, 0}, {report[0], POLLIN, 0}};
    if (::poll(fds, report_open ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      ending = "stopped";
      break;
    }
    if (fds[0].revents != 0) {
      ending = "stopped";
      break;
    }
    if (report_open && fds[2].revents != 0) {
      char buf[128];
      ssize_t n = ::read(report[0], buf, sizeof buf);
      if (n > 0) {
        pending.append(buf, static_cast<std::size_t>(n));
        auto lf = pending.find('\n');
        if (lf != std::string::npos) ending = pending.substr(0, lf);
      } else if (n == 0) {
        report_open = false;
      }
    }
    if (ending.empty() && fds[1].revents != 0) {
      drain(sigchld_fd);
      int status = 0;
      if (::waitpid(init, &status, WNOHANG) == init) {
        // The init ended without a word: killed from outside the job.
        say("lost");
        say("gone");
        return 0;
      }
    }
  }
  // Killing the init ends the namespace; its end is seen once every process of it is gone.
  ::kill(init, SIGKILL);
  int status = 0;
  while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
  }
  if (ending.starts_with("nostart ")) {
    say(ending);
    return 0;
  }
  say(ending);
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

  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &chld, nullptr);
  int sigchld_fd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigchld_fd < 0) {
    say("nostart " + std::to_string(errno));
    return 0;
  }

  if (!std::getenv(kNoNamespacesVariable) && enter_namespaces()) return run_isolated(argv + 1, sigchld_fd);

  pid_t program = -1;
  if (int rc = spawn_program(argv + 1, &program); rc != 0) {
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
    pollfd fds[2] = {{kControlFd, POLLIN, 0}, {sigchld_fd, POLLIN, 0}};
    if (::poll(fds, 2, kAnnounceMs) < 0) {
      if (errno == EINTR) continue;
      ending = "stopped";
      ::kill(-program, SIGKILL);
      break;
    }
    if (fds[0].revents != 0) {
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
  say("gone");
  return 0;
}
