// Requests to the local network end to end: the hub page of the suite reads an MTConnect agent,
// stores a machine key in the Secret Service and uploads to a machine with it, and asks for a
// scanner, through the real program. Everything runs again in a network namespace of its own
// whose loopback holds private addresses, with its own X server, session bus and keyring.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "harness.h"
#include "support/keyring_daemon.h"
#include "support/private_lan.h"
#include "support/rerun_self.h"

using namespace vt::e2e;
using nlohmann::json;

namespace {

constexpr const char* kKey = "Mk3-Key-e2e-5b7d1c";

std::string replaced(std::string text, const std::string& marker, const std::string& value) {
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
    text.replace(at, marker.size(), value);
  return text;
}

}  // namespace

TEST(LanRequestsEndToEnd, TheHubReadsAnAgentAndUploadsWithAStoredKey) {
  if (!vt::testing::in_lan()) {
    if (!vt::testing::keyring_programs_present()) GTEST_SKIP() << "gnome-keyring-daemon or secret-tool is missing";
    ASSERT_TRUE(vt::testing::can_make_lan()) << "cannot make a network namespace";
    EXPECT_EQ(vt::testing::rerun("LanRequestsEndToEnd.TheHubReadsAnAgentAndUploadsWithAStoredKey", "VT_LAN_NS=1",
                                 "unshare -n"),
              0);
    return;
  }
  ASSERT_TRUE(vt::testing::bring_up_lan());
  vt::testing::LanPeer peer(vt::testing::kV4);
  ASSERT_GT(peer.port(), 0);

  Display display;
  ShellHome home;
  SessionBus bus;
  // The keyring of this run lives in the test's home, on the test's bus.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  ::setenv("HOME", home.dir().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.dir() / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", home.dir().c_str(), 1);
  vt::testing::KeyringDaemon keyring;
  ASSERT_TRUE(keyring.serving());

  fs::path site = copy_fixture("lan_requests", home.dir() / "site");
  install_report_script(site / "app");
  std::string page = slurp(site / "app" / "index.html");
  page = replaced(replaced(page, "@PORT@", std::to_string(peer.port())), "@KEY@", kKey);
  write_file(site / "app" / "index.html", page);
  auto env = home.env(display, site / "app", &bus);
  env["XDG_RUNTIME_DIR"] = home.dir().string();
  Process shell({VT_BINARY}, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  auto r = wait_for_report(display, 120s);
  shell.stop();
  const std::string log = slurp(home.startup_log());
  const std::string out = slurp(home.dir() / "out.txt") + slurp(home.dir() / "err.txt");
  ASSERT_TRUE(r) << log << out;
  SCOPED_TRACE(r->dump(2));

  EXPECT_EQ((*r)["current"]["status"], 200);
  EXPECT_EQ((*r)["current"]["ok"], true);
  EXPECT_EQ((*r)["current"]["streams"], true);
  EXPECT_EQ((*r)["gone"]["status"], 404);
  EXPECT_EQ((*r)["gone"]["text"], "no such device");
  EXPECT_EQ((*r)["moved"]["status"], 302);
  EXPECT_TRUE((*r)["big"]["error"].get<std::string>().starts_with("network: "));
  EXPECT_EQ((*r)["loopback"]["error"], "not_allowed: that is not an address on your local network");
  EXPECT_EQ((*r)["keySet"], nullptr);
  EXPECT_EQ((*r)["keyHas"], true);
  EXPECT_EQ((*r)["upload"]["status"], 201);
  EXPECT_EQ((*r)["upload"]["headers"], json({{"content-type", "application/json"}}));
  EXPECT_EQ((*r)["refused"]["error"], "not_allowed: that is not a machine upload path");
  EXPECT_EQ((*r)["forget"], nullptr);
  EXPECT_EQ((*r)["keyHasAfter"], false);
  EXPECT_EQ((*r)["scanner"]["error"], "not_found: that scanner was not found on this network; look again");
  // No avahi-daemon answers here (the browse that finds one is in lan_peers_test.cpp).
  EXPECT_TRUE((*r)["browse"].value("error", "").starts_with("mdns: ")) << "no avahi-daemon answers the browse here";

  auto requests = peer.requests();
  std::optional<json> upload;
  for (const auto& q : requests)
    if (q["method"] == "POST") upload = q;
  ASSERT_TRUE(upload);
  EXPECT_EQ((*upload)["target"], "/api/files/local");
  EXPECT_EQ((*upload)["body"], "G28");
  bool key_sent = false;
  for (const auto& h : (*upload)["headers"]) key_sent = key_sent || (h[0] == "X-Api-Key" && h[1] == kKey);
  EXPECT_TRUE(key_sent);
  // The refused target never reached the machine.
  for (const auto& q : requests) EXPECT_EQ(q["target"].get<std::string>().find("%2e"), std::string::npos);
  // The key went to the machine and nowhere else.
  EXPECT_EQ(r->dump().find(kKey), std::string::npos);
  EXPECT_EQ(log.find(kKey), std::string::npos);
  EXPECT_EQ(out.find(kKey), std::string::npos);
  keyring.stop();
  if (::testing::Test::HasFailure()) std::exit(1);
}
