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

#include "../support/live_session.h"

using namespace vt;
using namespace vt::live;
using namespace vt::live::testing;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using bench::Clock;
using bench::edit;
using bench::us_since;

namespace {

// Joiner 0 makes the edits and is read by the timing thread; the other 19 each have a reader
// thread, which is why counts below use kJoiners - 1.
constexpr int kJoiners = 20;
// Used in both relay paths and in the ready message. The relay matches just the path prefix, so it
// does not check the room.
constexpr const char* kRoom = "ABCDEFGH";


// The relay's side of the protocol: one host link per run, each joiner socket a channel on it.
// Binary messages both ways are [kind][channel, 4 bytes big-endian][payload]: 0 data, 1 a joiner
// came, 2 a joiner went.
class BenchRelay {
 public:
  // Port 0 lets the system pick a free port, which port() then reports. The first accept is queued
  // before the thread starts, because run() returns at once when it has no work.
  BenchRelay() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~BenchRelay() {
    // Posted, because the relay's sockets and maps are used on the io_ thread without a lock.
    // Closing makes pending reads and the accept finish with an error; their handlers then start
    // nothing new, so run() can end and the join can return.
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
    // The websocket stream takes over the accepted socket. The pending handlers hold the
    // shared_ptr, which keeps a Peer alive until they have run, even after it has left joiners_.
    explicit Peer(tcp::socket s) : ws(std::move(s)) {}
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer in;
    http::request<http::empty_body> req;
    std::deque<std::pair<bool, std::shared_ptr<std::string>>> queue;  // text?, bytes
    // True while an async_write is under way. Beast allows one at a time on a stream, so later
    // messages wait in the queue.
    bool writing = false;
    // Stays 0 for the host link; joiners are numbered from 1.
    std::uint32_t channel = 0;
  };

