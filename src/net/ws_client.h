#pragma once
// A WebSocket client connection on Beast: ws:// or wss:// (TLS against the system's trust
// store, or the file SSL_CERT_FILE names; SNI and host-name checks always on), the whole
// connect within a time limit, keep-alive pings and an idle limit once open, and a size limit
// per message. Every handler runs on the executor the client was made with, and every call
// must come from there too, so users on a single-threaded io_context need no lock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "common/bytes.h"
#include "common/result.h"

namespace vt::net {

struct WsOptions {
  std::size_t max_message = 0;                   // bytes per message; 0 takes 16 MiB
  std::chrono::milliseconds connect_limit{10'000};  // name lookup, TCP, TLS and the upgrade
  std::chrono::milliseconds idle_limit{30'000};     // a ping goes out at half of it
  std::size_t headroom = 0;  // zero bytes in front of each message's data, for a header written in place
};

// A parsed ws:// or wss:// address. Hosts keep their brackets out; the target is "/" at least.
struct WsUrl {
  bool tls = false;
  std::string host;
  std::uint16_t port = 0;
  std::string target;
};
// Reads a ws:// or wss:// address: a host (or a bracketed IPv6 address), an optional port
// (1 to 65535), then a path starting with '/' or nothing. Answers "bad address" otherwise.
Result<WsUrl> parse_ws_url(std::string_view url);

// What one read gave.
struct WsRead {
  enum class Kind { binary, text, close, ended, error };
  Kind kind = Kind::error;
  Bytes data;              // binary or text payload, after the options' headroom
  std::uint16_t code = 0;  // close: the far end's code, 1005 when its close carried none
  std::string text;        // close: the far end's reason; error: the error's text
};

class WsClient : public std::enable_shared_from_this<WsClient> {
 public:
  using Done = std::function<void(Status)>;
  static std::shared_ptr<WsClient> make(boost::asio::any_io_executor ex, WsOptions options);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects; fails with "connect: timed out" past the limit, or "connect: " and the
  // failure's text. Only one connect per client.
  void connect(std::string_view url, Done done);

  // One message at a time; pings are answered and pongs taken without a word.
  void read(std::function<void(WsRead)> done);
  // One write at a time (a read may run beside it).
  void write_binary(Bytes bytes, Done done);
  void write_text(std::string text, Done done);
  // Sends a close frame; without a code its payload is empty.
  void close(std::optional<std::uint16_t> code, std::string reason, Done done);
  // Drops the connection at once; pending operations end with an error.
  void abort();
  // Whether the connection came up over plain TCP.
  bool plain() const;
  // Hands an open ws:// connection over to a caller that drives the stream itself (on this
  // client's executor, with the options the connect set); the client is empty afterwards. None
  // over TLS or when nothing is open.
  std::optional<boost::beast::websocket::stream<boost::beast::tcp_stream>> release_plain();

  struct Impl;

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vt::net
