#pragma once
// A hosted session's server: one loop on a thread of its own ("vt-live") with a single-threaded
// Asio runtime. It owns the session host; everyone else puts events on its queue and reads what
// it sends on each connection's own output queue. A small frame sent while the loop is idle may
// be handled on the sender's thread instead, under the loop's lock (send_frame_to_loop).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/bytes.h"
#include "common/result.h"
#include "live/msg/envelope.h"
#include "live/msg/value.h"
#include "live/session/session.h"
#include "live/session/session_host.h"
#include "net/channel.h"

namespace vt::live {

struct LiveEvent {
  enum class Kind : std::uint8_t { open, inject, frame, page_frame, closed, export_state, stop };
  Kind kind = Kind::stop;
  std::uint64_t conn = 0;
  net::Sender<ConnOut> out;  // open
  std::string via;      // open
  bool local = false;   // open
  // open, LAN: set by the loop once the session has paired the connection; the LAN server
  // never gives a paired joiner's place to a newcomer.
  std::shared_ptr<std::atomic<bool>> paired;
  Envelope message;     // inject
  Bytes bytes;          // frame, page_frame
  std::shared_ptr<std::promise<Value>> reply;  // export_state
  // Let go once the event was handled and its outputs sent, or when it is dropped unhandled;
  // what it holds acts on its release.
  std::shared_ptr<void> after;

  static LiveEvent open(net::Sender<ConnOut> out, std::string via, std::uint64_t conn, bool local,
                        std::shared_ptr<std::atomic<bool>> paired = nullptr);
  static LiveEvent frame(std::uint64_t conn, Bytes bytes, bool from_page = false);
  static LiveEvent closed(std::uint64_t conn);
  static LiveEvent inject(Envelope message);
  static LiveEvent export_state(std::shared_ptr<std::promise<Value>> reply);
  static LiveEvent stop();
};

// Marks a send made on the loop's own thread from a handler that nothing the loop does can
// disturb: the loop's pass then runs at once, inside the send, instead of being queued behind
// another trip through the reactor. Sends without the mark, and every other thread, only queue
// a pass.
class LoopMayRunHere {
 public:
  LoopMayRunHere() : was_(active_) { active_ = true; }
  ~LoopMayRunHere() { active_ = was_; }
  LoopMayRunHere(const LoopMayRunHere&) = delete;
  LoopMayRunHere& operator=(const LoopMayRunHere&) = delete;
  static bool active() { return active_; }

 private:
  static inline thread_local bool active_ = false;
  bool was_;
};

// The loop's lock, shared with the handles, through which a sender may run the loop's pass for
// its own frame on its own thread.
struct LoopGate;

// The server's thread, held by the copies of its handle that its starter gave out: the last of
// them to go stops the loop and joins the thread. The loop's own copies never hold it.
class ServerThread {
 public:
  ServerThread(std::thread thread, net::Sender<LiveEvent> events);
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

 private:
  std::thread thread_;
  net::Sender<LiveEvent> events_;
};

// The start reply of a server; copies of it reach the connections.
struct ServerHandle {
  std::shared_ptr<boost::asio::io_context> runtime;
  std::string session_id;
  boost::asio::ip::tcp::endpoint addr;
  net::Sender<LiveEvent> events;
  std::shared_ptr<std::atomic<std::uint64_t>> next_conn;
  std::shared_ptr<const std::filesystem::path> site_folder;
  std::shared_ptr<LoopGate> gate;
  // Set by `start_live_server`; the handle sent from the loop's thread has none.
  std::shared_ptr<ServerThread> thread;

  std::uint16_t port() const { return addr.port(); }
};

// Watching the loop, for tests.
// Bytes waiting for one LAN WebSocket peer past which it is no longer read.
inline constexpr std::size_t kLanOutgoingLimit = std::size_t{64} << 20;

struct ServerHooks {
  std::function<void(std::uint64_t now)> on_tick;  // each tick, with the loop's clock
  RandomFill random;                               // the session's randomness (the system's when unset)
  // The LAN server's open connections, each time the count changes (on the server's thread).
  std::function<void(std::size_t open)> on_lan_count;
  // Each failed accept of the LAN listener.
  std::function<void(const boost::system::error_code&)> on_accept_error;
  // The LAN peers' outgoing bound (tests lower it).
  std::size_t lan_outgoing_limit = kLanOutgoingLimit;
};

struct ServerStart {
  SessionConfig config;
  boost::asio::ip::tcp::endpoint bind_address{boost::asio::ip::address_v4::any(), 0};
  std::filesystem::path site_folder;
  std::optional<Value> imported_state;
  ServerHooks hooks;
};

// Starts the server thread and waits for its start reply: the handle, or the bind, import or
// thread error's text. Dropping the last copy of the handle stops the server and joins its thread.
Result<ServerHandle> start_live_server(ServerStart start);
// The body of the server thread; the reply goes through `reply` once the listener is bound.
void run_live_server(net::Sender<Result<ServerHandle>> reply, ServerStart start);

// A new connection on a server: its id from the shared counter, its output queue, and the
// `Open` event sent (dropped without a word when the server is gone).
struct ConnEnds {
  net::Sender<LiveEvent> events;
  net::Receiver<ConnOut> out;
  std::uint64_t conn = 0;
  std::shared_ptr<LoopGate> gate;
};
ConnEnds open_server_conn(const ServerHandle& server, std::string via, bool local);
// The page's own connection: via "local".
inline ConnEnds register_local_conn(const ServerHandle& server) { return open_server_conn(server, "local", true); }

// Sends a frame event to the server. When the loop is idle (no pass running, nothing queued, no
// tick due) a small frame is handled at once on the calling thread, under the loop's lock, and its
// outputs sent before this returns, so that nothing waits for the loop's thread to wake; otherwise
// it is queued as `events.send` queues it. Either way it never overtakes an event sent before it.
// The event (and what its `after` holds) is let go before this returns when it was handled here.
// False when the server is gone: the event is dropped.
bool send_frame_to_loop(const net::Sender<LiveEvent>& events, const std::shared_ptr<LoopGate>& gate, LiveEvent e);

// The exported state, asked of the loop; "error: the session has stopped" when it is gone.
Result<Value> export_from(const ServerHandle& server);

}  // namespace vt::live
