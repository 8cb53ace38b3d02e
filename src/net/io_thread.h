#pragma once
// A named thread running one Asio io_context until it is destroyed. The join connections
// share one, "vt-join"; other socket tasks of the shell may run there too.
#include <memory>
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

  boost::asio::io_context& context() { return io_; }
  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// The one "vt-join" thread, made on first use and kept until the program ends.
IoThread& join_io();

}  // namespace vt::net
