#pragma once
// The shell's HTTP client (libcurl): blocking, or waiting on the one network thread. TLS is
// always verified, against the system's store or the file and folder that SSL_CERT_FILE /
// SSL_CERT_DIR name, as OpenSSL reads them. The URL is parsed by libcurl and the request made
// through that same parse, so what is checked is what is connected to. Every status is an
// answer; only a failure to get one is an error. Nothing is ever logged.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace vt::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kJsonLimit = 10u * 1024 * 1024;

// Which URL schemes a client may reach.
enum class Schemes { HttpsOnly, HttpOnly, HttpOrHttps };

struct ClientOptions {
  std::string user_agent;
  // One limit for a whole call (connect, send and receive); zero for none.
  std::chrono::milliseconds timeout{60'000};
  // The most body bytes a read keeps; a longer answer is a failure.
  std::size_t max_body = kJsonLimit;
  Schemes schemes = Schemes::HttpsOnly;
  // Redirects followed (each within `schemes`); 0 answers the 3xx itself.
  int max_redirects = 0;
  // Proxies as libcurl reads them from the environment; off goes direct.
  bool env_proxy = true;
  // Fails a transfer slower than `low_speed_bytes` per second for `low_speed_time`.
  std::size_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // libcurl's receive buffer in bytes (large bodies: fewer, larger pieces); 0 keeps its default.
  std::size_t buffer_size = 0;
};

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderList headers;                // sent as given; no header is ever logged
  std::optional<std::string> body;   // none: no body
  std::optional<std::size_t> max_body;  // this read's cap in place of the client's
  // The host libcurl must find in `url` (ASCII case ignored), or the request is not sent.
  std::optional<std::string> expect_host;
  // Goes direct whatever the proxy variables say (a loopback call never meets a proxy).
  bool direct = false;
  // Sends no "Accept" nor form "Content-Type" of libcurl's own: only what `headers` names.
  bool only_given_headers = false;
  // An answer whose body could not be read whole (over the cap, a failure after the head)
  // comes back with `body_failed` set instead of failing the call.
  bool keep_status = false;
  // The header values and the body hold a secret: they are wiped here once libcurl holds its
  // own copies, and libcurl's header lines are wiped when the exchange ends.
  bool secret = false;
};

struct Response {
  long status = 0;
  HeaderList headers;  // names in lower case, in the order received (the last response's)
  std::string body;
  bool body_failed = false;  // see Request::keep_status
  // The value of the first header of that (lower-case) name.
  std::optional<std::string> header(std::string_view name) const;
};

// Takes an answer as it arrives in place of keeping its body: `head` once the final answer's
// status and headers are in (before any body byte), then `data` with each run of body bytes.
// A failure of either ends the transfer, and `send` answers that failure.
struct BodySink {
  std::function<Status(long status, const HeaderList& headers)> head;
  std::function<Status(const char* data, std::size_t size)> data;
};

// libcurl's own reading of a URL: the reading `Client::send` connects to.
struct UrlParts {
  std::string scheme;
  std::string host;  // as libcurl gives it; IPv6 in brackets
  bool user_info = false;
};
// None when libcurl rejects the URL.
std::optional<UrlParts> parse_url(const std::string& url);
// `base` with `path` added to the end of its path (a lone "/" counts as none) and a query in
// `path` as its query, written out by libcurl; none when the result does not read back as that.
std::optional<std::string> url_with_path(const std::string& base, const std::string& path);

// The local-network profile (scanners, MTConnect agents, machine uploads): plain http only, no
// proxy from the environment (the request must reach the address that was checked), no
// redirects (a 3xx is the answer), one limit for the whole exchange, the body cap held while
// reading, and the shell's user agent.
inline constexpr const char* kLanUserAgent = "Veltrane-desktop/" VT_VERSION;
ClientOptions lan_options(std::chrono::milliseconds timeout, std::size_t max_body);
// A request of that profile to `url`, which was built on `checked_host` (an address; IPv6 in
// brackets, as libcurl reads it back): it is not sent when libcurl reads another host there.
Request lan_request(std::string method, std::string url, std::string checked_host);

class Client {
 public:
  explicit Client(ClientOptions options);
  const ClientOptions& options() const { return options_; }
  // Sends one request and waits for its answer. Errors are short texts without a code word
  // ("the answer was longer than 10485760 bytes", "Operation timed out after ...").
  Result<Response> send(const Request& request) const;
  // As `send`, with the body handed to `sink` (the answer's `body` stays empty). The cap
  // still holds for the bytes handed on.
  Result<Response> send(const Request& request, const BodySink& sink) const;

  // Sends on the one network thread of the process (libcurl's multi interface), where every
  // such exchange waits together: no thread is held for an answer. `done` is called once, on
  // that thread, with what `send` would have answered (also for a request refused before
  // sending); it and the sink's functions must return quickly and never wait.
  using Done = std::function<void(Result<Response>)>;
  void send_async(Request request, Done done) const;
  void send_async(Request request, BodySink sink, Done done) const;

 private:
  ClientOptions options_;
};

// The exit step: every exchange still waiting on the network thread ends with the error "the
// program is ending" (its `done` called), later ones at once, and the thread is joined. Nothing
// when the thread was never made.
void stop_network_thread();

}  // namespace vt::net
