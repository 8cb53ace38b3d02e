/*
 * Sets the flag, then writes to the registered eventfd under the lock set_waker also takes, so a
 * waker taken back is not written afterwards.
 */
#include "engines/cancel_flag.h"

#include <cstdint>

#include <unistd.h>

namespace vt::engines {

void CancelFlag::store(bool value) noexcept {
  value_.store(value);
  if (!value) return;
  std::lock_guard lock(mu_);
  if (waker_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(waker_, &one, sizeof one);
  }
}

// A store made before this call woke nobody, so check load() after registering.
void CancelFlag::set_waker(int eventfd) noexcept {
  std::lock_guard lock(mu_);
  waker_ = eventfd;
}

}  // namespace vt::engines
