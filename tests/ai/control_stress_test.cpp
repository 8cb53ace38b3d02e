// The MCP server under churn: clients keep sending while the hub page answers from its own
// thread and the commands make new tokens, drop sessions, stop and start. Every answer that
// comes is whole and one the pipeline can give; nothing crashes, leaks or races (this test is
// meant to run under the address and undefined-behaviour sanitizers too); afterwards the
// server starts and serves as before and no reply slot is left.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ai/control.h"
#include "ai/control_server.h"
#include "shell/window_state.h"
#include "support/http_client.h"
#include "support/scratch_dir.h"

namespace vt::ai {
namespace {

using vt::testing::RawHttp;

// A hub page on a thread of its own: answers each hand-over later, out of the server's thread,
// through vt_control_reply as the page's bridge does; every fifth finds no hub at all.
class PageThread {
 public:
  explicit PageThread(Control& control) : control_(control), thread_([this] { run(); }) {}
  ~PageThread() { close(); }
  // The page goes away: what is queued is never answered, and later hand-overs find no hub.
  void close() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
      queue_.clear();
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void hand_over(const std::string& script, const std::function<void(bool)>& ran) {
    // "window.__vtDesktopControl?window.__vtDesktopControl(<id>,<message>,..."
    const std::string mark = "__vtDesktopControl(";
    auto at = script.find(mark);
    std::uint64_t id = std::stoull(script.substr(at + mark.size()));
    {
      std::lock_guard lock(mu_);
      if (done_ || id % 5 == 0) return ran(false);
      queue_.push_back(id);
    }
    ran(true);
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return done_ || !queue_.empty(); });
      if (done_) return;
      std::uint64_t id = queue_.front();
      queue_.pop_front();
      lock.unlock();
      // Answered or dropped already (a stop, a new token): the reply must simply go nowhere.
      Json answer = id % 7 == 0 ? Json(nullptr) : Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", Json::object()}};
      (void)vt_control_reply(control_, "main", id, answer, id % 11 == 0);
      lock.lock();
    }
  }

  Control& control_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::uint64_t> queue_;
  bool done_ = false;
  std::thread thread_;
};

struct Current {
  std::mutex mu;
  std::uint16_t port = 0;
  std::string token;
  void set(const Json& info) {
    std::lock_guard lock(mu);
    port = info.value("running", false) ? info["port"].get<std::uint16_t>() : 0;
    if (info.contains("token")) token = info["token"].get<std::string>();
  }
  std::pair<std::uint16_t, std::string> get() {
    std::lock_guard lock(mu);
    return {port, token};
  }
};

TEST(ControlStress, NewTokenDropStopAndStartDuringTraffic) {
  testing::ScratchDir dir;
  ::setenv("VELTRANE_CONNECT_FILE", (dir.path() / "connect.json").c_str(), 1);
  shell::Suite suite{dir.path(), std::nullopt, {}, true};
  auto control = std::make_unique<Control>();
  control->first_port = 0;
  control->port_count = 1;
  control->limits.hub_wait = std::chrono::milliseconds(300);
  auto page = std::make_unique<PageThread>(*control);
  control->hub = [p = page.get()](std::string script, std::function<void(bool)> done) { p->hand_over(script, done); };

  Current current;
  auto started = vt_control_start(*control, suite, "main");
  ASSERT_TRUE(started) << started.error();
  current.set(started->json());

  const std::set<unsigned> expected = {200, 202, 401, 404};
  std::atomic<bool> stop{false};
  std::atomic<int> answers{0}, broken{0};
  std::mutex seen_mu;
  std::set<unsigned> statuses;
  std::vector<std::string> oddities;
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c) {
    clients.emplace_back([&, c] {
      while (!stop) {
        auto [port, token] = current.get();
        if (port == 0) {
          std::this_thread::yield();
          continue;
        }
        try {
          RawHttp http(port);
          std::string session;
          for (int i = 0; i < 20 && !stop; ++i) {
            vt::testing::HeaderList h = {{"Host", "127.0.0.1:" + std::to_string(port)},
                                         {"Authorization", "Bearer " + token},
                                         {"Content-Type", "application/json"}};
            std::string body;
            if (c % 2 == 0) {
              body = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})";
            } else if (session.empty()) {
              body = R"({"jsonrpc":"2.0","id":0,"method":"initialize"})";
            } else {
              h.emplace_back("Mcp-Session-Id", session);
              body = i % 4 == 0 ? R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                                : R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tools/call"})";
            }
            auto a = http.exchange("POST", c % 2 == 0 ? "/control" : "/mcp", h, body);
            if (!a) break;  // the server stopped, or closed after its answer
            ++answers;
            if (auto sid = a->header("Mcp-Session-Id")) session = *sid;
            if (a->status == 404) session.clear();
            bool whole = a->body.empty() || !Json::parse(a->body, nullptr, false).is_discarded();
            std::lock_guard lock(seen_mu);
            statuses.insert(a->status);
            if (!whole || !expected.count(a->status))
              oddities.push_back(std::to_string(a->status) + " " + a->body), ++broken;
          }
        } catch (const std::exception&) {
          // Nothing listens at this moment.
        }
      }
    });
  }

  // The churn, while the clients go on.
  for (int round = 0; round < 40; ++round) {
    switch (round % 4) {
      case 0: {
        auto t = vt_control_new_token(*control, suite, "main");
        EXPECT_TRUE(t) << t.error();
        if (!t) break;
        std::lock_guard lock(current.mu);
        current.token = t->json().get<std::string>();
        break;
      }
      case 1: {
        std::string key;
        if (auto* s = control->server.get()) {
          std::lock_guard lock(s->sessions_mu);
          if (!s->sessions.empty()) key = s->sessions.begin()->first;
        }
        EXPECT_TRUE(vt_control_drop_session(*control, suite, "main", key));
        break;
      }
      case 2:
        EXPECT_TRUE(vt_control_stop(*control, suite, "main"));
        current.set(Json{{"running", false}});
        break;
      case 3: {
        auto s = vt_control_start(*control, suite, "main");
        EXPECT_TRUE(s) << s.error();
        if (s) current.set(s->json());
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(broken.load(), 0) << ::testing::PrintToString(oddities);
  EXPECT_GT(answers.load(), 0);
  EXPECT_TRUE(statuses.count(200)) << ::testing::PrintToString(statuses);

  // Afterwards it serves as before, and every hand-over found its end.
  auto s = vt_control_start(*control, suite, "main");
  ASSERT_TRUE(s) << s.error();
  current.set(s->json());
  auto [port, token] = current.get();
  RawHttp http(port);
  auto a = http.exchange("POST", "/control",
                         {{"Host", "127.0.0.1:" + std::to_string(port)},
                          {"Authorization", "Bearer " + token},
                          {"Content-Type", "application/json"}},
                         R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200u) << a->body;
  for (int i = 0; i < 200 && control->reply_slots->size() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(control->reply_slots->size(), 0u);

  // Quitting with the server running ends cleanly: the page goes first, then the state.
  page->close();
  control.reset();
  page.reset();
  ::unsetenv("VELTRANE_CONNECT_FILE");
}

}  // namespace
}  // namespace vt::ai
