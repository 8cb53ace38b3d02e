// Live sessions between two real shells, each in its own network namespace of a veth pair
// with its own display, bus and home: shell A's app page hosts; shell B's app page joins with
// the script joiner through the shell's join socket at A's veth address, beside the
// independent Python joiner. Also: B's hub finds A's offer by mDNS (each namespace with its own
// daemon), and A hands the session over to B's page.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "harness.h"
#include "support/mdns_daemon.h"
#include "support/veth_pair.h"

using namespace vt::e2e;
using nlohmann::json;
using vt::testing::VethPair;

namespace {

// One real shell in a namespace: its own display, session bus and home.
struct Shell {
  Display display;
  SessionBus bus;
  ShellHome home;
  fs::path site;
  std::unique_ptr<Process> process;

  // The fixture site with the script joiner, its packages and the role the pages play.
  void prepare(const json& role) {
    site = copy_fixture("live_two_shells", home.dir() / "site");
    const fs::path app = site / "app";
    install_report_script(app);
    const fs::path packages(VT_TEST_PACKAGES);
    for (const char* p : {"@noble/curves", "@noble/ciphers", "@noble/hashes", "@msgpack/msgpack"}) {
      fs::create_directories(app / "node_modules" / p);
      fs::copy(packages / p, app / "node_modules" / p, fs::copy_options::recursive);
    }
    fs::copy_file(fs::path(VT_LIVE_PEERS) / "live_joiner.mjs", app / "live_joiner.mjs");
    write_file(app / "role.js", "window.VT_TWO = " + role.dump() + ";\nwindow.VT_LABELS = " +
                                    slurp(VT_LIVE_LABELS_FILE) + ";\n");
  }

