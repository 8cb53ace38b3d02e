#pragma once
// Short threads that one owner starts and, at its stop, wakes and joins: none outlives its owner
// or runs on while the process ends. A thread that waits does so through `sleep_for`, which a
// stop cuts short. Finished threads are joined as new ones start, so the set stays small.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/thread_name.h"

namespace vt {

class OwnThreads {
 public:
  // Each thread starts with `name` for the system (its work may name it anew), so that every
  // thread of ours is known there by its "vt-" name; the start log still calls it as before.
  explicit OwnThreads(std::string name) : name_(std::move(name)) {}
  ~OwnThreads() { stop(); }
  OwnThreads(const OwnThreads&) = delete;
  OwnThreads& operator=(const OwnThreads&) = delete;

  // Runs `fn` on a new thread of this set. False, and `fn` not run, once the set is stopping or
  // when no thread could be started.
  bool start(std::function<void()> fn) {
    std::list<Entry> finished;
    Joined join_after{finished};  // after the lock is let go
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    reap_locked(finished);
    auto done = std::make_shared<bool>(false);
    auto& entry = entries_.emplace_back();
    entry.done = done;
    try {
      entry.thread = std::thread([this, done, fn = std::move(fn)] {
        set_system_thread_name(name_);
        try {
          fn();
        } catch (...) {
          // Nothing may escape a thread of ours.
        }
        std::lock_guard l(mu_);
        *done = true;
      });
    } catch (const std::system_error&) {
      entries_.pop_back();
      return false;
    }
    return true;
  }

  // Waits `d`, or less when the set is stopping: true when the whole time passed.
  template <class Rep, class Period>
  bool sleep_for(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(mu_);
    return !wake_.wait_for(lock, d, [this] { return stopping_; });
  }

  bool stopping() const {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  // Wakes every sleeper and joins every thread; later starts are refused. Never call it from
  // one of this set's own threads.
  void stop() {
    std::list<Entry> all;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      all.swap(entries_);
    }
    wake_.notify_all();
    for (auto& e : all)
      if (e.thread.joinable()) e.thread.join();
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<bool> done;
  };

  // Under `mu_`: moves the finished threads out; they are joined when `out` goes, after the
  // lock (their last step takes it).
  void reap_locked(std::list<Entry>& out) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      if (*it->done) out.splice(out.end(), entries_, it);
      it = next;
    }
  }

  // Joined as it goes: its threads have finished, or are about to once the lock is free.
  struct Joined {
    std::list<Entry>& list;
    ~Joined() {
      for (auto& e : list)
        if (e.thread.joinable()) e.thread.join();
    }
  };

  const std::string name_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::list<Entry> entries_;
  bool stopping_ = false;
};

}  // namespace vt
