#pragma once
// The joiner's side of the live protocol on the core's pairing and frame functions, over two
// carriers: a connection opened on a running server's queues (as the page or the LAN server
// opens one), and a Beast WebSocket client of the LAN server. Once paired, frames are sealed
// and opened with the joiner's keys. A step that fails throws (tests report it; benchmarks stop).
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "live/msg/envelope.h"
#include "live/server/live_server.h"
#include "live/session/frames.h"
#include "live/session/join_code.h"
#include "live/session/pairing.h"
#include "live/session/spake2.h"

namespace vt::live::testing {

using namespace std::chrono_literals;

inline Value U(std::uint64_t v) { return Value::uint(v); }
inline Value T(std::string s) { return Value::text(std::move(s)); }
inline Value M(std::vector<std::pair<std::string, Value>> p) { return map_body(std::move(p)); }
inline Envelope msg(std::string t, Value body = {}) {
  Envelope e(std::move(t));
  e.b = std::move(body);
  return e;
}

class Joiner {
 public:
  virtual ~Joiner() = default;

  void send(const Envelope& e) {
    Bytes plain = encode_envelope(e);
    if (keys_) {
      auto f = seal_frame(*keys_, FrameKind::data, plain);
      if (!f) throw std::runtime_error("joiner: cannot seal");
      plain = std::move(*f);
    }
    send_bytes(std::move(plain));
  }
  // The next item: a message type (the message decoded into `into`), "close:" + reason, "end",
  // or "nothing" within `limit`.
  std::string next(Envelope* into = nullptr, std::chrono::milliseconds limit = 10s) {
    Got got = next_bytes(limit);
    if (got.kind == Got::end) return "end";
    if (got.kind == Got::nothing) return "nothing";
    if (got.kind == Got::close) return "close:" + got.reason;
    Bytes plain = std::move(got.bytes);
    if (keys_) {
      auto f = open_frame(*keys_, plain);
      if (!f || !f->has_value()) return "bad frame";
      plain = std::move(**f);
    }
    auto e = decode_envelope(plain);
    if (!e) return "bad envelope";
    if (into) *into = e->envelope;
    return e->envelope.t;
  }
  // Reads to the end: "end", or the close or silence that came first.
  std::string rest() {
    std::string got;
    do got = next();
    while (got != "end" && got != "nothing" && !got.starts_with("close:"));
    return got;
  }
  // Reads until a message of type `t` (others between are skipped).
  Envelope until(const std::string& t, int within = 200) {
    Envelope e("");
    std::string seen;
    for (int i = 0; i < within; ++i) {
      std::string got = next(&e);
      if (got == t) return e;
      seen += got + " ";
      if (got == "end" || got == "nothing" || got.starts_with("close:")) break;
    }
    throw std::runtime_error("joiner: no " + t + " in: " + seen);
  }

  // Pairs with an invite code as the joiner of SPAKE2.
  void pair(const std::string& code_text) {
    auto parts = normalize_join_code(code_text);
    if (!parts) throw std::runtime_error("joiner: bad code " + code_text);
    Bytes secret(parts->secret.begin(), parts->secret.end());
    std::string ctx_text = "lan:" + parts->tag;
    Bytes ctx(ctx_text.begin(), ctx_text.end());
    auto sp = Spake2::start(Spake2Side::a, secret, pairing_identity(PairingSide::joiner, ctx),
                            pairing_identity(PairingSide::host, ctx), system_random());
    send(msg("pake", M({{"kid", T(parts->tag)}, {"m", Value::bytes(Bytes(sp.message().begin(), sp.message().end()))}})));
    Envelope answer = until("pake");
    if (!answer.b.find("m")) throw std::runtime_error("joiner: no host message");
    auto host_msg = answer.b.find("m")->as_bytes();
    auto key = sp.finish(host_msg);
    if (!key) throw std::runtime_error("joiner: SPAKE2 failed");
    Pairing p;
    p.secret = secret;
    p.context = ctx;
    std::copy(sp.message().begin(), sp.message().end(), p.joiner_message.begin());
    std::copy(host_msg.begin(), host_msg.end(), p.host_message.begin());
    p.shared_key = *key;
    Key32 mac = confirm_mac(p, PairingSide::joiner);
    send(msg("pake", M({{"m", Value::bytes(Bytes(mac.begin(), mac.end()))}})));
    Envelope confirm = until("pake");
    if (!confirm.b.find("m") || !confirm_mac_matches(p, PairingSide::host, confirm.b.find("m")->as_bytes()))
      throw std::runtime_error("joiner: the host's confirmation does not check");
    keys_ = joiner_key_state(pairing_keys(p.shared_key));
  }

