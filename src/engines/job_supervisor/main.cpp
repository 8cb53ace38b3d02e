// veltrane-job-supervisor: runs one engine program and makes sure that, once it ends or is
// stopped, nothing it started is left. As a child subreaper it inherits every orphaned
// descendant, `setsid` or not; after the program's end it kills the program's process group
// and then, round after round, every process whose parent it is, until it has no child left.
// No privilege and no cgroup needed.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engines/job_supervisor/protocol.h"

extern char** environ;

namespace {

using namespace vt::engines::supervisor;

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

// The parent pid from /proc/<pid>/stat, or -1. The command name may hold ")" and blanks,
// so the fields are read after the last ")".
pid_t parent_of(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  char* close_paren = std::strrchr(buf, ')');
  if (!close_paren) return -1;
  char state = 0;
  int ppid = -1;
  if (std::sscanf(close_paren + 1, " %c %d", &state, &ppid) != 2) return -1;
  return ppid;
}

// SIGKILL to every process whose parent is this one; answers how many were found.
int kill_own_children() {
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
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

// Kills and reaps until no child is left at all.
void sweep(int sigchld_fd) {
  while (true) {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(-1, &status, WNOHANG)) > 0) {
    }
    if (r < 0 && errno == ECHILD) return;
    kill_own_children();
    // Wait for one of them to end (or for an orphan to arrive), then look again.
    pollfd p{sigchld_fd, POLLIN, 0};
    ::poll(&p, 1, 20);
    drain(sigchld_fd);
  }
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
  pid_t program = -1;
  if (rc == 0) rc = ::posix_spawn(&program, argv[1], &actions, &attr, argv + 1, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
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
  while (ending.empty()) {
    pollfd fds[2] = {{kControlFd, POLLIN, 0}, {sigchld_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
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
