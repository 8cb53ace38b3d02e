#include "ai/control_server.h"

#include <fcntl.h>
#include <openssl/crypto.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "ai/control_pipeline.h"
#include "common/own_threads.h"
#include "common/thread_name.h"

namespace vt::ai {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

class Connection;

void no_inherit(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

struct ControlServer::Net {
  explicit Net(ServerLimits l, HubLink h) : limits(l), hub(std::move(h)) {}

  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_pause{io};
  ServerLimits limits;
  HubLink hub;
  // Touched on the server's thread only. In the order of accepting, oldest first.
  std::map<std::uint64_t, std::weak_ptr<Connection>> conns;
  std::uint64_t accepted = 0;
  bool accepting = false;
  bool paused = false;  // after an accept error
  // Waits for the first connection that may be closed for a newcomer to have had its grace.
  asio::steady_timer room_wait{io};
  bool room_waiting = false;
  asio::steady_timer::time_point room_at{};
  bool stopping = false;
  std::atomic<std::size_t> open{0};
  std::shared_future<void> finished;

  void accept(const std::shared_ptr<ControlServer>& server);
  void pause_until(asio::steady_timer::time_point when, const std::shared_ptr<ControlServer>& server);
  std::optional<asio::steady_timer::time_point> room_from() const;
  void make_room();
  void stop_now();
  void abort_all();
  void closed(Connection* c, const std::shared_ptr<ControlServer>& server);
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<ControlServer> server, ControlServer::Net& net, tcp::socket socket, std::uint64_t seq)
      : seq_(seq),
        accepted_at_(asio::steady_timer::clock_type::now()),
        server_(std::move(server)),
        net_(net),
        socket_(std::move(socket)),
        deadline_(net.io),
        hub_timer_(net.io),
        unauthorised_due_(asio::steady_timer::clock_type::now() + net.limits.unauthorised_time) {}

  void start() { wait_request(); }

  const std::uint64_t seq_;
  const asio::steady_timer::time_point accepted_at_;
  // Whether a request on this connection carried the valid token; such a connection is never
  // closed to make room for another.
  bool authorised() const { return authorised_; }
  // From when this connection may be closed for a newcomer while it has not shown the token:
  // one that sent part of a head, or was refused, after a moment; one that sent nothing yet
  // after longer, since a client may be slow to write its first request.
  asio::steady_timer::time_point takeable_from() const {
    return accepted_at_ + (heard_ ? net_.limits.place_grace : net_.limits.first_bytes_grace);
  }

  // The listener stopped: an idle connection closes now; one with a request in hand answers
  // it first.
  void on_stop() {
    if (state_ == State::Idle || state_ == State::Reading || state_ == State::Draining) close();
  }

  // The process is ending: everything closes, a hand-over in progress included.
  void abort() {
    if (state_ == State::Hub && !hub_done_) {
      hub_done_ = true;
      if (slot_ != 0 && net_.hub.drop) net_.hub.drop(slot_);
      hub_timer_.cancel();
    }
    close();
  }

 private:
  enum class State { Idle, Reading, Hub, Writing, Draining, Closed };

  // One wait on the timer at a time, moved only when a deadline comes earlier than that wait's
  // end; a later deadline is checked when the wait ends. Re-arming the timer for every phase of
  // every request (idle, head, body, write) cost more than the rest of a small request.
  void arm(std::chrono::milliseconds d) {
    due_ = asio::steady_timer::clock_type::now() + d;
    // Until the token came, no phase outlasts the connection's own short deadline.
    if (!authorised_ && unauthorised_due_ < due_) due_ = unauthorised_due_;
    armed_ = true;
    if (waiting_ && deadline_.expiry() <= due_) return;
    wait_deadline();
  }
  void wait_deadline() {
    waiting_ = true;
    deadline_.expires_at(due_);  // ends the wait before, whose handler then sees it is stale
    deadline_.async_wait([self = shared_from_this(), g = ++wait_gen_](const error_code& ec) {
      if (g != self->wait_gen_) return;
      self->waiting_ = false;
      if (ec || !self->armed_) return;
      if (asio::steady_timer::clock_type::now() < self->due_) return self->wait_deadline();
      error_code ignored;
      self->socket_.close(ignored);  // the pending operation fails and ends the connection
    });
  }
  void disarm() { armed_ = false; }

  void wait_request() {
    if (state_ == State::Closed) return;
    if (net_.stopping) return close();
    state_ = State::Idle;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(net_.limits.head_bytes));
    parser_->body_limit(net_.limits.body_bytes);
    if (buffer_.size() > 0) return read_head();
    arm(net_.limits.idle_time);
    // A read rather than a wait for readiness: a wait registers the socket with the reactor
    // again each time, a read keeps its registration and brings the request's first bytes.
    socket_.async_read_some(buffer_.prepare(kFirstRead), [self = shared_from_this()](const error_code& ec, std::size_t n) {
      if (ec) return self->close();
      self->buffer_.commit(n);
      const bool first = n > 0 && !self->heard_;
      if (first) self->heard_ = true;
      self->read_head();
      // Its grace may now end sooner.
      if (first) self->net_.accept(self->server_);
    });
  }

