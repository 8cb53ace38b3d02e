// The LAN server against bare Beast servers, with C++ joiners on Beast clients on loopback.
//
//   vt_bench_live_lan ping [n]      "ping" to "pong" through a session, against a bare Beast
//                                   echo server in alternating blocks; medians and their ratio.
//   vt_bench_live_lan fanout [n]    one edit of one joiner committed to 20 joiners, against a bare
//                                   Beast server broadcasting one message to 20 clients, in
//                                   alternating blocks.
//   vt_bench_live_lan load [secs]   20 joiners at 100 edits a second each (50 keys each, in
//                                   turn): every joiner gets every commit with q in order, none
//                                   refused, how long after the sending the last commit arrives,
//                                   the server thread's CPU, and the process's resident memory at
//                                   the end against its value after 10 s. Each run is a process
//                                   of its own.
//   vt_bench_live_lan load-new-keys [secs]   the same with a new key for every edit.
//
// Each mode makes VT_BENCH_REPS runs (5 when unset) and ends with a line `RESULT {...}` that
// carries the medians of the runs.
//
// The floors' clients are the joiners' own carrier (the same Beast client and its reads and
// writes), so both sides of a ratio pay the same client costs. The ping and fan-out runs also
// print each server thread's time on a CPU per round trip or edit, which the machine's load does
// not inflate.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "live/server/joiner.h"
#include "live/server/live_server.h"
#include "../support/live_session.h"

using namespace vt;
using namespace vt::live;
using namespace vt::live::testing;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using bench::Clock;
using bench::edit;
using bench::us_since;

namespace {

constexpr int kJoiners = 20;
// Keys each joiner edits in the load run, in turn. The session keeps a revision for every key of
// the document, so a run that named a new key with every edit would measure a document growing
// by 2,000 keys a second, not the server; `load-new-keys` runs that form.
constexpr std::uint64_t kKeysPerJoiner = 50;

// Time on a CPU of every thread of this process whose name is `name`, in microseconds; with
// `waiting`, the time they were ready to run but waited for a CPU instead.
double thread_cpu_us(const std::string& name, bool waiting = false) {
  double total = 0;
  for (const auto& d : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(d.path() / "comm");
    std::string c;
    std::getline(comm, c);
    if (c != name) continue;
    std::ifstream st(d.path() / "schedstat");
    unsigned long long ns = 0, wait_ns = 0;
    st >> ns >> wait_ns;
    if (waiting) ns = wait_ns;
    total += static_cast<double>(ns) / 1000.0;
  }
  return total;
}

// A session on loopback with the page's host connection answering the session's pings and
// approving joins on a thread of its own, and an invite.
struct Session : bench::HostedSession {
  std::atomic<bool> stop{false};
  std::thread drain;

  Session() {
    drain = std::thread([this] {
      while (!stop && host_step()) {
      }
    });
  }
  ~Session() {
    stop = true;
    drain.join();
  }
};

// A bare Beast WebSocket server on a thread of its own: echo, or broadcast to every client.
class BareServer {
 public:
  explicit BareServer(bool broadcast) : broadcast_(broadcast), acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    accept();
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "vt-bare");
      io_.run();
    });
  }
  ~BareServer() {
    asio::post(io_, [this] {
      acceptor_.close();
      for (auto& p : peers_) beast::get_lowest_layer(p->ws).close();
    });
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Peer {
    explicit Peer(tcp::socket s) : ws(std::move(s)) {}
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer in;
    std::vector<std::shared_ptr<std::string>> queue;
    bool writing = false;
  };
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      s.set_option(tcp::no_delay(true));
      auto p = std::make_shared<Peer>(std::move(s));
      peers_.push_back(p);
      p->ws.binary(true);
      p->ws.async_accept([this, p](boost::system::error_code e) {
        if (!e) read(p);
      });
      accept();
    });
  }
  void read(const std::shared_ptr<Peer>& p) {
    p->ws.async_read(p->in, [this, p](boost::system::error_code ec, std::size_t) {
      if (ec) return;
      auto m = std::make_shared<std::string>(beast::buffers_to_string(p->in.data()));
      p->in.consume(p->in.size());
      if (broadcast_)
        for (auto& q : peers_) send(q, m);
      else
        send(p, m);
      read(p);
    });
  }
  void send(const std::shared_ptr<Peer>& p, std::shared_ptr<std::string> m) {
    p->queue.push_back(std::move(m));
    if (!p->writing) write(p);
  }
  void write(const std::shared_ptr<Peer>& p) {
    if (p->queue.empty()) return;
    p->writing = true;
    auto m = p->queue.front();
    p->ws.async_write(asio::buffer(*m), [this, p, m](boost::system::error_code ec, std::size_t) {
      p->writing = false;
      p->queue.erase(p->queue.begin());
      if (!ec) write(p);
    });
  }

  bool broadcast_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<Peer>> peers_;
  std::thread thread_;
};

