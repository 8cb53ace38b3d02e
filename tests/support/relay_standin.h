#pragma once
// The relay stand-in (tests/live/peers/relay_standin.py) as a child process: control ops go in
// on its stdin, and every event it reports comes back as JSON, kept until a test takes it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/website_double.h"

#ifndef VT_LIVE_PEERS
#error "VT_LIVE_PEERS must name tests/live/peers"
#endif

namespace vt::testing {

using Json = nlohmann::json;

inline std::string hex_of(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}
inline std::string hex_of(std::string_view s) {
  return hex_of(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

class RelayStandIn {
 public:
  // Plain WebSocket, or TLS with `leaf` when given.
  // `port` 0: one the system picks; `wrap` runs it through another program first (a namespace
  // runner), its arguments before the stand-in's; `bind_host` is the address it listens on
  // (loopback when empty).
  explicit RelayStandIn(const TestCa::Leaf* leaf = nullptr, int port = 0, std::vector<std::string> wrap = {},
                        const std::string& bind_host = {}) {
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> argv = std::move(wrap);
    for (const char* a : {"/usr/bin/python3", VT_LIVE_PEERS "/relay_standin.py", "--port"}) argv.push_back(a);
    argv.push_back(std::to_string(port));
    if (!bind_host.empty()) argv.insert(argv.end(), {"--host", bind_host});
    if (leaf) argv.insert(argv.end(), {"--cert", leaf->cert.string(), "--key", leaf->key.string()});
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
      throw std::runtime_error("no pipes for the stand-in");
    // Built before the fork: the child of a threaded process must not allocate.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    reader_ = std::thread([this] { read_lines(); });
    port_ = take("listening").at("port").get<int>();
  }
  ~RelayStandIn() {
    if (in_ >= 0) ::close(in_);
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    reader_.join();
    ::close(out_);
  }
  RelayStandIn(const RelayStandIn&) = delete;
  RelayStandIn& operator=(const RelayStandIn&) = delete;

  int port() const { return port_; }

  // Runs one control op and waits until the stand-in has done it.
  void op(const Json& o) {
    std::string line = o.dump() + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("the stand-in is gone");
    auto done = take_any({"ok", "error"});
    if (done.at("ev") == "error") throw std::runtime_error("stand-in: " + done.dump());
  }

  // The first event named `ev` not taken yet, waiting for it; throws when none comes.
  Json take(const std::string& ev) { return take_any({ev}); }
  Json take_any(const std::vector<std::string>& evs) {
    std::unique_lock lock(mu_);
    for (;;) {
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        for (const auto& ev : evs) {
          if ((*it).at("ev") == ev) {
            Json j = std::move(*it);
            pending_.erase(it);
            return j;
          }
        }
      }
      if (ended_ || cv_.wait_for(lock, std::chrono::seconds(30)) == std::cv_status::timeout)
        throw std::runtime_error("the stand-in sent no " + evs.front());
    }
  }
  // The events named `ev` not taken yet, without waiting.
  std::vector<Json> untaken(const std::string& ev) {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const auto& j : pending_)
      if (j.at("ev") == ev) out.push_back(j);
    return out;
  }

 private:
  void read_lines() {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        auto j = Json::parse(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        std::lock_guard lock(mu_);
        pending_.push_back(std::move(j));
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int port_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Json> pending_;
  bool ended_ = false;
};

}  // namespace vt::testing
