/*
 * Sends HTTP requests through libcurl, either on the caller's thread or on one shared network
 * thread. Both ways begin with prepare, which checks the URL and sets up an Exchange, and end with
 * conclude, which turns libcurl's result into a Response or an error. In between, libcurl calls
 * on_header and on_body, which fill the exchange's Transfer or pass the answer to a sink. NetLoop
 * owns an asynchronous exchange until finish frees it and calls its done callback. The URL helpers
 * use libcurl's parser too, so they read a URL by the same rules as the request.
 */
#include "net/http_client.h"

#include <curl/curl.h>


#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/text.h"
#include "common/thread_name.h"
#include "common/wipe.h"
#include "platform/library_gate.h"

namespace vt::net {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

// Whether the library could be loaded (the error names it), then its one global set-up.
Status global_init() {
  // Has to come before any libcurl call. When the library cannot be loaded the once flag stays
  // unused, so a later request asks again.
  if (auto ready = platform::need_library(platform::kCurlLibrary, "an HTTP request"); !ready) return ready;
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return {};
}

const char* scheme_list(Schemes s) {
  switch (s) {
    case Schemes::HttpsOnly: return "https";
    case Schemes::HttpOnly: return "http";
    case Schemes::HttpOrHttps: return "http,https";
  }
  // Reached only by a value outside the enum. The fallback is the narrowest set, and
  // scheme_allowed refuses such a value altogether.
  return "https";
}

bool scheme_allowed(Schemes s, std::string_view scheme) {
  switch (s) {
    case Schemes::HttpsOnly: return scheme == "https";
    case Schemes::HttpOnly: return scheme == "http";
    case Schemes::HttpOrHttps: return scheme == "http" || scheme == "https";
  }
  return false;
}

// An empty variable counts as unset, so it cannot replace libcurl's default with an empty path.
std::optional<std::string> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// What the callbacks of one exchange share, read by conclude at the end. A callback can only tell
// libcurl to stop, which libcurl reports as a plain write error; over_cap and sink_error keep the
// real reason.
struct Transfer {
  Response response;
  std::size_t cap = 0;
  std::size_t received = 0;
  bool over_cap = false;
  const BodySink* sink = nullptr;
  bool follows = false;  // a 3xx head is followed by the next answer's
  bool head_sent = false;
  std::optional<Error> sink_error;
};

// Hands the final answer's head to the sink once; false when the sink refused it.
bool send_head(Transfer& t) {
  if (!t.sink || t.head_sent) return true;
  // Set before the call, so a sink that refuses the head is not asked again. A later call then
  // returns true, which means only that nothing is left to send.
  t.head_sent = true;
  if (!t.sink->head) return true;
  Status s = t.sink->head(t.response.status, t.response.headers);
  if (!s) {
    t.sink_error = std::move(s).take_error();
    return false;
  }
  return true;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Tested before anything is stored, so a block is taken whole or not at all. With a cap of 10
  // and 8 bytes received, 2 more are accepted, while 3 more make 11 and end the transfer.
  if (t->received + n > t->cap) {
    t->over_cap = true;
    return 0;  // ends the transfer
  }
  t->received += n;
  if (!t->sink) {
    t->response.body.append(data, n);
    return n;
  }
  // Sends a head that on_header held back, so that the sink gets no data before the head.
  if (!send_head(*t)) return 0;
  if (t->sink->data) {
    Status s = t->sink->data(data, n);
    if (!s) {
      t->sink_error = std::move(s).take_error();
      return 0;
    }
  }
  return n;
}

// The status of a status line ("HTTP/1.1 200 OK", "HTTP/2 404"); 0 when it has none.
long status_of(std::string_view line) {
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  long v = 0;
  int digits = 0;
  // Reads at most three digits: "HTTP/2 404" builds 4, 40, 404. A line that ends after "40" leaves
  // digits at 2 and gives 0.
  for (std::size_t i = sp + 1; i < line.size() && digits < 3; ++i, ++digits) {
    if (line[i] < '0' || line[i] > '9') return 0;
    v = v * 10 + (line[i] - '0');
  }
  return digits == 3 ? v : 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new response (after 100 Continue or a redirect)
    t->response.status = status_of(line);
    return n;
  }
  // The blank line ends a head; an interim (1xx) answer's head is followed by the real one.
  if (line.empty()) {
    // A 103, or a 302 while redirects are followed, is held back because another head should
    // follow. A status of 0 is below 200 and waits too. If the held answer proves to be the last,
    // as a 302 without a Location does, on_body or conclude sends its head.
    const bool interim = t->response.status < 200 || (t->follows && t->response.status / 100 == 3);
    if (t->sink && !interim && !send_head(*t)) return 0;
    return n;
  }
  auto colon = line.find(':');
  // Header lines past the 256th are ignored, but n is still returned: any other count would make
  // libcurl abort the transfer.
  if (colon == std::string_view::npos || t->response.headers.size() >= 256) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Names are stored in lower case, which Response::header relies on.
  t->response.headers.emplace_back(text::ascii_lower(line.substr(0, colon)), std::string(value));
  return n;
}

