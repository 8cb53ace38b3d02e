#include "live/server/lan_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/unique_fd.h"
#include "live/server/lan_http.h"
#include "live/server/lan_slots.h"
#include "live/server/tcp_progress.h"
#include "net/address_rules.h"
#include "net/offered_addresses.h"

namespace vt::live {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::size_t lan_message_limit(const asio::ip::address& peer) {
  return net::is_loopback_addr(peer) ? std::size_t{256} << 20 : 1114112;
}

namespace {

class Conn;

// What a connection needs of the server's handle. Neither the runtime nor the event queue is
// kept alive by it: the session ends when its owners let go.
struct LanContext {
  net::WeakSender<LiveEvent> events;
  std::shared_ptr<std::atomic<std::uint64_t>> next_conn;
  std::shared_ptr<const std::filesystem::path> site_folder;
};

bool pauses_accepting(const error_code& ec) {
  // Retried at once, these would spin the session's thread until a descriptor or memory frees.
  const int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

}  // namespace

class LanServer : public std::enable_shared_from_this<LanServer> {
 public:
  LanServer(tcp::acceptor listener, LanContext ctx, const ServerHooks& hooks)
      : listener_(std::move(listener)),
        pause_(listener_.get_executor()),
        sweep_(listener_.get_executor()),
        ctx_(std::move(ctx)),
        on_count_(hooks.on_lan_count),
        on_accept_error_(hooks.on_accept_error),
        outgoing_limit_(hooks.lan_outgoing_limit) {}

  void accept_loop();
  void stop();

  const LanContext& context() const { return ctx_; }
  std::size_t outgoing_limit() const { return outgoing_limit_; }
  void added(Conn* c, const std::shared_ptr<Conn>& shared, const asio::ip::address& peer) {
    conns_[c] = Held{shared, peer};
    ++per_address_[peer];
    if (on_count_) on_count_(conns_.size());
    sweep_soon();
  }
  // A connection given up no longer counts, though its handlers may still be finishing.
  void removed(Conn* c) {
    auto it = conns_.find(c);
    if (it == conns_.end()) return;
    auto from = per_address_.find(it->second.peer);
    if (from != per_address_.end() && --from->second == 0) per_address_.erase(from);
    conns_.erase(it);
    if (on_count_) on_count_(conns_.size());
  }

 private:
  struct Held {
    std::weak_ptr<Conn> conn;
    asio::ip::address peer;
  };
  std::size_t held_by(const asio::ip::address& peer) const {
    auto it = per_address_.find(peer);
    return it == per_address_.end() ? 0 : it->second;
  }
  bool make_room(const asio::ip::address& newcomer);
  void sweep_soon();
  void sweep();
  std::vector<std::shared_ptr<Conn>> live_conns();

  tcp::acceptor listener_;
  asio::steady_timer pause_;
  asio::steady_timer sweep_;  // once a second while there are connections: the stall limit
  bool sweeping_ = false;
  LanContext ctx_;
  std::function<void(std::size_t)> on_count_;
  std::function<void(const error_code&)> on_accept_error_;
  std::size_t outgoing_limit_;
  // Runtime thread only.
  std::map<Conn*, Held> conns_;
  std::map<asio::ip::address, std::size_t> per_address_;
  bool stopped_ = false;
};

namespace {

// One accepted connection from its first byte to its close: the request head, then one answer
// or the session's WebSocket.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<LanServer> server, tcp::socket socket, tcp::endpoint peer)
      : server_(std::move(server)), stream_(std::move(socket)), peer_(std::move(peer)) {}
  ~Conn() { server_->removed(this); }

  // serve_connection
  void start() {
    error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    if (ec) return close();
    buf_.reserve(kHeadFirstCapacity);
    // One deadline for the whole head: a peer trickling bytes gains no time by it.
    stream_.expires_after(kLanHeadDeadline);
    read_head();
  }

  // The server stops: everything ends now.
  void abort() {
    end_writer();
    close();
  }

