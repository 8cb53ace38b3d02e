#pragma once
// What the live server's benchmarks share: a session on loopback with its page host, joiners on
// Beast clients paired to it, and the timing helpers. Needs tests/ on the include path (the
// joiners of the tests).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "live/server/joiner.h"
#include "live/server/live_server.h"

namespace vt::bench {

using Clock = std::chrono::steady_clock;

// The upper median (the lower half's last for an even count); 0 for none.
inline double upper_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
inline double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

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

// An edit that creates `key` (mode "c") or sets it (mode "s").
inline live::Envelope edit(std::uint64_t n, const std::string& key, const char* mode = "c") {
  using namespace live::testing;
  live::Envelope e = msg("edit", M({{"label", T("e")}, {"ops", live::Value::array({U(n)})},
                                    {"touched", live::Value::array({M({{"k", T(key)}, {"m", T(mode)}})})}}));
  e.n = n;
  return e;
}

// A session on loopback (app "oskelt", up to 100 people) with its page host connected and
// welcomed, and the code of one invite. The host's messages are the owner's to read (host_step).
struct HostedSession {
  live::ServerHandle server;
  std::unique_ptr<live::testing::Conn> host;
  std::string code;

  HostedSession() {
    using namespace live::testing;
    live::ServerStart s;
    s.config.app = "oskelt";
    s.config.people_limit = 100;
    s.bind_address = {boost::asio::ip::address_v4::loopback(), 0};
    auto h = live::start_live_server(std::move(s));
    if (!h) throw std::runtime_error(h.error());
    server = *h;
    host = std::make_unique<Conn>(server, "local", true);
    host->send(msg("hello", M({{"v", U(1)}, {"schema", U(1)}, {"role", T("host")}, {"app", T("oskelt")}})));
    host->until("welcome");
    host->send(msg("invite"));
    code = std::string(host->until("code").b.find("code")->as_text());
  }
  ~HostedSession() { stop(); }
  HostedSession(const HostedSession&) = delete;
  HostedSession& operator=(const HostedSession&) = delete;

  // Ends the session's server (once; the destructor does it when nobody did).
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    server.events.send(live::LiveEvent::stop());
  }

  // One message of the host, waited for up to 20 ms: a ping is answered and a join approved,
  // anything else goes to `other`. False once the session ended for the host.
  bool host_step(const std::function<void(const std::string&, const live::Envelope&)>& other = {}) {
    using namespace live::testing;
    live::Envelope e("");
    std::string t = host->next(&e, std::chrono::milliseconds(20));
    if (t == "ping") {
      live::Envelope p("pong");
      p.n = e.n;
      host->send(p);
    } else if (t == "join") {
      host->send(msg("approve", M({{"c", U(e.b.find("c")->as_uint())}})));
    } else if (t == "end" || t.starts_with("close:")) {
      return false;
    } else if (other) {
      other(t, e);
    }
    return true;
  }

  // A joiner on a Beast client at `port` and `target` (the session's own server by default),
  // paired with the invite's code and welcomed under `name`.
  std::unique_ptr<live::testing::WsJoiner> joiner(const std::string& name, std::uint16_t port = 0,
                                                  const std::string& target = "/live") {
    using namespace live::testing;
    auto j = std::make_unique<WsJoiner>("127.0.0.1", port ? port : server.port(), target);
    if (!j->open()) throw std::runtime_error("cannot open a joiner's socket");
    j->pair(code);
    j->send(msg("hello", M({{"v", U(1)}, {"schema", U(1)}, {"name", T(name)}, {"app", T("oskelt")}})));
    j->until("welcome", 1 << 20);
    return j;
  }

 private:
  bool stopped_ = false;
};

// A joiner's reading until `stop`: counts each commit in `got` and answers pings.
inline void read_commits(live::testing::WsJoiner& j, Counter& got, const std::atomic<bool>& stop) {
  while (!stop) {
    live::Envelope e("");
    std::string t = j.next(&e, std::chrono::milliseconds(50));
    if (t == "commit") got.add();
    if (t == "ping") {
      live::Envelope p("pong");
      p.n = e.n;
      j.send(p);
    }
  }
}

}  // namespace vt::bench
