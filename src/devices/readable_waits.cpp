/*
 * Watches sockets for other code and reports each as ready or timed out through a callback. A new
 * wait is appended to a shared table under a mutex, and an eventfd write then interrupts the poll
 * in progress. Each round of the thread rebuilds its poll list from the table, sleeps until the
 * nearest deadline, takes finished waits out under the lock and calls them after releasing it.
 * Stopping raises a flag in the same way, and the waits still in the table then end with false.
 */
#include "devices/readable_waits.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/thread_name.h"
#include "common/unique_fd.h"

namespace vt::devices {
namespace {

struct Wait {
  int fd;
  short events;
  WaitClock::time_point deadline;
  std::function<void(bool)> fn;
};

class Waits {
 public:
  Waits() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_) throw std::system_error(errno, std::generic_category(), "eventfd");
    // Started in the constructor's body, when every member exists, because run() uses them at
    // once.
    thread_ = std::thread([this] { run(); });
  }

  void add(Wait w) {
    {
      std::lock_guard lock(mu_);
      if (!stopping_) {
        waits_.push_back(std::move(w));
        // A moved-from std::function may still hold something, so it is emptied: below, a
        // non-empty fn means the wait was not taken.
        w.fn = nullptr;
      }
    }
    // After the stop a wait ends at once, as if its time had run out.
    if (w.fn) return call(w.fn, false);
    wake();
  }

  // Every pending wait ends as if its time had run out, on the waiting thread, which then ends.
  void stop() {
    {
      std::lock_guard lock(mu_);
      // A second call returns here, possibly before the first has finished joining.
      if (stopping_) return;
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    set_thread_name("vt-device-wait");
    std::vector<pollfd> fds;
    for (;;) {
      int timeout = -1;
      fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
      {
        std::lock_guard lock(mu_);
        auto now = WaitClock::now();
        for (const auto& w : waits_) {
          // Rounded up, so that 0.4 ms left sleeps 1 ms instead of spinning on a timeout of 0. A
          // passed deadline becomes 0, since a negative timeout would make poll wait forever.
          auto left = std::chrono::ceil<std::chrono::milliseconds>(w.deadline - now).count();
          left = std::max<decltype(left)>(left, 0);
          // The cap keeps the value within int. With 90 s left the poll ends after 60 s, finds
          // nothing due and the next round sleeps the rest.
          if (timeout < 0 || left < timeout) timeout = static_cast<int>(std::min<decltype(left)>(left, 60000));
          // Several waits on one socket share its entry.
          auto at = std::find_if(fds.begin() + 1, fds.end(), [&](const pollfd& p) { return p.fd == w.fd; });
          if (at == fds.end()) {
            fds.push_back(pollfd{w.fd, w.events, 0});
          } else {
            at->events = static_cast<short>(at->events | w.events);
          }
        }
      }
      {
        std::lock_guard lock(mu_);
        // A stop() just after this check is not lost: its write leaves the eventfd readable, so
        // poll returns at once.
        if (stopping_) break;
      }
      int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno != EINTR) n = 0;
      if (fds[0].revents) {
        // Reading sets the eventfd's counter back to zero; otherwise every later poll would return
        // immediately.
        std::uint64_t count = 0;
        (void)!::read(wake_.get(), &count, sizeof count);
      }
      std::vector<std::pair<Wait, bool>> due;
      {
        std::lock_guard lock(mu_);
        auto now = WaitClock::now();
        std::vector<Wait> kept;
        kept.reserve(waits_.size());
        for (auto& w : waits_) {
          // A wait added during the poll may have no entry here; only its deadline can end it
          // until the next round polls it.
          auto it = std::find_if(fds.begin() + 1, fds.end(), [&](const pollfd& p) { return p.fd == w.fd; });
          // A reader is not woken by room to write, nor a writer by data.
          bool ready = it != fds.end() && (it->revents & (w.events | POLLERR | POLLHUP | POLLNVAL)) != 0;
          if (ready || w.deadline <= now) {
            due.emplace_back(std::move(w), ready);
          } else {
            kept.push_back(std::move(w));
          }
        }
        waits_ = std::move(kept);
      }
      // Outside the lock: a callback may start its next wait.
      for (auto& [w, ready] : due) call(w.fn, ready);
    }
    std::vector<Wait> left;
    {
      std::lock_guard lock(mu_);
      left.swap(waits_);
    }
    for (auto& w : left) call(w.fn, false);
  }

  static void call(const std::function<void(bool)>& fn, bool ready) {
    try {
      fn(ready);
    } catch (...) {
    }
  }

  void wake() {
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  UniqueFd wake_;
  std::mutex mu_;
  std::vector<Wait> waits_;
  bool stopping_ = false;
  std::thread thread_;
};

std::atomic<Waits*> g_waits{nullptr};
std::atomic<bool> g_stopped{false};

}  // namespace

namespace {

Waits& waits() {
  // The assignment publishes the pointer, so the exit step can tell whether waits exist without
  // creating them.
  static Waits* all = g_waits = new Waits();  // never destroyed: the exit step stops its thread
  return *all;
}

}  // namespace

void when_readable(int fd, WaitClock::time_point deadline, std::function<void(bool)> fn) {
  waits().add(Wait{fd, POLLIN, deadline, std::move(fn)});
}

void when_writable(int fd, WaitClock::time_point deadline, std::function<void(bool)> fn) {
  waits().add(Wait{fd, POLLOUT, deadline, std::move(fn)});
}

void stop_readable_waits() {
  // Set before the waits end, so that a callback given false already sees the stop.
  g_stopped.store(true);
  if (Waits* waits = g_waits.load()) waits->stop();
}

bool readable_waits_stopped() { return g_stopped.load(); }

}  // namespace vt::devices
