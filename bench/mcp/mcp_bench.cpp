// The local MCP server's speed, each figure beside its floor in the same run, under one load
// generator: a keep-alive Beast client, 1 and 16 requests in flight (one connection and one MCP
// session each), every request the same `tools/call` of `greet`.
//  (a) The program itself, run in this process on bench/mcp/site (--program), its hub page
//      answering (its MCP server's port and token from VELTRANE_CONNECT_FILE), against the
//      official MCP TypeScript SDK's own server (--sdk <port>, bench/mcp/sdk_server.mjs):
//      requests per second, goal at least 1.5x the SDK's.
//  (c) The same program against a bare round trip to the same hub page over the same channel:
//      a bare Beast server (one Asio thread) that carries each request body to the page's
//      `__vtBenchEcho` by the window layer's page call, the route the hand-over to the hub takes
//      (the page's direct channel when it is up), and answers what the page gives back;
//      time per request, goal at most 1.3x the floor's.
//  (b) The server alone in this process, the hand-over answered at once, against a bare Beast
//      echo server with the same thread model (one Asio thread, a request an asynchronous
//      operation): time per request, goal at most 1.2x the echo's.
// Prints the figures, the ratios and a last line RESULT {...}. Not a test.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "ai/control.h"
#include "ai/control_server.h"
#include "app/app_hooks.h"
#include "platform/shell_app.h"
#include "shell/process_start.h"
#include "shell/windows.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kVersion = "2025-06-18";

struct Target {
  std::string name;
  std::uint16_t port = 0;
  std::string path = "/mcp";
  std::string token;  // empty: no Authorization header
};

// One keep-alive connection with its MCP session.
class Client {
 public:
  explicit Client(const Target& t) : t_(t), stream_(io_) {
    stream_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), t.port));
    stream_.socket().set_option(tcp::no_delay(true));
  }

  http::response<http::string_body> post(const std::string& body) {
    http::request<http::string_body> req{http::verb::post, t_.path, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(t_.port));
    req.set(http::field::content_type, "application/json");
    req.set(http::field::accept, "application/json, text/event-stream");
    if (!t_.token.empty()) req.set(http::field::authorization, "Bearer " + t_.token);
    if (!session_.empty()) {
      req.set("Mcp-Session-Id", session_);
      req.set("MCP-Protocol-Version", kVersion);
    }
    req.keep_alive(true);
    req.body() = body;
    req.prepare_payload();
    http::write(stream_, req);
    http::response<http::string_body> res;
    http::read(stream_, buffer_, res);
    return res;
  }

  // initialize and notifications/initialized; throws when the server refuses.
  void open_session() {
    json init = {{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
                 {"params", {{"protocolVersion", kVersion}, {"capabilities", json::object()},
                             {"clientInfo", {{"name", "mcp-bench"}, {"version", "1.0.0"}}}}}};
    auto r = post(init.dump());
    if (r.result_int() != 200) throw std::runtime_error(t_.name + ": initialize answered " + std::to_string(r.result_int()) + " " + r.body());
    session_ = std::string(r["Mcp-Session-Id"]);
    auto n = post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    if (n.result_int() != 202) throw std::runtime_error(t_.name + ": notifications/initialized answered " + std::to_string(n.result_int()));
  }

  // One tools/call of greet; throws unless the answer is the greeting.
  void greet() {
    ++id_;
    std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(id_) +
                       R"(,"method":"tools/call","params":{"name":"greet","arguments":{"name":"bench"}}})";
    auto r = post(body);
    if (r.result_int() != 200 || r.body().find("Hello, bench!") == std::string::npos)
      throw std::runtime_error(t_.name + ": tools/call answered " + std::to_string(r.result_int()) + " " + r.body());
  }

 private:
  Target t_;
  asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::string session_;
  std::uint64_t id_ = 0;
};

// Requests per second of `in_flight` clients making `per_client` calls each at once.
double requests_per_second(const Target& t, int in_flight, int per_client) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < in_flight; ++i) {
    clients.push_back(std::make_unique<Client>(t));
    clients.back()->open_session();
    for (int w = 0; w < 20; ++w) clients.back()->greet();  // warm
  }
  std::barrier start(in_flight + 1);
  std::atomic<bool> failed{false};
  std::string failure;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (auto& c : clients)
    threads.emplace_back([&, client = c.get()] {
      start.arrive_and_wait();
      try {
        for (int i = 0; i < per_client; ++i) client->greet();
      } catch (const std::exception& e) {
        std::lock_guard lock(mu);
        failed = true;
        failure = e.what();
      }
    });
  start.arrive_and_wait();
  auto t0 = Clock::now();
  for (auto& th : threads) th.join();
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed) throw std::runtime_error(failure);
  return in_flight * per_client / s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The targets in turns, the order turning round by round, `rounds` times, at each level;
