// The hand-over as a call of the hub page's hook (the web-process extension's route), driven
// over real sockets with a scripted page: what the page answers, how, in which order and from
// which window.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "ai/control.h"
#include "ai/control_server.h"
#include "shell/window_state.h"
#include "support/http_client.h"
#include "support/scratch_dir.h"

namespace vt::ai {
namespace {

using platform::PageAnswer;
using platform::PageCall;
using vt::testing::HeaderList;
using vt::testing::RawHttp;

// A hub page reached only through hook calls: it keeps each call until the test answers it.
struct ScriptedHubPage {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<PageCall, std::function<void(PageAnswer)>>> calls;
  std::vector<std::string> scripts;  // the script route, when a call was not taken

  // Waits for `n` calls in all.
  bool wait_calls(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls.size() >= n; });
  }
  std::pair<PageCall, std::function<void(PageAnswer)>> call(std::size_t i) {
    std::lock_guard lock(mu);
    return calls.at(i);
  }
};

struct PageRouteFixture {
  testing::ScratchDir dir;
  shell::Suite suite{dir.path(), std::nullopt, {}, true};
  ScriptedHubPage page;
  Control control;
  std::uint16_t port = 0;
  std::string token;

  explicit PageRouteFixture(std::chrono::milliseconds hub_wait = std::chrono::milliseconds(400)) {
    ::setenv("VELTRANE_CONNECT_FILE", (dir.path() / "connect.json").c_str(), 1);
    control.first_port = 0;
    control.port_count = 1;
    control.limits.hub_wait = hub_wait;
    control.page = [this](PageCall call, std::function<void(PageAnswer)> done) {
      std::lock_guard lock(page.mu);
      page.calls.emplace_back(std::move(call), std::move(done));
      page.cv.notify_all();
    };
    control.hub = [this](std::string script, std::function<void(bool)> done) {
      {
        std::lock_guard lock(page.mu);
        page.scripts.push_back(std::move(script));
        page.cv.notify_all();
      }
      done(true);
    };
    auto info = vt_control_start(control, suite, "main")->json();
    port = info["port"].get<std::uint16_t>();
    token = info["token"].get<std::string>();
  }
  ~PageRouteFixture() {
    (void)vt_control_stop(control, suite, "main");
    ::unsetenv("VELTRANE_CONNECT_FILE");
  }
  HeaderList headers() const {
    return {{"Host", "127.0.0.1:" + std::to_string(port)},
            {"Authorization", "Bearer " + token},
            {"Content-Type", "application/json"}};
  }
};

// The hook's three arguments as the page receives them.
struct HubHookArgs {
  std::uint64_t slot = 0;
  Json message;
  Json session;
};
HubHookArgs read_hook_call(const PageCall& call) {
  EXPECT_EQ(call.hook, "__vtDesktopControl");
  Json args = Json::parse(call.args_json);
  EXPECT_TRUE(args.is_array() && args.size() == 3) << call.args_json;
  return {args[0].get<std::uint64_t>(), args[1], args[2]};
}

PageAnswer page_answered(std::string text, std::string window = "main") {
  return {PageAnswer::Kind::Answered, std::move(text), std::move(window)};
}
PageAnswer page_ended(PageAnswer::Kind kind) { return {kind, {}, {}}; }

std::string page_reply_body(std::uint64_t slot, const Json& answer) {
  return Json{{"id", slot}, {"answer", answer}}.dump();
}