  void start(const vt::testing::NetNamespace& ns, std::map<std::string, std::string> extra_env = {}) {
    auto env = home.env(display, site / "app", &bus);
    for (auto& [k, v] : extra_env) env[k] = v;
    auto argv = ns.wrap();
    argv.push_back(VT_BINARY);
    process = std::make_unique<Process>(argv, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  }

  std::string logs() const { return slurp(home.startup_log()) + slurp(home.dir() / "err.txt"); }
};

// The words after `prefix` in the first window title that starts with it.
std::optional<std::vector<std::string>> title_words(const Display& display, const std::string& prefix) {
  for (const auto& t : display.window_titles()) {
    if (!t.starts_with(prefix)) continue;
    std::istringstream in(t.substr(prefix.size()));
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> wait_words(const Display& display, const std::string& prefix,
                                                   std::size_t count, std::chrono::milliseconds timeout) {
  std::optional<std::vector<std::string>> words;
  wait_until([&] { return (words = title_words(display, prefix)) && words->size() == count; }, timeout);
  if (words && words->size() != count) words.reset();
  return words;
}

// The independent Python joiner, run in a namespace.
std::unique_ptr<Process> python_joiner(const vt::testing::NetNamespace& ns, const ShellHome& home,
                                       const std::string& code, const std::string& scenario, const std::string& url) {
  auto argv = ns.wrap();
  for (std::string w : {std::string(VT_PYTHON), std::string(VT_LIVE_PEERS "/session_joiner.py"),
                        std::string(VT_LIVE_LABELS_FILE), code, scenario, url, std::string("oskelt")})
    argv.push_back(w);
  return std::make_unique<Process>(argv, std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, home.dir(),
                                   home.dir() / ("joiner-" + scenario + ".out"),
                                   home.dir() / ("joiner-" + scenario + ".err"));
}

std::unique_ptr<VethPair> make_pair_or_skip() {
  try {
    return std::make_unique<VethPair>();
  } catch (const std::exception& e) {
    return nullptr;
  }
}

}  // namespace

TEST(LiveTwoShells, AScriptJoinerInTheOtherShellAndThePythonJoinerShareEveryCommit) {
  ASSERT_TRUE(fs::exists(fs::path(VT_TEST_PACKAGES) / "@noble" / "curves")) << "run `npm ci` in tests/ first";
  auto veth = make_pair_or_skip();
  if (!veth) GTEST_SKIP() << "network namespaces cannot be made here";
  Shell a, b;
  a.prepare({{"role", "host"}, {"scenario", "crowd"}});
  a.start(veth->a());
  auto invite = wait_words(a.display, "INVITE ", 2, 120s);
  ASSERT_TRUE(invite) << a.logs();
  const std::string url = "ws://" + veth->a_ip() + ":" + (*invite)[0] + "/live";

  b.prepare({{"role", "join"}, {"scenario", "crowd"}, {"url", url}, {"code", (*invite)[1]}});
  b.start(veth->b());
  ASSERT_TRUE(wait_words(b.display, "WELCOMED ", 1, 120s)) << b.logs() << json(b.display.window_titles()).dump();
  auto py = python_joiner(veth->b(), a.home, (*invite)[1], "crowd", url);

  auto ra = wait_for_report(a.display, 90s);
  auto rb = wait_for_report(b.display, 30s);
  const auto py_status = py->wait(30s);
  b.process->stop();
  a.process->stop();
  ASSERT_TRUE(ra) << a.logs();
  ASSERT_TRUE(rb) << b.logs();
  SCOPED_TRACE("host " + ra->dump() + "\njoiner " + rb->dump());
  ASSERT_EQ(py_status, 0) << slurp(a.home.dir() / "joiner-crowd.err");
  const json rp = json::parse(slurp(a.home.dir() / "joiner-crowd.out"));
  for (const json* r : {&*ra, &*rb}) {
    EXPECT_FALSE(r->contains("timedOut"));
    EXPECT_FALSE(r->contains("error"));
  }
  EXPECT_EQ((*rb)["url"], url);
  EXPECT_EQ((*rb)["welcome"]["role"], "editor");
  // Six commits, two from each of the three, q without gap, the same for everyone.
  const json& commits = (*ra)["commits"];
  ASSERT_EQ(commits.size(), 6u);
  std::map<int, int> per_client;
  for (std::size_t i = 0; i < commits.size(); ++i) {
    EXPECT_EQ(commits[i][0].get<std::uint64_t>(), i + 1);
    ++per_client[commits[i][1].get<int>()];
  }
  EXPECT_EQ(per_client, (std::map<int, int>{{(*ra)["me"].get<int>(), 2},
                                            {(*rb)["welcome"]["c"].get<int>(), 2},
                                            {rp["c"].get<int>(), 2}}));
  EXPECT_EQ((*rb)["commits"], commits);
  EXPECT_EQ(rp["commits"], commits);
}

TEST(LiveTwoShells, TheHubFindsTheOtherShellsOfferAndItsAppWindowJoinsThere) {
  ASSERT_TRUE(fs::exists(fs::path(VT_TEST_PACKAGES) / "@noble" / "curves")) << "run `npm ci` in tests/ first";
  auto veth = make_pair_or_skip();
  if (!veth) GTEST_SKIP() << "network namespaces cannot be made here";
  std::unique_ptr<vt::testing::MdnsDaemon> mdns_a, mdns_b;
  try {
    mdns_a = std::make_unique<vt::testing::MdnsDaemon>(veth->a());
    mdns_b = std::make_unique<vt::testing::MdnsDaemon>(veth->b());
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  Shell a, b;
  a.prepare({{"role", "host"}, {"scenario", "mdns"}, {"tag", "K7"}});
  a.start(veth->a(), {{"DBUS_SYSTEM_BUS_ADDRESS", mdns_a->bus_address()}});
  auto invite = wait_words(a.display, "INVITE ", 2, 120s);
  ASSERT_TRUE(invite) << a.logs() << mdns_a->log();

  // The person types the code; where the session runs, the hub finds on the network.
  b.prepare({{"role", "browse"}, {"scenario", "mdns"}, {"tag", "k7"}, {"code", (*invite)[1]}});
  b.start(veth->b(), {{"DBUS_SYSTEM_BUS_ADDRESS", mdns_b->bus_address()}});
  auto rb = wait_for_report(b.display, 150s);
  auto ra = wait_for_report(a.display, 30s);
  b.process->stop();
  a.process->stop();
  ASSERT_TRUE(rb) << b.logs() << mdns_b->log();
  ASSERT_TRUE(ra) << a.logs();
  SCOPED_TRACE("host " + ra->dump() + "\njoiner " + rb->dump());
  for (const json* r : {&*ra, &*rb}) {
    EXPECT_FALSE(r->contains("timedOut"));
    EXPECT_FALSE(r->contains("error"));
  }
  const int port = std::stoi((*invite)[0]);
  EXPECT_EQ((*rb)["found"], json({{"addr", veth->a_ip()}, {"port", port}, {"app", "oskelt"}, {"rows", 1}}));
  EXPECT_EQ((*rb)["url"], "ws://" + veth->a_ip() + ":" + (*invite)[0] + "/live");
  EXPECT_EQ((*rb)["welcome"]["role"], "editor");
  // The host's edit reached the joiner and the joiner's the host, in one order.
  const json& commits = (*ra)["commits"];
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ((*rb)["commits"], commits);
  std::set<int> from{commits[0][1].get<int>(), commits[1][1].get<int>()};
  EXPECT_EQ(from, (std::set<int>{(*ra)["me"].get<int>(), (*rb)["welcome"]["c"].get<int>()}));
}

TEST(LiveTwoShells, TheHostHandsTheSessionToThePageInTheOtherShellAndThePythonJoinerFollows) {
  ASSERT_TRUE(fs::exists(fs::path(VT_TEST_PACKAGES) / "@noble" / "curves")) << "run `npm ci` in tests/ first";
  auto veth = make_pair_or_skip();
  if (!veth) GTEST_SKIP() << "network namespaces cannot be made here";
  Shell a, b;
  a.prepare({{"role", "host"}, {"scenario", "handover"}});
  a.start(veth->a());
  auto invite = wait_words(a.display, "INVITE ", 2, 120s);
  ASSERT_TRUE(invite) << a.logs();
  const std::string url = "ws://" + veth->a_ip() + ":" + (*invite)[0] + "/live";

  b.prepare({{"role", "join"}, {"scenario", "handover"}, {"url", url}, {"code", (*invite)[1]}});
  b.start(veth->b());
  ASSERT_TRUE(wait_words(b.display, "WELCOMED ", 1, 120s)) << b.logs() << json(b.display.window_titles()).dump();
  // The Python joiner runs beside the old host, so its way to the new one crosses the link.
  auto py = python_joiner(veth->a(), a.home, (*invite)[1], "handover", url);

  auto ra = wait_for_report(a.display, 90s);
  auto rb = wait_for_report(b.display, 60s);
  const auto py_status = py->wait(30s);
  b.process->stop();
  a.process->stop();
  ASSERT_TRUE(ra) << a.logs();
  ASSERT_TRUE(rb) << b.logs();
  SCOPED_TRACE("old host " + ra->dump() + "\nnew host " + rb->dump());
  ASSERT_EQ(py_status, 0) << slurp(a.home.dir() / "joiner-handover.err");
  const json rp = json::parse(slurp(a.home.dir() / "joiner-handover.out"));
  SCOPED_TRACE("python " + rp.dump());
  for (const json* r : {&*ra, &*rb}) {
    EXPECT_FALSE(r->contains("timedOut"));
    EXPECT_FALSE(r->contains("error"));
  }
  const int page_c = (*rb)["welcome"]["c"].get<int>();
  const int py_c = rp["c"].get<int>();
  // The state came in chunks from the old host, the first with its length and the relay flag.
  const json& handover = (*rb)["handover"];
  EXPECT_EQ(handover["from"], (*ra)["me"]);
  EXPECT_GE(handover["of"].get<int>(), 1);
  EXPECT_GT(handover["bytes"].get<int>(), 0);
  EXPECT_EQ(handover["relay"], false);
  EXPECT_EQ(handover["later"], false);
  // B started from it and told the old host where it runs: everyone else heard "moved".
  const json& started = (*rb)["started"];
  EXPECT_EQ(started["running"], true);
  EXPECT_EQ(started["app"], "oskelt");
  EXPECT_EQ(started["addrs"], json::array({veth->b_ip()}));
  const json moved{{"addrs", json::array({veth->b_ip()})}, {"port", started["port"]}, {"host", page_c}};
  EXPECT_EQ(rp["moved"], moved) << "the Python joiner's connection was encrypted: no ticket";
  EXPECT_EQ((*ra)["moved"], json({{"addrs", moved["addrs"]}, {"port", moved["port"]}, {"host", page_c}, {"ticket", true}}));
  // The page hosts the same session as its old client, and the Python joiner came back to it.
  EXPECT_EQ((*rb)["resumed"]["c"], page_c);
  EXPECT_EQ((*rb)["resumed"]["role"], "host");
  EXPECT_EQ((*rb)["resumed"]["same"], true) << "the session id carries over";
  EXPECT_EQ(rp["role"], "editor");
  EXPECT_EQ((*rb)["back"], json::array({py_c}));
  // Edits go on after the old q.
  EXPECT_EQ(rp["before"], json::array({1, 2}));
  EXPECT_EQ(rp["after"], 3);
  EXPECT_EQ((*rb)["after"], json::array({json::array({3, py_c, 3})}));
}