bool same_host(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
  // libcurl allocated the text; the holder frees it even if making the string throws.
  CurlText held(raw);
  return std::string(held.get());
}

}  // namespace

std::optional<UrlParts> parse_url(const std::string& url) {
  // Nothing is also returned when libcurl cannot be loaded, so an empty result does not prove that
  // the URL is malformed.
  if (!global_init()) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  parts.scheme = std::move(*scheme);
  parts.host = std::move(*host);
  // Tests whether each part is present, not whether it has any text.
  parts.user_info = url_part(u.get(), CURLUPART_USER) || url_part(u.get(), CURLUPART_PASSWORD) ||
                    url_part(u.get(), CURLUPART_OPTIONS);
  return parts;
}

std::optional<std::string> url_with_path(const std::string& base, const std::string& path) {
  if (!global_init()) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::string joined = url_part(u.get(), CURLUPART_PATH).value_or("");
  if (joined == "/") joined.clear();
  // A query in `path` becomes the URL's query.
  const auto mark = path.find('?');
  joined += path.substr(0, mark);
  if (curl_url_set(u.get(), CURLUPART_PATH, joined.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::optional<std::string> query;
  if (mark != std::string::npos) {
    query = path.substr(mark + 1);
    if (curl_url_set(u.get(), CURLUPART_QUERY, query->c_str(), 0) != CURLUE_OK) return std::nullopt;
  } else {
    // Without a "?" in path, the base's own query stays in the URL and is read here for the
    // comparison below.
    query = url_part(u.get(), CURLUPART_QUERY);
  }
  auto out = url_part(u.get(), CURLUPART_URL);
  if (!out) return std::nullopt;
  // What is sent is read again from this text: it must read back as itself.
  std::unique_ptr<CURLU, UrlDeleter> again(curl_url());
  if (!again || curl_url_set(again.get(), CURLUPART_URL, out->c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Parsing a URL removes dot segments, so "/a/../b" reads back as "/b" and is refused. A joined
  // path without a leading slash is refused too, since a parsed path has one.
  if (url_part(again.get(), CURLUPART_PATH) != joined) return std::nullopt;
  if (url_part(again.get(), CURLUPART_QUERY).value_or("") != query.value_or("")) return std::nullopt;
  return out;
}

// The name must be given in lower case, as the comparison is exact. When a header came more than
// once, the first one is returned.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

ClientOptions lan_options(std::chrono::milliseconds timeout, std::size_t max_body) {
  ClientOptions o;
  o.user_agent = kLanUserAgent;
  o.timeout = timeout;
  o.max_body = max_body;
  o.schemes = Schemes::HttpOnly;
  // With no redirects followed, a 3xx answer is final and is handed back like any other.
  o.max_redirects = 0;
  o.env_proxy = false;
  return o;
}

Request lan_request(std::string method, std::string url, std::string checked_host) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  // prepare refuses the request if the host in the URL differs from this one, so an address
  // checked earlier is the one the URL names.
  r.expect_host = std::move(checked_host);
  r.direct = true;
  return r;
}

namespace {

// One exchange with everything libcurl points into: kept at one place from setup to its end.
struct Exchange {
  // The easy handle holds pointers to url, headers, t and error_text, and t points to sink. The
  // exchange therefore lives behind a unique_ptr: moving the pointer between threads leaves these
  // addresses unchanged.
  BodySink sink;
  std::unique_ptr<CURLU, UrlDeleter> url;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  Transfer t;
  bool keep_status = false;
  bool secret = false;
  char error_text[CURL_ERROR_SIZE] = {};
  Client::Done done;

  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  // Members are destroyed in reverse order, which would free the header list before the easy
  // handle that points to it; the explicit reset turns that round.
  ~Exchange() {
    // libcurl's copies of the header lines go first, wiped when they hold a secret.
    easy.reset();
    if (secret)
      for (curl_slist* l = headers.get(); l; l = l->next)
        if (l->data) explicit_bzero(l->data, std::strlen(l->data));
  }
};

void wipe_request(Request& request) {
  for (auto& [name, value] : request.headers) wipe_secret(value);
  if (request.body) wipe_secret(*request.body);
}

// Checks the URL and makes the handle for it; an error when the request may not be sent.
Result<std::unique_ptr<Exchange>> prepare(const ClientOptions& options, const Request& request,
                                          const BodySink& sink) {
  if (auto ready = global_init(); !ready) return std::move(ready).take_error();
  const bool streamed = sink.head || sink.data;
  auto ex = std::make_unique<Exchange>();
  ex->secret = request.secret;
  ex->keep_status = request.keep_status;
  ex->url.reset(curl_url());
  CURLU* url = ex->url.get();
  if (!url) return err("out of memory");
  if (curl_url_set(url, CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK) return err("not a valid URL");
  {
    char* raw = nullptr;
    if (curl_url_get(url, CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) return err("not a valid URL");
    CurlText scheme(raw);
    if (!scheme_allowed(options.schemes, scheme.get()))
      return err(std::string("the scheme ") + scheme.get() + " is not allowed here");
  }
  for (auto part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, 0) == CURLUE_OK) {
      CurlText gone(raw);
      return err("a URL with user information is not allowed");
    }
  }
  if (request.expect_host) {
    auto host = url_part(url, CURLUPART_HOST);
    // libcurl returns an IPv6 host with its brackets, so expect_host needs them as well.
    if (!host || !same_host(*host, *request.expect_host)) return err("the URL's host is not the one checked");
  }

  ex->easy.reset(curl_easy_init());
  if (!ex->easy) return err("out of memory");
  CURL* h = ex->easy.get();
  Transfer& t = ex->t;
  t.cap = request.max_body.value_or(options.max_body);
  if (streamed) {
    // Copied into the exchange because an asynchronous transfer outlasts the caller's sink. Having
    // either callback set is enough to stream, and the response's own body then stays empty.
    ex->sink = sink;
    t.sink = &ex->sink;
  }
  t.follows = options.max_redirects > 0;

  // libcurl uses this URL handle without copying it, so it must live as long as the easy handle.
  // Plain string options are copied, which lets request and options go once prepare returns.
  curl_easy_setopt(h, CURLOPT_CURLU, url);
  curl_easy_setopt(h, CURLOPT_PRIVATE, ex.get());
  // Keeps libcurl from using signals for timeouts, which is unsuitable when several threads make
  // requests.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, ex->error_text);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, scheme_list(options.schemes));
  // Redirects get the same limit as the first URL, so an https-only client cannot be led to http.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, scheme_list(options.schemes));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
  // A redirect never carries credentials or request headers of ours to another host.
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl was built with a fixed store; OpenSSL's own variables name the test's or the
  // person's choice, and the shell trusts the same as the rest of the system.
  if (auto file = env_path("SSL_CERT_FILE")) curl_easy_setopt(h, CURLOPT_CAINFO, file->c_str());
  if (auto dir = env_path("SSL_CERT_DIR")) curl_easy_setopt(h, CURLOPT_CAPATH, dir->c_str());
  // An empty proxy string turns proxies off, including those named by environment variables;
  // leaving the option unset would let libcurl read them.
  if (!options.env_proxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
  // The star matches every host, so this one request goes direct even when the client allows
  // proxies.
  if (request.direct) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (options.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  // Both values are needed: the transfer is given up when it stays below the speed for that long.
  if (options.low_speed_bytes > 0 && options.low_speed_time.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.low_speed_bytes));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count()));
  }
  if (options.buffer_size > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(options.buffer_size));
  if (!options.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

  const std::string method = text::ascii_lower(request.method);
  if (method == "head") {
    // Setting only the method word to HEAD would leave libcurl waiting for a body that does not
    // come.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "post" || request.body) {
    // The POST option sets up the sending of a body; for another method, such as PUT,
    // CUSTOMREQUEST then replaces just the method word. A POST without a body sends a length of 0.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    const std::string& body = request.body ? *request.body : std::string();
    // The size must be set before COPYPOSTFIELDS, which then copies exactly that many bytes.
    // Otherwise the copy would end at the first NUL in the body.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    if (method != "post") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (method != "get") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(ex->headers.get(), line.c_str());
    // Append returns the head of the list, which is the old pointer unless the list was empty. The
    // holder lets go of it first, or reset would free the list it is about to keep. On failure the
    // old list stays.
    if (next) {
      (void)ex->headers.release();
      ex->headers.reset(next);
    }
  };
  add_header("Expect:");  // no 100-continue round trip
  for (const auto& [name, value] : request.headers) {
    // A CR, LF or NUL would start another header line.
    if (name.find_first_of("\r\n:", 0) != std::string::npos || name.find('\0') != std::string::npos) continue;
    // The explicit length of 3 makes the NUL part of the set; as a plain literal the set would end
    // before it. A header that fails these checks is left out and the request still goes.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) continue;
    // For an empty value libcurl wants "name;", since "name:" would remove the header instead.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    add_header(line);
    if (request.secret) wipe_secret(line);
  }
  if (request.only_given_headers) {
    // An empty header line tells libcurl to leave out the one it would add itself.
    for (const std::string own : {"Accept", "Content-Type"}) {
      const bool given = std::any_of(request.headers.begin(), request.headers.end(), [&](const auto& given_header) {
        return text::ascii_lower(given_header.first) == text::ascii_lower(own);
      });
      if (!given) add_header(own + ":");
    }
  }
  // The list is not copied, so it is set once complete and stays in the exchange until the handle
  // is gone.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, ex->headers.get());
  return ex;
}

// The answer of an exchange that ended with `code`.
Result<Response> conclude(Exchange& ex, CURLcode code) {
  CURL* h = ex.easy.get();
  Transfer& t = ex.t;
  // With keep_status, a failure after the status arrived still counts as an answer: a 500 whose
  // body passes the cap comes back as status 500 with an empty body and body_failed set. This also
  // covers a sink's refusal. With no status, as after a failed connection, the errors below apply.
  if (ex.keep_status && (t.over_cap || code != CURLE_OK)) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status > 0) {
      t.response.status = status;
      t.response.body.clear();
      t.response.body_failed = true;
      return std::move(t.response);
    }
  }
  // These two come before the general code, which would only name a write error.
  if (t.over_cap) return err("the answer was longer than " + std::to_string(t.cap) + " bytes");
  if (t.sink_error) return std::move(*t.sink_error);
  if (code != CURLE_OK)
    return err(ex.error_text[0] ? std::string(ex.error_text) : std::string(curl_easy_strerror(code)));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.response.status);
  // An answer without a blank line after its head (or with no body at all) still has one.
  if (!send_head(t) && t.sink_error) return std::move(*t.sink_error);
  return std::move(t.response);
}