// medians of requests per second.
json compare(const std::vector<Target>& targets, int rounds, int calls) {
  json out = json::object();
  for (int level : {1, 16}) {
    std::vector<std::vector<double>> rates(targets.size());
    const int per = std::max(20, calls / level);
    // One untimed round first: the hub page's script and each server's caches warm up in it.
    for (const Target& t : targets) (void)requests_per_second(t, level, per);
    for (int r = 0; r < rounds; ++r)
      for (std::size_t k = 0; k < targets.size(); ++k) {
        const std::size_t t = (k + static_cast<std::size_t>(r)) % targets.size();
        rates[t].push_back(requests_per_second(targets[t], level, per));
      }
    json row = json::object(), runs = json::object();
    for (std::size_t t = 0; t < targets.size(); ++t) {
      row[targets[t].name] = median(rates[t]);
      runs[targets[t].name] = rates[t];
    }
    row["runs"] = runs;
    out[std::to_string(level)] = row;
  }
  return out;
}

// One Asio thread accepting on loopback; each connection is a `Conn` that reads and answers.
template <class Conn>
class LoopbackServer {
 public:
  LoopbackServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackServer() {
    asio::post(io_, [this] { acceptor_.close(); io_.stop(); });
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      s.set_option(tcp::no_delay(true));
      std::make_shared<Conn>(std::move(s))->read();
      accept();
    });
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// An echoed body answered as the MCP server answers the same request.
template <class Self>
void answer_echo(const std::shared_ptr<Self>& self, std::string body, const char* session) {
  auto& res = self->res;
  res = http::response<http::string_body>(http::status::ok, self->req.version());
  res.set(http::field::content_type, "application/json");
  res.keep_alive(self->req.keep_alive());
  res.body() = std::move(body);
  if (res.body().find("\"initialize\"") != std::string::npos) res.set("Mcp-Session-Id", session);
  if (res.body().find("notifications/initialized") != std::string::npos) res.result(http::status::accepted);
  if (res.body().find("tools/call") != std::string::npos) res.body() += "Hello, bench!";
  res.prepare_payload();
  http::async_write(self->stream, res, [self](beast::error_code ec, std::size_t) {
    if (!ec) self->read();
  });
}

// A keep-alive HTTP connection that reads each request and hands it to `Self::on_request`.
template <class Self>
struct EchoConnBase : std::enable_shared_from_this<Self> {
  explicit EchoConnBase(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  http::response<http::string_body> res;
  void read() {
    req = {};
    http::async_read(stream, buffer, req, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec) self->on_request();
    });
  }
};

// --- (c): the bare round trip to the hub page over the hand-over's route --------------------
// Each request's body goes to the page's own `__vtBenchEcho(id, text, session, answer)`, which
// answers the text at once; the answer is the response body, shaped as the echo's below.
struct PageEchoConn : EchoConnBase<PageEchoConn> {
  using EchoConnBase::EchoConnBase;
  void on_request() {
    vt::platform::PageCall call{"__vtBenchEcho", "[0," + json(req.body()).dump() + R"(,{"id":"bench"}])"};
    auto ex = stream.get_executor();
    vt::shell::app_host().call_page("main", std::move(call), [self = shared_from_this(), ex](vt::platform::PageAnswer a) {
      asio::post(ex, [self, a = std::move(a)]() mutable {
        if (a.kind != vt::platform::PageAnswer::Kind::Answered) {
          std::fprintf(stderr, "the page did not answer the floor's call (%d)\n", static_cast<int>(a.kind));
          return;
        }
        answer_echo(self, std::move(a.text), "page");
      });
    });
  }
};
using PageEchoServer = LoopbackServer<PageEchoConn>;

// --- (b): the bare Beast echo server, one Asio thread ---------------------------------------
struct EchoConn : EchoConnBase<EchoConn> {
  using EchoConnBase::EchoConnBase;
  void on_request() { answer_echo(shared_from_this(), std::move(req.body()), "echo"); }
};
using EchoServer = LoopbackServer<EchoConn>;

// The hand-over answered in this process at once, as the hub page would.
vt::ai::HubLink answering_hub() {
  vt::ai::HubLink link;
  auto next = std::make_shared<std::atomic<std::uint64_t>>(0);
  link.forward = [next](const json& m, const std::string&, std::function<void(vt::ai::HubResult)> done) {
    const std::uint64_t slot = ++*next;
    const std::string method = m.value("method", "");
    if (!m.contains("id")) {
      done(vt::ai::HubResult::null());
    } else if (method == "initialize") {
      done(vt::ai::HubResult::of({{"jsonrpc", "2.0"}, {"id", m["id"]},
                                  {"result", {{"protocolVersion", kVersion}, {"capabilities", {{"tools", json::object()}}},
                                              {"serverInfo", {{"name", "bench"}, {"version", "1"}}}}}}));
    } else {
      const std::string name = m["params"]["arguments"].value("name", "");
      done(vt::ai::HubResult::of({{"jsonrpc", "2.0"}, {"id", m["id"]},
                                  {"result", {{"content", {{{"type", "text"}, {"text", "Hello, " + name + "!"}}}}}}}));
    }
    return slot;
  };
  link.drop = [](std::uint64_t) {};
  return link;
}

