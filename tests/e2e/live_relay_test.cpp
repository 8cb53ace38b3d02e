// The relay link end to end: the program as built, in a namespace whose hosts file names the
// website's host as loopback, where the relay stand-in answers on the website's port with a
// certificate from a test CA. The host page starts the relay and hears its notices across a
// dropped link; a joiner that pairs through the relay with the page's room key edits there.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "harness.h"
#include "site_namespace.h"
#include "support/netns.h"
#include "support/relay_standin.h"

using namespace vt::e2e;
using nlohmann::json;

TEST(LiveRelayEndToEnd, TheHostPageHearsTheLinkComeUpDropAndComeBack) {
  const fs::path msgpack = fs::path(VT_TEST_PACKAGES) / "@msgpack" / "msgpack" / "dist.umd" / "msgpack.min.js";
  ASSERT_TRUE(fs::exists(msgpack)) << "run `npm ci` in tests/ first";
  auto site_at = built_site();
  std::unique_ptr<vt::testing::NetNamespace> ns;
  try {
    ns = std::make_unique<vt::testing::NetNamespace>(std::map<std::string, std::string>{{site_at.host, "127.0.0.1"}});
  } catch (const std::exception& e) {
    // A machine that does not permit namespaces skips the test instead of failing it.
    GTEST_SKIP() << "network namespaces cannot be made here: " << e.what();
  }
  Display display;
  ShellHome home;
  vt::testing::TestCa ca(home.dir() / "ca");
  auto leaf = ca.issue("relay", site_at.host);
  vt::testing::RelayStandIn relay(&leaf, site_at.port, ns->wrap());
  // This is sent before the shell starts, so that the very first link already falls under the drop
  // rule.
  relay.op({{"op", "auto"}, {"drop_after_ready", 1}});

  fs::path site = copy_fixture("live_relay", home.dir() / "site");
  install_report_script(site / "app");
  fs::copy_file(msgpack, site / "app" / "msgpack.min.js");
  const std::string relay_url = "wss://" + std::string(VT_SITE_URL).substr(8) + "/live/relay/host/ABCDEFGH";
  // dump() quotes and escapes the URL as a JavaScript string literal. The temporary stream closes
  // at the end of the statement, so the script is complete on disk before the shell loads the
  // page.
  std::ofstream(site / "app" / "relay.js") << "window.RELAY_URL = " << json(relay_url).dump() << ";\n";

  auto env = home.env(display, site / "app");
  env["SSL_CERT_FILE"] = ca.cert().string();
  auto argv = ns->wrap();
  argv.push_back(VT_BINARY);
  std::optional<json> r;
  {
    Process shell(argv, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
    // The report is read from the display, so it has to be fetched while the shell is still
    // running.
    r = wait_for_report(display, 120s);
    shell.stop();
  }
  ASSERT_TRUE(r) << slurp(home.startup_log()) << slurp(home.dir() / "err.txt");
  SCOPED_TRACE(r->dump(2));
  EXPECT_FALSE(r->contains("timedOut"));
  EXPECT_FALSE(r->contains("error"));
  EXPECT_EQ((*r)["start"], nullptr);
  // The whole array is compared, so an extra notice, a different order or another room after the
  // reconnect fails the test.
  EXPECT_EQ((*r)["relay"], json::array({{{"state", "ready"}, {"room", "ABCDEFGH"}},
                                         {{"state", "reconnecting"}},
                                         {{"state", "ready"}, {"room", "ABCDEFGH"}}}));
  // One hello is expected for the first link and one for the link after the drop, both carrying
  // the page's ticket.
  EXPECT_EQ(relay.take("hello").at("ticket"), "page-ticket");
  EXPECT_EQ(relay.take("hello").at("ticket"), "page-ticket");
}

// Page and joiner get the same room key by separate ways, the page from relay.js and the joiner
// from its command line. The key id, secret and context must agree in both places, as must the
// room in the two URLs.
TEST(LiveRelayEndToEnd, AJoinerPairsThroughTheRelayWithThePagesRoomKeyAndEdits) {
  const fs::path msgpack = fs::path(VT_TEST_PACKAGES) / "@msgpack" / "msgpack" / "dist.umd" / "msgpack.min.js";
  ASSERT_TRUE(fs::exists(msgpack)) << "run `npm ci` in tests/ first";
  auto site_at = built_site();
  std::unique_ptr<vt::testing::NetNamespace> ns;
  try {
    ns = std::make_unique<vt::testing::NetNamespace>(std::map<std::string, std::string>{{site_at.host, "127.0.0.1"}});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "network namespaces cannot be made here: " << e.what();
  }
  Display display;
  ShellHome home;
  vt::testing::TestCa ca(home.dir() / "ca");
  auto leaf = ca.issue("relay", site_at.host);
  vt::testing::RelayStandIn relay(&leaf, site_at.port, ns->wrap());

  fs::path site = copy_fixture("live_relay_join", home.dir() / "site");
  install_report_script(site / "app");
  fs::copy_file(msgpack, site / "app" / "msgpack.min.js");
  const std::string host = std::string(VT_SITE_URL).substr(8);
  const std::string context = "relay:ABCDEFGH";
  const std::string secret_hex = "0026e9eef342d895ec7122fd3b3f3f74";  // 16 bytes, a zero and a 0xff among them
  json secret = json::array();
  // Each step turns two hex digits into one number, so "00ff10" becomes 0, 255, 16 and the 32
  // digits give 16 array entries.
  for (std::size_t i = 0; i < secret_hex.size(); i += 2) secret.push_back(std::stoi(secret_hex.substr(i, 2), nullptr, 16));
  std::ofstream(site / "app" / "relay.js")
      << "window.RELAY_URL = " << json("wss://" + host + "/live/relay/host/ABCDEFGH").dump() << ";\n"
      << "window.ROOM_KEY = " << json({{"kid", "rk"}, {"secret", secret}, {"context", context}}).dump() << ";\n";

  auto env = home.env(display, site / "app");
  env["SSL_CERT_FILE"] = ca.cert().string();
  auto argv = ns->wrap();
  argv.push_back(VT_BINARY);
  std::optional<json> r;
  // The -1 also stands for a joiner that did not finish in time, so it can never pass for exit
  // code 0.
  int joiner = -1;
  {
    Process shell(argv, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
    // The joiner starts only once the page's title says the relay is ready, since until then there
    // is no hosted room for it to join.
    const bool ready = wait_until(
        [&] {
          for (const auto& t : display.window_titles())
            if (t == "RELAY READY") return true;
          return false;
        },
        120s);
    ASSERT_TRUE(ready) << slurp(home.startup_log()) << slurp(home.dir() / "err.txt");
    // The joiner runs where the website's name is the stand-in, and trusts the test CA.
    auto joiner_argv = ns->wrap();
    // The context has a colon of its own, so the argument reads key:rk:<hex>:relay:ABCDEFGH and
    // everything after the third colon belongs to the context.
    for (std::string w : {std::string(VT_PYTHON), std::string(VT_LIVE_PEERS "/session_joiner.py"), std::string(VT_LIVE_LABELS_FILE),
                          "key:rk:" + secret_hex + ":" + context, std::string("edit"),
                          "wss://" + host + "/live/relay/join/ABCDEFGH", std::string("oskelt")})
      joiner_argv.push_back(w);
    Process p(joiner_argv, {{"SSL_CERT_FILE", ca.cert().string()}}, home.dir(), home.dir() / "joiner.out",
              home.dir() / "joiner.err");
    joiner = p.wait(60s).value_or(-1);
    r = wait_for_report(display, 60s);
    shell.stop();
  }
  // This check does not end the test, so a failed joiner still lets the page's report be examined
  // below.
  EXPECT_EQ(joiner, 0) << slurp(home.dir() / "joiner.err");
  ASSERT_TRUE(r) << slurp(home.dir() / "err.txt");
  SCOPED_TRACE(r->dump(2));
  EXPECT_FALSE(r->contains("timedOut"));
  EXPECT_FALSE(r->contains("error"));
  EXPECT_EQ((*r)["start"], nullptr);
  EXPECT_EQ((*r)["joined"]["name"], "Py");
  EXPECT_EQ(relay.take("hello").at("ticket"), "page-ticket");
  // The joiner's channel came and went through the host's link.
  EXPECT_EQ(relay.take("joiner_open").at("channel"), 1);
  // The page saw the joiner's three edits committed, in the order the joiner saw them.
  std::istringstream out(slurp(home.dir() / "joiner.out"));
  std::string word;
  out >> word;
  ASSERT_EQ(word, "commits");
  const json& commits = (*r)["commits"];
  ASSERT_EQ(commits.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // If the joiner printed fewer than three numbers, the failed read leaves 0 here and the
    // comparison uses that.
    std::uint64_t q = 0;
    out >> q;
    EXPECT_EQ(commits[i]["q"].get<std::uint64_t>(), q);
    // The page's n values must run 1, 2, 3 with no gap or repeat.
    EXPECT_EQ(commits[i]["n"].get<int>(), static_cast<int>(i + 1));
    EXPECT_EQ(commits[i]["c"], (*r)["joined"]["c"]);
  }
}
