/*
 * Runs a WebSocket client over plain TCP or TLS, as the address asks. connect() parses the
 * address, makes one of the two streams in Impl, arms a deadline and starts a chain of steps:
 * lookup, TCP connect, TLS handshake, upgrade, then opened(), or fail() from any of them. The
 * chain and the deadline share the connecting flag, and whichever clears it first reports the
 * result, so the callback runs once. Reads, writes and close() then work on the stream that
 * exists. Pending handlers hold a shared_ptr to the client, which keeps Impl and its buffers
 * alive.
 */
#include "net/ws_client.h"

#include <openssl/ssl.h>

#include <charconv>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/library_gate.h"

namespace vt::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

constexpr std::size_t kDefaultMessageLimit = 16u * 1024 * 1024;

// True for an IPv4 or IPv6 address without brackets; connect() sends no server name for such a
// host.
bool ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

Result<WsUrl> parse_ws_url(std::string_view url) {
  WsUrl out;
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
    out.port = 80;
  } else if (url.starts_with("wss://")) {
    rest = url.substr(6);
    out.tls = true;
    out.port = 443;
  } else {
    return err("bad address");
  }
  const std::size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (out.target.starts_with('?')) out.target.insert(0, 1, '/');  // a query without a path
  // A fragment is refused wherever it starts: right after the authority it fails the first test,
  // further on the second.
  if (!out.target.starts_with('/') || out.target.find('#') != std::string::npos) return err("bad address");
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return err("bad address");
    out.host = std::string(authority.substr(1, close - 1));
    error_code ec;
    asio::ip::make_address_v6(out.host, ec);
    if (ec) return err("bad address");
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return err("bad address");
      port = after.substr(1);
      if (port.empty()) return err("bad address");
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return err("bad address");
    }
  }
  if (out.host.empty()) return err("bad address");
  // The host later goes into the Host header and the TLS server name, so spaces, control bytes and
  // non-ASCII bytes are refused. Refusing '@' also rules out a user name in front of the host.
  for (unsigned char c : out.host)
    if (c <= 0x20 || c >= 0x7F || c == '@' || c == '/' || c == '[' || c == ']') return err("bad address");
  if (!port.empty()) {
    // from_chars takes no plus sign, so one is dropped first: +80 reads as 80, while ++80 and a
    // lone + are refused.
    if (port.starts_with('+')) port.remove_prefix(1);
    std::uint16_t p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // The end check refuses trailing characters as in 80a, and a number above 65535 comes back as
    // a range error.
    if (ec != std::errc() || end != port.data() + port.size() || p == 0) return err("bad address");
    out.port = p;
  }
  return out;
}

// The state behind a client. At most one of plain and tls is filled, and it stays filled after a
// failure or abort(), with its socket closed.
struct WsClient::Impl {
  Impl(asio::any_io_executor e, WsOptions o) : ex(e), opts(o), resolver(e), deadline(e) {}

  template <class F>
  void with(F&& f) {
    // Calls f at once with the stream in use, so lambdas passed here may capture locals by
    // reference. With no stream it does nothing, which is why the public calls check for one
    // first.
    if (plain)
      f(*plain);
    else if (tls)
      f(*tls);
  }
  // Closes the TCP socket directly, with no WebSocket or TLS goodbye. Errors are ignored because
  // the socket may be closed already.
  void drop_socket() {
    error_code ec;
    if (plain) beast::get_lowest_layer(*plain).socket().close(ec);
    if (tls) beast::get_lowest_layer(*tls).socket().close(ec);
  }

  asio::any_io_executor ex;
  WsOptions opts;
  tcp::resolver resolver;
  asio::steady_timer deadline;
  std::optional<ssl::context> tls_context;
  std::optional<PlainWs> plain;
  std::optional<TlsWs> tls;
  // Holds the message being read; read() empties it before handing the message on.
  beast::flat_buffer buffer;
  WsUrl url;
  std::string host_header;
  Done connect_done;
  // True from connect() until opened() or fail() clears it; late handlers check it to see that the
  // connect is over.
  bool connecting = false;
  bool timed_out = false;
};

std::shared_ptr<WsClient> WsClient::make(asio::any_io_executor ex, WsOptions options) {
  return std::shared_ptr<WsClient>(new WsClient(std::make_unique<Impl>(ex, options)));
}

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() = default;