TEST(ControlPageRoute, ManyInFlightAnsweredOutOfOrder) {
  PageRouteFixture f;
  constexpr int kClients = 16;
  std::vector<std::string> bodies(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      RawHttp c(f.port);
      auto h = f.headers();
      h.emplace_back("X-Veltrane-Session", "caller" + std::to_string(i));
      auto a = c.exchange("POST", "/control", h,
                          Json{{"jsonrpc", "2.0"}, {"id", 100 + i}, {"method", "ping"}}.dump());
      bodies[i] = a ? std::to_string(a->status) + " " + a->body : "no answer";
    });
  ASSERT_TRUE(f.page.wait_calls(kClients));
  // Answered last first, each with its own message's id and session.
  for (int i = kClients - 1; i >= 0; --i) {
    auto [call, done] = f.page.call(static_cast<std::size_t>(i));
    HubHookArgs a = read_hook_call(call);
    EXPECT_EQ(a.session.size(), 1u);
    done(page_answered(page_reply_body(a.slot, Json{{"jsonrpc", "2.0"},
                                           {"id", a.message["id"]},
                                           {"result", a.session["id"]}})));
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i)
    EXPECT_EQ(bodies[i],
              "200 " + (Json{{"id", 100 + i}, {"jsonrpc", "2.0"}, {"result", "control:caller" + std::to_string(i)}}).dump());
  EXPECT_EQ(f.control.reply_slots->size(), 0u);
  EXPECT_TRUE(f.page.scripts.empty());
}

// What the page gives back, and what the client then receives. `{slot}` stands for the call's
// own slot id. An answer the command would have refused is dropped: the client then waits for
// the hand-over to end, with "Internal error".
TEST(ControlPageRoute, EachKindOfPageAnswer) {
  const std::string internal = R"({"error":{"code":-32603,"message":"Internal error"},"id":7,"jsonrpc":"2.0"})";
  struct Case {
    const char* name;
    std::function<PageAnswer(std::uint64_t slot)> answer;
    std::string body;
  };
  auto text = [](std::string t) {
    return [t](std::uint64_t slot) {
      std::string s = t;
      for (auto at = s.find("{slot}"); at != std::string::npos; at = s.find("{slot}"))
        s.replace(at, 6, std::to_string(slot));
      return page_answered(s);
    };
  };
  const std::vector<Case> cases = {
      {"an answer", text(R"({"id":{slot},"answer":{"jsonrpc":"2.0","id":7,"result":"pong"}})"),
       R"({"id":7,"jsonrpc":"2.0","result":"pong"})"},
      {"no listener", text(R"({"id":{slot},"answer":{"x":1},"missing":true})"),
       R"({"error":{"code":-32603,"message":"Brevan's hub is not listening"},"id":7,"jsonrpc":"2.0"})"},
      {"the page's null", text(R"({"id":{slot},"answer":null})"),
       R"({"error":{"code":-32603,"message":"No answer"},"id":7,"jsonrpc":"2.0"})"},
      {"missing null counts as absent", text(R"({"id":{slot},"answer":{"ok":1},"missing":null})"), R"({"ok":1})"},
      {"from a window that is not the hub",
       [](std::uint64_t slot) { return page_answered(page_reply_body(slot, Json{{"ok", 1}}), "app-oskelt-1"); }, internal},
      {"not JSON", text(R"({"id":{slot},"answer":)"), internal},
      {"not an object", text(R"([{slot},{"ok":1}])"), internal},
      {"no id", text(R"({"answer":{"ok":1}})"), internal},
      {"a negative id", text(R"({"id":-1,"answer":{"ok":1}})"), internal},
      {"a fractional id", text(R"({"id":{slot}.5,"answer":{"ok":1}})"), internal},
      {"a text id", text(R"({"id":"{slot}","answer":{"ok":1}})"), internal},
      {"no answer member", text(R"({"id":{slot}})"), internal},
      {"missing not a boolean", text(R"({"id":{slot},"answer":{"ok":1},"missing":"yes"})"), internal},
      {"another slot's id", text(R"({"id":999999,"answer":{"ok":1}})"), internal},
      {"the page went", [](std::uint64_t) { return page_ended(PageAnswer::Kind::Gone); }, internal},
      {"no hub window", [](std::uint64_t) { return page_ended(PageAnswer::Kind::NoWindow); }, internal},
  };
  PageRouteFixture f;
  RawHttp c(f.port);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::thread answer([&] {
      ASSERT_TRUE(f.page.wait_calls(i + 1));
      auto [call, done] = f.page.call(i);
      done(cases[i].answer(read_hook_call(call).slot));
    });
    auto a = c.exchange("POST", "/control", f.headers(), R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
    answer.join();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200u);
    EXPECT_EQ(a->body, cases[i].body);
    EXPECT_EQ(f.control.reply_slots->size(), 0u);
  }
  EXPECT_TRUE(f.page.scripts.empty());
}

