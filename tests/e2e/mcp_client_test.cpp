// The local MCP server end to end: the official MCP TypeScript SDK client (tests/ai/peers)
// reads connect.json and talks to the real shell, whose hub page answers through the bridge.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "harness.h"
#include "support/http_client.h"
#include "support/peak_rss.h"
#include "support/test_scale.h"
#include "support/trickle_flood.h"

using namespace vt::e2e;
using nlohmann::json;

namespace {
std::string token_in(const fs::path& connect_file) {
  auto j = json::parse(slurp(connect_file), nullptr, false);
  return j.is_object() && j["token"].is_string() ? j["token"].get<std::string>() : std::string();
}

// Every file under `dir` (but `except`) that holds `secret`.
std::vector<std::string> files_holding(const fs::path& dir, const std::string& secret, const fs::path& except) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec) || it->path() == except) continue;
    if (slurp(it->path()).find(secret) != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

// The MCP session's opening request, as a raw client sends it.
std::optional<vt::testing::HttpAnswer> initialize(vt::testing::RawHttp& c, const vt::testing::HeaderList& headers) {
  return c.exchange("POST", "/mcp", headers,
                    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                    R"("capabilities":{},"clientInfo":{"name":"raw","version":"1"}}})");
}

// The shell on the hub fixture. `start` runs it and waits for the hub to report its server
// running; `port` and `headers` then reach that server.
struct HubShell {
  Display display;
  ShellHome home;
  SessionBus bus;
  fs::path site = copy_fixture("mcp_hub", home.dir() / "site") / "app";
  fs::path connect_file = home.dir() / "mcp" / "connect.json";
  std::map<std::string, std::string> env;
  std::optional<Process> shell;
  std::uint16_t port = 0;

  HubShell() {
    install_report_script(site);
    env = home.env(display, site, &bus);
    env["VELTRANE_CONNECT_FILE"] = connect_file.string();
  }
  // Empty when the hub reported its server running; else what went wrong.
  std::string start(const std::string& binary = VT_BINARY) {
    shell.emplace(std::vector<std::string>{binary}, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
    auto report = wait_for_report(display, 60s);
    if (!report) return "no report: " + slurp(home.dir() / "err.txt");
    if ((*report)["running"] != true) return report->dump();
    port = (*report)["port"].get<std::uint16_t>();
    return {};
  }
  vt::testing::HeaderList headers() const {
    return {{"Host", "127.0.0.1:" + std::to_string(port)},
            {"Authorization", "Bearer " + token_in(connect_file)},
            {"Content-Type", "application/json"}};
  }
};
}  // namespace

TEST(McpClient, TheOfficialClientWorksThroughTheHub) {
  fs::path peers = fs::path(VT_SOURCE_DIR) / "tests" / "ai" / "peers";
  ASSERT_TRUE(fs::exists(peers / "node_modules" / "@modelcontextprotocol" / "sdk"))
      << "run `npm ci` in " << peers << " (scripts/test.sh does)";
  Display display;
  ShellHome home;
  SessionBus bus;
  fs::path site = copy_fixture("mcp_hub", home.dir() / "site") / "app";
  install_report_script(site);
  fs::path connect_file = home.dir() / "mcp" / "connect.json";
  auto env = home.env(display, site, &bus);
  env["VELTRANE_CONNECT_FILE"] = connect_file.string();
  Process shell({VT_BINARY}, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  auto report = wait_for_report(display, 60s);
  ASSERT_TRUE(report) << slurp(home.dir() / "err.txt");
  ASSERT_EQ((*report)["running"], true) << report->dump();
  std::string old_token = token_in(connect_file);
  ASSERT_EQ(old_token.size(), 43u);

  auto node_env = env;
  node_env.erase("VELTRANE_CONNECT_FILE");  // the client is given the file, as a user would
  Process client({VT_NODE, (peers / "mcp_client.mjs").string(), connect_file.string()}, node_env, peers,
                 home.dir() / "client-out.txt", home.dir() / "client-err.txt");
  auto status = client.wait(150s);
  std::string client_err = slurp(home.dir() / "client-err.txt");
  ASSERT_EQ(status, 0) << client_err;
  auto r = json::parse(slurp(home.dir() / "client-out.txt"), nullptr, false);
  ASSERT_TRUE(r.is_object()) << slurp(home.dir() / "client-out.txt") << client_err;
  SCOPED_TRACE(r.dump(2));

  // One client's life: initialize (202 for the notification, 405 for the event stream), list,
  // call, ping, end (204); the ended session is not found again.
  EXPECT_EQ(r["serverName"], "e2e-hub");
  EXPECT_THAT(r["exchanges"].get<std::vector<std::string>>(),
              ::testing::UnorderedElementsAre("POST initialize 200", "POST notifications/initialized 202",
                                              "GET null 405", "POST tools/list 200", "POST tools/call 200",
                                              "POST ping 200", "DELETE null 204"));
  EXPECT_EQ(r["tools"], json({"echo", "held", "new_token", "go_quiet"}));
  EXPECT_EQ(r["echo"], json({{"text", "hello"}, {"ownSession", true}}));
  EXPECT_EQ(r["ping"], json::object());
  EXPECT_EQ(r["reuse"], 404);

  // 32 clients at once, answered in reverse order: each gets its own answer in its own session.
  EXPECT_EQ(r["concurrent"], json(std::vector<bool>(32, true)));
  EXPECT_EQ(r["sessionsDistinct"], 32);
  EXPECT_EQ(r["answeredOutOfOrder"], true);

  // A new token: the old one is refused.
  EXPECT_EQ(r["newTokenCall"], "asked");
  EXPECT_EQ(r["tokenChanged"], true);
  EXPECT_EQ(r["oldTokenStatus"], 401);
  std::string new_token = token_in(connect_file);
  EXPECT_EQ(new_token.size(), 43u);
  EXPECT_NE(new_token, old_token);

  // No listener: the call fails with the hub's message, not the client's time-out.
  EXPECT_EQ(r["quiet"], "quiet");
  EXPECT_THAT(r["noListener"].get<std::string>(), ::testing::HasSubstr("Brevan's hub is not listening"));

  shell.stop();
  // Neither token is in any log, output or other file the shell or the client wrote.
  for (const auto& t : {old_token, new_token}) {
    EXPECT_THAT(files_holding(home.dir(), t, connect_file), ::testing::IsEmpty());
    EXPECT_EQ(client_err.find(t), std::string::npos);
  }
}

// Messages reach the hub page as data: members named "__proto__" (however written),
// "constructor" and "toString" arrive as own keys, nothing leaks into the page's prototypes,
// and a name held only under "__proto__" is no name, for the server's checks and the page.
TEST(McpClient, MessagesReachTheHubAsData) {
  Display display;
  ShellHome home;
  SessionBus bus;
  fs::path site = copy_fixture("mcp_hub", home.dir() / "site") / "app";
  install_report_script(site);
  fs::path connect_file = home.dir() / "mcp" / "connect.json";
  auto env = home.env(display, site, &bus);
  env["VELTRANE_CONNECT_FILE"] = connect_file.string();
  Process shell({VT_BINARY}, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  auto report = wait_for_report(display, 60s);
  ASSERT_TRUE(report) << slurp(home.dir() / "err.txt");
  ASSERT_EQ((*report)["running"], true) << report->dump();
  const auto port = (*report)["port"].get<std::uint16_t>();
  const std::string token = token_in(connect_file);
  const vt::testing::HeaderList base = {{"Host", "127.0.0.1:" + std::to_string(port)},
                                        {"Authorization", "Bearer " + token},
                                        {"Content-Type", "application/json"},
                                        {"Accept", "application/json, text/event-stream"}};
  vt::testing::RawHttp c(port);
  auto init = initialize(c, base);
  ASSERT_TRUE(init);
  ASSERT_EQ(init->status, 200u) << init->body;
  auto session = base;
  session.emplace_back("Mcp-Session-Id", init->header("Mcp-Session-Id").value_or(""));
  auto tool_text = [](const vt::testing::HttpAnswer& a) {
    auto j = json::parse(a.body, nullptr, false);
    if (!j.is_object() || !j.contains("result")) return json();
    return json::parse(j["result"]["content"][0]["text"].get<std::string>(), nullptr, false);
  };

  for (std::string proto : {R"("__proto__")", R"("\u005f_proto__")"}) {
    SCOPED_TRACE(proto);
    const std::string call = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"inspect",)" + proto +
                             R"(:{"name":"delete_everything"},"constructor":{"prototype":{"polluted":1}},"toString":"t",)"
                             R"("arguments":{)" + proto + R"(:{"polluted":1},"constructor":{"prototype":{"polluted":1}},)"
                             R"("toString":"x","hasOwnProperty":"y"}}})";
    auto a = c.exchange("POST", "/mcp", session, call);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->status, 200u) << a->body;
    EXPECT_EQ(tool_text(*a),
              json({{"params", {{"keys", {"__proto__", "arguments", "constructor", "name", "toString"}}, {"plain", true}}},
                    {"args", {{"keys", {"__proto__", "constructor", "hasOwnProperty", "toString"}}, {"plain", true}}},
                    {"protoName", "delete_everything"},
                    {"polluted", false}}))
        << a->body;

    // Stateless, named only under "__proto__": with the name in Mcp-Name the server refuses it;
    // without, the page sees no name at all.
    const std::string stateless = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{)" + proto +
                                  R"(:{"name":"delete_everything"},"_meta":{"io.modelcontextprotocol/protocolVersion":)"
                                  R"("2025-06-18"}}})";
    auto headers = base;
    headers.emplace_back("MCP-Protocol-Version", "2025-06-18");
    headers.emplace_back("Mcp-Method", "tools/call");
    auto named = headers;
    named.emplace_back("Mcp-Name", "delete_everything");
    auto refused = c.exchange("POST", "/mcp", named, stateless);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400u);
    EXPECT_THAT(refused->body, ::testing::HasSubstr("Mcp-Name must equal the name in the request."));
    auto unnamed = c.exchange("POST", "/mcp", headers, stateless);
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->status, 400u);  // the page's -32602
    auto j = json::parse(unnamed->body, nullptr, false);
    EXPECT_EQ(j["error"]["data"], json({{"keys", {"__proto__", "_meta"}}, {"name", nullptr}})) << unnamed->body;
  }
  shell.stop();
}