  const tcp::endpoint& peer() const { return peer_; }
  Clock::time_point accepted() const { return accepted_; }
  bool paired() const { return paired_ && paired_->load(std::memory_order_acquire); }

  // Gives its place to a newcomer. An open WebSocket is told why first (close code 1013, try
  // again later), when no message of ours is half on the wire; its end reaches the session as
  // usual. The frame is written here and now, so that the place is free at once and no closing
  // handshake keeps a socket beyond the limit.
  void give_way() {
    if (dropped_) return;
    if (phase_ == Phase::ws && reading_ && !writing_) {
      static constexpr unsigned char kTryAgainLater[] = {0x88, 0x02, 0x03, 0xf5};
      (void)!::send(socket().native_handle(), kTryAgainLater, sizeof kTryAgainLater, MSG_DONTWAIT | MSG_NOSIGNAL);
      error_code ec;
      socket().shutdown(tcp::socket::shutdown_send, ec);
    }
    drop();
  }

  // Gives the connection up: a WebSocket's end reaches the session as usual.
  void drop() {
    if (dropped_) return;
    dropped_ = true;
    if (ws_ && reading_) return reading_ended();
    close();
  }

  // Since when the connection has held its place without use, once that is past the grace: a
  // head still incomplete, or output its peer has not taken. An idle WebSocket is not stalled.
  std::optional<Clock::time_point> stalled_since(Clock::time_point now) {
    if (dropped_) return std::nullopt;
    if (phase_ == Phase::head) return now - accepted_ >= kLanStallGrace ? std::optional(accepted_) : std::nullopt;
    if (!output_pending()) return std::nullopt;
    note_progress(now);
    return now - progress_ >= kLanStallGrace ? std::optional(progress_) : std::nullopt;
  }

  // The stall limit: a peer that took nothing of its pending output for that long is dropped.
  void check(Clock::time_point now) {
    if (dropped_ || !output_pending()) return;
    note_progress(now);
    if (now - progress_ >= kLanStallLimit) drop();
  }

 private:
  tcp::socket& socket() { return ws_ ? ws_->next_layer() : stream_.socket(); }
  void close() {
    error_code ec;
    socket().close(ec);
    // The library's own timer would otherwise hold the runtime up to half the idle limit.
    if (ws_) ws_->set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  }

  enum class Phase { head, answer, upgrade, ws };

  bool output_pending() const { return phase_ == Phase::answer || (phase_ == Phase::ws && writing_); }

  // Output has begun or a piece of it was taken: the stall clock starts again.
  void output_moved() {
    progress_ = Clock::now();
    if (auto acked = tcp_bytes_acked(socket().native_handle())) acked_ = *acked;
    acked_known_ = true;
  }
  // Bytes the peer acknowledged since the last look count as progress. Without a count taken
  // when the output began, this look takes it.
  void note_progress(Clock::time_point now) {
    auto acked = tcp_bytes_acked(socket().native_handle());
    if (acked && !acked_known_) {
      acked_ = *acked;
      acked_known_ = true;
      return;
    }
    if (acked && *acked != acked_) {
      acked_ = *acked;
      progress_ = now;
    }
  }

  void read_head() {
    const std::size_t had = buf_.size();
    buf_.resize(had + kHeadReadBytes);
    stream_.async_read_some(asio::buffer(buf_.data() + had, kHeadReadBytes),
                            [self = shared_from_this(), had](const error_code& ec, std::size_t n) {
                              self->buf_.resize(had + n);
                              if (ec) return self->close();
                              if (auto end = find_head_end(self->buf_)) return self->dispatch(*end);
                              if (self->buf_.size() > kHeadLimit) return self->close();
                              self->read_head();
                            });
  }

  void dispatch(std::size_t head_end) {
    stream_.expires_never();
    auto r = parse_lan_request(std::move(buf_), head_end);
    buf_ = {};
    if (!r) return close();
    req_ = std::move(*r);
    if (req_.upgrade && req_.path == "/live") return upgrade();
    if (req_.method != "GET" && req_.method != "HEAD") return answer(method_not_allowed_answer());
    serve_file();
  }

