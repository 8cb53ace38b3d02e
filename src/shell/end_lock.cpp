#include "shell/end_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/unique_fd.h"

namespace vt::shell {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

constexpr auto kPoll = 20ms;

int open_lock_file(const std::filesystem::path& file) {
  return ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// Held for the life of the process once taken; never closed.
int g_held = -1;

}  // namespace

bool hold_end_lock(const std::filesystem::path& file) {
  if (g_held >= 0) return true;
  UniqueFd fd(open_lock_file(file));
  if (!fd) return false;
  // A start that is only looking holds it for a moment: try again for a while.
  const auto until = clock::now() + 500ms;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || clock::now() >= until) return false;
    std::this_thread::sleep_for(kPoll / 4);
  }
  g_held = fd.release();
  return true;
}

std::error_code end_lock_writable(const std::filesystem::path& file) {
  UniqueFd fd(open_lock_file(file));
  return fd ? std::error_code{} : std::error_code(errno, std::generic_category());
}

std::optional<std::chrono::milliseconds> wait_for_end_lock(const std::filesystem::path& file,
                                                           std::chrono::milliseconds bound,
                                                           const std::function<bool()>& give_up) {
  const auto start = clock::now();
  UniqueFd fd(open_lock_file(file));
  if (!fd) return std::chrono::milliseconds{0};
  // Shared, so that two starts looking at once do not hold each other up.
  while (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return std::chrono::milliseconds{0};
    if (clock::now() - start >= bound || (give_up && give_up())) return std::nullopt;
    std::this_thread::sleep_for(kPoll);
  }
  ::flock(fd.get(), LOCK_UN);
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start);
}

}  // namespace vt::shell