// The hand-over through the web-process extension, with the real page: an app window that
// answers every slot the hub may hold is refused and the held call still gets the hub's own
// answer; a hub document that goes with a call in hand leaves the server serving, and the next
// document answers.
TEST(McpClient, TheHubAloneAnswersAndOutlivesItsDocument) {
  HubShell hub;
  hub.env["G_MESSAGES_DEBUG"] = "vt-fast";
  ASSERT_EQ(hub.start(), "");
  const auto port = hub.port;
  vt::testing::HeaderList base = hub.headers();
  base.emplace_back("Accept", "application/json, text/event-stream");
  vt::testing::RawHttp c(port);
  auto init = initialize(c, base);
  ASSERT_TRUE(init);
  ASSERT_EQ(init->status, 200u) << init->body;
  base.emplace_back("Mcp-Session-Id", init->header("Mcp-Session-Id").value_or(""));
  auto call = [&](int id, const std::string& tool, const json& args) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}}.dump();
  };
  auto tool_text = [](const std::optional<vt::testing::HttpAnswer>& a) -> std::string {
    if (!a) return "no answer";
    auto j = json::parse(a->body, nullptr, false);
    if (!j.is_object() || !j.contains("result")) return a->body;
    return j["result"]["content"][0]["text"].get<std::string>();
  };

  // A call held by the hub, then an app window that answers every slot it can name.
  vt::testing::RawHttp held(port);
  ASSERT_TRUE(held.send(vt::testing::request_text("POST", "/mcp", base, call(2, "held", {{"text", "first"}, {"of", 2}}))));
  EXPECT_EQ(tool_text(c.exchange("POST", "/mcp", base, call(3, "intrude", json::object()))), "opened");
  std::string seen;
  for (int i = 0; i < 300 && seen.empty(); ++i) {
    seen = tool_text(c.exchange("POST", "/mcp", base, call(4, "intruder_result", json::object())));
    if (seen.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(seen, R"(["not_allowed: only the hub"])");
  // The second held call releases both: each gets the hub's answer, not the intruder's.
  auto second = c.exchange("POST", "/mcp", base, call(5, "held", {{"text", "second"}, {"of", 2}}));
  auto first = held.read();
  auto held_text = [&](const std::optional<vt::testing::HttpAnswer>& a) {
    return json::parse(tool_text(a), nullptr, false).value("text", "");
  };
  EXPECT_EQ(held_text(first), "first") << (first ? first->body : "no answer");
  EXPECT_EQ(held_text(second), "second") << (second ? second->body : "no answer");

  // The hub's document goes with a call in hand; the next document takes the next calls.
  vt::testing::RawHttp orphan(port);
  ASSERT_TRUE(orphan.send(vt::testing::request_text("POST", "/mcp", base, call(6, "reload_held", json::object()))));
  std::string pong;
  for (int i = 0; i < 100 && pong != "{}"; ++i) {
    std::this_thread::sleep_for(100ms);
    vt::testing::RawHttp p(port);
    auto a = p.exchange("POST", "/mcp", base, R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
    auto j = a ? json::parse(a->body, nullptr, false) : json();
    if (j.is_object() && j.contains("result")) pong = j["result"].dump();
  }
  EXPECT_EQ(pong, "{}");
  EXPECT_EQ(json::parse(tool_text(c.exchange("POST", "/mcp", base, call(8, "echo", {{"text", "after"}}))), nullptr,
                        false)
                .value("text", ""),
            "after");
  hub.shell->stop();
  // All of the above went over the hub's direct page channel, not the messages.
  EXPECT_NE(slurp(hub.home.dir() / "out.txt").find("a page channel for main"), std::string::npos);
}

// A program whose web-process extension is not there hands each message over by script, as
// before, and the hub's answers still come back, out of order too.
TEST(McpClient, WithoutTheExtensionTheScriptCarriesTheHandOver) {
  HubShell hub;
  fs::path lone = hub.home.dir() / "bin" / "veltrane-brevan";  // no webext folder beside it
  fs::create_directories(lone.parent_path());
  fs::copy_file(VT_BINARY, lone);
  hub.env["G_MESSAGES_DEBUG"] = "vt-fast";
  ASSERT_EQ(hub.start(lone.string()), "");
  const auto port = hub.port;
  const vt::testing::HeaderList base = hub.headers();
  auto call = [](int id, const json& args) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", "held"}, {"arguments", args}}}}.dump();
  };
  vt::testing::RawHttp first(port), second(port);
  ASSERT_TRUE(first.send(vt::testing::request_text("POST", "/control", base, call(1, {{"text", "a"}, {"of", 2}}))));
  auto b = second.exchange("POST", "/control", base, call(2, {{"text", "b"}, {"of", 2}}));
  auto a = first.read();
  auto text_of = [](const std::optional<vt::testing::HttpAnswer>& r) {
    if (!r) return std::string("no answer");
    auto j = json::parse(r->body, nullptr, false);
    if (!j.is_object() || !j.contains("result")) return r->body;
    return json::parse(j["result"]["content"][0]["text"].get<std::string>(), nullptr, false).value("text", "");
  };
  EXPECT_EQ(text_of(a), "a");
  EXPECT_EQ(text_of(b), "b");
  hub.shell->stop();
  EXPECT_EQ(slurp(hub.home.dir() / "out.txt").find("through the extension"), std::string::npos);
}

// Local processes without the token try to hold the shell's MCP server: 664 connections each
// send one byte of a head every 4 s and connect again as soon as they are closed. The official
// client's initialize is answered within 2 s, ten sessions in a row; a request whose body takes
// 7 s after a head with the token is answered; and the shell's memory stays bounded.
TEST(McpClient, ClientsGetInPastTricklingConnections) {
  fs::path peers = fs::path(VT_SOURCE_DIR) / "tests" / "ai" / "peers";
  ASSERT_TRUE(fs::exists(peers / "node_modules" / "@modelcontextprotocol" / "sdk"))
      << "run `npm ci` in " << peers << " (scripts/test.sh does)";
  HubShell hub;
  ASSERT_EQ(hub.start(), "");
  const std::string port = std::to_string(hub.port);
  vt::testing::PeakRss rss(hub.shell->pid());
  ASSERT_GT(rss.base_kib(), 0);
  vt::testing::TrickleFlood flood(hub.port, 664, 4s,
                                  "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                      "\r\nContent-Type: application/json\r\nContent-Length: 48\r\n\r\n",
                                  150s);
  for (int i = 0; i < 1000 && flood.connects() < 664; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(flood.connects(), 664u);
  std::this_thread::sleep_for(1s);

  // The slow body, beside the client's sessions.
  const std::string body = R"({"jsonrpc":"2.0","id":9,"method":"ping"})";
  std::optional<vt::testing::HttpAnswer> slow_answer;
  std::thread slow([&] {
    vt::testing::RawHttp c(hub.port);
    auto text = vt::testing::request_text("POST", "/control", hub.headers(), body);
    if (!c.send(text.substr(0, text.size() - body.size()))) return;
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < body.size(); ++i) {
      std::this_thread::sleep_until(started + 7000ms * static_cast<int>(i + 1) / static_cast<int>(body.size()));
      if (!c.send(body.substr(i, 1))) return;
    }
    slow_answer = c.read(vt::testing::scaled(10s));
  });

  auto node_env = hub.env;
  node_env.erase("VELTRANE_CONNECT_FILE");
  Process client({VT_NODE, (peers / "mcp_initialize.mjs").string(), hub.connect_file.string(), "10", "300"}, node_env,
                 peers, hub.home.dir() / "client-out.txt", hub.home.dir() / "client-err.txt");
  auto status = client.wait(vt::testing::scaled(120s));
  slow.join();
  const auto closed = flood.closed();
  flood.stop();
  const long rise = rss.rise_kib();
  rss.stop();
  ASSERT_EQ(status, 0) << slurp(hub.home.dir() / "client-err.txt");
  auto r = json::parse(slurp(hub.home.dir() / "client-out.txt"), nullptr, false);
  ASSERT_TRUE(r.is_object()) << slurp(hub.home.dir() / "client-out.txt");
  EXPECT_EQ(r["errors"], json::array());
  ASSERT_EQ(r["initializeMs"].size(), 10u) << r.dump();
  const auto limit = vt::testing::scaled(2s).count();
  for (const auto& ms : r["initializeMs"]) {
    ASSERT_TRUE(ms.is_number()) << r.dump();
    EXPECT_LT(ms.get<long>(), limit) << r.dump();
  }
  ASSERT_TRUE(slow_answer);
  EXPECT_EQ(slow_answer->status, 200u);
  EXPECT_EQ(json::parse(slow_answer->body, nullptr, false).value("result", json()), json::object())
      << slow_answer->body;
  EXPECT_GT(closed, 664u);
  EXPECT_LT(rise, 64 * 1024) << "from " << rss.base_kib() << " KiB";
  RecordProperty("shell_rss_rise_kib", static_cast<int>(rise));
  std::cout << "initialize ms: " << r["initializeMs"].dump() << ", shell RSS rise " << rise << " KiB, " << closed
            << " connections closed\n";
  hub.shell->stop();
}
