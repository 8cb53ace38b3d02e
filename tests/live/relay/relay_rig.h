#pragma once
// A rig that runs the relay client on a runtime of its own against a session server's queues
// that the test reads: every open, frame, close and notice the client hands the server arrives
// as a line.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "live/relay/relay_client.h"
#include "live/server/live_server.h"
#include "support/relay_standin.h"

namespace vt::live::testing {

using vt::testing::hex_of;
using vt::testing::Json;
using vt::testing::RelayStandIn;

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
    auto [tx, rx] = net::make_channel<LiveEvent>();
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
    if (events.recv_for(e, std::chrono::seconds(30)) != net::Receiver<LiveEvent>::Got::item)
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
  net::Sender<LiveEvent> events_tx;
  net::Receiver<LiveEvent> events;

 private:
  std::thread runner_;
};

inline std::string host_url(int port, bool tls = false, const std::string& host = "127.0.0.1") {
  return std::string(tls ? "wss://" : "ws://") + host + ":" + std::to_string(port) + "/live/relay/host/ABCDEFGH";
}

}  // namespace vt::live::testing
