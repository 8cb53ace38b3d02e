// One edit fanned out to 20 joiners through the relay, against the same 20 on the LAN path.
//
//   vt_bench_live_relay [n]   Two sessions on loopback, each with 20 joiners on Beast clients:
//                             one reached on its LAN server, the other through the window's relay
//                             client and a small relay of this file (on Beast, its own thread).
//                             Joiner 0 edits, and the time runs until all 20 have the commit.
//                             The two paths alternate in blocks; medians and their ratio.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "live/relay/relay_client.h"
#include "live/server/joiner.h"
#include "live/server/live_server.h"

using namespace vt;
using namespace vt::live;
using namespace vt::live::testing;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kJoiners = 20;
constexpr const char* kRoom = "ABCDEFGH";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

// The relay's side of the protocol: one host link per run, each joiner socket a channel on it.
// Binary messages both ways are [kind][channel, 4 bytes big-endian][payload]: 0 data, 1 a joiner
// came, 2 a joiner went.
class BenchRelay {
 public:
  BenchRelay() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~BenchRelay() {
    asio::post(io_, [this] {
      acceptor_.close();
      if (host_) beast::get_lowest_layer(host_->ws).close();
      for (auto& [ch, p] : joiners_) beast::get_lowest_layer(p->ws).close();
    });
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Peer {
    explicit Peer(tcp::socket s) : ws(std::move(s)) {}
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer in;
    http::request<http::empty_body> req;
    std::deque<std::pair<bool, std::shared_ptr<std::string>>> queue;  // text?, bytes
    bool writing = false;
    std::uint32_t channel = 0;
  };

  static std::string frame(std::uint8_t kind, std::uint32_t ch, std::string_view payload = {}) {
    std::string out;
    out.reserve(5 + payload.size());
    out.push_back(static_cast<char>(kind));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((ch >> shift) & 0xFF));
    out.append(payload);
    return out;
  }

  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      s.set_option(tcp::no_delay(true));
      auto p = std::make_shared<Peer>(std::move(s));
      http::async_read(p->ws.next_layer(), p->in, p->req, [this, p](boost::system::error_code e, std::size_t) {
        if (e) return;
        const std::string target(p->req.target());
        p->ws.async_accept(p->req, [this, p, target](boost::system::error_code e2) {
          if (e2) return;
          if (target.starts_with("/live/relay/host/"))
            host_hello(p);
          else if (target.starts_with("/live/relay/join/"))
            joined(p);
        });
      });
      accept();
    });
  }

  void host_hello(const std::shared_ptr<Peer>& p) {
    p->in.consume(p->in.size());
    p->ws.async_read(p->in, [this, p](boost::system::error_code ec, std::size_t) {
      if (ec) return;
      p->in.consume(p->in.size());
      host_ = p;
      send(p, true, std::make_shared<std::string>(std::string(R"({"t":"ready","room":")") + kRoom + "\"}"));
      host_read(p);
    });
  }

  void host_read(const std::shared_ptr<Peer>& p) {
    p->ws.async_read(p->in, [this, p](boost::system::error_code ec, std::size_t) {
      if (ec) return;
      const std::string m = beast::buffers_to_string(p->in.data());
      p->in.consume(p->in.size());
      if (!p->ws.got_text() && m.size() >= 5) {
        const auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(m[i])); };
        const std::uint32_t ch = (b(1) << 24) | (b(2) << 16) | (b(3) << 8) | b(4);
        auto it = joiners_.find(ch);
        if (it != joiners_.end()) {
          if (m[0] == 0) send(it->second, false, std::make_shared<std::string>(m.substr(5)));
          if (m[0] == 2) {
            beast::get_lowest_layer(it->second->ws).close();
            joiners_.erase(it);
          }
        }
      }
      host_read(p);
    });
  }

  void joined(const std::shared_ptr<Peer>& p) {
    p->channel = next_channel_++;
    p->in.consume(p->in.size());
    joiners_[p->channel] = p;
    if (host_) send(host_, false, std::make_shared<std::string>(frame(1, p->channel)));
    joiner_read(p);
  }

  void joiner_read(const std::shared_ptr<Peer>& p) {
    p->ws.async_read(p->in, [this, p](boost::system::error_code ec, std::size_t) {
      if (ec) {
        auto it = joiners_.find(p->channel);
        if (it != joiners_.end() && it->second == p) {
          joiners_.erase(it);
          if (host_) send(host_, false, std::make_shared<std::string>(frame(2, p->channel)));
        }
        return;
      }
      auto m = std::make_shared<std::string>(frame(0, p->channel, beast::buffers_to_string(p->in.data())));
      p->in.consume(p->in.size());
      if (host_) send(host_, false, std::move(m));
      joiner_read(p);
    });
  }

  void send(const std::shared_ptr<Peer>& p, bool text, std::shared_ptr<std::string> m) {
    p->queue.emplace_back(text, std::move(m));
    if (!p->writing) write(p);
  }
  void write(const std::shared_ptr<Peer>& p) {
    if (p->queue.empty()) return;
    p->writing = true;
    auto [text, m] = p->queue.front();
    p->ws.text(text);
    p->ws.async_write(asio::buffer(*m), [this, p, m](boost::system::error_code ec, std::size_t) {
      p->writing = false;
      p->queue.pop_front();
      if (!ec) write(p);
    });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::shared_ptr<Peer> host_;
  std::map<std::uint32_t, std::shared_ptr<Peer>> joiners_;
  std::uint32_t next_channel_ = 1;
  std::thread thread_;
};

