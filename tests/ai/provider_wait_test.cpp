// Provider calls through the dispatcher: a call waiting for its provider holds no pool thread.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "ai/ask_keys.h"
#include "ai/commands.h"
#include "common/thread_name.h"
#include "files/commands.h"
#include "files/grants.h"
#include "platform/credential_store.h"
#include "shell/async_runtime.h"
#include "shell/dispatcher.h"
#include "shell/states.h"
#include "shell/window_state.h"
#include "support/scratch_dir.h"

namespace vt::ai {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using platform::Invoke;
using platform::InvokeReply;
using namespace std::chrono_literals;

// A provider on loopback that reads each request whole and answers none of them until released.
class HeldProvider {
 public:
  // Port 0 lets the system pick a free port, which port() reports. The first accept is queued
  // before the thread starts, because run() returns at once when it has no work.
  HeldProvider() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return although an accept is still pending. The join has to come before the
  // members are destroyed, since the handlers use them.
  ~HeldProvider() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::size_t arrived() const { return arrived_; }
  // Posted to the network thread because held_ and released_ are touched only there and so need no
  // lock. A request that arrives after the release is answered at once.
  void release() {
    asio::post(io_, [this] {
      released_ = true;
      for (auto& c : held_) answer(c);
      held_.clear();
    });
  }

 private:
  struct Conn {
    explicit Conn(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    asio::streambuf buf;
    // out must live until the write has finished, since asio::buffer only points at it.
    std::string path, out;
  };

  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      auto c = std::make_shared<Conn>(std::move(s));
      read(c);
      // Queues the next accept, so one is pending at a time; after an error no more connections
      // are taken.
      accept();
    });
  }

  void read(const std::shared_ptr<Conn>& c) {
    asio::async_read_until(c->socket, c->buf, "\r\n\r\n", [this, c](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      // The read may run past the blank line. n counts the bytes up to and including it, and what
      // follows stays in buf as the start of the body.
      std::string head(asio::buffers_begin(c->buf.data()), asio::buffers_begin(c->buf.data()) + static_cast<long>(n));
      c->buf.consume(n);
      auto sp = head.find(' ');
      // For "POST /v1/n/7 HTTP/1.1" the spaces are at 4 and 12, so the path is the 7 characters
      // from 5.
      c->path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
      std::string lower = head;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::size_t length = 0;
      // Lowering keeps the length, so a position found in the copy is valid in head. 15 is the
      // length of "content-length:"; stoul skips the blank after it and stops at the line end.
      if (auto at = lower.find("content-length:"); at != std::string::npos) length = std::stoul(head.substr(at + 15));
      auto got = [this, c](boost::system::error_code e, std::size_t) {
        if (e) return;
        // Counted only once the body is complete, so arrived() never includes a request still
        // being read.
        ++arrived_;
        if (released_) return answer(c);
        held_.push_back(c);
      };
      // The body may have come along with the headers. Otherwise just the rest is read: with a
      // length of 20 and 12 bytes buffered, it waits for 8.
      if (c->buf.size() >= length) return got(boost::system::error_code{}, 0);
      asio::async_read(c->socket, c->buf, asio::transfer_exactly(length - c->buf.size()), got);
    });
  }

  void answer(const std::shared_ptr<Conn>& c) {
    std::string body = Json{{"path", c->path}}.dump();
    c->out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\nConnection: close\r\n\r\n" + body;
    // The captured c keeps the socket and the text alive after held_ is cleared. When the handler
    // is gone the last reference drops and the socket closes, as the response announced.
    asio::async_write(c->socket, asio::buffer(c->out), [c](boost::system::error_code, std::size_t) {});
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::shared_ptr<Conn>> held_;
  // Atomic because the test thread polls it while the network thread counts.
  std::atomic<std::size_t> arrived_{0};
  bool released_ = false;
};

// The responder copies the shared promise, so it can still be answered after this object has been
// moved or destroyed. p must stay declared before f, which is taken from it.
struct Answer {
  std::shared_ptr<std::promise<InvokeReply>> p = std::make_shared<std::promise<InvokeReply>>();
  std::future<InvokeReply> f = p->get_future();
  platform::InvokeResponder responder() {
    auto keep = p;
    return [keep](InvokeReply r) { keep->set_value(std::move(r)); };
  }
};

