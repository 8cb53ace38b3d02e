// The relay link end to end: the program as built, in a namespace whose hosts file names the
// website's host as loopback, where the relay stand-in answers on the website's port with a
// certificate from a test CA. The host page starts the relay and hears its notices across a
// dropped link.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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
    GTEST_SKIP() << "network namespaces cannot be made here: " << e.what();
  }
  Display display;
  ShellHome home;
  vt::testing::TestCa ca(home.dir() / "ca");
  auto leaf = ca.issue("relay", site_at.host);
  vt::testing::RelayStandIn relay(&leaf, site_at.port, ns->wrap());
  relay.op({{"op", "auto"}, {"drop_after_ready", 1}});

  fs::path site = copy_fixture("live_relay", home.dir() / "site");
  install_report_script(site / "app");
  fs::copy_file(msgpack, site / "app" / "msgpack.min.js");
  const std::string relay_url = "wss://" + std::string(VT_SITE_URL).substr(8) + "/live/relay/host/ABCDEFGH";
  std::ofstream(site / "app" / "relay.js") << "window.RELAY_URL = " << json(relay_url).dump() << ";\n";

  auto env = home.env(display, site / "app");
  env["SSL_CERT_FILE"] = ca.cert().string();
  auto argv = ns->wrap();
  argv.push_back(VT_BINARY);
  std::optional<json> r;
  {
    Process shell(argv, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
    r = wait_for_report(display, 120s);
    shell.stop();
  }
  ASSERT_TRUE(r) << slurp(home.startup_log()) << slurp(home.dir() / "err.txt");
  SCOPED_TRACE(r->dump(2));
  EXPECT_FALSE(r->contains("timedOut"));
  EXPECT_FALSE(r->contains("error"));
  EXPECT_EQ((*r)["start"], nullptr);
  EXPECT_EQ((*r)["relay"], json::array({{{"state", "ready"}, {"room", "ABCDEFGH"}},
                                         {{"state", "reconnecting"}},
                                         {{"state", "ready"}, {"room", "ABCDEFGH"}}}));
  EXPECT_EQ(relay.take("hello").at("ticket"), "page-ticket");
  EXPECT_EQ(relay.take("hello").at("ticket"), "page-ticket");
}
