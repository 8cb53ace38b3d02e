// Preloaded into the program under test (LD_PRELOAD), and so into the processes it starts: a
// WebKit process sleeps VT_SLOW_LAUNCH_MS before its own start, as one does on a loaded machine,
// so that it has not yet told WebKit its process id when the program's end comes.
// VT_SLOW_LAUNCH_WHICH names the processes slowed by the start of their name (the web process
// when unset); none is slowed while the file VT_SLOW_LAUNCH_UNLESS names exists.
// VT_SLOW_LAUNCH_LOG, when set, is a file each WebKit process started adds a line to: its name,
// its id, its parent's and whether it was slowed.
#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char* program_invocation_short_name;

namespace {

__attribute__((constructor)) void slow_launch() {
  if (std::strncmp(program_invocation_short_name, "WebKit", 6) != 0) return;
  const char* ms = std::getenv("VT_SLOW_LAUNCH_MS");
  const char* which = std::getenv("VT_SLOW_LAUNCH_WHICH");
  if (!which || !*which) which = "WebKitWebProcess";
  const char* unless = std::getenv("VT_SLOW_LAUNCH_UNLESS");
  const bool slow = ms && std::strncmp(program_invocation_short_name, which, std::strlen(which)) == 0 &&
                    !(unless && *unless && ::access(unless, F_OK) == 0);
  if (const char* log = std::getenv("VT_SLOW_LAUNCH_LOG"); log && *log) {
    const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      char line[128];
      const int n = std::snprintf(line, sizeof line, "%s %d %d %s\n", program_invocation_short_name,
                                  static_cast<int>(::getpid()), static_cast<int>(::getppid()), slow ? "slow" : "quick");
      if (n > 0) (void)!::write(fd, line, static_cast<size_t>(n));
      ::close(fd);
    }
  }
  if (!slow) return;
  const long total = std::strtol(ms, nullptr, 10);
  timespec left{total / 1000, (total % 1000) * 1000000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace
