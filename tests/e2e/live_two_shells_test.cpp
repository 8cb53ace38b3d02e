// Live sessions between two real shells, each in its own network namespace of a veth pair
// with its own display, bus and home: shell A's app page hosts; shell B's app page joins with
// the script joiner through the shell's join socket at A's veth address, beside the
// independent Python joiner. Also: B's hub finds A's offer by mDNS (each namespace with its own
// daemon), A hands the session over to B's page, and B's page joins through the website's relay
// (a stand-in on A's side) with the room key A's page registered.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "site_namespace.h"
#include "support/relay_standin.h"
#include "two_shells.h"

using namespace vt::e2e;
using nlohmann::json;

namespace {

// The site's pages with the script joiner, its packages and the role they play.
std::function<void(const fs::path&)> with_role(const json& role) {
  return [role](const fs::path& app) {
    const fs::path packages(VT_TEST_PACKAGES);
    for (const char* p : {"@noble/curves", "@noble/ciphers", "@noble/hashes", "@msgpack/msgpack"}) {
      fs::create_directories(app / "node_modules" / p);
      fs::copy(packages / p, app / "node_modules" / p, fs::copy_options::recursive);
    }
    fs::copy_file(fs::path(VT_LIVE_PEERS) / "live_joiner.mjs", app / "live_joiner.mjs");
    write_file(app / "role.js",
               "window.VT_TWO = " + role.dump() + ";\nwindow.VT_LABELS = " + slurp(VT_LIVE_LABELS_FILE) + ";\n");
  };
}

// The independent Python joiner, run in a shell's namespace; its output goes to that shell's home.
std::unique_ptr<Process> python_joiner(const ShellBox& beside, const std::string& code, const std::string& scenario,
                                       const std::string& url) {
  auto argv = beside.ns->wrap();
  for (std::string w : {std::string(VT_PYTHON), std::string(VT_LIVE_PEERS "/session_joiner.py"),
                        std::string(VT_LIVE_LABELS_FILE), code, scenario, url, std::string("oskelt")})
    argv.push_back(w);
  const fs::path dir = beside.home.dir();
  return std::make_unique<Process>(argv, std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, dir,
                                   dir / ("joiner-" + scenario + ".out"), dir / ("joiner-" + scenario + ".err"));
}

std::unique_ptr<TwoShells> two_shells(bool with_mdns, std::string& why, vt::testing::VethOptions options = {}) {
  try {
    return std::make_unique<TwoShells>(std::move(options), with_mdns);
  } catch (const std::exception& e) {
    why = e.what();
    return nullptr;
  }
}

// Everything worth reading when a step did not come: both shells' logs and window titles.
std::string story(ShellBox& a, ShellBox& b) {
  return "\n--- shell A, titles " + json(a.display.window_titles()).dump() + "\n" + a.logs() +
         "\n--- shell B, titles " + json(b.display.window_titles()).dump() + "\n" + b.logs();
}

bool packages_installed() { return fs::exists(fs::path(VT_TEST_PACKAGES) / "@noble" / "curves"); }

using Env = std::map<std::string, std::string>;

// Starts a shell on the fixture whose pages play `role`.
void start_page(TwoShells& two, ShellBox& box, const json& role, const Env& env = {}) {
  two.start(box, "live_two_shells", with_role(role), env);
}

// Starts shell A's app page in `role` and answers the `words` words after `prefix` its title
// shows once it is ready to be joined (none when it never does).
std::optional<std::vector<std::string>> host_in_a(TwoShells& two, const json& role, const std::string& prefix = "INVITE ",
                                                  std::size_t words = 2, const Env& env = {}) {
  start_page(two, two.a(), role, env);
  return two.a().title_words(prefix, words);
}

// Starts shell B's app page in `role` (a joiner); true once the host has let it in.
bool join_in_b(TwoShells& two, const json& role) {
  start_page(two, two.b(), role);
  return two.b().title_words("WELCOMED ", 1).has_value();
}

// Both pages finished what they came for.
void expect_no_failure(const json& ra, const json& rb) {
  for (const json* r : {&ra, &rb}) {
    EXPECT_FALSE(r->contains("timedOut"));
    EXPECT_FALSE(r->contains("error"));
  }
}

// The host's edit reached the joiner and the joiner's the host, in one order on both sides.
void expect_one_edit_each(const json& ra, const json& rb) {
  const json& commits = ra["commits"];
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(rb["commits"], commits);
  std::set<int> from{commits[0][1].get<int>(), commits[1][1].get<int>()};
  EXPECT_EQ(from, (std::set<int>{ra["me"].get<int>(), rb["welcome"]["c"].get<int>()}));
}

}  // namespace

TEST(LiveTwoShells, AScriptJoinerInTheOtherShellAndThePythonJoinerShareEveryCommit) {
  ASSERT_TRUE(packages_installed()) << "run `npm ci` in tests/ first";
  std::string why;
  auto two = two_shells(false, why);
  if (!two) GTEST_SKIP() << why;
  ShellBox& a = two->a();
  ShellBox& b = two->b();
  auto invite = host_in_a(*two, {{"role", "host"}, {"scenario", "crowd"}});
  ASSERT_TRUE(invite) << story(a, b);
  const std::string url = "ws://" + a.ip + ":" + (*invite)[0] + "/live";

  ASSERT_TRUE(join_in_b(*two, {{"role", "join"}, {"scenario", "crowd"}, {"url", url}, {"code", (*invite)[1]}}))
      << story(a, b);
  auto py = python_joiner(b, (*invite)[1], "crowd", url);

  auto ra = a.report(90s);
  auto rb = b.report(30s);
  const auto py_status = py->wait(30s);
  const std::string told = story(a, b) + "\n--- python joiner\n" + slurp(b.home.dir() / "joiner-crowd.err");
  b.process->stop();
  a.process->stop();
  ASSERT_TRUE(ra && rb) << told;
  SCOPED_TRACE("host " + ra->dump() + "\njoiner " + rb->dump());
  ASSERT_EQ(py_status, 0) << told;
  const json rp = json::parse(slurp(b.home.dir() / "joiner-crowd.out"));
  expect_no_failure(*ra, *rb);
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
  EXPECT_EQ(per_client,
            (std::map<int, int>{
                {(*ra)["me"].get<int>(), 2}, {(*rb)["welcome"]["c"].get<int>(), 2}, {rp["c"].get<int>(), 2}}));
  EXPECT_EQ((*rb)["commits"], commits);
  EXPECT_EQ(rp["commits"], commits);
}

TEST(LiveTwoShells, TheHubFindsTheOtherShellsOfferAndItsAppWindowJoinsThere) {
  ASSERT_TRUE(packages_installed()) << "run `npm ci` in tests/ first";
  std::string why;
  auto two = two_shells(true, why);
  if (!two) GTEST_SKIP() << why;
  ShellBox& a = two->a();
  ShellBox& b = two->b();
  auto invite = host_in_a(*two, {{"role", "host"}, {"scenario", "mdns"}, {"tag", "K7"}});
  ASSERT_TRUE(invite) << story(a, b) << a.mdns->log();

  // The person types the code; where the session runs, the hub finds on the network.
  start_page(*two, b, {{"role", "browse"}, {"scenario", "mdns"}, {"tag", "k7"}, {"code", (*invite)[1]}});
  auto rb = b.report(150s);
  auto ra = a.report(30s);
  const std::string told = story(a, b);
  b.process->stop();
  a.process->stop();
  ASSERT_TRUE(ra && rb) << told << b.mdns->log();
  SCOPED_TRACE("host " + ra->dump() + "\njoiner " + rb->dump());
  expect_no_failure(*ra, *rb);
  const int port = std::stoi((*invite)[0]);
  EXPECT_EQ((*rb)["found"], json({{"addr", a.ip}, {"port", port}, {"app", "oskelt"}, {"rows", 1}}));
  EXPECT_EQ((*rb)["url"], "ws://" + a.ip + ":" + (*invite)[0] + "/live");
  EXPECT_EQ((*rb)["welcome"]["role"], "editor");
  expect_one_edit_each(*ra, *rb);
}

TEST(LiveTwoShells, TheHostHandsTheSessionToThePageInTheOtherShellAndThePythonJoinerFollows) {
  ASSERT_TRUE(packages_installed()) << "run `npm ci` in tests/ first";
  std::string why;
  auto two = two_shells(false, why);
  if (!two) GTEST_SKIP() << why;
  ShellBox& a = two->a();
  ShellBox& b = two->b();
  auto invite = host_in_a(*two, {{"role", "host"}, {"scenario", "handover"}});
  ASSERT_TRUE(invite) << story(a, b);
  const std::string url = "ws://" + a.ip + ":" + (*invite)[0] + "/live";

  ASSERT_TRUE(join_in_b(*two, {{"role", "join"}, {"scenario", "handover"}, {"url", url}, {"code", (*invite)[1]}}))
      << story(a, b);
  // The Python joiner runs beside the old host, so its way to the new one crosses the link.
  auto py = python_joiner(a, (*invite)[1], "handover", url);

  auto ra = a.report(90s);
  auto rb = b.report(60s);
  const auto py_status = py->wait(30s);
  const std::string told = story(a, b) + "\n--- python joiner\n" + slurp(a.home.dir() / "joiner-handover.err");
  b.process->stop();
  a.process->stop();
  ASSERT_TRUE(ra && rb) << told;
  SCOPED_TRACE("old host " + ra->dump() + "\nnew host " + rb->dump());
  ASSERT_EQ(py_status, 0) << told;
  const json rp = json::parse(slurp(a.home.dir() / "joiner-handover.out"));
  SCOPED_TRACE("python " + rp.dump());
  expect_no_failure(*ra, *rb);
  const int page_c = (*rb)["welcome"]["c"].get<int>();
  const int py_c = rp["c"].get<int>();
  // The state came in chunks from the old host, the first with its length and the relay flag.
  const json& handover = (*rb)["handover"];
  EXPECT_EQ(handover["from"], (*ra)["me"]);
  // The Python joiner's two edits of 150,000 bytes each make the state longer than one chunk.
  EXPECT_EQ(handover["of"], 2);
  EXPECT_GT(handover["bytes"].get<int>(), 300000);
  EXPECT_EQ(handover["indexes"], json::array({0, 1}));
  EXPECT_EQ(handover["sizes"], json::array({262144, handover["bytes"].get<int>() - 262144}));
  EXPECT_EQ(handover["relay"], false);
  EXPECT_EQ(handover["later"], false);
  // B started from it and told the old host where it runs: everyone else heard "moved".
  const json& started = (*rb)["started"];
  EXPECT_EQ(started["running"], true);
  EXPECT_EQ(started["app"], "oskelt");
  EXPECT_EQ(started["addrs"], json::array({b.ip}));
  const json moved{{"addrs", json::array({b.ip})}, {"port", started["port"]}, {"host", page_c}};
  EXPECT_EQ(rp["moved"], moved) << "the Python joiner's connection was encrypted: no ticket";
  EXPECT_EQ((*ra)["moved"],
            json({{"addrs", moved["addrs"]}, {"port", moved["port"]}, {"host", page_c}, {"ticket", true}}));
  // The page hosts the same session as its old client, and the others came back to it.
  EXPECT_EQ((*rb)["resumed"]["c"], page_c);
  EXPECT_EQ((*rb)["resumed"]["role"], "host");
  EXPECT_EQ((*rb)["resumed"]["same"], true) << "the session id carries over";
  EXPECT_EQ(rp["role"], "editor");
  // The old host's page was not encrypted: its ticket came with "moved", it rejoined with it
  // and is an editor now.
  const int old_c = (*ra)["me"].get<int>();
  EXPECT_EQ((*ra)["rejoined"], json({{"c", old_c}, {"role", "editor"}, {"same", true}}));
  EXPECT_EQ((*rb)["back"], json::array({old_c, py_c}));
  // Edits go on after the old q.
  EXPECT_EQ(rp["before"], json::array({1, 2}));
  EXPECT_EQ(rp["after"], 3);
  EXPECT_EQ((*rb)["after"], json::array({json::array({3, py_c, 3})}));
}

TEST(LiveTwoShells, APageInTheOtherShellJoinsThroughTheRelayWithTheRoomKeyAndEdits) {
  ASSERT_TRUE(packages_installed()) << "run `npm ci` in tests/ first";
  // Both computers find the website's host at A's veth address, where the relay stand-in
  // answers with a certificate from a test CA both shells trust.
  const auto site_at = built_site();
  vt::testing::VethOptions net;
  net.hosts_a = {{site_at.host, net.a_addr.substr(0, net.a_addr.find('/'))}};
  net.hosts_b = net.hosts_a;
  std::string why;
  auto two = two_shells(false, why, net);
  if (!two) GTEST_SKIP() << why;
  ShellBox& a = two->a();
  ShellBox& b = two->b();
  vt::testing::TestCa ca(a.home.dir() / "ca");
  const auto leaf = ca.issue("relay", site_at.host);
  vt::testing::RelayStandIn relay(&leaf, site_at.port, a.ns->wrap(), a.ip);
  const Env trust{{"SSL_CERT_FILE", ca.cert().string()}};

  const std::string site = "wss://" + std::string(VT_SITE_URL).substr(std::string("https://").size());
  const std::string key = "key:rk:00ff10e2a9b8c7d6e5f4030201fedcba:relay:ABCDEFGH";
  auto ready = host_in_a(*two,
                         {{"role", "host"}, {"scenario", "relay"}, {"code", key},
                          {"relay", site + "/live/relay/host/ABCDEFGH"}},
                         "RELAY READY ", 1, trust);
  ASSERT_TRUE(ready) << story(a, b);
  EXPECT_EQ((*ready)[0], "ABCDEFGH");
  const std::string url = site + "/live/relay/join/ABCDEFGH";
  // Its one edit follows the welcome at once, so the pages' reports are what the test waits for.
  start_page(*two, b, {{"role", "join"}, {"scenario", "relay"}, {"url", url}, {"code", key}}, trust);

  auto ra = a.report(90s);
  auto rb = b.report(30s);
  const std::string told = story(a, b);
  b.process->stop();
  a.process->stop();
  ASSERT_TRUE(ra && rb) << told;
  SCOPED_TRACE("host " + ra->dump() + "\njoiner " + rb->dump());
  expect_no_failure(*ra, *rb);
  EXPECT_EQ((*ra)["start"], nullptr);
  EXPECT_EQ((*ra)["relay"][0], json({{"state", "ready"}, {"room", "ABCDEFGH"}}));
  // B's page came in through the relay, paired with the room key and was let in as an editor.
  EXPECT_EQ((*rb)["url"], url);
  EXPECT_EQ((*rb)["welcome"]["role"], "editor");
  EXPECT_EQ((*ra)["joins"],
            json::array({{{"c", (*rb)["welcome"]["c"]}, {"name", "Js"}, {"via", "relay"}}}));
  EXPECT_EQ(relay.take("hello").at("ticket"), "page-ticket");
  EXPECT_EQ(relay.take("joiner_open").at("channel"), 1);
  expect_one_edit_each(*ra, *rb);
}