Envelope edit(std::uint64_t n, const std::string& key) {
  Envelope e = msg("edit", M({{"label", T("e")}, {"ops", Value::array({U(n)})},
                              {"touched", Value::array({M({{"k", T(key)}, {"m", T("c")}})})}}));
  e.n = n;
  return e;
}

// Waits until `count` reaches `want`.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t count = 0;
  void add() {
    std::lock_guard lock(mu);
    ++count;
    cv.notify_all();
  }
  void wait_for(std::uint64_t want) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return count >= want; });
  }
};

// A session on loopback whose page host approves every joiner and answers pings on a thread of
// its own, with 20 joiners that read on threads of their own; through the relay when given one.
class Path {
 public:
  explicit Path(const BenchRelay* relay) {
    ServerStart s;
    s.config.app = "oskelt";
    s.config.people_limit = 100;
    s.bind_address = {asio::ip::address_v4::loopback(), 0};
    auto h = start_live_server(std::move(s));
    if (!h) throw std::runtime_error(h.error());
    server_ = *h;
    host_ = std::make_unique<Conn>(server_, "local", true);
    host_->send(msg("hello", M({{"v", U(1)}, {"schema", U(1)}, {"role", T("host")}, {"app", T("oskelt")}})));
    host_->until("welcome");
    host_->send(msg("invite"));
    code_ = std::string(host_->until("code").b.find("code")->as_text());
    drain_ = std::thread([this] { drain(); });

    std::string host = "127.0.0.1";
    std::uint16_t port = server_.port();
    std::string target = "/live";
    if (relay) {
      stop_ = std::make_shared<RelayStop>();
      RelayTask task;
      task.url = "ws://127.0.0.1:" + std::to_string(relay->port()) + "/live/relay/host/" + kRoom;
      task.ticket = "bench";
      task.stop = stop_;
      task.events = server_.events;
      task.next_conn = server_.next_conn;
      spawn_relay_client(server_.runtime, std::move(task));
      std::unique_lock lock(ready_mu_);
      if (!ready_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ready_; }))
        throw std::runtime_error("the relay link did not come up");
      port = relay->port();
      target = std::string("/live/relay/join/") + kRoom;
    }
    for (int i = 0; i < kJoiners; ++i) {
      auto j = std::make_unique<WsJoiner>(host, port, target);
      if (!j->open()) throw std::runtime_error("cannot open a joiner's socket");
      j->pair(code_);
      j->send(msg("hello", M({{"v", U(1)}, {"schema", U(1)}, {"name", T("J" + std::to_string(i))}, {"app", T("oskelt")}})));
      j->until("welcome", 1 << 20);
      joiners_.push_back(std::move(j));
    }
    for (int i = 1; i < kJoiners; ++i) readers_.emplace_back([this, j = joiners_[i].get()] { read(j); });
  }

  ~Path() {
    stop_reading_ = true;
    for (auto& r : readers_) r.join();
    stop_drain_ = true;
    drain_.join();
    if (stop_) stop_->store(true);
    server_.events.send(LiveEvent::stop());
  }

  // One edit of joiner 0, until every joiner has its commit; microseconds.
  double one_edit() {
    ++edits_;
    auto t = Clock::now();
    joiners_[0]->send(edit(edits_, "k" + std::to_string(edits_)));
    joiners_[0]->until("commit", 1 << 20);
    got_.wait_for(edits_ * (kJoiners - 1));
    return us_since(t);
  }

 private:
  void drain() {
    while (!stop_drain_) {
      Envelope e("");
      std::string t = host_->next(&e, std::chrono::milliseconds(20));
      if (t == "ping") {
        Envelope p("pong");
        p.n = e.n;
        host_->send(p);
      } else if (t == "join") {
        host_->send(msg("approve", M({{"c", U(e.b.find("c")->as_uint())}})));
      } else if (t == "relay") {
        const Value* state = e.b.find("state");
        if (state && state->as_text() == "ready") {
          std::lock_guard lock(ready_mu_);
          ready_ = true;
          ready_cv_.notify_all();
        }
      } else if (t == "end" || t.starts_with("close:")) {
        break;
      }
    }
  }

  void read(WsJoiner* j) {
    while (!stop_reading_) {
      Envelope e("");
      std::string t = j->next(&e, std::chrono::milliseconds(50));
      if (t == "commit") got_.add();
      if (t == "ping") {
        Envelope p("pong");
        p.n = e.n;
        j->send(p);
      }
    }
  }

  ServerHandle server_;
  std::unique_ptr<Conn> host_;
  std::string code_;
  std::shared_ptr<RelayStop> stop_;
  std::thread drain_;
  std::atomic<bool> stop_drain_{false};
  std::mutex ready_mu_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  std::vector<std::unique_ptr<WsJoiner>> joiners_;
  std::vector<std::thread> readers_;
  std::atomic<bool> stop_reading_{false};
  Counter got_;
  std::uint64_t edits_ = 0;
};

int fanout(int n) {
  BenchRelay relay;
  Path lan(nullptr);
  Path far(&relay);
  std::vector<double> lan_us, relay_us;
  for (int block = 0; block < 10; ++block) {
    for (int i = 0; i < n / 10; ++i) {
      // Edits stay under the session's budget of 100 a second.
      std::this_thread::sleep_for(std::chrono::milliseconds(11));
      lan_us.push_back(lan.one_edit());
    }
    for (int i = 0; i < n / 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(11));
      relay_us.push_back(far.one_edit());
    }
  }
  const double a = median(relay_us), b = median(lan_us);
  std::printf("one edit to %d joiners through the relay: median %.1f us (%zu)\n", kJoiners, a, relay_us.size());
  std::printf("floor, the same on the LAN path:        median %.1f us (%zu)\n", b, lan_us.size());
  std::printf("RESULT relay fanout ratio %.2f (goal <= 1.5)\n", a / b);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return fanout(argc > 1 ? std::stoi(argv[1]) : 300);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vt_bench_live_relay: %s\n", e.what());
    return 2;
  }
}