  // Gives the parser what the buffer already holds, without a trip through the reactor: answers
  // true when that settled the head (or the whole request), with `ec` saying how; false when
  // more must be read.
  bool parse_buffered(bool whole, error_code& ec) {
    for (;;) {
      if (whole ? parser_->is_done() : parser_->is_header_done()) return true;
      if (buffer_.size() == 0) return false;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        return false;
      }
      if (ec) return true;
      if (used == 0) return false;
    }
  }

  void read_head() {
    if (state_ == State::Closed) return;
    state_ = State::Reading;
    if (error_code ec; parse_buffered(false, ec)) return on_head(ec);
    arm(net_.limits.head_time);
    http::async_read_header(socket_, buffer_, *parser_, [self = shared_from_this()](const error_code& ec, std::size_t) {
      self->on_head(ec);
    });
  }

  void on_head(const error_code& ec) {
    if (state_ == State::Closed) return;
    if (ec == http::error::header_limit) return bare(431);
    // The parser refuses a declared length over the limit with the head: answered unread.
    if (ec == http::error::body_limit) return handle(net_.limits.body_bytes + 1);
    if (ec) {
      if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted || !socket_.is_open())
        return close();
      return bare(400);
    }
    // A declared body over the limit is refused before a byte of it is read.
    if (auto n = parser_->content_length(); n && *n > net_.limits.body_bytes) return handle(net_.limits.body_bytes + 1);
    // The token is looked at as soon as the head is in: a request without it is answered from
    // its head and its body is never read; one with it gets the body's full time.
    auto& req = parser_->get();
    const auto auth = req[http::field::authorization];
    if (req.count(http::field::authorization) != 1 ||
        !bearer_matches(std::string_view(auth.data(), auth.size()), *server_))
      return refuse_head();
    authorised_ = true;
    auto expect = req.find(http::field::expect);
    if (expect != req.end() && beast::iequals(expect->value(), "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      arm(net_.limits.write_time);
      asio::async_write(socket_, asio::buffer(kContinue), [self = shared_from_this()](const error_code& e, std::size_t) {
        if (e) return self->close();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    if (state_ == State::Closed) return;
    if (error_code ec; parse_buffered(true, ec)) return on_body(ec);
    arm(net_.limits.body_time);
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](const error_code& ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(const error_code& ec) {
    if (state_ == State::Closed) return;
    if (ec == http::error::body_limit) return handle(net_.limits.body_bytes + 1);
    if (ec) {
      if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted || !socket_.is_open())
        return close();
      return bare(500);
    }
    handle(std::nullopt);
  }

  // The request as parsed, with its body when `with_body`.
  ControlRequest request(bool with_body) {
    auto& req = parser_->get();
    ControlRequest rq;
    rq.method = std::string(req.method_string());
    rq.target = std::string(req.target());
    for (const auto& f : req) rq.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (with_body) {
      rq.body = std::move(req.body());
      rq.body_size = rq.body.size();
    }
    return rq;
  }

  // A head without the valid token: the checks up to the token's give its refusal, and the
  // connection ends after it, since its body stays unread.
  void refuse_head() {
    disarm();
    keep_alive_ = false;
    PipelineStep step = ControlReply{};
    try {
      step = control_request_begin(request(false), *server_);
    } catch (...) {
      return bare(500);
    }
    auto* r = std::get_if<ControlReply>(&step);
    if (!r) return bare(401);  // not reached: the token check refuses it
    if (!r->close) {
      r->close = true;
      r->headers.emplace_back("Connection", "close");
    }
    write(std::move(*r));
  }

  // `over`: the body was over the limit (and is not read).
  void handle(std::optional<std::size_t> over) {
    disarm();
    ControlRequest rq = request(!over);
    if (over) rq.body_size = *over;
    keep_alive_ = !over && parser_->get().keep_alive();
    PipelineStep step = ControlReply{};
    try {
      step = control_request_begin(rq, *server_);
    } catch (...) {
      return bare(500);
    }
    if (auto* r = std::get_if<ControlReply>(&step)) {
      if (r->authorised) authorised_ = true;
      return write(std::move(*r));
    }
    authorised_ = true;
    accepted_ = std::move(std::get<AcceptedMessage>(step));
    hand_over();
  }

  void hand_over() {
    state_ = State::Hub;
    hub_done_ = false;
    slot_ = 0;
    auto self = shared_from_this();
    hub_timer_.expires_after(net_.limits.hub_wait);
    hub_timer_.async_wait([self](const error_code&) {
      if (self->hub_done_) return;
      self->hub_done_ = true;
      if (self->slot_ != 0 && self->net_.hub.drop) self->net_.hub.drop(self->slot_);
      self->finish(HubResult::none());
    });
    std::weak_ptr<Connection> weak = self;
    auto done = [weak, keep = server_, ex = net_.io.get_executor()](HubResult r) {
      asio::post(ex, [weak, r = std::move(r)]() mutable {
        if (auto c = weak.lock()) c->on_hub(std::move(r));
      });
    };
    try {
      slot_ = net_.hub.forward(accepted_->message, accepted_->key, std::move(done));
    } catch (...) {
      on_hub(HubResult::none());
    }
  }

  void on_hub(HubResult r) {
    if (hub_done_ || state_ != State::Hub) return;
    hub_done_ = true;
    hub_timer_.cancel();
    finish(r);
  }

  void finish(const HubResult& r) {
    if (state_ == State::Closed) return;
    ControlReply reply;
    try {
      reply = control_request_finish(*accepted_, *server_, r);
    } catch (...) {
      return bare(500);
    }
    accepted_.reset();
    write(std::move(reply));
  }

  void bare(unsigned status) {
    ControlReply r;
    r.status = status;
    r.close = true;
    write(std::move(r));
  }

  void write(ControlReply reply) {
    if (state_ == State::Closed) return;
    state_ = State::Writing;
    res_ = std::make_shared<http::response<http::string_body>>();
    res_->version(11);
    res_->result(reply.status);
    for (const auto& [n, v] : reply.headers) res_->insert(n, v);
    if (reply.body) res_->body() = std::move(*reply.body);
    if (reply.status != 204 && reply.status >= 200) res_->content_length(res_->body().size());
    close_after_ = reply.close || !keep_alive_ || net_.stopping;
    arm(net_.limits.write_time);
    http::async_write(socket_, *res_, [self = shared_from_this()](const error_code& ec, std::size_t) {
      self->disarm();
      self->res_.reset();
      if (ec) return self->close();
      if (self->close_after_) return self->drain();
      self->wait_request();
    });
  }

  // After a closing answer the sending side is shut and what the client still sends is read
  // for a moment, so that it reads the answer before a reset.
  void drain() {
    if (state_ == State::Closed) return;
    state_ = State::Draining;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    drained_ = 0;
    arm(net_.limits.drain_time);
    drain_more();
  }
  void drain_more() {
    drain_buf_.resize(64 * 1024);
    socket_.async_read_some(asio::buffer(drain_buf_), [self = shared_from_this()](const error_code& ec, std::size_t n) {
      if (ec) return self->close();
      self->drained_ += n;
      if (self->drained_ > kDrainLimit) return self->close();
      self->drain_more();
    });
  }

  void close() {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    disarm();
    ++wait_gen_;
    waiting_ = false;
    deadline_.cancel();  // lets go of this connection now
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    net_.closed(this, server_);
  }

  static constexpr std::size_t kDrainLimit = 16u << 20;
  static constexpr std::size_t kFirstRead = 16u << 10;

  std::shared_ptr<ControlServer> server_;
  ControlServer::Net& net_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  asio::steady_timer deadline_;
  asio::steady_timer::time_point due_{};
  bool armed_ = false, waiting_ = false;
  unsigned wait_gen_ = 0;
  asio::steady_timer hub_timer_;
  asio::steady_timer::time_point unauthorised_due_;
  bool authorised_ = false;
  bool heard_ = false;  // something came on this connection
  State state_ = State::Idle;
  std::optional<AcceptedMessage> accepted_;
  std::uint64_t slot_ = 0;
  bool hub_done_ = false;
  bool keep_alive_ = true;
  bool close_after_ = false;
  std::shared_ptr<http::response<http::string_body>> res_;
  std::vector<char> drain_buf_;
  std::size_t drained_ = 0;
};

}  // namespace

// When there is room for a newcomer: now with a free place; else once a connection that has
// not shown the token had its grace; never while every place is held by one that did.
std::optional<asio::steady_timer::time_point> ControlServer::Net::room_from() const {
  if (conns.size() < limits.max_connections) return asio::steady_timer::time_point{};
  std::optional<asio::steady_timer::time_point> from;
  for (const auto& [_, w] : conns)
    if (auto c = w.lock(); c && !c->authorised() && (!from || c->takeable_from() < *from)) from = c->takeable_from();
  return from;
}

void ControlServer::Net::pause_until(asio::steady_timer::time_point when,
                                     const std::shared_ptr<ControlServer>& server) {
  paused = true;
  accept_pause.expires_at(when);
  accept_pause.async_wait([this, server](const error_code& e) {
    paused = false;
    if (!e) accept(server);
  });
}

// Over the limit, a connection that has not shown the token goes, the first to have had its
// grace (the oldest among equals), the newcomer last of all: so the queue of the listener never
// holds a client behind connections that could not be served, and a client that showed the
// token keeps its place whatever comes after it.
void ControlServer::Net::make_room() {
  while (conns.size() > limits.max_connections) {
    std::shared_ptr<Connection> victim;
    for (const auto& [_, w] : conns)
      if (auto c = w.lock(); c && !c->authorised() && (!victim || c->takeable_from() < victim->takeable_from()))
        victim = std::move(c);
    if (!victim) return;
    victim->abort();  // leaves the table through closed()
  }
}

void ControlServer::Net::accept(const std::shared_ptr<ControlServer>& server) {
  if (stopping || accepting || paused || !acceptor.is_open()) return;
  // Every place is held by a client that showed the token: resumed when one closes.
  auto from = room_from();
  if (!from) return;
  // Each newcomer has a moment to show the token before the next may take its place, however
  // fast others come.
  if (*from > asio::steady_timer::clock_type::now()) {
    if (room_waiting && room_at <= *from) return;
    room_waiting = true;
    room_at = *from;
    room_wait.expires_at(*from);  // ends a later wait, whose handler sees the abort
    room_wait.async_wait([this, server](const error_code& e) {
      if (e) return;
      room_waiting = false;
      accept(server);
    });
    return;
  }
  accepting = true;
  acceptor.async_accept([this, server](const error_code& ec, tcp::socket socket) {
    accepting = false;
    if (stopping || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or memory: wait a little rather than spin.
      return pause_until(asio::steady_timer::clock_type::now() + std::chrono::milliseconds(100), server);
    }
    no_inherit(socket.native_handle());
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<Connection>(server, *this, std::move(socket), ++accepted);
    conns[c->seq_] = c;
    // Started before room is made: what the newcomer already sent is read before the next
    // accept, and the newcomer is the last to be chosen.
    c->start();
    make_room();
    // Told once room is made, so that the count seen from other threads is never the moment's
    // one over the limit.
    open.store(conns.size());
    accept(server);
  });
}

void ControlServer::Net::closed(Connection* c, const std::shared_ptr<ControlServer>& server) {
  conns.erase(c->seq_);
  open.store(conns.size());
  accept(server);
}

void ControlServer::Net::stop_now() {
  stopping = true;
  error_code ignored;
  acceptor.close(ignored);
  accept_pause.cancel();
  room_wait.cancel();
  std::vector<std::shared_ptr<Connection>> live;
  for (auto& [_, w] : conns)
    if (auto c = w.lock()) live.push_back(c);
  for (auto& c : live) c->on_stop();
}

void ControlServer::Net::abort_all() {
  stop_now();
  std::vector<std::shared_ptr<Connection>> live;
  for (auto& [_, w] : conns)
    if (auto c = w.lock()) live.push_back(c);
  for (auto& c : live) c->abort();
}

namespace {
// The servers' threads: each ends once its server is halted or stopped and idle; the exit
// step joins them.
OwnThreads& server_threads() {
  static OwnThreads* threads = new OwnThreads("vt-mcp");
  return *threads;
}
}  // namespace

void join_control_server_threads() { server_threads().stop(); }

ControlServer::ControlServer(std::uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}

ControlServer::~ControlServer() = default;

std::shared_ptr<ControlServer> ControlServer::detached(std::uint16_t port, std::string token) {
  return std::shared_ptr<ControlServer>(new ControlServer(port, std::move(token)));
}

Result<std::shared_ptr<ControlServer>> ControlServer::start(std::uint16_t first, int count, std::string token,
                                                            ServerLimits limits, HubLink hub) {
  auto net = std::make_unique<Net>(limits, std::move(hub));
  std::uint16_t bound = 0;
  bool ok = false;
  for (int i = 0; i < count && !ok; ++i) {
    auto port = static_cast<std::uint16_t>(first == 0 ? 0 : first + i);
    tcp::acceptor a(net->io);
    error_code ec;
    a.open(tcp::v4(), ec);
    if (ec) continue;
    no_inherit(a.native_handle());
    // SO_REUSEADDR only: SO_REUSEPORT would let another program share the port.
    a.set_option(asio::socket_base::reuse_address(true), ec);
    a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec) continue;
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;
    bound = a.local_endpoint(ec).port();
    if (ec) continue;
    net->acceptor = std::move(a);
    ok = true;
  }
  if (!ok) return err("no free port near 47615");

  std::shared_ptr<ControlServer> server(new ControlServer(bound, std::move(token)));
  server->net_ = std::move(net);
  Net& n = *server->net_;
  n.accept(server);
  auto finished = std::make_shared<std::promise<void>>();
  n.finished = finished->get_future().share();
  const bool started = server_threads().start([server, finished]() mutable {
    set_thread_name("vt-mcp");
    for (;;) {
      try {
        server->net_->io.run();
        break;
      } catch (...) {
        // A handler failed; the loop goes on with the others.
      }
    }
    server.reset();
    finished->set_value();
  });
  if (!started) return err("no thread for the server");
  return server;
}

