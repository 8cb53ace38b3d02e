#pragma once
// A named thread running one Asio io_context until it is destroyed. The join connections
// share one, "vt-join"; other socket tasks of the shell may run there too.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace vt::net {

class IoThread {
 public:
  explicit IoThread(std::string name);
  ~IoThread();  // stops the context and joins the thread
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  // Lets the work in hand finish, for `bound` at most, then stops the context and joins the
  // thread. Handlers still queued then are never run. Any thread but its own; idempotent.
  void stop(std::chrono::milliseconds bound);

  boost::asio::io_context& context() { return io_; }
  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::mutex mu_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
  std::thread thread_;
};

// The one "vt-join" thread, made on first use; the exit step stops it (stop_join_io), after
// which its context runs nothing more.
IoThread& join_io();
// Stops "vt-join" when it was ever made (see IoThread::stop).
void stop_join_io(std::chrono::milliseconds bound);

}  // namespace vt::net
