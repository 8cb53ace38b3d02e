#pragma once
// A test peer program whose stdout comes back on a pipe, read as report lines; it is ended
// with SIGTERM when the object goes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/line_reader.h"

namespace vt::testing {

class StdoutChild {
 public:
  // argv[0] is the program's full path.
  explicit StdoutChild(std::vector<std::string> argv) {
    // Made before the fork: the child of a process with other threads may only make
    // async-signal-safe calls until it execs.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    if (pid_ < 0) {
      ::close(out[0]);
      return;
    }
    out_ = out[0];
  }
  ~StdoutChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    close_output();
  }
  StdoutChild(const StdoutChild&) = delete;
  StdoutChild& operator=(const StdoutChild&) = delete;

  // The next line the program wrote, without its line end; empty when none comes within
  // `limit` or the program closed its stdout.
  std::string line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return next_line(out_, buf_, limit).value_or("");
  }

  // No more lines are read; the program's further writes fail.
  void close_output() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

}  // namespace vt::testing
