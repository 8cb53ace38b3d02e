#pragma once
// A job's cancel flag: an atomic flag that also wakes the run waiting on it, so that a cancel
// is acted on at once rather than at the next poll.
#include <atomic>
#include <mutex>

namespace vt::engines {

class CancelFlag {
 public:
  CancelFlag() = default;
  CancelFlag(const CancelFlag&) = delete;
  CancelFlag& operator=(const CancelFlag&) = delete;

  void store(bool value) noexcept;
  bool load() const noexcept { return value_.load(); }

  // The run waiting on this flag hands in an eventfd, written once when the flag is set;
  // -1 takes it back.
  void set_waker(int eventfd) noexcept;

 private:
  std::atomic<bool> value_{false};
  std::mutex mu_;
  int waker_ = -1;
};

}  // namespace vt::engines