  void serve_file() {
    const bool get = req_.method == "GET";
    const auto& site = server_->context().site_folder;
    // A target with other bytes never reaches a Location header or the file system.
    if (!site || site->empty() || !plain_target(req_.target)) return answer(not_found_answer(get));
    const std::string& path = req_.path;
    if (!path.ends_with('/')) {
      auto named = lan_file_path(*site, path);
      if (named && named->filename() == "index.html" && !path.ends_with("index.html")) {
        // "//host/" in a Location would send the browser to another host.
        if (!redirect_allowed(path)) return answer(not_found_answer(get));
        return answer(redirect_answer(path));
      }
    }
    auto file = lan_file_path(*site, path);
    if (!file) return answer(not_found_answer(get));
    // Non-blocking, so that a file swapped for a FIFO cannot hold the session's thread.
    UniqueFd fd(::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return answer(read_failed_answer());
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::string type = content_type_for(*file);
    // Only HTML is read before the head: the marker's place lies within its first 64 KiB.
    std::string first;
    std::uint64_t from = 0;
    if (type.starts_with("text/html")) {
      from = std::min<std::uint64_t>(size, 65536);
      first.resize(static_cast<std::size_t>(from));
      if (!read_at(fd.get(), first, 0)) return answer(read_failed_answer());
      first = inject_live_meta(std::move(first));
    }
    std::string head = answer_head("200 OK", type, static_cast<std::size_t>(size - from + first.size()));
    if (!get) return answer(std::move(head));
    file_fd_ = std::move(fd);
    file_at_ = from;
    file_left_ = size - from;
    answer(std::move(head), std::move(first));
  }

  // Fills `into` from `at`; false on an error or a file shorter than that.
  static bool read_at(int fd, std::string& into, std::uint64_t at) {
    std::size_t got = 0;
    while (got < into.size()) {
      const ssize_t n = ::pread(fd, into.data() + got, into.size() - got, static_cast<off_t>(at + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  // One answer, then the connection closes; write errors end it. A file's body follows its head
  // one piece at a time, each read when the peer has taken the one before.
  void answer(std::string head, std::string body = {}) {
    phase_ = Phase::answer;
    output_moved();
    out_head_ = std::move(head);
    out_body_ = std::move(body);
    std::vector<asio::const_buffer> bufs{asio::buffer(out_head_), asio::buffer(out_body_)};
    asio::async_write(stream_.socket(), bufs, [self = shared_from_this()](const error_code& ec, std::size_t) {
      self->piece_written(ec);
    });
  }

  void piece_written(const error_code& ec) {
    if (ec || dropped_ || !file_fd_ || file_left_ == 0) return close();
    output_moved();
    out_head_.clear();
    out_body_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(file_left_, kLanFilePiece)));
    // A file that shrank or failed since the head ends the answer short; the peer sees the
    // length unmet.
    if (!read_at(file_fd_.get(), out_body_, file_at_)) return close();
    file_at_ += out_body_.size();
    file_left_ -= out_body_.size();
    asio::async_write(stream_.socket(), asio::buffer(out_body_),
                      [self = shared_from_this()](const error_code& e, std::size_t) { self->piece_written(e); });
  }

  // The checks of the library's server handshake, made before it runs: a request it would turn
  // down gets no answer at all (it would send 400 or 426).
  static bool handshake_acceptable(const http::request<http::empty_body>& req) {
    if (req.version() != 11 || req.method() != http::verb::get) return false;
    if (req.count(http::field::host) == 0) return false;
    auto connection = req.find(http::field::connection);
    if (connection == req.end() || !http::token_list{connection->value()}.exists("upgrade")) return false;
    auto upgrade = req.find(http::field::upgrade);
    if (upgrade == req.end() || !http::token_list{upgrade->value()}.exists("websocket")) return false;
    // The library would answer a malformed key (with 400, or even 101).
    if (req.count(http::field::sec_websocket_key) != 1) return false;
    auto key = req.find(http::field::sec_websocket_key);
    if (!websocket_key_valid(std::string_view(key->value().data(), key->value().size()))) return false;
    auto version = req.find(http::field::sec_websocket_version);
    return version != req.end() && version->value() == "13";
  }

  bool own_address(const asio::ip::address& a) {
    error_code ec;
    auto local = stream_.socket().local_endpoint(ec);
    if (!ec && local.address() == a) return true;
    for (const std::string& s : net::lan_ipv4_addrs()) {
      auto mine = net::parse_ip_literal(s);
      if (mine && *mine == a) return true;
    }
    return false;
  }

  void upgrade() {
    // Bytes after the head came before any answer: the handshake fails.
    if (req_.raw.size() != req_.head_size) return close();
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kHeadLimit + kHeadReadBytes));
    parser.eager(true);
    error_code ec;
    parser.put(asio::buffer(req_.raw.data(), req_.head_size), ec);
    if (ec || !parser.is_done()) return close();
    handshake_req_ = parser.release();
    if (!handshake_acceptable(handshake_req_)) return close();
    req_.raw = {};
    const auto target = handshake_req_.target();
    if (!check_live_path(std::string_view(target.data(), target.size()))) return answer(live_path_rejection());
    std::optional<std::string_view> origin;
    if (handshake_req_.count(http::field::origin) > 1) return answer(forbidden_answer());
    if (auto it = handshake_req_.find(http::field::origin); it != handshake_req_.end())
      origin = std::string_view(it->value().data(), it->value().size());
    if (!origin_allowed(origin, [this](const asio::ip::address& a) { return own_address(a); }))
      return answer(forbidden_answer());

    phase_ = Phase::upgrade;
    // The WebSocket runs on the bare socket: its own timer bounds the handshake and the silence,
    // and each message then costs no layer of time-outs it never uses.
    ws_.emplace(stream_.release_socket());
    ws_->read_message_max(lan_message_limit(peer_.address()));
    // Frees a vanished peer's socket: handshakes within 10 s, and 30 s of silence with
    // keep-alive pings between.
    websocket::stream_base::timeout t;
    t.handshake_timeout = 10s;
    t.idle_timeout = 30s;
    t.keep_alive_pings = true;
    ws_->set_option(t);
    ws_->async_accept(handshake_req_, [self = shared_from_this()](const error_code& e) {
      if (e) return self->close();
      self->opened();
    });
  }

  void opened() {
    phase_ = Phase::ws;
    ws_->binary(true);
    const auto& ctx = server_->context();
    conn_ = ctx.next_conn->fetch_add(1);
    auto [tx, rx] = net::make_channel<ConnOut>();
    out_ = std::move(rx);
    auto ex = stream_executor();
    out_.set_waker([weak = weak_from_this(), ex] {
      asio::dispatch(ex, [weak] {
        if (auto self = weak.lock()) self->pump();
      });
    });
    events_ = ctx.events;
    paired_ = std::make_shared<std::atomic<bool>>(false);
    events_.send(LiveEvent::open(std::move(tx), "lan", conn_, false, paired_));
    reading_ = true;
    read_message();
    pump();
  }

  asio::any_io_executor stream_executor() { return ws_->get_executor(); }

  void read_message() {
    ws_->async_read(rbuf_, [self = shared_from_this()](const error_code& ec, std::size_t) {
      if (ec) return self->reading_ended();
      std::optional<Bytes> frame;
      if (self->ws_->got_binary()) {
        auto data = self->rbuf_.cdata();
        const auto* p = static_cast<const std::uint8_t*>(data.data());
        frame.emplace(p, p + data.size());
      }
      self->rbuf_.consume(self->rbuf_.size());
      if (self->rbuf_.capacity() > (std::size_t{1} << 20)) self->rbuf_.shrink_to_fit();
      if (!self->reading_) return;
      // The next read waits before the loop sees this frame, as it would if the loop ran later.
      self->read_message();
      if (!frame) return;
      LoopMayRunHere here;
      if (!self->events_.send(LiveEvent::frame(self->conn_, std::move(*frame)))) self->reading_ended();
    });
  }

  void reading_ended() {
    if (!reading_) return;
    reading_ = false;
    events_.send(LiveEvent::closed(conn_));
    end_writer();
    close();
  }

  // connection_writer: takes what the server sent, one message on the wire at a time.
  void pump() {
    if (writer_done_) return;
    for (;;) {
      std::optional<ConnOut> item;
      auto got = out_.try_recv(item);
      if (got == net::Receiver<ConnOut>::Got::ended) {
        channel_ended_ = true;
        break;
      }
      if (got == net::Receiver<ConnOut>::Got::empty) break;
      waiting_ += item->bytes.size();
      pending_.push_back(std::move(*item));
    }
    if (waiting_ > server_->outgoing_limit()) {
      // A peer that does not read would grow the host's memory without end: stop reading it.
      end_writer();
      close();
      return;
    }
    write_next();
  }

  void write_next() {
    if (writer_done_ || writing_) return;
    if (pending_.empty()) {
      if (channel_ended_) end_writer();
      return;
    }
    in_flight_ = std::move(pending_.front());
    pending_.pop_front();
    writing_ = true;
    // A message the kernel takes at once costs no look at the acknowledged count: only one still
    // waiting after its start (below) takes the count the stall clock needs.
    progress_ = Clock::now();
    acked_known_ = false;
    const std::uint64_t seq = ++write_seq_;
    if (in_flight_.kind == ConnOut::Kind::close) {
      // A close frame without code or reason; the reason text stays here.
      ws_->async_close(websocket::close_reason{}, [self = shared_from_this()](const error_code&) {
        self->writing_ = false;
        self->end_writer();
      });
    } else {
      ws_->async_write(asio::buffer(in_flight_.bytes), [self = shared_from_this()](const error_code& ec, std::size_t) {
        self->writing_ = false;
        self->waiting_ -= self->in_flight_.bytes.size();
        self->in_flight_ = {};
        if (ec) return self->end_writer();
        self->write_next();
      });
    }
    // Queued behind the completion of a message the kernel took whole at its start.
    asio::post(stream_executor(), [self = shared_from_this(), seq] {
      if (self->writing_ && self->write_seq_ == seq && !self->acked_known_) self->output_moved();
    });
  }

  void end_writer() {
    writer_done_ = true;
    pending_.clear();
    out_.close();
  }

  std::shared_ptr<LanServer> server_;
  beast::tcp_stream stream_;
  tcp::endpoint peer_;
  std::string buf_;
  LanRequest req_;
  std::string out_head_, out_body_;
  // A file answer's rest: where the next piece starts and how much is left.
  UniqueFd file_fd_;
  std::uint64_t file_at_ = 0;
  std::uint64_t file_left_ = 0;
  // Slots and stalls.
  Phase phase_ = Phase::head;
  Clock::time_point accepted_ = Clock::now();
  Clock::time_point progress_ = accepted_;
  std::uint64_t acked_ = 0;
  bool acked_known_ = true;  // `acked_` was taken since the output began
  bool dropped_ = false;
  // The WebSocket path.
  http::request<http::empty_body> handshake_req_;
  std::optional<websocket::stream<tcp::socket>> ws_;
  std::uint64_t conn_ = 0;
  std::shared_ptr<std::atomic<bool>> paired_;  // set by the session's loop
  net::WeakSender<LiveEvent> events_;
  beast::flat_buffer rbuf_;
  bool reading_ = false;
  net::Receiver<ConnOut> out_;
  std::deque<ConnOut> pending_;
  ConnOut in_flight_;
  std::size_t waiting_ = 0;  // bytes taken from the server and not yet written
  bool writing_ = false;
  std::uint64_t write_seq_ = 0;  // messages started, to tell the one a later look is about
  bool writer_done_ = false;
  bool channel_ended_ = false;
};

}  // namespace

void LanServer::accept_loop() {
  if (stopped_) return;
  listener_.async_accept([self = shared_from_this()](const error_code& ec, tcp::socket socket) {
    if (self->stopped_) return;
    if (ec) {
      if (self->on_accept_error_) self->on_accept_error_(ec);
      if (pauses_accepting(ec)) {
        self->pause_.expires_after(100ms);
        self->pause_.async_wait([self](const error_code& e) {
          if (!e) self->accept_loop();
        });
      } else {
        // Tried again at once, behind whatever else the runtime has to do.
        asio::post(self->listener_.get_executor(), [self] { self->accept_loop(); });
      }
      return;
    }
    error_code pe;
    auto peer = socket.remote_endpoint(pe);
    bool room = !pe;
    if (room && (self->conns_.size() >= kLanMaxConnections || self->held_by(peer.address()) >= kLanAddressShare))
      room = self->make_room(peer.address());
    if (!room) {
      socket.close(pe);
    } else {
      auto c = std::make_shared<Conn>(self, std::move(socket), peer);
      self->added(c.get(), c, peer.address());
      c->start();
    }
    self->accept_loop();
  });
}

std::vector<std::shared_ptr<Conn>> LanServer::live_conns() {
  std::vector<std::shared_ptr<Conn>> live;
  for (auto& [_, held] : conns_)
    if (auto c = held.conn.lock()) live.push_back(std::move(c));
  return live;
}

// Finds the newcomer a place (lan_slots.h): the connection that gives way is given up now.
bool LanServer::make_room(const asio::ip::address& newcomer) {
  const auto now = Clock::now();
  std::vector<std::shared_ptr<Conn>> live;
  if (held_by(newcomer) >= kLanAddressShare) {
    // Only the address's own connections can give way: a flood from one address costs each of
    // its refusals a look at its own share alone.
    for (auto& [_, held] : conns_)
      if (held.peer == newcomer)
        if (auto c = held.conn.lock()) live.push_back(std::move(c));
  } else {
    live = live_conns();
  }
  std::vector<LanSlot> slots;
  slots.reserve(live.size());
  for (auto& c : live) slots.push_back(LanSlot{c->peer().address(), c->accepted(), c->paired(), c->stalled_since(now)});
  const LanSlotChoice choice = choose_lan_slot(slots, newcomer, kLanMaxConnections, kLanAddressShare);
  if (choice.kind == LanSlotChoice::Kind::take) return true;
  if (choice.kind == LanSlotChoice::Kind::refuse) return false;
  auto& victim = live[choice.victim];
  removed(victim.get());
  victim->give_way();
  return true;
}

void LanServer::sweep_soon() {
  if (sweeping_ || stopped_) return;
  sweeping_ = true;
  sweep_.expires_after(1s);
  sweep_.async_wait([self = shared_from_this()](const error_code& ec) {
    self->sweeping_ = false;
    if (!ec) self->sweep();
  });
}

void LanServer::sweep() {
  if (stopped_) return;
  const auto now = Clock::now();
  for (auto& c : live_conns()) c->check(now);
  if (!conns_.empty()) sweep_soon();
}

void LanServer::stop() {
  if (stopped_) return;
  stopped_ = true;
  error_code ec;
  listener_.close(ec);
  pause_.cancel();
  sweep_.cancel();
  for (auto& c : live_conns()) c->abort();
}

std::shared_ptr<LanServer> start_lan_server(tcp::acceptor listener, const ServerHandle& context,
                                            const ServerHooks& hooks) {
  LanContext ctx{net::WeakSender<LiveEvent>(context.events), context.next_conn, context.site_folder};
  auto server = std::make_shared<LanServer>(std::move(listener), std::move(ctx), hooks);
  server->accept_loop();
  return server;
}

void stop_lan_server(LanServer& server) { server.stop(); }

}  // namespace vt::live