// A client of a bare server on the joiners' own carrier (the same Beast client, reads and
// writes), so that both sides of a ratio pay the same client costs: only the server differs.
class BareClient : public WsJoiner {
 public:
  explicit BareClient(std::uint16_t port) : WsJoiner("127.0.0.1", port) {
    if (!open()) throw std::runtime_error("cannot open the bare server's socket");
  }
  void send(const std::string& m) { write(Bytes(m.begin(), m.end())); }
  std::string read() {
    Got g = next_bytes(std::chrono::seconds(10));
    if (g.kind != Got::message) throw std::runtime_error("the bare server went quiet");
    return std::string(g.bytes.begin(), g.bytes.end());
  }
  // A message within `limit`, or false.
  bool try_read(std::chrono::milliseconds limit) { return next_bytes(limit).kind == Got::message; }
};

int reps_from_env() {
  const char* r = std::getenv("VT_BENCH_REPS");
  const int n = r ? std::atoi(r) : 5;
  return std::max(n, 1);
}

std::string json_list(const std::vector<double>& v, const char* fmt = "%.3f") {
  std::string s = "[";
  char b[64];
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::snprintf(b, sizeof b, fmt, v[i]);
    s += (i ? "," : "") + std::string(b);
  }
  return s + "]";
}

// Each run's medians of the LAN server and its floor, their ratio and each server's CPU per item.
struct RunFigures {
  std::vector<double> ratios, lans, bares, lan_cpus, bare_cpus;
  void add(std::vector<double>& lan, std::vector<double>& bare, double lan_cpu, double bare_cpu) {
    const double a = bench::upper_median(lan), b = bench::upper_median(bare);
    lans.push_back(a);
    bares.push_back(b);
    ratios.push_back(a / b);
    lan_cpus.push_back(lan_cpu / static_cast<double>(lan.size()));
    bare_cpus.push_back(bare_cpu / static_cast<double>(bare.size()));
  }
};

int ping_bench(int n, int reps) {
  Session s;
  auto j = s.joiner("P");
  BareServer echo(false);
  BareClient c(echo.port());
  const std::string frame(11 + 16 + 12, 'x');  // about a sealed "ping"
  std::uint64_t next_n = 1;
  RunFigures f;
  for (int run = 1; run <= reps; ++run) {
    std::vector<double> lan, bare;
    double lan_cpu = 0, bare_cpu = 0;
    for (int block = 0; block < 10; ++block) {
      double c0 = thread_cpu_us("vt-live");
      for (int i = 0; i < n / 10; ++i) {
        auto t = Clock::now();
        Envelope p("ping");
        p.n = next_n++;
        j->send(p);
        Envelope pong = j->until("pong", 1 << 20);
        lan.push_back(us_since(t));
        if (pong.n != p.n) throw std::runtime_error("pong out of order");
      }
      lan_cpu += thread_cpu_us("vt-live") - c0;
      c0 = thread_cpu_us("vt-bare");
      for (int i = 0; i < n / 10; ++i) {
        auto t = Clock::now();
        c.send(frame);
        c.read();
        bare.push_back(us_since(t));
      }
      bare_cpu += thread_cpu_us("vt-bare") - c0;
    }
    f.add(lan, bare, lan_cpu, bare_cpu);
    std::printf("run %d: ping->pong median LAN %.1f us, bare %.1f us, ratio %.2f; server CPU per round trip LAN %.1f us, bare %.1f us\n",
                run, f.lans.back(), f.bares.back(), f.ratios.back(), f.lan_cpus.back(), f.bare_cpus.back());
    std::fflush(stdout);
  }
  const double r = bench::upper_median(f.ratios);
  std::printf("ping->pong over the LAN server: median %.1f us (%d runs of %d)\n", bench::upper_median(f.lans), reps, n);
  std::printf("floor, bare Beast echo:         median %.1f us\n", bench::upper_median(f.bares));
  std::printf("server thread's time on a CPU per round trip: LAN %.1f us, bare %.1f us\n",
              bench::upper_median(f.lan_cpus), bench::upper_median(f.bare_cpus));
  std::printf("ping ratio %.2f (goal <= 1.2)\n", r);
  std::printf("RESULT {\"mode\":\"ping\",\"runs\":%d,\"count\":%d,\"lan_us\":%.1f,\"bare_us\":%.1f,\"ratio\":%.3f,"
              "\"goal\":1.2,\"lan_cpu_us\":%.1f,\"bare_cpu_us\":%.1f,\"ratios\":%s}\n",
              reps, n, bench::upper_median(f.lans), bench::upper_median(f.bares), r, bench::upper_median(f.lan_cpus),
              bench::upper_median(f.bare_cpus), json_list(f.ratios).c_str());
  return 0;
}

