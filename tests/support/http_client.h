#pragma once
// A small HTTP/1.1 client for tests: sends raw bytes on one keep-alive connection to
// 127.0.0.1 and reads answers with their status, headers in order and body.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "test_scale.h"

namespace vt::testing {

struct HttpAnswer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (boost::beast::iequals(n, boost::beast::string_view(name.data(), name.size()))) return v;
    return std::nullopt;
  }
  // "Name=value|" for each header, in order.
  std::string header_list() const {
    std::string out;
    for (const auto& [n, v] : headers) out += n + "=" + v + "|";
    return out;
  }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The bytes of a request with a Content-Length for its body (none when `body` is empty and
// the method is not POST).
inline std::string request_text(std::string_view method, std::string_view target, const HeaderList& headers,
                                std::string_view body = {}) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  if (!body.empty() || method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out.append(body);
  return out;
}

// Blocking, with real time limits through the socket's own receive and send time-outs.
class RawHttp {
 public:
  explicit RawHttp(std::uint16_t port) : socket_(io_) {
    socket_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    socket_.set_option(boost::asio::ip::tcp::no_delay(true));
    set_timeout(SO_SNDTIMEO, std::chrono::seconds(30));
  }

  // False when the peer is gone.
  bool send(std::string_view bytes) {
    boost::beast::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  // One answer, or nothing when the connection ended (or nothing came in time).
  std::optional<HttpAnswer> read(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64u << 20);
    boost::beast::error_code ec;
    if (buffer_.size() == 0 && !readable_within(timeout)) {
      last_error = boost::asio::error::timed_out;
      return std::nullopt;
    }
    http::read(socket_, buffer_, parser, ec);
    if (ec) {
      last_error = ec;
      return std::nullopt;
    }
    HttpAnswer a;
    auto& res = parser.get();
    a.status = res.result_int();
    for (const auto& f : res) a.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    a.body = res.body();
    return a;
  }

  // Sends a request and reads its answer.
  std::optional<HttpAnswer> exchange(std::string_view method, std::string_view target, const HeaderList& headers,
                                     std::string_view body = {}) {
    if (!send(request_text(method, target, headers, body))) return std::nullopt;
    return read();
  }

  // Whether the server ends the connection within `timeout` (reading and dropping what comes).
  bool ends_within(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + scaled(timeout);
    char sink[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readable_within(left)) return false;
      boost::beast::error_code ec;
      socket_.read_some(boost::asio::buffer(sink), ec);
      if (ec) return true;
    }
  }

  boost::beast::error_code last_error;

 private:
  bool readable_within(std::chrono::milliseconds t) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(t.count())) > 0;
  }
  void set_timeout(int option, std::chrono::milliseconds t) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, option, &tv, sizeof tv);
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace vt::testing
