#include "net/io_thread.h"

#include <exception>

#include "common/thread_name.h"

namespace vt::net {

IoThread::IoThread(std::string name) : work_(io_.get_executor()) {
  thread_ = std::thread([this, name = std::move(name)] {
    set_thread_name(name);
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception&) {
        // A handler that throws loses its own connection only; the thread goes on.
      }
    }
  });
}

IoThread::~IoThread() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

IoThread& join_io() {
  static IoThread thread("vt-join");
  return thread;
}

}  // namespace vt::net