int fanout_bench(int n, int reps) {
  // Both sides stand side by side for the whole run and take turns in blocks of `n` edits, the
  // order turned each run, so that a change in the machine's load falls on both.
  Session s;
  std::vector<std::unique_ptr<WsJoiner>> js;
  for (int i = 0; i < kJoiners; ++i) js.push_back(s.joiner("J" + std::to_string(i)));
  BareServer bcast(true);
  std::vector<std::unique_ptr<BareClient>> cs;
  for (int i = 0; i < kJoiners; ++i) cs.push_back(std::make_unique<BareClient>(bcast.port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every handshake done
  bench::Counter lan_got, bare_got;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 1; i < kJoiners; ++i) {
    readers.emplace_back([&, j = js[i].get()] { bench::read_commits(*j, lan_got, stop); });
    readers.emplace_back([&, c = cs[i].get()] {
      while (!stop)
        if (c->try_read(std::chrono::milliseconds(50))) bare_got.add();
    });
  }
  {
    // What the session's thread spends with nothing to carry: its ticks and the joiners' pings.
    const double c0 = thread_cpu_us("vt-live");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("the session's thread while no edit comes: %.0f us on a CPU a second\n", thread_cpu_us("vt-live") - c0);
  }
  std::uint64_t lan_edits = 0, bare_edits = 0;
  const std::string commit(120, 'c');  // about a sealed "commit"
  auto lan_block = [&](std::vector<double>& times, int count) {
    for (int k = 0; k < count; ++k) {
      // Edits stay under the session's budget of 100 a second.
      std::this_thread::sleep_for(std::chrono::milliseconds(11));
      const std::uint64_t i = ++lan_edits;
      auto t = Clock::now();
      js[0]->send(edit(i, "k" + std::to_string(i)));
      js[0]->until("commit", 1 << 20);
      lan_got.wait_for(i * (kJoiners - 1));
      times.push_back(us_since(t));
    }
  };
  auto bare_block = [&](std::vector<double>& times, int count) {
    for (int k = 0; k < count; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(11));
      const std::uint64_t i = ++bare_edits;
      auto t = Clock::now();
      cs[0]->send(commit);
      cs[0]->read();
      bare_got.wait_for(i * (kJoiners - 1));
      times.push_back(us_since(t));
    }
  };
  RunFigures f;
  try {
    for (int run = 1; run <= reps; ++run) {
      std::vector<double> lan, bare;
      double lan_cpu = 0, bare_cpu = 0;
      auto timed_lan = [&] {
        const double c0 = thread_cpu_us("vt-live");
        lan_block(lan, n / 10);
        lan_cpu += thread_cpu_us("vt-live") - c0;
      };
      auto timed_bare = [&] {
        const double c0 = thread_cpu_us("vt-bare");
        bare_block(bare, n / 10);
        bare_cpu += thread_cpu_us("vt-bare") - c0;
      };
      // Short blocks: the editor is heard from often enough for the session's silence limit.
      for (int block = 0; block < 10; ++block) {
        if ((block + run) % 2) {
          timed_lan();
          timed_bare();
        } else {
          timed_bare();
          timed_lan();
        }
      }
      // The session's thread also runs its 8 ms tick in that time.
      f.add(lan, bare, lan_cpu, bare_cpu);
      std::printf("run %d: one edit to %d, median LAN %.1f us, bare %.1f us, ratio %.2f; server CPU per edit LAN %.1f us, bare %.1f us\n",
                  run, kJoiners, f.lans.back(), f.bares.back(), f.ratios.back(), f.lan_cpus.back(), f.bare_cpus.back());
      std::fflush(stdout);
    }
  } catch (...) {
    stop = true;
    for (auto& r : readers) r.join();
    throw;
  }
  stop = true;
  for (auto& r : readers) r.join();
  const double r = bench::upper_median(f.ratios);
  std::printf("one edit to %d joiners over the LAN server: median %.1f us (%d runs of %d)\n", kJoiners,
              bench::upper_median(f.lans), reps, n);
  std::printf("floor, bare Beast broadcast to %d:          median %.1f us\n", kJoiners, bench::upper_median(f.bares));
  std::printf("server thread's time on a CPU per edit (with the session's tick): LAN %.1f us, bare %.1f us\n",
              bench::upper_median(f.lan_cpus), bench::upper_median(f.bare_cpus));
  std::printf("fanout ratio %.2f (goal <= 1.3), worst run %.2f\n", r, *std::max_element(f.ratios.begin(), f.ratios.end()));
  std::printf("RESULT {\"mode\":\"fanout\",\"runs\":%d,\"count\":%d,\"joiners\":%d,\"lan_us\":%.1f,\"bare_us\":%.1f,"
              "\"ratio\":%.3f,\"goal\":1.3,\"worst_ratio\":%.3f,\"lan_cpu_us\":%.1f,\"bare_cpu_us\":%.1f,\"ratios\":%s}\n",
              reps, n, kJoiners, bench::upper_median(f.lans), bench::upper_median(f.bares), r,
              *std::max_element(f.ratios.begin(), f.ratios.end()), bench::upper_median(f.lan_cpus),
              bench::upper_median(f.bare_cpus), json_list(f.ratios).c_str());
  return 0;
}