void finish(std::unique_ptr<Exchange> ex, Result<Response> result) {
  // The callback is moved out and the exchange freed first, so the handle is gone and secret
  // header lines are wiped before done runs. No lock is held, so done may start another request,
  // but on the network thread a slow one delays every other exchange.
  Client::Done done = std::move(ex->done);
  ex.reset();
  if (!done) return;
  try {
    done(std::move(result));
  } catch (...) {
    // The waiting side failed; the network thread goes on with the others.
  }
}

// The network thread: every asynchronous exchange of the process waits here, on one multi
// handle. Made on first use; the exit step stops it.
class NetLoop {
 public:
  static NetLoop& get() {
    // The loop is never deleted, so no destructor runs at exit while its thread may still be using
    // it.
    static NetLoop* loop = made_ = new NetLoop();
    return *loop;
  }
  static NetLoop* made() { return made_.load(); }

  void add(std::unique_ptr<Exchange> ex) {
    {
      std::lock_guard lock(mu_);
      if (!stopping_) {
        incoming_.push_back(std::move(ex));
        // Null now means the loop took the exchange. Otherwise it is finished below on the
        // caller's thread, outside the lock.
        ex = nullptr;
      }
    }
    if (ex) return finish(std::move(ex), err(kEnding));
    // A wake-up sent while the thread is not polling is kept and ends its next poll at once, so
    // the new exchange does not wait out the timeout.
    curl_multi_wakeup(multi_);
  }

