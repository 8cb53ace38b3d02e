#pragma once
// The independent joiner peer (tests/live/peers/joiner_peer.py) as a child process speaking one
// JSON line each way.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace vt::live::testing {

class PythonPeer {
 public:
  PythonPeer() {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[1]);
      close(from_child[0]);
      execl(VT_PYTHON, VT_PYTHON, VT_LIVE_PEERS "/joiner_peer.py", VT_LIVE_LABELS_FILE, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
  }
  ~PythonPeer() {
    if (in_) std::fclose(in_);
    if (out_) std::fclose(out_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  bool running() const { return in_ != nullptr && out_ != nullptr; }

  // Sends one JSON line and answers the reply line (empty when the peer is gone).
  std::string call(const std::string& json_line) {
    if (!running()) return "";
    std::fputs((json_line + "\n").c_str(), in_);
    std::fflush(in_);
    std::string line;
    int c;
    while ((c = std::fgetc(out_)) != EOF && c != '\n') line += static_cast<char>(c);
    return line;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
};

}  // namespace vt::live::testing