long resident_kib() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// One load run in this process; its last line "LOADRUN ..." carries the figures for the parent.
int load_once(int seconds, bool new_keys) {
  Session s;
  std::vector<std::unique_ptr<WsJoiner>> js;
  for (int i = 0; i < kJoiners; ++i) js.push_back(s.joiner("L" + std::to_string(i)));
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::atomic<std::uint64_t> sent_total{0};
  std::atomic<int> done_sending{0};
  std::atomic<int> gaps{0}, refused{0}, short_of{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kJoiners; ++i)
    ts.emplace_back([&, i, j = js[i].get()] {
      std::uint64_t n = 0, last_q = 0, seen = 0;
      auto next = Clock::now();
      auto take = [&](std::chrono::milliseconds limit) {
        Envelope e("");
        std::string t = j->next(&e, limit);
        if (t == "commit") {
          if (last_q && e.q != last_q + 1) ++gaps;
          last_q = e.q;
          ++seen;
        } else if (t == "refuse") {
          ++refused;
        } else if (t == "ping") {
          Envelope p("pong");
          p.n = e.n;
          j->send(p);
        }
        return t;
      };
      while (Clock::now() < end) {
        if (Clock::now() >= next) {
          ++n;
          const bool fresh = new_keys || n <= kKeysPerJoiner;
          j->send(edit(n, "k" + std::to_string(i) + "-" + std::to_string(new_keys ? n : n % kKeysPerJoiner),
                       fresh ? "c" : "s"));
          next += std::chrono::milliseconds(10);
          continue;
        }
        take(std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()) + std::chrono::milliseconds(1));
      }
      sent_total += n;
      ++done_sending;
      while (done_sending < kJoiners) take(std::chrono::milliseconds(10));
      const auto give_up = Clock::now() + std::chrono::seconds(60);
      while (seen < sent_total && Clock::now() < give_up) take(std::chrono::milliseconds(100));
      if (seen != sent_total) ++short_of;
    });
  long rss10 = 0;
  std::this_thread::sleep_for(std::chrono::seconds(std::min(10, seconds)));
  rss10 = resident_kib();
  const double cpu10 = thread_cpu_us("vt-live");
  const double wait10 = thread_cpu_us("vt-live", true);
  const auto at10 = Clock::now();
  // Every 10 s on, to tell a plateau from a climb.
  std::string series = std::to_string(rss10);
  for (int at = 20; at <= seconds; at += 10) {
    std::this_thread::sleep_until(start + std::chrono::seconds(at));
    series += " " + std::to_string(resident_kib());
  }
  std::this_thread::sleep_until(end);
  const double busy = (thread_cpu_us("vt-live") - cpu10) / us_since(at10);
  const double starved = (thread_cpu_us("vt-live", true) - wait10) / us_since(at10);
  for (auto& t : ts) t.join();
  const double behind = us_since(end) / 1e6;
  std::printf("the last commit reached every joiner %.2f s after the sending ended\n", behind);
  const long rss_end = resident_kib();
  std::printf("the server thread from 10 s to the end of sending: on a CPU %.0f %%, ready but waiting for one %.0f %%\n",
              100 * busy, 100 * starved);
  std::printf("resident memory every 10 s from 10 s (KiB): %s\n", series.c_str());
  std::printf("load: %d joiners, %d s, %llu edits committed to each joiner\n", kJoiners, seconds,
              static_cast<unsigned long long>(sent_total.load()));
  std::printf("joiners short of a commit: %d, q gaps: %d, refused: %d\n", short_of.load(), gaps.load(), refused.load());
  const double growth = 100.0 * static_cast<double>(rss_end - rss10) / static_cast<double>(rss10);
  std::printf("resident memory after 10 s: %ld KiB, at the end: %ld KiB (%+.1f %%)\n", rss10, rss_end, growth);
  const bool whole = short_of == 0 && gaps == 0 && refused == 0;
  std::printf("LOADRUN %d %.3f %.2f %.1f %.1f %llu\n", whole ? 1 : 0, behind, growth, 100 * busy, 100 * starved,
              static_cast<unsigned long long>(sent_total.load()));
  return whole ? 0 : 1;
}

