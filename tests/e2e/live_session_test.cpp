// A live session end to end: an app window's page hosts a session over its own local
// connection through the real bridge, page transport and server thread, in MessagePack; the
// hub's transport is refused.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.h"

using namespace vt::e2e;
using nlohmann::json;

// The page does the work and the test judges it from outside: a copied fixture site is completed,
// the shell runs on it, and the page's single JSON report is checked after the shell has stopped.
TEST(LiveSessionEndToEnd, AnAppPageHostsASessionOverItsLocalConnection) {
  const fs::path msgpack = fs::path(VT_TEST_PACKAGES) / "@msgpack" / "msgpack" / "dist.umd" / "msgpack.min.js";
  ASSERT_TRUE(fs::exists(msgpack)) << "run `npm ci` in tests/ first";
  Display display;
  ShellHome home;
  fs::path site = copy_fixture("live_session", home.dir() / "site");
  install_report_script(site / "app");
  fs::copy_file(msgpack, site / "app" / "msgpack.min.js");
  // The report script and the MessagePack bundle must already be in the app folder, since the page
  // can load as soon as the shell starts.
  Process shell({VT_BINARY}, home.env(display, site / "app"), home.dir(), home.dir() / "out.txt",
                home.dir() / "err.txt");
  auto r = wait_for_report(display, 120s);
  shell.stop();
  ASSERT_TRUE(r) << slurp(home.startup_log()) << slurp(home.dir() / "err.txt");
  SCOPED_TRACE(r->dump(2));
  EXPECT_FALSE(r->contains("timedOut"));
  EXPECT_FALSE(r->contains("error"));
  EXPECT_EQ((*r)["hub"], json({{"reason", "not_allowed: app windows only"}, {"code", 0}}));
  EXPECT_EQ((*r)["events"], json::array({"open"}));
  // A missing member reads as null here, and get<int>() on null throws, which also fails the test.
  EXPECT_GE((*r)["welcome"]["c"].get<int>(), 1);
  EXPECT_EQ((*r)["welcome"]["role"], "host");
  EXPECT_EQ((*r)["welcome"]["session"].get<std::string>().size(), 16u);
  EXPECT_EQ((*r)["code"]["code"].get<std::string>().size(), 8u);
  EXPECT_EQ((*r)["code"]["tag"].get<std::string>().size(), 2u);
  EXPECT_EQ((*r)["pong"], 4242);
  // Array equality fixes order and count: commit 1 has length 307200, commit 2 has length 2, and a
  // third would fail.
  EXPECT_EQ((*r)["commits"], json::array({json({{"n", 1}, {"length", 300 * 1024}, {"same", true}}),
                                          json({{"n", 2}, {"length", 2}, {"same", false}})}));
  // Through a const reference, operator[] requires the key to exist; it cannot insert a null.
  const json& s = (*r)["session"];
  EXPECT_EQ(s["running"], true);
  EXPECT_GT(s["port"].get<int>(), 0);
  EXPECT_TRUE(s["addrs"].is_array());
  EXPECT_EQ(s["app"], "oskelt");
}