std::string arg_after(int argc, char** argv, const std::string& flag) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == flag) return argv[i + 1];
  return {};
}

// The benchmark proper; 0 when it ran to the end.
int measure(const std::string& connect, const std::string& sdk) {
  const int rounds = std::max(1, std::atoi(std::getenv("VT_BENCH_ROUNDS") ? std::getenv("VT_BENCH_ROUNDS") : "5"));
  const int calls = std::max(100, std::atoi(std::getenv("VT_BENCH_CALLS") ? std::getenv("VT_BENCH_CALLS") : "2000"));
  json result = json::object();
  try {
    if (!connect.empty() && !sdk.empty()) {
      // The hub page writes connect.json once its server runs.
      json c;
      for (int i = 0; i < 600; ++i) {
        std::ifstream in(connect);
        c = json::parse(in, nullptr, false);
        if (c.is_object() && c.contains("url")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!c.is_object() || !c.contains("url")) throw std::runtime_error("the hub did not start its server");
      const std::string url = c["url"].get<std::string>();  // http://127.0.0.1:<port>/mcp
      Target shell{"shell", static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))), "/mcp",
                   c["token"].get<std::string>()};
      Target floor{"sdk", static_cast<std::uint16_t>(std::stoi(sdk)), "/mcp", ""};
      PageEchoServer page_echo;
      Target page{"page", page_echo.port(), "/mcp", ""};
      json a = compare({shell, floor, page}, rounds, calls);
      std::printf("(a) the program through its hub page vs the MCP SDK's server, requests/s (median of %d):\n", rounds);
      for (const char* level : {"1", "16"}) {
        double ours = a[level]["shell"], theirs = a[level]["sdk"];
        a[level]["ratio"] = ours / theirs;
        std::printf("  %2s in flight: shell %8.0f  sdk %8.0f  ratio %.2f (goal at least 1.5: %s)\n", level, ours,
                    theirs, ours / theirs, ours / theirs >= 1.5 ? "met" : "NOT met");
      }
      std::printf("(c) the program vs a bare round trip to the same hub page over the same channel, microseconds per "
                  "request (median of %d):\n", rounds);
      json cmp = json::object();
      for (const char* level : {"1", "16"}) {
        double ours_us = 1e6 / a[level]["shell"].get<double>(), page_us = 1e6 / a[level]["page"].get<double>();
        cmp[level] = {{"shell", ours_us}, {"page", page_us}, {"ratio", ours_us / page_us}};
        std::printf("  %2s in flight: shell %7.1f  page %7.1f  ratio %.2f (goal at most 1.3: %s)\n", level, ours_us,
                    page_us, ours_us / page_us, ours_us / page_us <= 1.3 ? "met" : "NOT met");
      }
      result["shellVsSdk"] = a;
      result["shellVsPage"] = cmp;
    } else {
      std::printf("(a) and (c) skipped: give --program --sdk <port> with VELTRANE_CONNECT_FILE set (bench/mcp/run.sh does)\n");
    }

    const std::string token = vt::ai::new_control_token();
    auto server = vt::ai::ControlServer::start(0, 1, token, vt::ai::ServerLimits{}, answering_hub());
    if (!server) throw std::runtime_error("the server did not start: " + server.error());
    EchoServer echo;
    Target ours{"server", (*server)->port(), "/mcp", token};
    Target floor{"echo", echo.port(), "/mcp", ""};
    json b = compare({ours, floor}, rounds, calls * 5);
    std::printf("(b) the server alone vs a bare Beast echo, microseconds per request (median of %d):\n", rounds);
    for (const char* level : {"1", "16"}) {
      double ours_us = 1e6 / b[level]["server"].get<double>(), echo_us = 1e6 / b[level]["echo"].get<double>();
      b[level]["ratio"] = ours_us / echo_us;
      std::printf("  %2s in flight: server %7.1f  echo %7.1f  ratio %.2f (goal at most 1.2: %s)\n", level, ours_us,
                  echo_us, ours_us / echo_us, ours_us / echo_us <= 1.2 ? "met" : "NOT met");
    }
    result["serverVsEcho"] = b;
    (*server)->halt();
  } catch (const std::exception& e) {
    std::printf("the benchmark failed: %s\n", e.what());
    std::fflush(stdout);
    return 1;
  }
  std::printf("RESULT %s\n", result.dump().c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string sdk = arg_after(argc, argv, "--sdk");
  bool program = false;
  for (int i = 1; i < argc; ++i) program = program || std::string(argv[i]) == "--program";
  if (!program) return measure({}, {});
  // The program runs on this thread as its own main() would; the measurement beside it ends it.
  const char* connect = std::getenv("VELTRANE_CONNECT_FILE");
  std::thread([sdk, connect = std::string(connect ? connect : "")] {
    const int status = measure(connect, sdk);
    std::fflush(stdout);
    std::_Exit(status);
  }).detach();
  char* args[] = {argv[0], nullptr};
  vt::shell::run(1, args, vt::app::app_hooks());
}
