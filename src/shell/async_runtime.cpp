#include "shell/async_runtime.h"

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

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
    if (threads_.load() == 0) {
      // Not even one thread could be started: run in place rather than never answer.
      run_guarded(fn);
      outstanding_.fetch_sub(1);
      return;
    }
    boost::asio::post(pool_, [this, fn = std::move(fn)] {
      run_guarded(fn);
      outstanding_.fetch_sub(1);
    });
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
    try {
      std::thread([this] {
        set_thread_name(name_);
        t_pool = this;
        pool_.attach();
      }).detach();
      threads_.fetch_add(1);
    } catch (const std::system_error&) {
      // No thread now; the waiting work runs on the threads there are.
    }
  }

  boost::asio::thread_pool pool_{0};  // no threads of its own; ours attach to it
  const char* name_;
  std::size_t cap_;
  std::mutex mu_;  // serialises growth
  std::atomic<std::size_t> threads_{0};
  std::atomic<std::size_t> outstanding_{0};  // queued plus running
};

// Created on first use and never destroyed: tasks may still run while the process exits.
Pool& task_pool() {
  static Pool* p = new Pool("vt-async", kMaxTaskThreads);
  return *p;
}

Pool& blocking_pool() {
  static Pool* p = new Pool("vt-blocking", kMaxBlockingThreads);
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

}  // namespace vt::async_rt