std::string ControlServer::token() const {
  std::lock_guard lock(token_mu_);
  return token_;
}

void ControlServer::set_token(std::string token) {
  std::lock_guard lock(token_mu_);
  token_ = std::move(token);
}

bool ControlServer::token_matches(std::string_view presented) const {
  std::lock_guard lock(token_mu_);
  if (token_.empty() || presented.size() != token_.size()) return false;
  return CRYPTO_memcmp(presented.data(), token_.data(), token_.size()) == 0;
}

void ControlServer::clear_sessions() {
  std::lock_guard lock(sessions_mu);
  sessions.clear();
}

bool ControlServer::drop_session(const std::string& key) {
  std::lock_guard lock(sessions_mu);
  return sessions.erase(key) != 0;
}

bool ControlServer::has_session(const std::string& key) {
  std::lock_guard lock(sessions_mu);
  return sessions.count(key) != 0;
}

void ControlServer::stop() {
  if (!net_) return;
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  asio::post(net_->io, [self = shared_from_this(), closed] {
    self->net_->stop_now();
    closed->set_value();
  });
  // The listener is closed on the server's thread, which never waits on anything; the caller
  // answers only once it is, so that the port is free and nothing more is accepted. A thread
  // that already ended has nothing left open.
  auto finished = net_->finished;
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
    if (finished.valid() && finished.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
}

void ControlServer::halt() {
  if (!net_) return;
  auto finished = net_->finished;
  asio::post(net_->io, [self = shared_from_this()] { self->net_->abort_all(); });
  if (finished.valid()) finished.wait_for(std::chrono::seconds(5));
}

std::size_t ControlServer::open_connections() const { return net_ ? net_->open.load() : 0; }

}  // namespace vt::ai