// A call the page never answers ends with the wait; its answer given afterwards reaches
// nothing, and the next request is served as usual.
TEST(ControlPageRoute, AnAnswerThatNeverComesEndsWithTheWait) {
  PageRouteFixture f;
  RawHttp c(f.port);
  auto a = c.exchange("POST", "/control", f.headers(), R"({"jsonrpc":"2.0","id":"q","method":"ping"})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, R"({"error":{"code":-32603,"message":"Internal error"},"id":"q","jsonrpc":"2.0"})");
  EXPECT_EQ(f.control.reply_slots->size(), 0u);
  auto [late_call, late_done] = f.page.call(0);
  late_done(page_answered(page_reply_body(read_hook_call(late_call).slot, Json{{"late", true}})));
  std::thread answer([&] {
    ASSERT_TRUE(f.page.wait_calls(2));
    auto [call, done] = f.page.call(1);
    done(page_answered(page_reply_body(read_hook_call(call).slot, Json{{"next", true}})));
  });
  auto b = c.exchange("POST", "/control", f.headers(), R"({"jsonrpc":"2.0","id":"r","method":"ping"})");
  answer.join();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, R"({"next":true})");
  EXPECT_EQ(f.control.reply_slots->size(), 0u);
}

// A page that cannot take the call (no extension in it, or no hook there) gets the script,
// the same as before; its answer comes through vt_control_reply.
TEST(ControlPageRoute, NotTakenRunsTheScript) {
  PageRouteFixture f;
  std::thread answer([&] {
    ASSERT_TRUE(f.page.wait_calls(1));
    auto [call, done] = f.page.call(0);
    HubHookArgs a = read_hook_call(call);
    done(page_ended(PageAnswer::Kind::NotTaken));
    std::lock_guard lock(f.page.mu);
    ASSERT_EQ(f.page.scripts.size(), 1u);
    EXPECT_EQ(f.page.scripts[0], hub_script(a.slot, a.message, a.session["id"].get<std::string>()));
    EXPECT_TRUE(vt_control_reply(f.control, "main", a.slot, Json{{"by", "script"}}, false));
  });
  RawHttp c(f.port);
  auto a = c.exchange("POST", "/control", f.headers(), R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  answer.join();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, R"({"by":"script"})");
}

// Two hubs (two servers, each with its own page): their slot ids overlap, yet an answer only
// ever reaches the requests of the hub it came from.
TEST(ControlPageRoute, TwoHubsKeepTheirAnswersApart) {
  PageRouteFixture one;
  PageRouteFixture two;
  std::string first, second;
  std::thread a([&] {
    RawHttp c(one.port);
    auto r = c.exchange("POST", "/control", one.headers(), R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    first = r ? r->body : "no answer";
  });
  std::thread b([&] {
    RawHttp c(two.port);
    auto r = c.exchange("POST", "/control", two.headers(), R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    second = r ? r->body : "no answer";
  });
  ASSERT_TRUE(one.page.wait_calls(1));
  ASSERT_TRUE(two.page.wait_calls(1));
  auto [call_one, done_one] = one.page.call(0);
  auto [call_two, done_two] = two.page.call(0);
  EXPECT_EQ(read_hook_call(call_one).slot, read_hook_call(call_two).slot);
  done_two(page_answered(page_reply_body(read_hook_call(call_two).slot, Json{{"hub", 2}})));
  done_one(page_answered(page_reply_body(read_hook_call(call_one).slot, Json{{"hub", 1}})));
  a.join();
  b.join();
  EXPECT_EQ(first, R"({"hub":1})");
  EXPECT_EQ(second, R"({"hub":2})");
}

}  // namespace
}  // namespace vt::ai
