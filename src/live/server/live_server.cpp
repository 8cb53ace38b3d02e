#include "live/server/live_server.h"

#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/thread_name.h"
#include "live/server/lan_server.h"

namespace vt::live {

namespace asio = boost::asio;

LiveEvent LiveEvent::open(net::Sender<ConnOut> out, std::string via, std::uint64_t conn, bool local,
                          std::shared_ptr<std::atomic<bool>> paired) {
  LiveEvent e;
  e.kind = Kind::open;
  e.out = std::move(out);
  e.via = std::move(via);
  e.conn = conn;
  e.local = local;
  e.paired = std::move(paired);
  return e;
}

LiveEvent LiveEvent::frame(std::uint64_t conn, Bytes bytes, bool from_page) {
  LiveEvent e;
  e.kind = from_page ? Kind::page_frame : Kind::frame;
  e.conn = conn;
  e.bytes = std::move(bytes);
  return e;
}

LiveEvent LiveEvent::closed(std::uint64_t conn) {
  LiveEvent e;
  e.kind = Kind::closed;
  e.conn = conn;
  return e;
}

LiveEvent LiveEvent::inject(Envelope message) {
  LiveEvent e;
  e.kind = Kind::inject;
  e.message = std::move(message);
  return e;
}

LiveEvent LiveEvent::export_state(std::shared_ptr<std::promise<Value>> reply) {
  LiveEvent e;
  e.kind = Kind::export_state;
  e.reply = std::move(reply);
  return e;
}

LiveEvent LiveEvent::stop() { return LiveEvent{}; }

struct LoopGate {
  std::mutex mu;
  // Set while the loop runs and cleared when it stops, both under `mu`: handles a frame on the
  // calling thread when the loop is idle, or answers false.
  std::function<bool(LiveEvent&)> handle_here;
};

namespace {

// The gate whose lock this thread holds, so that a send from inside a pass never takes it twice.
thread_local const LoopGate* gate_held_here = nullptr;

class HoldGate {
 public:
  explicit HoldGate(const LoopGate& g) : was_(gate_held_here) { gate_held_here = &g; }
  ~HoldGate() { gate_held_here = was_; }
  HoldGate(const HoldGate&) = delete;
  HoldGate& operator=(const HoldGate&) = delete;

 private:
  const LoopGate* was_;
};

constexpr std::uint64_t kTickMs = 8;
// A frame longer than this is left to the loop's thread even when the loop is idle: its work
// (a snapshot, a large edit) would hold up the sender's thread, which may be the main thread.
constexpr std::size_t kHandleHereMax = std::size_t{64} << 10;

class LiveServer {
 public:
  LiveServer(std::shared_ptr<asio::io_context> io, std::shared_ptr<LoopGate> gate, net::Receiver<LiveEvent> events,
             SessionHost host, ServerHooks hooks, std::function<void()> on_stop)
      : gate_(std::move(gate)),
        on_stop_(std::move(on_stop)),
        io_(std::move(io)),
        timer_(*io_),
        work_(asio::make_work_guard(*io_)),
        events_(std::move(events)),
        host_(std::move(host)),
        hooks_(std::move(hooks)),
        posted_(std::make_shared<std::atomic<bool>>(false)),
        pick_(std::random_device{}()) {}

  ~LiveServer() { close_gate(); }
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  // Runs the loop to its end on the calling thread.
  void run() {
    start_ = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(gate_->mu);
      gate_->handle_here = [this](LiveEvent& e) { return handle_here(e); };
    }
    // Senders on other threads only wake the loop; the pass itself runs here.
    events_.set_waker([io = io_, posted = posted_, self = this] {
      if (LoopMayRunHere::active() && io->get_executor().running_in_this_thread() && !self->in_pass_ &&
          !posted->load())
        return self->pass();
      kick(io, posted, self);
    });
    arm();
    kick(io_, posted_, this);
    io_->run();
  }

 private:
  static void kick(const std::shared_ptr<asio::io_context>& io, const std::shared_ptr<std::atomic<bool>>& posted,
                   LiveServer* self) {
    if (posted->exchange(true)) return;
    asio::post(*io, [posted, self] {
      posted->store(false);
      self->pass();
    });
  }

  std::uint64_t now() const {
    auto d = std::chrono::steady_clock::now() - start_;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }

  // One event or one tick, with its whole output sent, then the next pass is queued behind
  // whatever else the runtime has to do.
  void pass() {
    if (done_ || in_pass_) return;
    std::lock_guard gate(gate_->mu);
    HoldGate held(*gate_);
    in_pass_ = true;
    struct Leave {
      bool& flag;
      ~Leave() { flag = false; }
    } leave{in_pass_};
    const std::uint64_t t = now();
    const bool tick_ready = t >= next_tick_;
    const bool event_ready = events_.ready();
    if (!tick_ready && !event_ready) return;  // the timer or the next event wakes it
    const bool take_event = event_ready && (!tick_ready || (pick_() & 1) != 0);
    if (take_event)
      handle_event(t);
    else
      tick(t);
    // Only when something is left: a pass that finds nothing costs a trip through the reactor
    // for every frame. A send after `posted` was cleared queues its own pass, and a tick taken
    // over by an event has no timer wait left, so it is checked here.
    if (!done_ && (events_.ready() || now() >= next_tick_)) kick(io_, posted_, this);
  }

