#pragma once
// The relay stand-in (tests/live/peers/relay_standin.py) as a child process, and a rig that runs
// the relay client on a runtime of its own against a session server's queues that the test
// reads: every open, frame, close and notice the client hands the server arrives as a line.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "live/relay/relay_client.h"
#include "live/server/live_server.h"
#include "support/website_double.h"

namespace vt::live::testing {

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
  explicit RelayStandIn(const vt::testing::TestCa::Leaf* leaf = nullptr) {
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> argv = {"/usr/bin/python3", VT_LIVE_PEERS "/relay_standin.py"};
    if (leaf) argv.insert(argv.end(), {"--cert", leaf->cert.string(), "--key", leaf->key.string()});
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
      throw std::runtime_error("no pipes for the stand-in");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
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

// One line for what the client handed the server: "open 1", "frame 1 616263", "closed 1",
// "relay state=ready room=ABCDEFGH".
inline std::string describe(const LiveEvent& e) {
  switch (e.kind) {
    case LiveEvent::Kind::open:
      return "open " + std::to_string(e.conn) + (e.via == "relay" && !e.local ? "" : " (" + e.via + ")");
    case LiveEvent::Kind::frame: return "frame " + std::to_string(e.conn) + " " + hex_of(e.bytes);
    case LiveEvent::Kind::closed: return "closed " + std::to_string(e.conn);
    case LiveEvent::Kind::inject: {
      std::string out = e.message.t;
      for (const auto& [k, v] : e.message.b.as_map()) {
        out += " " + std::string(k.as_text()) + "=";
        out += v.type() == Value::Type::uint ? std::to_string(v.as_uint()) : std::string(v.as_text());
      }
      return out;
    }
    default: return "other";
  }
}

// The delays the client asked for, while it waits only a millisecond each.
struct DelayLog {
  std::mutex mu;
  std::vector<std::chrono::milliseconds> asked;
  std::vector<std::chrono::milliseconds> get() {
    std::lock_guard lock(mu);
    return asked;
  }
};
inline RelayDelays test_clock(const std::shared_ptr<DelayLog>& log) {
  RelayDelays d;
  d.real_wait = [log](std::chrono::milliseconds asked) {
    std::lock_guard lock(log->mu);
    log->asked.push_back(asked);
    return std::chrono::milliseconds(1);
  };
  return d;
}

// A server's side of the client: its events queue and connection counter, on a runtime the
// rig runs on a thread of its own once the client is spawned.
class ClientRig {
 public:
  ClientRig() {
    auto [tx, rx] = make_channel<LiveEvent>();
    events_tx = std::move(tx);
    events = std::move(rx);
  }
  ~ClientRig() {
    stop->store(true);
    if (runner_.joinable()) runner_.join();
  }

  void start(std::string url, std::string ticket, RelayDelays delays = {}) {
    spawn_relay_client(io, RelayTask{std::move(url), std::move(ticket), stop, events_tx, next_conn, std::move(delays)});
    events_tx.reset();  // the client holds the only sender now
    runner_ = std::thread([io = io] { io->run(); });
  }

  // The next thing the client handed the server; throws when nothing comes.
  LiveEvent next_event() {
    std::optional<LiveEvent> e;
    if (events.recv_for(e, std::chrono::seconds(30)) != Receiver<LiveEvent>::Got::item)
      throw std::runtime_error("the client handed the server nothing");
    return std::move(*e);
  }
  std::string next() { return describe(next_event()); }

  // Waits until the runtime has no work left: the client task has ended.
  void join() {
    if (runner_.joinable()) runner_.join();
  }

  std::shared_ptr<boost::asio::io_context> io = std::make_shared<boost::asio::io_context>(1);
  std::shared_ptr<RelayStop> stop = std::make_shared<RelayStop>();
  std::shared_ptr<std::atomic<std::uint64_t>> next_conn = std::make_shared<std::atomic<std::uint64_t>>(1);
  Sender<LiveEvent> events_tx;
  Receiver<LiveEvent> events;

 private:
  std::thread runner_;
};

inline std::string host_url(int port, bool tls = false, const std::string& host = "127.0.0.1") {
  return std::string(tls ? "wss://" : "ws://") + host + ":" + std::to_string(port) + "/live/relay/host/ABCDEFGH";
}

}  // namespace vt::live::testing
