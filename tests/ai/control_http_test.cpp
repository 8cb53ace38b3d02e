// The server over real sockets on 127.0.0.1 (an ephemeral port), with the hub answered in
// process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "ai/control_pipeline.h"
#include "ai/control_server.h"
#include "support/http_client.h"
#include "support/peak_rss.h"
#include "support/test_scale.h"
#include "support/trickle_flood.h"

namespace vt::ai {
namespace {

using vt::testing::HeaderList;
using vt::testing::RawHttp;

const std::string kToken = "Zm9vYmFyYmF6cXV4MTIzNDU2Nzg5MGFiY2RlZmdoaWpr";

struct Served {
  std::mutex mu;
  std::vector<std::function<void(HubResult)>> held;  // answers kept back
  std::atomic<bool> hold{false};
  std::atomic<std::uint64_t> next{0};
  std::shared_ptr<ControlServer> server;

  explicit Served(ServerLimits limits = {}) {
    HubLink link;
    link.forward = [this](const Json& m, const std::string&, std::function<void(HubResult)> done) {
      if (hold) {
        std::lock_guard lock(mu);
        held.push_back(std::move(done));
      } else {
        done(HubResult::of(Json{{"id", m.value("id", Json())}, {"jsonrpc", "2.0"}, {"result", m.value("method", "")}}));
      }
      return ++next;
    };
    link.drop = [](std::uint64_t) {};
    auto s = ControlServer::start(0, 1, kToken, limits, link);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    server = std::move(*s);
  }
  ~Served() { server->halt(); }
  std::uint16_t port() const { return server->port(); }
  HeaderList headers() const {
    return {{"Host", "127.0.0.1:" + std::to_string(port())},
            {"Authorization", "Bearer " + kToken},
            {"Content-Type", "application/json"}};
  }
};

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

TEST(ControlHttp, KeepAliveAndAnswersInOrder) {
  Served s;
  RawHttp c(s.port());
  for (int i = 0; i < 3; ++i) {
    auto a = c.exchange("POST", "/control", s.headers(), kPing);
    ASSERT_TRUE(a) << c.last_error.message();
    EXPECT_EQ(a->status, 200u);
    EXPECT_EQ(a->body, R"({"id":1,"jsonrpc":"2.0","result":"ping"})");
    EXPECT_EQ(a->header_list(),
              "Cache-Control=no-store|X-Content-Type-Options=nosniff|Content-Type=application/json|Content-Length=" +
                  std::to_string(a->body.size()) + "|");
  }
  // Pipelined requests each get their own answer, in order.
  std::string two = vt::testing::request_text("POST", "/control", s.headers(), kPing) +
                    vt::testing::request_text("POST", "/control", s.headers(),
                                              R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  ASSERT_TRUE(c.send(two));
  EXPECT_EQ(c.read()->body, R"({"id":1,"jsonrpc":"2.0","result":"ping"})");
  EXPECT_EQ(c.read()->body, R"({"id":2,"jsonrpc":"2.0","result":"tools/list"})");
}

// What came with the head is parsed at once and the rest read later: a request cut anywhere,
// or a second one behind it cut anywhere, is still read whole.
TEST(ControlHttp, RequestsCutAnywhereAreReadWhole) {
  Served s;
  const std::string one = vt::testing::request_text("POST", "/control", s.headers(), kPing);
  const std::string two = one + vt::testing::request_text("POST", "/control", s.headers(),
                                                          R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  const std::size_t head_end = one.find("\r\n\r\n") + 4;
  struct Case {
    const char* name;
    const std::string* text;
    std::size_t cut;
  };
  const Case cases[] = {
      {"after the first byte", &one, 1},
      {"inside the head", &one, head_end - 3},
      {"at the head's end", &one, head_end},
      {"inside the body", &one, head_end + 5},
      {"before the last byte", &one, one.size() - 1},
      {"inside the second head", &two, one.size() + 10},
      {"inside the second body", &two, two.size() - 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttp conn(s.port());
    ASSERT_TRUE(conn.send(c.text->substr(0, c.cut)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(conn.send(c.text->substr(c.cut)));
    auto a = conn.read();
    ASSERT_TRUE(a) << conn.last_error.message();
    EXPECT_EQ(a->body, R"({"id":1,"jsonrpc":"2.0","result":"ping"})");
    if (c.text == &two) {
      auto b = conn.read();
      ASSERT_TRUE(b) << conn.last_error.message();
      EXPECT_EQ(b->body, R"({"id":2,"jsonrpc":"2.0","result":"tools/list"})");
    }
  }
  // A chunked body, its last chunk later.
  RawHttp conn(s.port());
  std::string head = "POST /control HTTP/1.1\r\n";
  for (const auto& [n, v] : s.headers()) head += n + ": " + v + "\r\n";
  head += "Transfer-Encoding: chunked\r\n\r\n";
  const std::string first = kPing.substr(0, 10), rest = kPing.substr(10);
  char sizes[2][16];
  std::snprintf(sizes[0], sizeof sizes[0], "%zx\r\n", first.size());
  std::snprintf(sizes[1], sizeof sizes[1], "%zx\r\n", rest.size());
  ASSERT_TRUE(conn.send(head + sizes[0] + first + "\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(conn.send(std::string(sizes[1]) + rest + "\r\n0\r\n\r\n"));
  auto a = conn.read();
  ASSERT_TRUE(a) << conn.last_error.message();
  EXPECT_EQ(a->body, R"({"id":1,"jsonrpc":"2.0","result":"ping"})");
}

TEST(ControlHttp, RefusalsOverTheWire) {
  Served s;
  std::string port = std::to_string(s.port());
  auto with = [&](std::string name, std::string value) {
    auto h = s.headers();
    bool replaced = false;
    for (auto& [n, v] : h)
      if (n == name) v = value, replaced = true;
    if (!replaced) h.emplace_back(name, value);
    return h;
  };
  struct Case {
    std::string name;
    std::string method, target;
    HeaderList headers;
    unsigned status;
    std::string extra;  // a header that must be there, "Name=value"
  };
  auto twice = [&](std::string name, std::string value) {
    auto h = s.headers();
    h.emplace_back(std::move(name), std::move(value));
    return h;
  };
  // A refusal before the token ends the connection; one after it keeps the connection.
  std::vector<Case> cases = {
      {"foreign host", "POST", "/mcp", with("Host", "evil.example:" + port), 403, "Connection=close"},
      {"own origin", "POST", "/mcp", with("Origin", "http://127.0.0.1:" + port), 403, "Connection=close"},
      {"bad token", "POST", "/mcp", with("Authorization", "Bearer x"), 401,
       "WWW-Authenticate=Bearer realm=\"Veltrane Brevan\"|Connection=close"},
      {"no token", "POST", "/mcp", {s.headers()[0], s.headers()[2]}, 401, "Connection=close"},
      {"two hosts", "POST", "/mcp", twice("Host", "evil.example:" + port), 400, "Connection=close"},
      {"two hosts, the second right", "POST", "/mcp",
       {{"Host", "evil.example"}, {"Host", "127.0.0.1:" + port}, s.headers()[1], s.headers()[2]}, 400,
       "Connection=close"},
      {"two tokens", "POST", "/mcp", twice("Authorization", "Bearer " + kToken), 400, "Connection=close"},
      {"two origins", "POST", "/mcp", [&] {
         auto h = twice("Origin", "x");
         h.emplace_back("origin", "x");
         return h;
       }(), 400, "Connection=close"},
      {"get", "GET", "/mcp", s.headers(), 405, "Allow=POST, DELETE"},
      {"lower-case post", "post", "/control", s.headers(), 200, ""},
      {"query", "POST", "/mcp?", s.headers(), 400, ""},
  };
  for (const auto& cs : cases) {
    RawHttp c(s.port());
    auto a = c.exchange(cs.method, cs.target, cs.headers, kPing);
    ASSERT_TRUE(a) << cs.name;
    EXPECT_EQ(a->status, cs.status) << cs.name << " " << a->body;
    if (!cs.extra.empty()) {
      EXPECT_NE(a->header_list().find(cs.extra), std::string::npos) << cs.name << " " << a->header_list();
    }
    const bool closing = cs.extra.find("Connection=close") != std::string::npos;
    if (closing) {
      EXPECT_TRUE(c.ends_within(std::chrono::seconds(10))) << cs.name;
    } else {
      EXPECT_EQ(c.exchange("POST", "/control", s.headers(), kPing)->status, 200u) << cs.name;
    }
  }
  RawHttp c(s.port());
  // MCP sessions over the wire: initialize, use, DELETE (204), then 404.
  auto init = c.exchange("POST", "/mcp", s.headers(), R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  auto sid = init->header("Mcp-Session-Id");
  ASSERT_TRUE(sid);
  auto named = with("Mcp-Session-Id", *sid);
  EXPECT_EQ(c.exchange("POST", "/mcp", named, R"({"jsonrpc":"2.0","method":"notifications/initialized"})")->status,
            202u);
  auto del = c.exchange("DELETE", "/mcp", named);
  EXPECT_EQ(del->status, 204u);
  EXPECT_EQ(del->header_list(), "Cache-Control=no-store|X-Content-Type-Options=nosniff|");
  EXPECT_EQ(c.exchange("POST", "/mcp", named, kPing)->status, 404u);
}

TEST(ControlHttp, LargeBodiesAndHeads) {
  Served s;
  {
    // A 5 MB sender reads its 413 before the connection ends.
    RawHttp c(s.port());
    std::string body(5'000'000, ' ');
    std::thread sender([&] { c.send(vt::testing::request_text("POST", "/mcp", s.headers(), body)); });
    auto a = c.read();
    sender.join();
    ASSERT_TRUE(a) << c.last_error.message();
    EXPECT_EQ(a->status, 413u);
    EXPECT_EQ(a->body, R"({"error":{"code":-32000,"message":"Too large"},"id":null,"jsonrpc":"2.0"})");
    EXPECT_EQ(a->header("Connection"), "close");
  }
  {
    // Exactly 4 MiB is read and parsed.
    RawHttp c(s.port());
    std::string body = kPing + std::string(4'194'304 - kPing.size(), ' ');
    auto a = c.exchange("POST", "/control", s.headers(), body);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200u);
  }
  {
    // A head over 16 KiB: a bare 431, then the end.
    RawHttp c(s.port());
    auto h = s.headers();
    h.emplace_back("X-Pad", std::string(17'000, 'a'));
    auto a = c.exchange("POST", "/control", h, kPing);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 431u);
    EXPECT_EQ(a->header_list(), "Content-Length=0|");
    EXPECT_TRUE(c.ends_within(std::chrono::seconds(5)));
  }
}

TEST(ControlHttp, SlowHeadIsClosedWhileOthersAreServed) {
  ServerLimits limits;
  limits.head_time = std::chrono::milliseconds(400);
  Served s(limits);
  RawHttp slow(s.port());
  std::string text = vt::testing::request_text("POST", "/control", s.headers(), kPing);
  std::atomic<bool> ended{false};
  std::thread dribble([&] {
    for (char ch : text) {
      if (!slow.send(std::string_view(&ch, 1))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (ended) break;
    }
  });
  RawHttp quick(s.port());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(quick.exchange("POST", "/control", s.headers(), kPing)->status, 200u);
  bool closed = slow.ends_within(std::chrono::seconds(10));
  ended = true;
  dribble.join();
  EXPECT_TRUE(closed);
}

TEST(ControlHttp, StopKeepsTheAnswerInFlight) {
  Served s;
  s.hold = true;
  RawHttp c(s.port());
  ASSERT_TRUE(c.send(vt::testing::request_text("POST", "/control", s.headers(), kPing)));
  for (int i = 0; i < 500; ++i) {
    std::lock_guard lock(s.mu);
    if (!s.held.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  RawHttp idle(s.port());
  s.server->stop();
  EXPECT_TRUE(idle.ends_within(std::chrono::seconds(5)));
  {
    std::lock_guard lock(s.mu);
    ASSERT_EQ(s.held.size(), 1u);
    s.held[0](HubResult::of(Json{{"late", true}}));
  }
  auto a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, R"({"late":true})");
  EXPECT_TRUE(c.ends_within(std::chrono::seconds(5)));
  // Nothing listens any more.
  EXPECT_THROW(RawHttp again(s.port()), std::exception);
}

// A process without the token cannot take the server's connections: token-less requests are
// answered and closed, and a connection that never sends the token is closed after its short
// deadline, long before the idle time an authorised connection has.
TEST(ControlHttp, TokenlessConnectionsDoNotHoldTheServer) {
  ServerLimits limits;
  limits.idle_time = std::chrono::minutes(10);
  limits.head_time = std::chrono::minutes(10);
  limits.body_time = std::chrono::minutes(10);
  limits.unauthorised_time = std::chrono::milliseconds(300);
  Served s(limits);
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
  auto tokenless = s.headers();
  tokenless.erase(tokenless.begin() + 1);
  struct Case {
    const char* name;
    std::function<void(RawHttp&)> occupy;
  };
  std::vector<Case> cases = {
      {"keep-alive posts without a token",
       [&](RawHttp& c) { ASSERT_TRUE(c.send(vt::testing::request_text("POST", "/mcp", tokenless, init))); }},
      {"connections that send nothing", [](RawHttp&) {}},
      {"a head that never ends",
       [&](RawHttp& c) { ASSERT_TRUE(c.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n")); }},
      {"a token-less head whose body never comes",
       [&](RawHttp& c) { ASSERT_TRUE(c.send("POST /mcp HTTP/1.1\r\nContent-Length: 100\r\n\r\n{")); }},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::vector<std::unique_ptr<RawHttp>> held;
    for (std::size_t i = 0; i < limits.max_connections; ++i) {
      held.push_back(std::make_unique<RawHttp>(s.port()));
      cs.occupy(*held.back());
    }
    RawHttp client(s.port());
    auto a = client.exchange("POST", "/mcp", s.headers(), init);
    ASSERT_TRUE(a) << client.last_error.message();
    EXPECT_EQ(a->status, 200u);
    EXPECT_TRUE(a->header("Mcp-Session-Id"));
    // The authorised connection keeps its place.
    EXPECT_EQ(client.exchange("POST", "/control", s.headers(), kPing)->status, 200u);
    for (auto& h : held) EXPECT_TRUE(h->ends_within(std::chrono::seconds(30)));
  }
}

// Local processes without the token hold every place of the server: each connection sends one
// byte of a head every 4 s and connects again as soon as it is closed, far more of them than
// there are places. A client with the token is never queued behind them: its initialize is
// answered at once, every time; a body that comes slowly after a head with the token has the
// body's full time; the connections of clients with the token keep their places throughout;
// and the memory of the process hosting the server stays bounded.
TEST(ControlHttp, ClientsWithTheTokenGetInPastTricklingConnections) {
  using namespace std::chrono_literals;
  Served s;  // the shell's own limits
  const std::string port = std::to_string(s.port());
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
  vt::testing::PeakRss rss(0);
  vt::testing::TrickleFlood flood(s.port(), 664, 4s,
                                  "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                      "\r\nContent-Type: application/json\r\nContent-Length: 48\r\n\r\n",
                                  120s);
  // Every one of them connected: the places are taken and the listener's queue holds the rest.
  for (int i = 0; i < 1000 && flood.connects() < 664; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(flood.connects(), 664u);
  std::this_thread::sleep_for(1s);

  // A body that takes 7 s after a head with the token.
  const std::string body = R"({"jsonrpc":"2.0","id":9,"method":"slow/body"})";
  std::optional<vt::testing::HttpAnswer> slow_answer;
  std::thread slow([&] {
    RawHttp c(s.port());
    auto text = vt::testing::request_text("POST", "/control", s.headers(), body);
    const std::size_t head_end = text.size() - body.size();
    if (!c.send(text.substr(0, head_end))) return;
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < body.size(); ++i) {
      std::this_thread::sleep_until(started + 7000ms * static_cast<int>(i + 1) / static_cast<int>(body.size()));
      if (!c.send(body.substr(i, 1))) return;
    }
    slow_answer = c.read(vt::testing::scaled(5s));
  });

  // Ten clients one after the other, each on a connection of its own.
  std::vector<std::unique_ptr<RawHttp>> clients;
  std::string times;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const auto t0 = std::chrono::steady_clock::now();
    clients.push_back(std::make_unique<RawHttp>(s.port()));
    RawHttp& c = *clients.back();
    // (No ASSERT before the slow sender is joined.)
    auto a = c.send(vt::testing::request_text("POST", "/mcp", s.headers(), init)) ? c.read(vt::testing::scaled(4s))
                                                                                   : std::nullopt;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    if (!a) {
      ADD_FAILURE() << c.last_error.message() << " after " << took.count() << " ms";
      break;
    }
    EXPECT_EQ(a->status, 200u) << a->body;
    EXPECT_TRUE(a->header("Mcp-Session-Id"));
    EXPECT_LT(took, vt::testing::scaled(2s));
    times += std::to_string(took.count()) + " ";
    std::this_thread::sleep_for(300ms);
  }
  slow.join();
  ASSERT_TRUE(slow_answer);
  EXPECT_EQ(slow_answer->status, 200u);
  EXPECT_EQ(slow_answer->body, R"({"id":9,"jsonrpc":"2.0","result":"slow/body"})");
  // Each client's connection is still its own, seconds of churn later.
  for (auto& c : clients) {
    auto a = c->exchange("POST", "/control", s.headers(), kPing);
    ASSERT_TRUE(a) << c->last_error.message();
    EXPECT_EQ(a->status, 200u);
  }
  // The server did close token-less connections to let the clients in, and holds no more than
  // its limit.
  EXPECT_GT(flood.closed(), 664u);
  EXPECT_LE(s.server->open_connections(), ServerLimits{}.max_connections);
  flood.stop();
  const long rise = rss.rise_kib();
  std::cout << "initialize answered after (ms): " << times << "; " << flood.closed()
            << " token-less connections closed; resident memory rose " << rise << " KiB\n";
  // The sanitizer keeps freed memory back for a while: its figure is not the program's.
  if (!vt::testing::kUnderSanitizer) {
    EXPECT_LT(rise, 64 * 1024) << "from " << rss.base_kib() << " KiB";
  }
}

// Clients that showed the token are never closed to make room: when they hold every place a
// newcomer waits in the listener's queue, token-less peers included, and is served once a place
// is free. With one place left, token-less peers churn through it and a client with the token
// still gets in each time.
TEST(ControlHttp, PlacesOfClientsWithTheTokenAreNeverTaken) {
  using namespace std::chrono_literals;
  ServerLimits limits;
  limits.max_connections = 4;
  Served s(limits);
  const std::string port = std::to_string(s.port());
  std::vector<std::unique_ptr<RawHttp>> holders;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(std::make_unique<RawHttp>(s.port()));
    ASSERT_EQ(holders.back()->exchange("POST", "/control", s.headers(), kPing)->status, 200u);
  }
  {
    vt::testing::TrickleFlood flood(s.port(), 20, 4s, "POST /control HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n",
                                    60s);
    for (int i = 0; i < 1000 && flood.connects() < 20; ++i) std::this_thread::sleep_for(10ms);
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(round);
      RawHttp c(s.port());
      auto a = c.exchange("POST", "/control", s.headers(), kPing);
      ASSERT_TRUE(a) << c.last_error.message();
      EXPECT_EQ(a->status, 200u);
    }
    EXPECT_GT(flood.closed(), 0u);
    // The fourth place taken by a client with the token too: now the peers wait.
    holders.push_back(std::make_unique<RawHttp>(s.port()));
    ASSERT_EQ(holders.back()->exchange("POST", "/control", s.headers(), kPing)->status, 200u);
    const auto closed = flood.closed();
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(flood.closed(), closed + 4);  // at most the ones that were closing already
    for (auto& h : holders) EXPECT_EQ(h->exchange("POST", "/control", s.headers(), kPing)->status, 200u);
  }
  // A newcomer with the token waits while every place is held, and is served once one frees.
  RawHttp waiting(s.port());
  ASSERT_TRUE(waiting.send(vt::testing::request_text("POST", "/control", s.headers(), kPing)));
  EXPECT_FALSE(waiting.read(300ms));
  holders.pop_back();
  auto a = waiting.read(vt::testing::scaled(5s));
  ASSERT_TRUE(a) << waiting.last_error.message();
  EXPECT_EQ(a->status, 200u);
}

// A head without the valid token is answered from the head alone, before its body, without a
// 100 Continue, and ends its connection.
TEST(ControlHttp, HeadsWithoutTheTokenAreAnsweredAtOnce) {
  Served s;
  const std::string host = "127.0.0.1:" + std::to_string(s.port());
  struct Case {
    const char* name;
    std::string head;
    unsigned status;
  };
  const Case cases[] = {
      {"no token, body still to come",
       "POST /mcp HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n",
       401},
      {"wrong token, waiting for 100 Continue",
       "POST /mcp HTTP/1.1\r\nHost: " + host +
           "\r\nAuthorization: Bearer " + std::string(kToken.size(), 'x') +
           "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 1000\r\n\r\n",
       401},
      {"the token in lower case", "POST /mcp HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: bearer " + kToken +
                                      "\r\nContent-Length: 1000\r\n\r\n",
       401},
      {"no token, another path", "POST /x HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 1000\r\n\r\n", 404},
      {"no token, foreign host", "POST /mcp HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 1000\r\n\r\n", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttp conn(s.port());
    ASSERT_TRUE(conn.send(c.head));
    auto a = conn.read(vt::testing::scaled(std::chrono::seconds(2)));
    ASSERT_TRUE(a) << conn.last_error.message();
    EXPECT_EQ(a->status, c.status) << a->body;
    EXPECT_EQ(a->header("Connection"), "close");
    EXPECT_TRUE(conn.ends_within(vt::testing::scaled(std::chrono::seconds(2))));
  }
  // With the token the body is awaited, and a wrong path keeps the connection as before.
  RawHttp conn(s.port());
  auto a = conn.exchange("POST", "/x", s.headers(), kPing);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 404u);
  EXPECT_FALSE(a->header("Connection"));
  EXPECT_EQ(conn.exchange("POST", "/control", s.headers(), kPing)->status, 200u);
}

TEST(ControlHttp, HubTimeoutAnswersInternalError) {
  ServerLimits limits;
  limits.hub_wait = std::chrono::milliseconds(200);
  Served s(limits);
  s.hold = true;
  RawHttp c(s.port());
  auto a = c.exchange("POST", "/control", s.headers(), R"({"jsonrpc":"2.0","id":4,"method":"ping"})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, R"({"error":{"code":-32603,"message":"Internal error"},"id":4,"jsonrpc":"2.0"})");
}

}  // namespace
}  // namespace vt::ai