// `reps` load runs, each in a fresh process of its own (so that one run's memory is not the
// next one's start), and their medians.
int load_bench(int seconds, bool new_keys, int reps) {
  std::vector<double> behind, growth, busy, starved;
  int whole_runs = 0;
  for (int run = 1; run <= reps; ++run) {
    const std::string cmd = "/proc/" + std::to_string(::getpid()) + "/exe " + (new_keys ? "load-new-keys-once " : "load-once ") +
                            std::to_string(seconds);
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot start a load run");
    char line[4096];
    bool got = false;
    while (std::fgets(line, sizeof line, p)) {
      int whole = 0;
      double b = 0, g = 0, u = 0, w = 0;
      unsigned long long sent = 0;
      if (std::sscanf(line, "LOADRUN %d %lf %lf %lf %lf %llu", &whole, &b, &g, &u, &w, &sent) == 6) {
        got = true;
        whole_runs += whole;
        behind.push_back(b);
        growth.push_back(g);
        busy.push_back(u);
        starved.push_back(w);
        continue;
      }
      std::printf("run %d: %s", run, line);
    }
    ::pclose(p);
    if (!got) throw std::runtime_error("a load run ended without its figures");
    std::fflush(stdout);
  }
  const double b = bench::upper_median(behind), g = bench::upper_median(growth);
  const bool ok = whole_runs == reps && g <= 5.0;
  std::printf("load: %d runs of %d s; the last commit reached every joiner a median %.2f s after the sending ended\n",
              reps, seconds, b);
  std::printf("resident memory from 10 s to the end: median %+.1f %% (goal <= +5 %%), worst %+.1f %%\n", g,
              *std::max_element(growth.begin(), growth.end()));
  std::printf("the server thread: on a CPU a median %.0f %%, ready but waiting for one %.0f %%\n",
              bench::upper_median(busy), bench::upper_median(starved));
  std::printf("RESULT {\"mode\":\"%s\",\"runs\":%d,\"seconds\":%d,\"behind_s\":%.2f,\"memory_growth_pct\":%.2f,"
              "\"memory_goal_pct\":5,\"worst_memory_growth_pct\":%.2f,\"server_cpu_pct\":%.0f,\"server_waiting_pct\":%.0f,"
              "\"runs_whole\":%d,\"ok\":%s,\"behind\":%s,\"growth\":%s}\n",
              new_keys ? "load-new-keys" : "load", reps, seconds, b, g, *std::max_element(growth.begin(), growth.end()),
              bench::upper_median(busy), bench::upper_median(starved), whole_runs, ok ? "true" : "false",
              json_list(behind, "%.2f").c_str(), json_list(growth, "%.2f").c_str());
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "ping";
  try {
    const int reps = reps_from_env();
    if (mode == "ping") return ping_bench(argc > 2 ? std::stoi(argv[2]) : 5000, reps);
    if (mode == "fanout") return fanout_bench(argc > 2 ? std::stoi(argv[2]) : 300, reps);
    if (mode == "load") return load_bench(argc > 2 ? std::stoi(argv[2]) : 60, false, reps);
    if (mode == "load-new-keys") return load_bench(argc > 2 ? std::stoi(argv[2]) : 60, true, reps);
    if (mode == "load-once") return load_once(argc > 2 ? std::stoi(argv[2]) : 60, false);
    if (mode == "load-new-keys-once") return load_once(argc > 2 ? std::stoi(argv[2]) : 60, true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vt_bench_live_lan: %s\n", e.what());
    return 2;
  }
  std::fprintf(stderr, "usage: vt_bench_live_lan ping|fanout|load|load-new-keys [count or seconds]\n");
  return 2;
}
