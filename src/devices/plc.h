#pragma once
// The PLC side of Modbus TCP: a loopback listener whose requests the page answers (PlcHub),
// and one client link to a PLC on this computer or a private network (PlcClient).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>

#include "common/bytes.h"
#include "common/unique_fd.h"
#include "shell/command.h"

namespace vt::devices {

inline constexpr std::size_t kPlcMaxLive = 4;
inline constexpr std::size_t kPlcMaxPending = 64;
inline constexpr std::size_t kPlcMaxReplies = 256;
// The client's limit for one exchange, writing and reading together.
inline constexpr int kPlcExchangeMs = 2000;

struct PlcRequest {
  std::uint64_t id = 0;
  Bytes bytes;
};

struct PlcReply {
  std::uint64_t filed = 0;     // the filing's turn: the oldest goes first when the map is full
  std::optional<Bytes> bytes;  // none: the page declined
};

// What the listener's threads share with the commands; they hold it, so it outlives the hub.
struct PlcShared {
  std::mutex pending_mu;
  std::deque<PlcRequest> pending;
  std::mutex replies_mu;
  std::condition_variable replies_cv;
  std::map<std::uint64_t, PlcReply> replies;
  std::uint64_t filings = 0;  // under replies_mu
  std::atomic<std::uint64_t> counter{0};
  // How long a connection waits for its client's next frame to begin, and how long a frame may
  // take from its first byte; tests shorten it.
  int read_timeout_ms = 60000;
  // How long a request waits for the page's answer before it is given up; tests shorten it.
  int reply_wait_ms = 2000;
};

// One listener, from its start to its stop, with the connections it accepted. A start after a
// stop gets a new one, so nothing of the old listener counts for the new.
struct PlcRun {
  std::atomic<bool> stop{false};
  UniqueFd wake;  // an eventfd the accept loop also waits on: written at the stop
  std::mutex mu;
  std::condition_variable ended;  // a connection left
  std::set<int> conns;            // sockets of open connections, shut down at the stop
  std::size_t live = 0;           // connections whose threads still run
};

struct PlcHub {
  static constexpr const char* kStateName = "PlcHub";
  PlcHub() = default;
  PlcHub(const PlcHub&) = delete;
  PlcHub& operator=(const PlcHub&) = delete;
  ~PlcHub();
  std::shared_ptr<PlcShared> shared = std::make_shared<PlcShared>();
  std::mutex address_mu;
  std::optional<std::uint16_t> port;  // while a listener runs
  std::shared_ptr<PlcRun> run;        // while a listener runs
  std::thread accept;                 // its accept loop, joined by the stop
};

struct PlcClient {
  static constexpr const char* kStateName = "PlcClient";
  std::mutex mu;
  UniqueFd link;  // the connected PLC; invalid when none
};

// The listener.
shell::CommandResult vt_plc_start(PlcHub& hub, std::uint16_t port);
shell::CommandResult vt_plc_poll(PlcHub& hub);
shell::CommandResult vt_plc_respond(PlcHub& hub, std::uint64_t id, std::optional<Bytes> bytes);
shell::CommandResult vt_plc_stop(PlcHub& hub);
// The exit: the listener stops as vt_plc_stop stops it, and every connection's thread is joined.
void stop_plc(PlcHub& hub);

// The client.
shell::CommandResult vt_plc_connect(PlcClient& client, const std::string& host, std::uint16_t port);
shell::CommandResult vt_plc_exchange(PlcClient& client, std::span<const std::uint8_t> bytes);
shell::CommandResult vt_plc_disconnect(PlcClient& client);

}  // namespace vt::devices