bool WsClient::plain() const { return impl_->plain.has_value(); }

std::optional<PlainWs> WsClient::release_plain() {
  Impl& d = *impl_;
  // While connecting, the handlers of the chain still work on the stream, so it can't be given
  // away. For the same reason no read or write may be pending when this is called.
  if (d.connecting || !d.plain) return std::nullopt;
  std::optional<PlainWs> out(std::move(*d.plain));
  // Moving out of an optional leaves it filled, so it is reset to make plain() false and later
  // calls answer "not connected".
  d.plain.reset();
  return out;
}

namespace {

// The steps of a connect, each handing on to the next; `fail` ends it once.
struct Connect {
  std::shared_ptr<WsClient> self;
  WsClient::Impl* d;

  void fail(const error_code& ec) const {
    if (!d->connecting) return;
    // Cleared before the timer and socket are stopped: the handlers they cancel run later, find it
    // false and report nothing.
    d->connecting = false;
    d->deadline.cancel();
    d->drop_socket();
    auto done = std::move(d->connect_done);
    done(err(d->timed_out ? std::string("connect: timed out") : "connect: " + ec.message()));
  }

  void start() const {
    auto s = *this;
    // An address needs no lookup, and so starts no resolver thread.
    error_code not_ip;
    const auto ip = asio::ip::make_address(d->url.host, not_ip);
    if (!not_ip) return tcp_connect({tcp::endpoint(ip, d->url.port)});
    d->resolver.async_resolve(d->url.host, std::to_string(d->url.port),
                              tcp::resolver::numeric_service,
                              [s](const error_code& ec, const tcp::resolver::results_type& results) {
                                // If the deadline ended the connect while this step was
                                // completing, ec may be clear, but fail() returns at once as
                                // connecting is already false.
                                if (ec || !s.d->connecting) return s.fail(ec);
                                std::vector<tcp::endpoint> endpoints;
                                for (const auto& r : results) endpoints.push_back(r.endpoint());
                                s.tcp_connect(std::move(endpoints));
                              });
  }

  void tcp_connect(std::vector<tcp::endpoint> endpoints) const {
    auto s = *this;
    auto on_connected = [s](const error_code& ec, const tcp::endpoint&) {
      if (ec || !s.d->connecting) return s.fail(ec);
      s.tls_handshake();
    };
    // The handler shares ownership of the list, so the endpoints last as long as the attempts on
    // them.
    auto owned = std::make_shared<std::vector<tcp::endpoint>>(std::move(endpoints));
    d->with([&](auto& ws) {
      beast::get_lowest_layer(ws).async_connect(*owned, [owned, on_connected](const error_code& ec, const tcp::endpoint& e) {
        on_connected(ec, e);
      });
    });
  }

  void tls_handshake() const {
    auto s = *this;
    if (!d->tls) return upgrade();
    // The certificate and host name are checked during this handshake, by the callback that
    // connect() installed, before any WebSocket byte is sent.
    d->tls->next_layer().async_handshake(ssl::stream_base::client, [s](const error_code& ec) {
      if (ec || !s.d->connecting) return s.fail(ec);
      s.upgrade();
    });
  }

