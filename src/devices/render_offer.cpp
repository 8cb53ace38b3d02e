/*
 * Offers this computer as a render node on a port the system picks, and takes each admitted peer
 * from a TCP connection through the WebSocket handshake to a running pump. Advertising records the
 * node under node_mu, starts the accept loop and only then announces it by mDNS. The loop and its
 * peers share one busy flag, which admits a single peer until its handshake fails or its render
 * connection ends. The id of a connection travels through the accepts sender into the node's
 * AcceptInbox, where the window's accept calls wait for it. One StopSignal ends both the loop and
 * that inbox.
 */
#include "devices/render_offer.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "devices/render_pump.h"
#include "net/offered_addresses.h"

namespace vt::devices {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using beast::error_code;
using asio::ip::tcp;

std::array<std::uint8_t, 4> secure_random4() {
  std::array<std::uint8_t, 4> out{};
  std::size_t got = 0;
  // getrandom may be interrupted or fill only part of the request, so got marks how much of out is
  // already filled and the next call continues there.
  while (got < out.size()) {
    const ssize_t r = ::getrandom(out.data() + got, out.size() - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;  // the kernel always has getrandom; nothing better to do without it
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

// One peer of the node, from its TCP connection to its render connection.
class NodePeer : public std::enable_shared_from_this<NodePeer> {
 public:
  NodePeer(tcp::socket socket, std::shared_ptr<std::atomic<bool>> busy, std::weak_ptr<RenderNodes> nodes,
           std::string window, net::Sender<std::uint64_t> accepts)
      : stream_(std::move(socket)),
        busy_(std::move(busy)),
        nodes_(std::move(nodes)),
        window_(std::move(window)),
        accepts_(std::move(accepts)) {}

  // Each pending handler holds a shared pointer to the peer, and nothing else does, so the peer
  // lives exactly as long as it has an operation in flight.
  void start() {
    // Set once and not renewed: the same deadline runs on through the request, a 404 answer and
    // the upgrade, because it moves with the stream into ws_.
    stream_.expires_after(kNodeHandshakeLimit);  // for the whole handshake
    parser_.header_limit(8 * 1024);
    http::async_read(stream_, buf_, parser_, [p = shared_from_this()](error_code ec, std::size_t) {
      p->on_request(ec);
    });
  }

 private:
  void on_request(error_code ec) {
    if (ec) return fail();
    auto& req = parser_.get();
    const auto target = req.target();
    // The path is checked before the upgrade, so a wrong one still gets a plain HTTP answer. res_
    // is a member because the asynchronous write needs it after this method returns, and the write
    // ends in fail() whether or not it succeeded, which frees the busy flag.
    if (!check_render_path(std::string_view(target.data(), target.size()))) {
      res_.result(http::status::not_found);
      res_.version(req.version());
      res_.keep_alive(false);
      res_.set(http::field::content_type, "text/plain");
      res_.body() = "not found";
      res_.prepare_payload();
      http::async_write(stream_, res_, [p = shared_from_this()](error_code, std::size_t) { p->fail(); });
      return;
    }
    // stream_ no longer owns the socket after this; fail() looks at ws_ to know which of the two
    // to close.
    ws_.emplace(std::move(stream_));
    ws_->async_accept(req, [p = shared_from_this()](error_code e) { p->on_accept(e); });
  }

  void on_accept(error_code ec) {
    if (ec) return fail();
    // Without this the handshake deadline would also cut off the established connection.
    beast::get_lowest_layer(*ws_).expires_never();
    auto nodes = nodes_.lock();
    if (!nodes) return fail();
    // The sender becomes a local, so this peer's copy goes when the method returns. The lambda may
    // hold it by reference because start_render_connection calls announce before it returns.
    auto accepts = std::move(accepts_);
    auto made = start_render_connection(nodes, window_, std::move(*ws_), busy_,
                                        [&accepts](std::uint64_t id) { return accepts.send(id); });
    ws_.reset();
    // Made or not, the busy flag is now the connection's (removal clears it) or already clear.
    if (!made) busy_->store(false);
  }

  // Ends a peer that never became a render connection: the next peer may be admitted, and close
  // errors are ignored since nothing more is done with the socket.
  void fail() {
    busy_->store(false);
    error_code ignored;
    if (ws_) {
      beast::get_lowest_layer(*ws_).socket().close(ignored);
    } else {
      stream_.socket().close(ignored);
    }
  }

  beast::tcp_stream stream_;
  std::optional<RenderSocket> ws_;
  beast::flat_buffer buf_;
  http::request_parser<http::empty_body> parser_;
  http::response<http::string_body> res_;
  std::shared_ptr<std::atomic<bool>> busy_;
  std::weak_ptr<RenderNodes> nodes_;
  std::string window_;
  net::Sender<std::uint64_t> accepts_;
};

// The node's accept loop: until its stop signal, hands each private peer, one at a time, to a
// peer task. The listener closes when the loop ends.
class NodeListener : public std::enable_shared_from_this<NodeListener> {
 public:
  NodeListener(tcp::acceptor acceptor, asio::any_io_executor io, std::weak_ptr<RenderNodes> nodes, std::string window,
               std::shared_ptr<StopSignal> stop, net::Sender<std::uint64_t> accepts)
      : acceptor_(std::move(acceptor)),
        io_(std::move(io)),
        pause_(acceptor_.get_executor()),
        nodes_(std::move(nodes)),
        window_(std::move(window)),
        stop_(std::move(stop)),
        accepts_(std::move(accepts)),
        busy_(std::make_shared<std::atomic<bool>>(false)) {}

  void start() {
    // A weak pointer keeps the stop signal from holding the listener alive. The watcher runs on
    // whichever thread sets the signal, so it only posts; done_ and the acceptor are touched on
    // the acceptor's strand alone.
    std::weak_ptr<NodeListener> w = shared_from_this();
    auto ex = acceptor_.get_executor();
    stop_->watch([w, ex] {
      asio::post(ex, [w] {
        if (auto l = w.lock()) l->finish();
      });
    });
    asio::post(ex, [l = shared_from_this()] { l->accept_next(); });
  }

 private:
  void accept_next() {
    if (done_) return;
    if (stop_->is_set()) return finish();
    // Every accepted socket gets a strand of its own, so a peer's handlers never overlap each
    // other and do not hold up the accept loop.
    acceptor_.async_accept(asio::any_io_executor(asio::make_strand(io_)),
                           [l = shared_from_this()](error_code ec, tcp::socket s) { l->on_accept(ec, std::move(s)); });
  }

  void on_accept(error_code ec, tcp::socket socket) {
    if (done_ || stop_->is_set()) return finish();
    if (ec) {
      // Out of descriptors or memory: wait a little instead of spinning on the same failure.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec.value() == ENFILE) {
        pause_.expires_after(std::chrono::milliseconds(100));
        // Cancelling the timer also runs this handler; accept_next then returns at once because
        // finish() has set done_.
        pause_.async_wait([l = shared_from_this()](error_code) { l->accept_next(); });
        return;
      }
      return accept_next();  // a failed accept is skipped
    }
    error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    error_code ignored;
    // The address is tested before the flag is claimed, so a refused peer cannot occupy the node.
    // exchange(true) returns the old value: false means this peer has just claimed the flag, true
    // means another holds it.
    if (peer_ec || !net::is_private_addr(peer.address())) {
      socket.close(ignored);
    } else if (busy_->exchange(true)) {
      socket.close(ignored);  // one peer at a time
    } else {
      // From here the peer is responsible for clearing the busy flag, or for handing it to the
      // connection.
      std::make_shared<NodePeer>(std::move(socket), busy_, nodes_, window_, accepts_)->start();
    }
    accept_next();
  }

  // May be reached from the stop watcher and from a completing accept; done_ makes the later call
  // do nothing.
  void finish() {
    if (done_) return;
    done_ = true;
    error_code ignored;
    acceptor_.close(ignored);
    pause_.cancel();
    accepts_.reset();
  }

  tcp::acceptor acceptor_;
  asio::any_io_executor io_;
  // Built from acceptor_'s executor, so it must stay declared after acceptor_.
  asio::steady_timer pause_;
  std::weak_ptr<RenderNodes> nodes_;
  std::string window_;
  std::shared_ptr<StopSignal> stop_;
  net::Sender<std::uint64_t> accepts_;
  // True from the moment a peer is admitted; shared because a peer or its connection can outlive
  // the listener.
  std::shared_ptr<std::atomic<bool>> busy_;
  bool done_ = false;
};

}  // namespace

bool check_render_path(std::string_view target) {
  // An absolute-form target ("http://host/render") names its path after the authority.
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with("/")) {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
  }
  return target.substr(0, target.find('?')) == "/render";
}

Result<std::uint16_t> vt_render_advertise(const std::shared_ptr<RenderNodes>& nodes, std::string_view label,
                                          std::string_view tag_in) {
  if (auto gate = render_window_gate(nodes->suite, label); !gate) return std::move(gate).take_error();
  auto tag = render_tag_ok(tag_in);
  if (!tag) return err("error: bad tag");
  const char* kBusy = "busy: this computer is already offering to render";
  {
    // An early answer that saves opening a socket. The lock is not held while the listener is set
    // up, so the test is repeated where the node is recorded.
    std::lock_guard lock(nodes->node_mu);
    if (nodes->node) return err(kBusy);
  }

  asio::any_io_executor io = nodes->hooks.io();
  tcp::acceptor acceptor(asio::any_io_executor(asio::make_strand(io)));
  error_code ec;
  acceptor.open(tcp::v4(), ec);
  // Port 0 lets the system choose a free port, which local_endpoint reads back below. Each step
  // runs only if the one before left ec clear.
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return err("error: " + ec.message());
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return err(ec.message());
  const std::uint16_t port = local.port();

  auto stop = std::make_shared<StopSignal>();
  auto [accept_tx, inbox] = AcceptInbox::make();
  stop->watch([w = std::weak_ptr<AcceptInbox>(inbox)] {
    if (auto i = w.lock()) i->stop();
  });
  {
    std::lock_guard lock(nodes->node_mu);
    if (nodes->node) return err(kBusy);  // the listener closes as it goes
    // Recorded before the listener starts, so an accept call can find the inbox by the time the
    // first peer arrives.
    nodes->node = RenderNode{std::string(label), std::nullopt, stop, inbox};
  }
  std::make_shared<NodeListener>(std::move(acceptor), io, nodes, std::string(label), stop, std::move(accept_tx))
      ->start();

  // From here on a failure withdraws the node again (a peer may already be connected).
  auto fail = [&](std::string text) -> Result<std::uint16_t> {
    stop_advertising(*nodes, label);
    return err(std::move(text));
  };
  auto addresses = net::lan_ipv4_addrs();
  if (addresses.empty()) return fail("offline: no network address");
  RenderServiceOffer offer{kRenderServiceType, *tag, render_host_name(secure_random4()), std::move(addresses), port};
  if (nodes->hooks.check_offer) {
    if (auto ok = nodes->hooks.check_offer(offer); !ok) return fail(mdns_error(ok.error()));
  }
  auto daemon = render_mdns_handle(*nodes);
  if (!daemon) return fail(daemon.error());
  auto name = (*daemon)->register_service(offer);
  if (!name) return fail(mdns_error(name.error()));
  bool recorded = false;
  {
    std::lock_guard lock(nodes->node_mu);
    // The node may have been withdrawn, and even offered again by the same window, while
    // registration ran without the lock. Each offer makes its own StopSignal, so comparing
    // pointers tells this offer from a later one where the label could not.
    if (nodes->node && nodes->node->stop == stop) {
      nodes->node->service_name = *name;
      recorded = true;
    }
  }
  // A node withdrawn during its registration must not stay announced.
  if (!recorded) (*daemon)->unregister(*name);
  return port;
}

// Every path ends in the reply: a gate error, an empty optional when the window has no node, or
// whatever the inbox answers.
void vt_render_accept(RenderNodes& nodes, std::string_view label,
                      std::function<void(Result<std::optional<std::uint64_t>>)> reply) {
  if (auto gate = render_window_gate(nodes.suite, label); !gate) return reply(std::move(gate).take_error());
  std::shared_ptr<AcceptInbox> inbox;
  {
    std::lock_guard lock(nodes.node_mu);
    // Only the pointer is copied under node_mu; the wait happens after the lock is released, since
    // it may call the reply straight away.
    if (nodes.node && nodes.node->window == label) inbox = nodes.node->accepts;
  }
  if (!inbox) return reply(std::optional<std::uint64_t>());
  inbox->wait([reply = std::move(reply)](std::optional<std::uint64_t> id) { reply(id); });
}

Status vt_render_unadvertise(RenderNodes& nodes, std::string_view label) {
  if (auto gate = render_window_gate(nodes.suite, label); !gate) return gate;
  // The window's label selects what is withdrawn; the call reports success whenever the gate
  // passed.
  stop_advertising(nodes, label);
  return {};
}

}  // namespace vt::devices
