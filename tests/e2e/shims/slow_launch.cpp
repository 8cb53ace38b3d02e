// Preloaded into the program under test (LD_PRELOAD), and so into the processes it starts: a
// WebKit web process sleeps VT_SLOW_LAUNCH_MS before its own start, as one does on a loaded
// machine, so that it has not yet told WebKit its process id when the program's end comes.
#include <errno.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

extern char* program_invocation_short_name;

namespace {

__attribute__((constructor)) void slow_launch() {
  const char* ms = std::getenv("VT_SLOW_LAUNCH_MS");
  if (!ms || std::strncmp(program_invocation_short_name, "WebKitWebProcess", 16) != 0) return;
  const long total = std::strtol(ms, nullptr, 10);
  timespec left{total / 1000, (total % 1000) * 1000000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace
