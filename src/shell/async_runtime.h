#pragma once
// The async runtime: a worker pool ("vt-async") on which asynchronous commands run as detached
// tasks, and a blocking pool ("vt-blocking") for dialogs and file work. Both are created on
// first use; the exit step stops them and joins their threads.
//
// A task here is a plain function that runs to its end on one thread, so a task that waits
// (a long poll, a network request) holds its thread while it waits. Each pool therefore adds a
// thread whenever every thread it has is taken, up to a cap; threads are never retired.
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace vt::async_rt {

inline constexpr std::size_t kMaxTaskThreads = 256;
inline constexpr std::size_t kMaxBlockingThreads = 512;

// Runs `fn` on the worker pool, detached. Exceptions must not leave `fn`: one that does is
// caught and dropped so that it cannot end the pool's thread.
void spawn_task(std::function<void()> fn);
// Runs `fn` on the blocking pool, detached; the same rule for exceptions.
void spawn_blocking(std::function<void()> fn);

// Whether the calling thread belongs to the worker pool or to the blocking pool.
bool on_task_thread();
bool on_blocking_thread();

// How many threads each pool has started so far.
std::size_t task_threads();
std::size_t blocking_threads();
// How many tasks the worker pool holds now, queued or running.
std::size_t tasks_in_flight();
// The same for the blocking pool.
std::size_t blocking_in_flight();

// The exit step, once nothing it stopped can give the pools more work: the work queued runs on
// (for `bound` at most per pool), then each pool's threads are joined. False when a task still
// held a thread after a further `bound`. Safe when a pool was never made; work posted later
// runs in place on the posting thread.
bool stop(std::chrono::milliseconds bound);

// Runs a blocking function on the blocking pool and waits for its result; an exception it
// throws is thrown here. Called on a blocking thread it runs `fn` in place, so that nested
// calls cannot wait for a thread that is waiting for them. Never call it on the main thread
// with work that needs the main thread.
template <class F>
auto run_blocking(F fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (on_blocking_thread()) return fn();
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  std::future<R> done = task->get_future();
  spawn_blocking([task] { (*task)(); });
  return done.get();
}

}  // namespace vt::async_rt
