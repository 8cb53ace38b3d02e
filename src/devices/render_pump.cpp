#include "devices/render_pump.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace vt::devices {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using beast::error_code;

// One read takes at most this much, so a message's buffer never holds more than the largest
// message plus one byte.
constexpr std::size_t kReadChunk = 64 * 1024;

websocket::stream_base::timeout running_timeouts(bool idle) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(10);  // also bounds the closing handshake
  t.idle_timeout = idle ? websocket::stream_base::duration(std::chrono::seconds(30)) : websocket::stream_base::none();
  t.keep_alive_pings = true;
  return t;
}

class Pump : public std::enable_shared_from_this<Pump> {
 public:
  Pump(RenderSocket ws, net::Receiver<Bytes> out, std::shared_ptr<std::atomic<std::size_t>> unsent,
       net::Sender<PageRecord> page, std::shared_ptr<PageBudget> budget, std::weak_ptr<RenderNodes> nodes,
       std::uint64_t id)
      : ws_(std::move(ws)),
        rbuf_(kRenderMessageMax + 1),
        out_(std::move(out)),
        unsent_(std::move(unsent)),
        page_(std::move(page)),
        budget_(std::move(budget)),
        nodes_(std::move(nodes)),
        id_(id) {}

  // Starts both directions; called once, on any thread, before anything else touches it.
  void start() {
    self_ = shared_from_this();
    asio::post(ws_.get_executor(), [p = self_] { p->begin(); });
  }

 private:
  // On the socket's executor: the socket's settings first, then the wakers, so that nothing is
  // written before the socket is set to binary.
  void begin() {
    ws_.read_message_max(0);  // the shell's own limit applies, below
    ws_.auto_fragment(false);
    ws_.binary(true);
    ws_.set_option(running_timeouts(true));
    auto ex = ws_.get_executor();
    std::weak_ptr<Pump> w = self_;
    out_.set_waker([w, ex] {
      asio::post(ex, [w] {
        if (auto p = w.lock()) p->write_next();
      });
    });
    budget_->set_waker([w, ex] {
      asio::post(ex, [w] {
        if (auto p = w.lock()) p->resume_reading();
      });
    });
    read_next();
    write_next();
  }

  void read_next() {
    if (ended_ || reading_) return;
    if (budget_->full()) {
      // The page has 16 MiB to take first; TCP holds the peer back meanwhile, and a peer that
      // is held back by us is not idle.
      paused_ = true;
      ws_.set_option(running_timeouts(false));
      return;
    }
    reading_ = true;
    const std::size_t room = std::min(kReadChunk, kRenderMessageMax + 1 - rbuf_.size());
    ws_.async_read_some(rbuf_.prepare(room), [p = shared_from_this()](error_code ec, std::size_t n) {
      p->on_read(ec, n);
    });
  }

  void resume_reading() {
    if (ended_ || !paused_ || budget_->full()) return;
    paused_ = false;
    ws_.set_option(running_timeouts(true));
    read_next();
  }

  void on_read(error_code ec, std::size_t n) {
    reading_ = false;
    if (ended_) return;
    rbuf_.commit(n);
    if (ec) return end_on_read_error(ec);
    if (ws_.got_text()) {
      rbuf_.consume(rbuf_.size());  // text is not ours to carry; none of it is kept
    } else if (rbuf_.size() > kRenderMessageMax) {
      return end(PageRecord::close("message too large", 1009), true);
    } else if (ws_.is_message_done()) {
      const auto* data = static_cast<const std::uint8_t*>(rbuf_.data().data());
      Bytes message(data, data + rbuf_.size());
      rbuf_.consume(rbuf_.size());
      const std::size_t size = message.size();
      budget_->add(size);
      if (!page_.send(PageRecord::message(std::move(message)))) {
        budget_->take(size);
        return end(PageRecord::close("closed", 1006), true);  // nobody reads it any more
      }
    }
    if (ws_.is_message_done()) rbuf_.clear();
    read_next();
  }

