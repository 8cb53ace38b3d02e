#include "platform/send_window.h"

#include <algorithm>

namespace vt::platform {

SendWindow::SendWindow(std::uint64_t window, std::uint64_t mark_every)
    : window_(std::max<std::uint64_t>(window, 1)),
      mark_every_(std::clamp<std::uint64_t>(mark_every, 1, std::max<std::uint64_t>(window, 1))) {}

std::optional<std::uint64_t> SendWindow::mark_due() {
  // A mark also goes out when the window is full and the newest bytes have none yet, so that
  // the wait always has an answer coming.
  if (handed_ == last_mark_) return std::nullopt;
  if (handed_ - last_mark_ < mark_every_ && may_read()) return std::nullopt;
  last_mark_ = handed_;
  return handed_;
}

void SendWindow::confirmed(std::uint64_t upto) { confirmed_ = std::max(confirmed_, std::min(upto, handed_)); }

}  // namespace vt::platform