 protected:
  struct Got {
    enum Kind { message, close, end, nothing } kind = nothing;
    Bytes bytes;
    std::string reason;
  };
  virtual void send_bytes(Bytes b) = 0;
  virtual Got next_bytes(std::chrono::milliseconds limit) = 0;

 private:
  std::optional<KeyState> keys_;
};

// A connection on a running server's queues.
class Conn : public Joiner {
 public:
  Conn(const ServerHandle& s, std::string via, bool local) : ends_(open_server_conn(s, std::move(via), local)), local_(local) {}
  std::uint64_t id() const { return ends_.conn; }
  ConnEnds& ends() { return ends_; }

 protected:
  void send_bytes(Bytes b) override { ends_.events.send(LiveEvent::frame(ends_.conn, std::move(b), local_)); }
  Got next_bytes(std::chrono::milliseconds limit) override {
    std::optional<ConnOut> item;
    auto got = ends_.out.recv_for(item, limit);
    if (got == net::Receiver<ConnOut>::Got::ended) return {Got::end, {}, {}};
    if (got == net::Receiver<ConnOut>::Got::empty) return {};
    if (item->kind == ConnOut::Kind::close) return {Got::close, {}, item->reason};
    return {Got::message, std::move(item->bytes), {}};
  }

 private:
  ConnEnds ends_;
  bool local_ = false;
};

// A Beast WebSocket client of the LAN server; its socket is made on the calling thread (so in
// that thread's namespace). Used from one thread.
class WsJoiner : public Joiner {
 public:
  // `from`, when given, is the local address it connects from.
  WsJoiner(const std::string& host, std::uint16_t port, const std::string& target = "/live",
           const std::string& from = {})
      : ws_(io_) {
    namespace beast = boost::beast;
    boost::system::error_code ec;
    const boost::asio::ip::tcp::endpoint to(boost::asio::ip::make_address(host), port);
    if (!from.empty()) {
      ws_.next_layer().open(to.protocol(), ec);
      if (!ec) ws_.next_layer().bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(from), 0), ec);
    }
    if (!ec) ws_.next_layer().connect(to, ec);
    if (!ec) ws_.next_layer().set_option(boost::asio::ip::tcp::no_delay(true), ec);
    if (!ec) ws_.handshake(host, target, ec);
    open_ = !ec;
    ws_.binary(true);
    ws_.read_message_max(std::size_t{512} << 20);
  }
  bool open() const { return open_; }
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket>& ws() { return ws_; }
  // Sends without waiting for anything the server says.
  bool write(const Bytes& b) {
    boost::system::error_code ec;
    bool done = false;
    ws_.async_write(boost::asio::buffer(b), [&](const boost::system::error_code& e, std::size_t) {
      ec = e;
      done = true;
    });
    io_.restart();
    while (!done && io_.run_one() > 0) {
    }
    return !ec;
  }

 protected:
  void send_bytes(Bytes b) override { write(b); }
  Got next_bytes(std::chrono::milliseconds limit) override {
    namespace websocket = boost::beast::websocket;
    if (!reading_ && !read_done_) {
      reading_ = true;
      ws_.async_read(buf_, [this](const boost::system::error_code& e, std::size_t) {
        reading_ = false;
        read_done_ = true;
        read_ec_ = e;
      });
    }
    io_.restart();
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!read_done_ && std::chrono::steady_clock::now() < until)
      if (io_.run_one_until(until) == 0) break;
    if (!read_done_) return {};
    read_done_ = false;
    if (read_ec_ == websocket::error::closed) return {Got::close, {}, std::string(ws_.reason().reason.data(), ws_.reason().reason.size())};
    if (read_ec_) return {Got::end, {}, {}};
    auto data = buf_.cdata();
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    Bytes out(p, p + data.size());
    buf_.consume(buf_.size());
    return {Got::message, std::move(out), {}};
  }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buf_;
  bool open_ = false;
  bool reading_ = false, read_done_ = false;
  boost::system::error_code read_ec_;
};

}  // namespace vt::live::testing