  // A frame sent from another thread, under the gate's lock: handled there when it cannot overtake
  // anything (nothing queued, no tick due) and is small, with its outputs sent as a pass sends
  // them. Ticks, stops and every other event stay with the loop's thread, which alone touches the
  // timer and the runtime.
  bool handle_here(LiveEvent& e) {
    if (done_ || (e.kind != LiveEvent::Kind::frame && e.kind != LiveEvent::Kind::page_frame)) return false;
    if (e.bytes.size() > kHandleHereMax) return false;
    if (events_.ready()) return false;
    const std::uint64_t t = now();
    if (t >= next_tick_) return false;
    SessionHost::Lease lease(host_);
    HostOutputs out;
    host_.handle_frame(e.conn, e.bytes, t, out);
    note_paired(e.conn);
    deliver(out);
    return true;
  }

  void close_gate() {
    std::lock_guard lock(gate_->mu);
    gate_->handle_here = nullptr;
  }

  // One wait is always pending, for the next tick; only a tick moves it.
  void arm() {
    timer_.expires_at(start_ + std::chrono::milliseconds(next_tick_));
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) pass();
    });
  }

  void tick(std::uint64_t t) {
    // The next tick falls on the grid after now: ticks missed while the loop was held are skipped.
    next_tick_ = (t / kTickMs + 1) * kTickMs;
    arm();
    HostOutputs out;
    host_.tick(t, out);
    deliver(out);
    if (hooks_.on_tick) hooks_.on_tick(t);
  }

  void handle_event(std::uint64_t t) {
    std::optional<LiveEvent> e;
    auto got = events_.try_recv(e);
    if (got == net::Receiver<LiveEvent>::Got::empty) return;
    if (got == net::Receiver<LiveEvent>::Got::ended) return shutdown();
    HostOutputs out;
    switch (e->kind) {
      case LiveEvent::Kind::stop:
        return shutdown();
      case LiveEvent::Kind::open:
        outs_[e->conn] = std::move(e->out);
        if (e->paired) unpaired_[e->conn] = std::move(e->paired);
        host_.open(e->conn, std::move(e->via), e->local, t);
        break;
      case LiveEvent::Kind::inject:
        host_.inject(e->message, out);
        break;
      case LiveEvent::Kind::frame:
      case LiveEvent::Kind::page_frame:
        host_.handle_frame(e->conn, e->bytes, t, out);
        note_paired(e->conn);
        break;
      case LiveEvent::Kind::closed:
        outs_.erase(e->conn);
        unpaired_.erase(e->conn);
        host_.closed(e->conn, t, out);
        break;
      case LiveEvent::Kind::export_state:
        if (e->reply) {
          try {
            e->reply->set_value(host_.export_state());
          } catch (...) {
            // The asker went; nothing to answer.
          }
        }
        break;
    }
    deliver(out);
  }

  // Only a connection's own frame pairs it.
  void note_paired(std::uint64_t conn) {
    auto it = unpaired_.find(conn);
    if (it == unpaired_.end()) return;
    const Peer* p = host_.session().peer(conn);
    if (!p || !p->trusted) return;
    it->second->store(true, std::memory_order_release);
    unpaired_.erase(it);
  }

  void deliver(HostOutputs& out) {
    for (HostOutput& o : out) {
      auto it = outs_.find(o.conn);
      if (it == outs_.end()) continue;
      const bool close = o.item.kind == ConnOut::Kind::close;
      it->second.send(std::move(o.item));
      if (close) outs_.erase(it);
    }
  }

  // Every output queue ends without a close; the runtime then runs out of work.
  void shutdown() {
    done_ = true;
    gate_->handle_here = nullptr;  // the pass holds the gate's lock
    work_.reset();
    timer_.cancel();
    events_.close();  // first: once a queue has ended, no event is taken any more
    outs_.clear();
    unpaired_.clear();
    if (on_stop_) on_stop_();  // the LAN server lets go of its listener and connections
  }

  std::shared_ptr<LoopGate> gate_;
  std::function<void()> on_stop_;
  std::shared_ptr<asio::io_context> io_;
  asio::steady_timer timer_;
  // Keeps the runtime running between passes: a sender may have claimed the next pass but not
  // posted it yet.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  net::Receiver<LiveEvent> events_;
  SessionHost host_;
  ServerHooks hooks_;
  std::shared_ptr<std::atomic<bool>> posted_;
  std::map<std::uint64_t, net::Sender<ConnOut>> outs_;
  // The pairing flags of connections that have not paired yet (the LAN server's).
  std::map<std::uint64_t, std::shared_ptr<std::atomic<bool>>> unpaired_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t next_tick_ = 0;
  std::minstd_rand pick_;
  bool done_ = false;
  bool in_pass_ = false;
};

}  // namespace