  // Every exchange still waiting ends with an error answer, then the thread is joined.
  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr const char* kEnding = "the program is ending";

  NetLoop() : multi_(curl_multi_init()) {
    if (!multi_) throw std::runtime_error("out of memory");
    // Started in the constructor's body, when the members that run uses are already initialised.
    thread_ = std::thread([this] { run(); });
  }

  void run() {
    set_thread_name("vt-net");
    std::map<CURL*, std::unique_ptr<Exchange>> running;
    for (;;) {
      std::vector<std::unique_ptr<Exchange>> fresh;
      bool stopping = false;
      {
        std::lock_guard lock(mu_);
        // The queue and the flag are read under one lock. add refuses once the flag is set, so
        // when stopping is seen here, fresh holds the last exchanges ever accepted.
        fresh.swap(incoming_);
        stopping = stopping_;
      }
      if (stopping) {
        for (auto& ex : fresh) finish(std::move(ex), err(kEnding));
        for (auto& [h, ex] : running) {
          // The handle must leave the multi handle before finish destroys it with its exchange.
          curl_multi_remove_handle(multi_, h);
          finish(std::move(ex), err(kEnding));
        }
        return;
      }
      for (auto& ex : fresh) {
        CURL* h = ex->easy.get();
        if (curl_multi_add_handle(multi_, h) != CURLM_OK) {
          finish(std::move(ex), err("out of memory"));
          continue;
        }
        // Keyed by the easy handle, because that is what a completion message names.
        running.emplace(h, std::move(ex));
      }
      int active = 0;
      curl_multi_perform(multi_, &active);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* h = msg->easy_handle;
        // Copied out now, since the message is no longer valid once its handle is removed.
        const CURLcode code = msg->data.result;
        curl_multi_remove_handle(multi_, h);
        auto it = running.find(h);
        if (it == running.end()) continue;
        auto ex = std::move(it->second);
        running.erase(it);
        Result<Response> result = conclude(*ex, code);
        finish(std::move(ex), std::move(result));
      }
      // Sleeps until a socket is ready, a libcurl timer is due or a wake-up comes, and for one
      // second at most.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  CURLM* multi_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Exchange>> incoming_;
  bool stopping_ = false;
  std::thread thread_;
  static inline std::atomic<NetLoop*> made_{nullptr};
};

}  // namespace

