#pragma once
// A WebSocket client connection for the relay link, over TCP ("ws://") or TLS ("wss://", the
// system's certificates or SSL_CERT_FILE, SNI and host-name checks). All of it runs on one
// single-threaded runtime; at most one read and one write (or close) are pending at a time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>  // before Asio's awaitable, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "common/bytes.h"
#include "common/result.h"

namespace vt::live {

struct RelayRead {
  boost::system::error_code ec;  // set: a read error, or the close message (websocket closed)
  bool text = false;
  Bytes data;
  std::optional<std::uint16_t> close_code;  // the close message's code, when it carried one
  std::string close_reason;
};

class RelaySocket {
 public:
  virtual ~RelaySocket() = default;
  // The next text or binary message; pings and pongs are answered and skipped by the library.
  virtual void read(std::function<void(RelayRead)> done) = 0;
  virtual void write(bool text, Bytes data, std::function<void(boost::system::error_code)> done) = 0;
  // A close message without a code; completes once the close handshake ends or fails.
  virtual void close(std::function<void(boost::system::error_code)> done) = 0;
  // Closes the TCP socket at once; pending operations end with an error.
  virtual void abort() = 0;
};

// A TLS client context that checks peers against the system's roots (or SSL_CERT_FILE).
std::shared_ptr<boost::asio::ssl::context> relay_tls_context();

// Connects and upgrades (a plain request, no extra headers), all within `limit`. The error is
// the library's text.
boost::asio::awaitable<Result<std::shared_ptr<RelaySocket>>> relay_connect(std::string url,
                                                                           std::shared_ptr<boost::asio::ssl::context> tls,
                                                                           std::chrono::milliseconds limit);

}  // namespace vt::live
