// App windows end to end: the hub opens app windows, their gates refuse, the list and the
// notices follow them, and an app window cannot do what only the hub may.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "harness.h"

using namespace vt::e2e;
using nlohmann::json;

TEST(AppWindows, TheHubOpensAppWindowsAndTheGatesRefuseWithTheirTexts) {
  Display display;
  ShellHome home;
  fs::path site = copy_fixture("windows", home.dir() / "site") / "app";
  install_report_script(site);
  Process shell({VT_BINARY}, home.env(display, site), home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  auto report = wait_for_report(display, 90s);
  ASSERT_TRUE(report) << slurp(home.dir() / "err.txt") << slurp(home.startup_log());
  const json& r = *report;
  SCOPED_TRACE(r.dump(2));

  EXPECT_EQ(r["first"], json::parse(R"({"ok":{"id":"app-oskelt-1"}})"));
  EXPECT_EQ(r["second"], json::parse(R"({"ok":{"id":"app-oskelt-2"}})"));
  // The closed window's number is not given again.
  EXPECT_EQ(r["third"], json::parse(R"({"ok":{"id":"app-oskelt-3"}})"));

  const json& g = r["gates"];
  EXPECT_EQ(g["upper"]["error"], "unknown app");
  EXPECT_EQ(g["empty"]["error"], "unknown app");
  EXPECT_EQ(g["hub"]["error"], "unknown app");
  EXPECT_EQ(g["long"]["error"], "unknown app");
  EXPECT_EQ(g["missing"]["error"], "unknown app missing");
  EXPECT_EQ(g["search"]["error"], "bad search");
  EXPECT_EQ(g["space"]["error"], "bad search");
  EXPECT_EQ(g["path"]["error"], "not_allowed: /etc/hostname");
  EXPECT_EQ(r["noApp"]["error"], "invalid args `args` for command `vt_windows_open`: missing field `app`");
  EXPECT_EQ(r["testWindows"]["error"], "not in release builds");

  // The app window: refused what only the hub may do, and its title follows its page.
  const json& probe = r["probe"];
  ASSERT_TRUE(probe.is_object());
  EXPECT_EQ(probe["open"]["error"], "not_allowed: only the hub opens windows");
  EXPECT_EQ(probe["launchFiles"]["ok"], json::array());
  EXPECT_EQ(probe["windowId"], "app-oskelt-1");
  EXPECT_EQ(probe["links"]["error"], "not_allowed: only the hub takes these");
  bool titled = false;
  for (const auto& e : probe["list"]["ok"])
    if (e["id"] == "app-oskelt-1") titled = e["title"] == "probe window" && e["app"] == "oskelt";
  EXPECT_TRUE(titled);

  EXPECT_EQ(r["notices"], json::parse(R"([
    {"id":"app-oskelt-1","type":"opened"},{"id":"app-oskelt-2","type":"opened"},
    {"id":"app-oskelt-1","type":"closed"},{"id":"app-oskelt-3","type":"opened"}])"));

  // vt_close_window from the hub does nothing: the hub is still listed, first.
  EXPECT_EQ(r["closeMain"], json::parse(R"({"ok":null})"));
  std::vector<std::string> ids;
  for (const auto& e : r["list"]["ok"]) ids.push_back(e["id"]);
  EXPECT_THAT(ids, ::testing::ElementsAre("main", "app-oskelt-2", "app-oskelt-3"));
  EXPECT_EQ(r["list"]["ok"][1]["title"], "oskelt");

  auto stages = log_stages(slurp(home.startup_log()));
  for (auto s : {"app window app-oskelt-1 built", "app window app-oskelt-2 built", "app window app-oskelt-3 built"})
    EXPECT_NE(std::find(stages.begin(), stages.end(), s), stages.end()) << s;
  shell.stop();
}