// libcurl starts with the first exchange (prepare), not with the client: a client is made at
// start, and the program loads the library only when something first needs it.
Client::Client(ClientOptions options) : options_(std::move(options)) {}

Result<Response> Client::send(const Request& request) const { return send(request, BodySink{}); }

Result<Response> Client::send(const Request& request, const BodySink& sink) const {
  auto ex = prepare(options_, request, sink);
  if (!ex) return std::move(ex).take_error();
  // Blocks the calling thread until the transfer ends; the network thread has no part in it.
  CURLcode code = curl_easy_perform((*ex)->easy.get());
  return conclude(**ex, code);
}

void Client::send_async(Request request, Done done) const { send_async(std::move(request), BodySink{}, std::move(done)); }

void Client::send_async(Request request, BodySink sink, Done done) const {
  auto ex = prepare(options_, request, sink);
  // prepare has already given libcurl its own copies, so the values can go. Wiping before the
  // error check covers a refused request too.
  if (request.secret) wipe_request(request);
  if (!ex) {
    // A refused request calls done on the caller's thread, before send_async returns.
    if (done) done(std::move(ex).take_error());
    return;
  }
  (*ex)->done = std::move(done);
  NetLoop::get().add(std::move(*ex));
}

void stop_network_thread() {
  // Uses made rather than get, so that stopping does not start a thread when none was needed.
  if (NetLoop* loop = NetLoop::made()) loop->stop();
}

}  // namespace vt::net
