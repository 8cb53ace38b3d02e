#include "net/io_thread.h"

#include <atomic>
#include <exception>

#include "common/thread_name.h"

namespace vt::net {

IoThread::IoThread(std::string name) : work_(io_.get_executor()) {
  thread_ = std::thread([this, name = std::move(name)] {
    set_thread_name(name);
    for (;;) {
      try {
        io_.run();
        break;
      } catch (const std::exception&) {
        // A handler that throws loses its own connection only; the thread goes on.
      }
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    ended_cv_.notify_all();
  });
}

IoThread::~IoThread() { stop(std::chrono::milliseconds(0)); }

void IoThread::stop(std::chrono::milliseconds bound) {
  {
    std::unique_lock lock(mu_);
    if (!thread_.joinable()) return;
    work_.reset();
    // Sockets closing on their way out finish first; a peer that never answers does not hold it.
    if (!ended_cv_.wait_for(lock, bound, [this] { return ended_; })) io_.stop();
  }
  thread_.join();
}

namespace {
std::atomic<IoThread*> g_join_io{nullptr};
}

IoThread& join_io() {
  static IoThread thread("vt-join");
  g_join_io.store(&thread);
  return thread;
}

void stop_join_io(std::chrono::milliseconds bound) {
  if (IoThread* io = g_join_io.load()) io->stop(bound);
}

}  // namespace vt::net
