#pragma once
// A child program with a pipe on its stdin and one on its stdout, trading length-prefixed frames
// (4 bytes of big-endian length, then the bytes). For test peers in other languages; the shell's
// own process runner gives its children no stdin.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vt::testing {

class ChildPipes {
 public:
  explicit ChildPipes(std::vector<std::string> argv) {
    // A child that already exited must not kill the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return;
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      return;
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
  }
  ~ChildPipes() {
    close_input();
    if (out_ >= 0) ::close(out_);
    wait();
  }
  ChildPipes(const ChildPipes&) = delete;
  ChildPipes& operator=(const ChildPipes&) = delete;

  bool running() const { return pid_ > 0 && out_ >= 0; }

  bool write_frame(std::span<const std::uint8_t> bytes) {
    if (in_ < 0) return false;
    auto n = static_cast<std::uint32_t>(bytes.size());
    std::uint8_t head[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    return write_all(head, 4) && write_all(bytes.data(), bytes.size());
  }

  // The next frame, or nothing once the child closed its stdout.
  std::optional<std::vector<std::uint8_t>> read_frame() {
    std::uint8_t head[4];
    if (!read_all(head, 4)) return std::nullopt;
    std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) | (std::uint32_t{head[2]} << 8) | head[3];
    std::vector<std::uint8_t> b(n);
    if (!read_all(b.data(), n)) return std::nullopt;
    return b;
  }

  // The child reads end of file next.
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Waits for the child; its exit status, or -1 when it did not exit normally.
  int wait() {
    if (pid_ <= 0) return status_;
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return status_;
  }

 private:
  bool write_all(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(in_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  bool read_all(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      ssize_t r = ::read(out_, p, n);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int status_ = -1;
};

}  // namespace vt::testing