  // Puts the highest byte of the channel first: frame(1, 258) gives the bytes 1, 0, 0, 1, 2.
  // host_read undoes this.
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
      // The upgrade request is read as plain HTTP first, since its path decides whether the socket
      // is the host link or a joiner. The websocket accept then takes the request already read.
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
      // Queued again right away, so other sockets can connect while this one is still in its
      // handshake.
      accept();
    });
  }

  void host_hello(const std::shared_ptr<Peer>& p) {
    p->in.consume(p->in.size());
    // The host's first message is awaited but its content is not looked at. Setting host_ before
    // the ready reply means joiners that come after the reply are announced to the host.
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
        // Goes through unsigned char because a plain char may be signed, and a byte of 0x80 or
        // more would then spread ones over the higher bits of the channel.
        const auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(m[i])); };
        const std::uint32_t ch = (b(1) << 24) | (b(2) << 16) | (b(3) << 8) | b(4);
        auto it = joiners_.find(ch);
        // A frame for a channel that has already gone is dropped, as the host may have sent it
        // before hearing of the leave.
        if (it != joiners_.end()) {
          if (m[0] == 0) send(it->second, false, std::make_shared<std::string>(m.substr(5)));
          if (m[0] == 2) {
            beast::get_lowest_layer(it->second->ws).close();
            // Erased here so that the failing read in joiner_read no longer finds the channel and
            // does not report back a leave the host asked for.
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
    // Queued before the joiner's first read starts, so the host learns of a channel before any
    // data on it.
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
      // Text or binary, the joiner's message goes to the host as the payload of a binary frame of
      // kind 0.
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
    // The entry stays at the front until its write completes. The handler holds m as well, so the
    // bytes outlive the asynchronous write.
    auto [text, m] = p->queue.front();
    p->ws.text(text);
    p->ws.async_write(asio::buffer(*m), [this, p, m](boost::system::error_code ec, std::size_t) {
      p->writing = false;
      p->queue.pop_front();
      // Goes on with the next queued message; an empty queue ends the chain, and the next send()
      // starts it again.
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

// A session on loopback whose page host approves every joiner and answers pings on a thread of
// its own, with 20 joiners that read on threads of their own; through the relay when given one.
class Path {
 public:
  explicit Path(const BenchRelay* relay) {
    // Started first, because the wait below depends on this thread to see the link's ready event.
    drain_ = std::thread([this] { drain(); });

    std::uint16_t port = 0;  // the session's own server
    std::string target = "/live";
    if (relay) {
      stop_ = std::make_shared<RelayStop>();
      RelayTask task;
      task.url = "ws://127.0.0.1:" + std::to_string(relay->port()) + "/live/relay/host/" + kRoom;
      task.ticket = "bench";
      task.stop = stop_;
      task.events = session_.server.events;
      task.next_conn = session_.server.next_conn;
      spawn_relay_client(session_.server.runtime, std::move(task));
      std::unique_lock lock(ready_mu_);
      // The predicate covers a link that came up before this wait began: ready_ is set under the
      // same mutex, so the signal cannot be missed.
      if (!ready_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ready_; }))
        throw std::runtime_error("the relay link did not come up");
      port = relay->port();
      target = std::string("/live/relay/join/") + kRoom;
    }
    for (int i = 0; i < kJoiners; ++i) joiners_.push_back(session_.joiner("J" + std::to_string(i), port, target));
    // Starts at 1, as one_edit reads joiner 0 itself. The raw pointer holds because the destructor
    // joins the readers before joiners_ is destroyed.
    for (int i = 1; i < kJoiners; ++i)
      readers_.emplace_back([this, j = joiners_[i].get()] { bench::read_commits(*j, got_, stop_reading_); });
  }

  ~Path() {
    stop_reading_ = true;
    for (auto& r : readers_) r.join();
    stop_drain_ = true;
    // The drain thread is joined before the session stops, so host_step is not running during
    // stop().
    drain_.join();
    if (stop_) stop_->store(true);
    session_.stop();
  }

  // One edit of joiner 0, until every joiner has its commit; microseconds.
  double one_edit() {
    ++edits_;
    auto t = Clock::now();
    joiners_[0]->send(edit(edits_, "k" + std::to_string(edits_)));
    joiners_[0]->until("commit", 1 << 20);
    // The counter is never reset, so the target is a running total: after the third edit it is 3 *
    // 19 = 57 commits.
    got_.wait_for(edits_ * (kJoiners - 1));
    return us_since(t);
  }

 private:
  // The host's side, with the relay link's "ready" told to the constructor.
  void drain() {
    auto relay_ready = [this](const std::string& t, const Envelope& e) {
      if (t != "relay") return;
      const Value* state = e.b.find("state");
      if (state && state->as_text() == "ready") {
        std::lock_guard lock(ready_mu_);
        ready_ = true;
        ready_cv_.notify_all();
      }
    };
    // The flag is looked at between steps, so a step under way finishes first.
    while (!stop_drain_ && session_.host_step(relay_ready)) {
    }
  }

  bench::HostedSession session_;
  std::shared_ptr<RelayStop> stop_;
  std::thread drain_;
  std::atomic<bool> stop_drain_{false};
  std::mutex ready_mu_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  std::vector<std::unique_ptr<WsJoiner>> joiners_;
  std::vector<std::thread> readers_;
  std::atomic<bool> stop_reading_{false};
  bench::Counter got_;
  std::uint64_t edits_ = 0;
};

int fanout(int n) {
  // Declared before the paths so that it is destroyed after them, and the relay still runs while
  // the far session shuts down.
  BenchRelay relay;
  Path lan(nullptr);
  Path far(&relay);
  std::vector<double> lan_us, relay_us;
  for (int block = 0; block < 10; ++block) {
    // Integer division: 300 gives 30 edits a block on each path, and 305 gives the same 300 in
    // total.
    for (int i = 0; i < n / 10; ++i) {
      // Edits stay under the session's budget of 100 a second.
      std::this_thread::sleep_for(std::chrono::milliseconds(11));
      lan_us.push_back(lan.one_edit());
    }
    for (int i = 0; i < n / 10; ++i) {
      // The pause lies outside the timed part. At 11 ms an edit, a path makes at most about 90
      // edits a second.
      std::this_thread::sleep_for(std::chrono::milliseconds(11));
      relay_us.push_back(far.one_edit());
    }
  }
  const double a = bench::upper_median(relay_us), b = bench::upper_median(lan_us);
  std::printf("one edit to %d joiners through the relay: median %.1f us (%zu)\n", kJoiners, a, relay_us.size());
  std::printf("floor, the same on the LAN path:        median %.1f us (%zu)\n", b, lan_us.size());
  // Relay over LAN: medians of 300 us and 200 us would print 1.50, which just meets the goal.
  std::printf("RESULT relay fanout ratio %.2f (goal <= 1.5)\n", a / b);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // An argument that is not a number makes stoi throw, which ends in the handler below with exit
    // code 2, as does a relay link that does not come up.
    return fanout(argc > 1 ? std::stoi(argv[1]) : 300);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vt_bench_live_relay: %s\n", e.what());
    return 2;
  }
}
