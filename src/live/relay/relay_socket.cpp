#include "live/relay/relay_socket.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace vt::live {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

struct WsTarget {
  bool tls = false;
  std::string host;         // without brackets
  std::string port;
  std::string host_header;  // the address's authority as written
  std::string target;       // path and query
};

std::optional<WsTarget> parse_ws_url(std::string_view url) {
  WsTarget t;
  if (url.starts_with("wss://")) {
    t.tls = true;
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  // With no slash, find answers npos, so the authority is the whole rest and the target falls back
  // to "/".
  auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  t.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  t.host_header = std::string(authority);
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    t.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    // With no colon, npos makes substr take the full authority as the host.
    auto colon = authority.rfind(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (t.host.empty()) return std::nullopt;
  // A missing port and an empty one ("host:") both get the scheme's default.
  t.port = port.empty() ? (t.tls ? "443" : "80") : std::string(port);
  return t;
}

// One body for both transports: Next is the layer below the WebSocket. Objects must be owned by a
// shared_ptr, since every asynchronous call here uses shared_from_this.
template <class Next>
class Socket final : public RelaySocket, public std::enable_shared_from_this<Socket<Next>> {
 public:
  template <class... Args>
  explicit Socket(Args&&... args) : ws(std::forward<Args>(args)...) {}

  void read(std::function<void(RelayRead)> done) override {
    // async_read appends to the buffer, so bytes of the previous message would lead the next one
    // without this.
    buffer_.clear();
    ws.async_read(buffer_, [self = this->shared_from_this(), done = std::move(done)](error_code ec, std::size_t) {
      RelayRead r;
      r.ec = ec;
      // The peer's close message arrives as an error. A close without a code shows as code none,
      // and close_code then stays unset.
      if (ec == websocket::error::closed) {
        const auto& why = self->ws.reason();
        if (why.code != websocket::close_code::none) r.close_code = static_cast<std::uint16_t>(why.code);
        r.close_reason = std::string(why.reason.data(), why.reason.size());
      } else if (!ec) {
        r.text = self->ws.got_text();
        auto data = self->buffer_.data();
        const auto* p = static_cast<const std::uint8_t*>(data.data());
        // Copied out before done runs, because done may start the next read, which clears the
        // buffer.
        r.data.assign(p, p + data.size());
      }
      done(std::move(r));
    });
  }

  void write(bool text, Bytes data, std::function<void(error_code)> done) override {
    ws.text(text);
    // async_write only refers to the bytes. The handler's copy of this pointer keeps them alive,
    // at the same place, until the write has ended.
    auto owned = std::make_shared<Bytes>(std::move(data));
    ws.async_write(asio::buffer(*owned), [self = this->shared_from_this(), owned, done = std::move(done)](
                                             error_code ec, std::size_t) { done(ec); });
  }

  void close(std::function<void(error_code)> done) override {
    ws.async_close(websocket::close_reason{},
                   [self = this->shared_from_this(), done = std::move(done)](error_code ec) { done(ec); });
  }

  void abort() override {
    error_code ignored;
    // Goes straight to the TCP socket, with no close message and no TLS shutdown. Errors are
    // dropped, so aborting twice does no harm.
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  websocket::stream<Next> ws;

 private:
  beast::flat_buffer buffer_;
};

using PlainSocket = Socket<beast::tcp_stream>;
using TlsSocket = Socket<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

std::shared_ptr<asio::ssl::context> relay_tls_context() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ignored;
  // OpenSSL's default paths honour SSL_CERT_FILE and SSL_CERT_DIR.
  ctx->set_default_verify_paths(ignored);
  // If no roots could be loaded, this makes handshakes fail instead of letting unverified peers
  // through.
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

// The parameters are taken by value because they must live in the coroutine's frame across its
// waits. `tls` is dereferenced only for a wss address.
asio::awaitable<Result<std::shared_ptr<RelaySocket>>> relay_connect(std::string url,
                                                                   std::shared_ptr<asio::ssl::context> tls,
                                                                   std::chrono::milliseconds limit) {
  auto target = parse_ws_url(url);
  if (!target) co_return err("not a WebSocket address");
  auto ex = co_await asio::this_coro::executor;
  auto use = [](error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); };
  error_code ec;

  // An address in the URL needs no resolver (and no resolver thread).
  std::vector<tcp::endpoint> endpoints;
  // Text that stoul cannot read leaves 0 here, so it meets the same refusal as a port of 0 or
  // 70000.
  unsigned long port = 0;
  try {
    port = std::stoul(target->port);
  } catch (const std::exception&) {
  }
  if (port == 0 || port > 65535) co_return err("bad port in the address");
  if (auto ip = asio::ip::make_address(target->host, ec); !ec) {
    endpoints.emplace_back(ip, static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(ex);
    auto found = co_await resolver.async_resolve(target->host, target->port, use(ec));
    if (ec) co_return err(ec.message());
    for (const auto& e : found) endpoints.push_back(e.endpoint());
  }

  // Captures this frame by reference, so it must be awaited before relay_connect returns, as both
  // uses do. The Host header gets the authority as written, with brackets and port.
  auto upgrade = [&](auto& ws) -> asio::awaitable<error_code> {
    error_code e;
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    co_await ws.async_handshake(target->host_header, target->target, use(e));
    co_return e;
  };

  if (!target->tls) {
    auto s = std::make_shared<PlainSocket>(ex);
    auto& lowest = beast::get_lowest_layer(s->ws);
    // Set once and not renewed, so the connect and the upgrade share the limit.
    lowest.expires_after(limit);
    co_await lowest.async_connect(endpoints, use(ec));
    if (ec) co_return err(ec.message());
    // Small messages leave at once instead of waiting to be merged. A failure here is not fatal:
    // the upgrade's result overwrites ec.
    lowest.socket().set_option(tcp::no_delay(true), ec);
    ec = co_await upgrade(s->ws);
    if (ec) co_return err(ec.message());
    // The deadline would otherwise stay in force and time out operations on a link that is already
    // up.
    lowest.expires_never();
    co_return std::shared_ptr<RelaySocket>(std::move(s));
  }

  auto s = std::make_shared<TlsSocket>(ex, *tls);
  auto& lowest = beast::get_lowest_layer(s->ws);
  lowest.expires_after(limit);
  co_await lowest.async_connect(endpoints, use(ec));
  if (ec) co_return err(ec.message());
  lowest.socket().set_option(tcp::no_delay(true), ec);
  auto& tls_layer = s->ws.next_layer();
  // Server name indication carries names, not addresses, so it is set only when the host does not
  // parse as an address.
  asio::ip::make_address(target->host, ec);
  if (ec && !SSL_set_tlsext_host_name(tls_layer.native_handle(), target->host.c_str()))
    co_return err("TLS: the server name was refused");
  // A valid chain alone would accept any site's certificate; this also ties it to the host. It has
  // to be in place before the handshake.
  tls_layer.set_verify_callback(asio::ssl::host_name_verification(target->host));
  co_await tls_layer.async_handshake(asio::ssl::stream_base::client, use(ec));
  if (ec) co_return err(ec.message());
  ec = co_await upgrade(s->ws);
  if (ec) co_return err(ec.message());
  lowest.expires_never();
  co_return std::shared_ptr<RelaySocket>(std::move(s));
}

}  // namespace vt::live
