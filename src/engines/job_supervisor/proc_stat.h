#pragma once
// Reads a process's parent and start time from /proc/<pid>/stat, for the supervisor (its own
// children) and the runner (whether a pid it was told of is still that process).
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vt::engines::supervisor {

struct ProcStat {
  pid_t parent = -1;
  unsigned long long start = 0;  // clock ticks after boot: a reused pid has another
};

// False when the process is gone or /proc cannot be read. The command name may hold ")" and
// blanks, so the fields are read after the last ")".
inline bool read_proc_stat(pid_t pid, ProcStat* out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  char* close_paren = std::strrchr(buf, ')');
  if (!close_paren) return false;
  char state = 0;
  int ppid = -1;
  unsigned long long start = 0;
  if (std::sscanf(close_paren + 1, " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &state, &ppid, &start) != 3)
    return false;
  out->parent = ppid;
  out->start = start;
  return true;
}

}  // namespace vt::engines::supervisor