  void upgrade() const {
    auto s = *this;
    d->with([&](auto& ws) {
      // A plain request: the upgrade headers and Host only.
      ws.set_option(websocket::stream_base::decorator(
          [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
      ws.async_handshake(d->host_header, d->url.target, [s](const error_code& ec) {
        if (ec || !s.d->connecting) return s.fail(ec);
        s.opened();
      });
    });
  }

  void opened() const {
    // Cancelling can't recall a timer handler that is already queued; that one sees the flag
    // cleared and leaves the open connection alone.
    d->connecting = false;
    d->deadline.cancel();
    d->with([&](auto& ws) {
      // The stream's own timeouts are set only now; up to here the single deadline bounds all the
      // steps together.
      websocket::stream_base::timeout t{};
      t.handshake_timeout = std::chrono::seconds(10);  // the closing handshake
      t.idle_timeout = d->opts.idle_limit;
      t.keep_alive_pings = true;
      ws.set_option(t);
      // Zero has to be replaced, because Beast would take it as no limit at all.
      ws.read_message_max(d->opts.max_message != 0 ? d->opts.max_message : kDefaultMessageLimit);
    });
    error_code ignored;
    // Small messages go out at once instead of waiting to be joined with later ones. A failure
    // costs only delay, so it is ignored.
    if (d->plain) beast::get_lowest_layer(*d->plain).socket().set_option(tcp::no_delay(true), ignored);
    if (d->tls) beast::get_lowest_layer(*d->tls).socket().set_option(tcp::no_delay(true), ignored);
    // Called last, when the options are in place, since the callback may read, write or take the
    // stream over right away.
    auto done = std::move(d->connect_done);
    done(Status{});
  }
};

}  // namespace

void WsClient::connect(std::string_view url_text, Done done) {
  Impl& d = *impl_;
  auto self = shared_from_this();
  auto parsed = parse_ws_url(url_text);
  // A stream left by an earlier attempt, even a failed one, also refuses a new connect. The error
  // is posted, so done never runs inside connect() itself.
  if (!parsed || d.connecting || d.plain || d.tls) {
    std::string why = parsed ? "connect: already connecting" : "connect: " + parsed.error();
    asio::post(d.ex, [done = std::move(done), why] { done(err(why)); });
    return;
  }
  d.url = std::move(*parsed);
  // A colon in the host can only mean IPv6 for a bracketed address, whose brackets go back on
  // here: ::1 on port 8443 becomes [::1]:8443. The scheme's default port is left out.
  const bool v6 = d.url.host.find(':') != std::string::npos;
  d.host_header = v6 ? "[" + d.url.host + "]" : d.url.host;
  if (d.url.port != (d.url.tls ? 443 : 80)) d.host_header += ":" + std::to_string(d.url.port);
  d.connect_done = std::move(done);
  d.connecting = true;

  if (d.url.tls) {
    // Asked before the first OpenSSL call below; a failure here leaves no stream behind.
    auto ready = platform::need_libraries({platform::kCryptoLibrary, platform::kSslLibrary}, "a secure connection");
    if (!ready) {
      d.connecting = false;
      auto cb = std::move(d.connect_done);
      std::string why = "connect: " + ready.error();
      asio::post(d.ex, [cb = std::move(cb), why] { cb(err(why)); });
      return;
    }
    // Setting up TLS can throw, for instance when the trust store can't be loaded; that becomes a
    // posted failure like the others.
    try {
      d.tls_context.emplace(ssl::context::tls_client);
      d.tls_context->set_default_verify_paths();
      // Without this, OpenSSL would carry on with a certificate that fails its check.
      d.tls_context->set_verify_mode(ssl::verify_peer);
      d.tls.emplace(d.ex, *d.tls_context);
      // The server name extension carries DNS names only, so an address is left out. It must be
      // set before the handshake starts.
      if (!ip_literal(d.url.host) && SSL_set_tlsext_host_name(d.tls->next_layer().native_handle(), d.url.host.c_str()) != 1)
        throw boost::system::system_error(asio::error::invalid_argument, "server name");
      // A trusted chain alone would let a certificate for another host pass; this ties it to the
      // host asked for.
      d.tls->next_layer().set_verify_callback(ssl::host_name_verification(d.url.host));
    } catch (const boost::system::system_error& e) {
      d.connecting = false;
      auto cb = std::move(d.connect_done);
      std::string why = std::string("connect: ") + e.what();
      asio::post(d.ex, [cb = std::move(cb), why] { cb(err(why)); });
      return;
    }
  } else {
    d.plain.emplace(d.ex);
  }

  Connect c{self, &d};
  d.deadline.expires_after(d.opts.connect_limit);
  d.deadline.async_wait([c](const error_code& ec) {
    if (ec || !c.d->connecting) return;
    // Set before fail(), which picks its text by it; otherwise the caller would see a cancellation
    // message.
    c.d->timed_out = true;
    c.d->resolver.cancel();
    c.d->drop_socket();
    c.fail(asio::error::timed_out);
  });
  c.start();
}

void WsClient::read(std::function<void(WsRead)> done) {
  auto self = shared_from_this();
  Impl& d = *impl_;
  if (!d.plain && !d.tls) {
    asio::post(d.ex, [done = std::move(done)] { done(WsRead{WsRead::Kind::error, {}, 0, "not connected"}); });
    return;
  }
  d.with([&](auto& ws) {
    // The handler refers to the stream itself, so the stream must stay in Impl until the read
    // ends. Each call delivers one result, and the caller asks again for the next.
    ws.async_read(d.buffer, [self, &ws, done = std::move(done)](const error_code& ec, std::size_t) {
      Impl& me = *self->impl_;
      WsRead r;
      if (!ec) {
        r.kind = ws.got_text() ? WsRead::Kind::text : WsRead::Kind::binary;
        auto data = me.buffer.data();
        const auto* p = static_cast<const std::uint8_t*>(data.data());
        // Room for both parts is reserved in one go: with a headroom of 16, a 100-byte message
        // gives 116 bytes, the first 16 of them zero.
        r.data.reserve(me.opts.headroom + data.size());
        r.data.resize(me.opts.headroom);
        r.data.insert(r.data.end(), p, p + data.size());
        // Beast appends to what the buffer holds, so a message left in it would come back in front
        // of the next one.
        me.buffer.consume(me.buffer.size());
      } else if (ec == websocket::error::closed) {
        r.kind = WsRead::Kind::close;
        const auto& why = ws.reason();
        if (why.code == websocket::close_code::none) {
          // 1005 is the protocol's code for a close without a status; it is never sent on the
          // wire.
          r.code = 1005;
        } else {
          r.code = why.code;
          r.text = std::string(why.reason.data(), why.reason.size());
        }
      } else if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == ssl::error::stream_truncated) {
        // The far end's stream ended (or was reset) without a closing handshake.
        r.kind = WsRead::Kind::ended;
      } else {
        // What lands here includes a passed idle limit, a message over the size limit and an
        // abort().
        r.kind = WsRead::Kind::error;
        r.text = ec.message();
      }
      done(std::move(r));
    });
  });
}

namespace {
template <class Ws>
void write_message(const std::shared_ptr<WsClient>& self, Ws& ws, bool binary, std::shared_ptr<const Bytes> bytes,
                   WsClient::Done done) {
  // The flag belongs to the stream and stays set, so each message sets it anew before its write
  // starts.
  ws.binary(binary);
  // asio::buffer only points at the bytes, so the handler holds them until the write is over.
  ws.async_write(asio::buffer(*bytes), [self, bytes, done = std::move(done)](const error_code& ec, std::size_t) {
    done(ec ? Status(err(ec.message())) : Status{});
  });
}
}  // namespace

void WsClient::write_binary(Bytes bytes, Done done) {
  auto self = shared_from_this();
  auto shared = std::make_shared<const Bytes>(std::move(bytes));
  if (!impl_->plain && !impl_->tls) {
    asio::post(impl_->ex, [done = std::move(done)] { done(err("not connected")); });
    return;
  }
  impl_->with([&](auto& ws) { write_message(self, ws, true, shared, std::move(done)); });
}

void WsClient::write_text(std::string text, Done done) {
  auto self = shared_from_this();
  // The text is copied into Bytes so that both kinds of message share write_message().
  auto shared = std::make_shared<const Bytes>(text.begin(), text.end());
  if (!impl_->plain && !impl_->tls) {
    asio::post(impl_->ex, [done = std::move(done)] { done(err("not connected")); });
    return;
  }
  impl_->with([&](auto& ws) { write_message(self, ws, false, shared, std::move(done)); });
}

void WsClient::close(std::optional<std::uint16_t> code, std::string reason, Done done) {
  auto self = shared_from_this();
  if (!impl_->plain && !impl_->tls) {
    asio::post(impl_->ex, [done = std::move(done)] { done(err("not connected")); });
    return;
  }
  websocket::close_reason why;
  // Without a code the reason is dropped too, as a close frame can't carry a reason alone.
  if (code) why = websocket::close_reason(static_cast<websocket::close_code>(*code), reason);
  impl_->with([&](auto& ws) {
    ws.async_close(why, [self, done = std::move(done)](const error_code& ec) {
      done(ec ? Status(err(ec.message())) : Status{});
    });
  });
}

// During a connect, the step that is pending ends with an error and reports it through fail(). The
// stream object stays, so this client can't connect again.
void WsClient::abort() {
  Impl& d = *impl_;
  d.resolver.cancel();
  d.deadline.cancel();
  d.drop_socket();
}

}  // namespace vt::net