void run_live_server(net::Sender<Result<ServerHandle>> reply, ServerStart start) {
  std::shared_ptr<asio::io_context> io;
  try {
    io = std::make_shared<asio::io_context>(1);
  } catch (const std::exception& e) {
    reply.send(err(std::string(e.what())));
    return;
  }
  asio::ip::tcp::acceptor listener(*io);
  boost::system::error_code ec;
  listener.open(start.bind_address.protocol(), ec);
  if (!ec) listener.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) listener.bind(start.bind_address, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    reply.send(err(ec.message()));
    return;
  }
  auto addr = listener.local_endpoint(ec);
  if (ec) {
    reply.send(err(ec.message()));
    return;
  }
  auto [events_tx, events_rx] = net::make_channel<LiveEvent>();
  RandomFill random = start.hooks.random ? start.hooks.random : system_random();
  std::optional<SessionHost> host;
  if (start.imported_state) {
    auto session = Session::import_state(*start.imported_state, start.config, random);
    if (!session) {
      reply.send(err(session.error()));
      return;
    }
    host.emplace(std::move(*session));
  } else {
    host.emplace(start.config, random);
  }
  ServerHandle handle;
  handle.runtime = io;
  handle.session_id = host->session().session_id();
  handle.addr = addr;
  handle.events = std::move(events_tx);
  handle.next_conn = std::make_shared<std::atomic<std::uint64_t>>(1);
  handle.site_folder = std::make_shared<const std::filesystem::path>(std::move(start.site_folder));
  auto gate = std::make_shared<LoopGate>();
  handle.gate = gate;
  auto lan = start_lan_server(std::move(listener), handle, start.hooks);
  reply.send(std::move(handle));
  reply.reset();
  LiveServer server(io, std::move(gate), std::move(events_rx), std::move(*host), std::move(start.hooks),
                    [lan] { stop_lan_server(*lan); });
  server.run();
}

ServerThread::ServerThread(std::thread thread, net::Sender<LiveEvent> events)
    : thread_(std::move(thread)), events_(std::move(events)) {}

ServerThread::~ServerThread() {
  events_.send(LiveEvent::stop());
  events_.reset();
  if (!thread_.joinable()) return;
  // Only the starter's copies hold this; the loop's thread never drops the last of them.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

Result<ServerHandle> start_live_server(ServerStart start) {
  auto [tx, rx] = net::make_channel<Result<ServerHandle>>();
  std::thread thread;
  try {
    thread = std::thread([tx = std::move(tx), start = std::move(start)]() mutable {
      set_thread_name("vt-live");
      run_live_server(std::move(tx), std::move(start));
    });
  } catch (const std::system_error& e) {
    return err(std::string(e.what()));
  }
  std::optional<Result<ServerHandle>> got;
  while (rx.recv_for(got, std::chrono::hours(1)) == net::Receiver<Result<ServerHandle>>::Got::empty) {
  }
  if (!got || !*got) {
    thread.join();  // it ended, or is ending, without a server
    if (!got) return err("live server thread died");
    return std::move(*got);
  }
  ServerHandle handle = std::move(**got);
  handle.thread = std::make_shared<ServerThread>(std::move(thread), handle.events);
  return handle;
}

ConnEnds open_server_conn(const ServerHandle& server, std::string via, bool local) {
  ConnEnds ends;
  ends.conn = server.next_conn->fetch_add(1);
  auto [tx, rx] = net::make_channel<ConnOut>();
  ends.out = std::move(rx);
  ends.events = server.events;
  ends.gate = server.gate;
  ends.events.send(LiveEvent::open(std::move(tx), std::move(via), ends.conn, local));
  return ends;
}

bool send_frame_to_loop(const net::Sender<LiveEvent>& events, const std::shared_ptr<LoopGate>& gate, LiveEvent e) {
  // A busy loop (its lock taken) gets the frame queued rather than holding this thread up.
  if (gate && gate_held_here != gate.get()) {
    std::unique_lock lock(gate->mu, std::try_to_lock);
    if (lock.owns_lock() && gate->handle_here) {
      bool handled = false;
      {
        HoldGate held(*gate);
        handled = gate->handle_here(e);
      }
      if (handled) {
        lock.unlock();
        return true;  // `e` goes here, out of the lock
      }
    }
  }
  return events.send(std::move(e));
}

Result<Value> export_from(const ServerHandle& server) {
  auto reply = std::make_shared<std::promise<Value>>();
  auto answer = reply->get_future();
  if (!server.events.send(LiveEvent::export_state(std::move(reply)))) return err("error: the session has stopped");
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return err("error: the session has stopped");
  }
}

}  // namespace vt::live
