#pragma once
// openssl's own HTTPS file server on loopback (`s_server -WWW`) with a certificate from a CA
// made for the run, for the benchmarks that fetch large bodies over TLS. Needs
// tests/support on the include path and VT_TEST_SUPPORT_DIR (for the test CA).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/website_double.h"

namespace vt::bench {

// A loopback port free just now.
inline int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(s);
    return -1;
  }
  ::close(s);
  return ntohs(a.sin_port);
}

inline bool port_open(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Serves the files below `root` at https://127.0.0.1:<port>/ until it goes. The CA goes into
// `ca_dir`, and SSL_CERT_FILE names it, so that the process's own clients trust the server.
class HttpsFiles {
 public:
  HttpsFiles(const std::filesystem::path& root, const std::filesystem::path& ca_dir) : ca_(ca_dir) {
    auto leaf = ca_.issue("site", "127.0.0.1");
    ::setenv("SSL_CERT_FILE", ca_.cert().c_str(), 1);
    port_ = free_port();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      if (::chdir(root.c_str()) != 0) ::_exit(126);
      std::string accept = "127.0.0.1:" + std::to_string(port_);
      ::execlp("openssl", "openssl", "s_server", "-WWW", "-quiet", "-accept", accept.c_str(), "-cert",
               leaf.cert.c_str(), "-key", leaf.key.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !port_open(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!port_open(port_)) {
      stop();
      throw std::runtime_error("openssl s_server did not start");
    }
  }
  ~HttpsFiles() { stop(); }
  HttpsFiles(const HttpsFiles&) = delete;
  HttpsFiles& operator=(const HttpsFiles&) = delete;

  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int port() const { return port_; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::filesystem::path ca_cert() const { return ca_.cert(); }

 private:
  vt::testing::TestCa ca_;
  int port_ = -1;
  pid_t pid_ = -1;
};

}  // namespace vt::bench