  void end_on_read_error(error_code ec) {
    if (ec == websocket::error::closed) {
      const auto& why = ws_.reason();
      if (why.code == websocket::close_code::none) return end(PageRecord::close("", 1005), false);
      return end(PageRecord::close(std::string(why.reason.data(), why.reason.size()), why.code), false);
    }
    if (ec == asio::error::eof) return end(PageRecord::close("closed", 1006), false);
    end(PageRecord::close(ec.message(), 0), false);
  }

  void write_next() {
    if (ended_ || writing_) return;
    std::optional<Bytes> next;
    auto got = out_.try_recv(next);
    if (got == net::Receiver<Bytes>::Got::empty) return;
    if (got == net::Receiver<Bytes>::Got::ended) return end(std::nullopt, true);
    writing_ = true;
    wbuf_ = std::move(*next);
    ws_.async_write(asio::buffer(wbuf_), [p = shared_from_this()](error_code ec, std::size_t) { p->on_write(ec); });
  }

  void on_write(error_code ec) {
    writing_ = false;
    unsent_->fetch_sub(wbuf_.size());
    wbuf_ = Bytes();
    if (ended_) return;
    if (ec) return end(PageRecord::close("closed", 1006), false);
    write_next();
  }

  // Puts the last record, ends the page queue and closes the socket, with a close frame without
  // a status code when asked and the socket is still open. The entry stays until the page has
  // polled the last record (the inbox removes it then), so nothing the peer sent is lost; the
  // node is free for its next peer at once.
  void end(std::optional<PageRecord> last, bool close_frame) {
    if (ended_) return;
    ended_ = true;
    if (last) page_.send(std::move(*last));
    page_.reset();
    out_.close();
    budget_->set_waker({});
    if (auto nodes = nodes_.lock()) release_busy(*nodes, id_);
    auto keep = std::move(self_);
    if (close_frame && ws_.is_open()) {
      ws_.set_option(running_timeouts(false));
      ws_.async_close(websocket::close_reason{}, [p = shared_from_this()](error_code) { p->shut(); });
    } else {
      shut();
    }
  }

  void shut() {
    error_code ignored;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  RenderSocket ws_;
  beast::flat_buffer rbuf_;
  Bytes wbuf_;
  net::Receiver<Bytes> out_;
  std::shared_ptr<std::atomic<std::size_t>> unsent_;
  net::Sender<PageRecord> page_;
  std::shared_ptr<PageBudget> budget_;
  std::weak_ptr<RenderNodes> nodes_;
  std::uint64_t id_;
  std::shared_ptr<Pump> self_;  // kept while the connection lives, even with nothing in flight
  bool reading_ = false, writing_ = false, paused_ = false, ended_ = false;
};

}  // namespace

Result<std::uint64_t> start_render_connection(const std::shared_ptr<RenderNodes>& nodes, std::string window,
                                              RenderSocket socket, std::shared_ptr<std::atomic<bool>> busy,
                                              const std::function<bool(std::uint64_t)>& announce) {
  auto [out_tx, out_rx] = net::make_channel<Bytes>();
  auto budget = std::make_shared<PageBudget>();
  auto [page_tx, inbox] = RenderInbox::make(budget);
  auto unsent = std::make_shared<std::atomic<std::size_t>>(0);
  auto id = register_connection(*nodes, std::move(window), out_tx, unsent, inbox, std::move(busy));
  if (!id) {
    error_code ignored;
    beast::get_lowest_layer(socket).socket().close(ignored);
    return id;
  }
  page_tx.send(PageRecord::open());
  out_tx.reset();  // the map's sender is the only one
  inbox->on_drained([weak = std::weak_ptr<RenderNodes>(nodes), id = *id] {
    if (auto held = weak.lock()) remove_connection(*held, id);
  });
  inbox.reset();  // the map's is the only hold
  if (announce && !announce(*id)) {
    remove_connection(*nodes, *id);
    error_code ignored;
    beast::get_lowest_layer(socket).socket().close(ignored);
    return err("closed: the node stopped");
  }
  auto pump = std::make_shared<Pump>(std::move(socket), std::move(out_rx), std::move(unsent), std::move(page_tx),
                                     std::move(budget), nodes, *id);
  pump->start();
  return id;
}

}  // namespace vt::devices
