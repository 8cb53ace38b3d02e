#include "shell/async_runtime.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/thread_name.h"

namespace vt::async_rt {
namespace {

class Pool;
thread_local const Pool* t_pool = nullptr;

// An Asio pool whose threads are our own, so that each can be named before it joins.
class Pool {
 public:
  Pool(const char* name, std::size_t cap) : name_(name), cap_(cap) {}

  void post(std::function<void()> fn) {
    const std::size_t want = outstanding_.fetch_add(1) + 1;
    if (want > threads_.load()) grow(want);
    if (threads_.load() == 0 || stopped_.load()) {
      // Not even one thread could be started: run in place rather than never answer.
      run_guarded(fn);
      outstanding_.fetch_sub(1);
      return;
    }
    boost::asio::post(pool_, [this, fn = std::move(fn)] {
      run_guarded(fn);
      if (outstanding_.fetch_sub(1) == 1) {
        std::lock_guard lock(mu_);
        changed_.notify_all();
      }
    });
  }

  // Lets the work already queued finish, for `bound` at most, then ends the pool and joins its
  // threads, waiting `bound` again for a task still running. False when a thread is still held
  // by its task: it cannot be joined. Work posted afterwards runs in place.
  bool stop(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, bound, [this] { return outstanding_.load() == 0; });
    stopped_.store(true);
    pool_.stop();
    const bool all = changed_.wait_for(lock, bound, [this] { return running_ == 0; });
    std::vector<std::thread> threads;
    if (all) threads.swap(threads_list_);
    lock.unlock();
    for (auto& t : threads) t.join();
    return all;
  }

  std::size_t threads() const { return threads_.load(); }
  std::size_t outstanding() const { return outstanding_.load(); }

 private:
  static void run_guarded(const std::function<void()>& fn) {
    try {
      fn();
    } catch (...) {
      // An escaping exception would end the pool thread and with it the process.
    }
  }

  void grow(std::size_t want) {
    std::lock_guard lock(mu_);
    if (want <= threads_.load() || threads_.load() >= cap_) return;
    if (stopped_.load()) return;
    try {
      threads_list_.emplace_back([this] {
        set_thread_name(name_);
        t_pool = this;
        pool_.attach();
        std::lock_guard left(mu_);
        --running_;
        changed_.notify_all();
      });
      ++running_;
      threads_.fetch_add(1);
    } catch (const std::system_error&) {
      // No thread now; the waiting work runs on the threads there are.
    }
  }

  boost::asio::thread_pool pool_{0};  // no threads of its own; ours attach to it
  const char* name_;
  std::size_t cap_;
  std::mutex mu_;  // serialises growth and the stop
  std::condition_variable changed_;  // no work left, or a thread left the pool
  std::vector<std::thread> threads_list_;
  std::size_t running_ = 0;  // threads not yet out of the pool, under mu_
  std::atomic<bool> stopped_{false};
  std::atomic<std::size_t> threads_{0};
  std::atomic<std::size_t> outstanding_{0};  // queued plus running
};

// Created on first use and never destroyed: the exit step stops them, and work that comes after
// runs in place.
std::atomic<Pool*> g_task{nullptr};
std::atomic<Pool*> g_blocking{nullptr};

Pool& task_pool() {
  static Pool* p = g_task = new Pool("vt-async", kMaxTaskThreads);
  return *p;
}

Pool& blocking_pool() {
  static Pool* p = g_blocking = new Pool("vt-blocking", kMaxBlockingThreads);
  return *p;
}

}  // namespace

void spawn_task(std::function<void()> fn) { task_pool().post(std::move(fn)); }
void spawn_blocking(std::function<void()> fn) { blocking_pool().post(std::move(fn)); }

bool on_task_thread() { return t_pool != nullptr && t_pool == &task_pool(); }
bool on_blocking_thread() { return t_pool != nullptr && t_pool == &blocking_pool(); }

std::size_t task_threads() { return task_pool().threads(); }
std::size_t blocking_threads() { return blocking_pool().threads(); }
std::size_t tasks_in_flight() { return task_pool().outstanding(); }
std::size_t blocking_in_flight() { return blocking_pool().outstanding(); }

bool stop(std::chrono::milliseconds bound) {
  // Tasks may still hand blocking work on: the worker pool goes first.
  bool ok = true;
  if (Pool* p = g_task.load()) ok = p->stop(bound) && ok;
  if (Pool* p = g_blocking.load()) ok = p->stop(bound) && ok;
  return ok;
}

}  // namespace vt::async_rt
