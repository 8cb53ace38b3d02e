#pragma once
// A LAN server on a runtime of the test's own, whose events the test reads instead of a session
// (what the server sends is checked event by event), and the clients that talk to it: raw TCP
// bytes and Beast WebSocket clients, from this namespace or from another one.
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "live/server/lan_server.h"
#include "live/server/live_server.h"

namespace vt::live::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Runs `fn` on this thread inside the named network namespace (sockets made there stay there).
inline void in_netns(const std::string& name, const std::function<void()>& fn) {
  int self = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (self < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
    if (self >= 0) ::close(self);
    if (target >= 0) ::close(target);
    throw std::runtime_error("cannot enter namespace " + name);
  }
  ::close(target);
  try {
    fn();
  } catch (...) {
    ::setns(self, CLONE_NEWNET);
    ::close(self);
    throw;
  }
  ::setns(self, CLONE_NEWNET);
  ::close(self);
}

class LanRig {
 public:
  explicit LanRig(std::filesystem::path site, ServerHooks hooks = {},
                  asio::ip::address bind = asio::ip::address_v4::loopback())
      : io_(std::make_shared<asio::io_context>(1)) {
    auto [tx, rx] = net::make_channel<LiveEvent>();
    events_ = std::move(rx);
    tcp::acceptor listener(*io_, tcp::endpoint(bind, 0));
    handle_.runtime = io_;
    handle_.addr = listener.local_endpoint();
    handle_.events = std::move(tx);
    handle_.next_conn = std::make_shared<std::atomic<std::uint64_t>>(1);
    handle_.site_folder = std::make_shared<const std::filesystem::path>(std::move(site));
    lan_ = start_lan_server(std::move(listener), handle_, hooks);
    thread_ = std::thread([io = io_] { io->run(); });
  }
  ~LanRig() {
    asio::post(*io_, [lan = lan_] { stop_lan_server(*lan); });
    lan_.reset();
    thread_.join();
  }

  std::uint16_t port() const { return handle_.addr.port(); }
  // The next event, or nothing within `limit`.
  std::optional<LiveEvent> next(std::chrono::milliseconds limit = 10s) {
    std::optional<LiveEvent> e;
    events_.recv_for(e, limit);
    return e;
  }

 private:
  std::shared_ptr<asio::io_context> io_;
  ServerHandle handle_;
  net::Receiver<LiveEvent> events_;
  std::shared_ptr<LanServer> lan_;
  std::thread thread_;
};

// Connects `socket` to host:port, from the local address `from` when one is given (any address of
// 127.0.0.0/8 is this computer's own: a loopback peer of another address).
inline void connect_from(tcp::socket& socket, const std::string& host, std::uint16_t port, const std::string& from) {
  const tcp::endpoint to(asio::ip::make_address(host), port);
  if (!from.empty()) {
    socket.open(to.protocol());
    socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
  }
  socket.connect(to);
}

// A blocking TCP client with a receive limit, so that a test never hangs on a silent server.
class RawClient {
 public:
  RawClient(const std::string& host, std::uint16_t port, const std::string& from = {}) : socket_(io_) {
    connect_from(socket_, host, port, from);
    timeval tv{30, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Everything until the server closes (a reset counts as the end too).
  std::string read_all() {
    std::string got;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Up to and with the first blank line (an upgrade's answer, after which the socket stays open).
  std::string read_head() {
    std::string got;
    char c;
    while (!got.ends_with("\r\n\r\n") && ::recv(socket_.native_handle(), &c, 1, 0) == 1) got += c;
    return got;
  }
  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

// One request, the whole answer.
inline std::string ask(std::uint16_t port, const std::string& request, const std::string& host = "127.0.0.1",
                       const std::string& from = {}) {
  RawClient c(host, port, from);
  c.send(request);
  return c.read_all();
}

// A Beast WebSocket client, blocking.
class WsClient {
 public:
  WsClient(const std::string& host, std::uint16_t port, const std::string& target = "/live",
           std::optional<std::string> origin = std::nullopt, const std::string& from = {})
      : ws_(io_) {
    connect_from(ws_.next_layer(), host, port, from);
    if (origin)
      ws_.set_option(websocket::stream_base::decorator(
          [o = *origin](websocket::request_type& req) { req.set(beast::http::field::origin, o); }));
    ws_.handshake(host, target, ec_);
    ws_.binary(true);
    ws_.read_message_max(std::size_t{512} << 20);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs_;
    });
  }
  bool open() const { return !ec_; }
  const boost::system::error_code& handshake_error() const { return ec_; }
  void send(const std::string& bytes, bool binary = true) {
    ws_.binary(binary);
    ws_.write(asio::buffer(bytes));
    ws_.binary(true);
  }
  void ping() { ws_.ping({}); }
  // The next message, or nothing with `error` set (a close included).
  std::optional<std::string> read(boost::system::error_code& error) {
    beast::flat_buffer b;
    ws_.read(b, error);
    if (error) return std::nullopt;
    return beast::buffers_to_string(b.data());
  }
  int pongs() const { return pongs_; }
  websocket::stream<tcp::socket>& ws() { return ws_; }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  boost::system::error_code ec_;
  int pongs_ = 0;
};

}  // namespace vt::live::testing