Invoke invoke(std::string command, const Json& args, std::string window) {
  Invoke inv;
  inv.command = std::move(command);
  inv.window = std::move(window);
  inv.body = to_bytes(args.dump());
  return inv;
}

std::string text_of(const InvokeReply& r) {
  auto d = r.data();
  return std::string(d.begin(), d.end());
}

// If each waiting call kept a pool thread, no more than 256 requests could reach the provider, and
// the arrival count would stall short of 300.
TEST(ProviderCallWaits, HeldCallsHoldNoPoolThread) {
  vt::mark_main_thread();
  testing::ScratchDir dir;
  std::ofstream(dir.path() / "a.txt") << "hello";
  auto store = std::make_shared<platform::ScriptedCredentialStore>();
  store->put({kAskKeysService, "k"}, "sk-held-0123456789");
  shell::states().manage(
      std::make_shared<shell::Suite>(dir.path(), std::nullopt, std::map<std::string, shell::Place>{}, true));
  // The limit is long so that held calls do not time out while the test is still busy with its
  // other checks.
  shell::states().manage(std::make_shared<AskKeys>(store, std::chrono::minutes(5)));
  files::GrantList grants;
  grants.dirs.push_back(dir.path());
  shell::states().manage(std::make_shared<files::Grants>(std::nullopt, grants));
  bind_commands();
  files::bind_commands();

  HeldProvider provider;
  const std::string base = "http://127.0.0.1:" + std::to_string(provider.port());
  auto call_args = [&](int i) {
    return Json{{"provider", "compatible"},
                {"baseUrl", base},
                {"keyName", "k"},
                {"request", {{"path", "/v1/n/" + std::to_string(i)}, {"body", {{"i", i}}}}}};
  };
  constexpr int kCalls = 300;  // more than the worker pool's 256 threads
  std::vector<Answer> calls(kCalls);
  for (int i = 0; i < kCalls; ++i)
    ASSERT_TRUE(shell::dispatch(invoke("vt_ask_call", call_args(i), "main"), calls[i].responder()));
  // Polls for up to a minute, 6000 times 10 ms, and stops as soon as all have arrived.
  for (int i = 0; i < 6000 && provider.arrived() < kCalls; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(provider.arrived(), static_cast<std::size_t>(kCalls));

  // While every call waits, a file read and an async command from another window answer.
  Answer read, other;
  ASSERT_TRUE(shell::dispatch(invoke("vt_read_file", {{"path", (dir.path() / "a.txt").string()}}, "app-oskelt-2"),
                              read.responder()));
  // Refused because it does not come from the main window, so its answer needs no provider, but it
  // still takes the same command's route through the dispatcher.
  ASSERT_TRUE(shell::dispatch(invoke("vt_ask_call", call_args(0), "app-oskelt-2"), other.responder()));
  ASSERT_EQ(read.f.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(other.f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(text_of(read.f.get()), "hello");
  EXPECT_EQ(Json::parse(text_of(other.f.get())), (Json{{"error", "not_allowed"}, {"json", nullptr}, {"status", 0}}));
  // A zero wait only polls. It shows that the two answers above came while all 300 calls were
  // still open.
  for (auto& c : calls) EXPECT_NE(c.f.wait_for(0ms), std::future_status::ready);
  // The pool may have grown while the calls were being started; none of them holds a task now.
  for (int i = 0; i < 500 && async_rt::tasks_in_flight() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(async_rt::tasks_in_flight(), 0u) << "waiting calls hold pool tasks";

  // Released, each call gets its own answer.
  provider.release();
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(calls[i].f.wait_for(60s), std::future_status::ready) << i;
    InvokeReply r = calls[i].f.get();
    ASSERT_EQ(r.kind, InvokeReply::Kind::Json) << text_of(r);
    auto j = Json::parse(text_of(r));
    EXPECT_EQ(j["status"], 200) << i;
    // Each path carries its call's number and the provider sends the path back, so replies handed
    // to the wrong caller would be noticed.
    EXPECT_EQ(j["json"]["path"], "/v1/n/" + std::to_string(i)) << i;
    EXPECT_TRUE(j["error"].is_null()) << i;
  }
}

}  // namespace
}  // namespace vt::ai
