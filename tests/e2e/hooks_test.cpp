// The hub's own hooks end to end: outside links go to the system's opener (a fake xdg-open
// that records its arguments), a file: navigation goes nowhere, a blob download is saved where
// the Save dialog says and granted, and the window title follows the page; and every page that
// history brings back, whole from the back-forward cache or loaded anew, keeps its bridge.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fake_portal.h"
#include "harness.h"
#include "support/test_scale.h"

using namespace vt::e2e;
using nlohmann::json;

TEST(WebHooks, NavigationStaysOnTheSiteDownloadsAskWhereAndTitlesFollow) {
  Display display;
  ShellHome home;
  SessionBus bus;
  fs::path bin = home.dir() / "bin";
  fs::path record = home.dir() / "opened.txt";
  write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + record.string() + "'\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  fs::path saved = home.dir() / "downloads" / "saved.txt";
  fs::create_directories(saved.parent_path());
  FakePortal portal(home.dir(), bus, {json{{"paths", {saved.string()}}}.dump()});
  ASSERT_TRUE(portal.ready()) << slurp(home.dir() / "portal-err.txt");

  fs::path site = copy_fixture("hooks", home.dir() / "site") / "app";
  install_report_script(site);
  auto env = home.env(display, site, &bus);
  env["PATH"] = bin.string() + ":/usr/bin:/bin";
  FakePortal::use_portal(env);
  Process shell({VT_BINARY}, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  auto report = wait_for_report(display, 60s);
  ASSERT_TRUE(report) << slurp(home.dir() / "err.txt");
  const json& r = *report;
  SCOPED_TRACE(r.dump(2));

  // The window title follows the page; an empty page title keeps the last one.
  EXPECT_EQ(r["title"], "Hooks page");
  EXPECT_EQ(r["keptTitle"], "Hooks page");
  EXPECT_EQ(r["stayed"], true);
  EXPECT_EQ(slurp(record), "https://outside.invalid/page?q=1\nmailto:someone@outside.invalid\n");

  ASSERT_TRUE(wait_until([&] { return slurp(saved) == "downloaded bytes"; }, 20s)) << slurp(portal.log());
  auto q = portal.requests();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]["method"], "SaveFile");
  EXPECT_EQ(q[0]["title"], "Save");
  EXPECT_EQ(q[0]["current_name"], "report.txt");
  EXPECT_EQ(q[0]["modal"], true);
  EXPECT_THAT(q[0]["parent"].get<std::string>(), ::testing::StartsWith("x11:"));
  auto grants = json::parse(slurp(home.config_dir() / "grants.json"), nullptr, false);
  ASSERT_FALSE(grants.is_discarded());
  EXPECT_EQ(grants["files"], json({saved.string()}));
  // Nothing was left where WebKit would have saved it by itself.
  EXPECT_FALSE(fs::exists(home.dir() / "Downloads" / "report.txt"));
  shell.stop();
}

// The site's own navigations (a clicked link, location.href, assign, replace, reload, a hash,
// pushState), each after a move to a fresh page and followed by history.back(), forward() and
// go(-1), three rounds: on every page reached, at the place history should be, the bridge
// answers vt_info, documents brought back whole from the back-forward cache included.
TEST(WebHooks, EveryPageReachedThroughHistoryKeepsItsBridge) {
  Display display;
  ShellHome home;
  fs::path site = copy_fixture("history", home.dir() / "site") / "app";
  install_report_script(site);
  Process shell({VT_BINARY}, home.env(display, site), home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  auto titles = [&] {
    std::string out = "titles:";
    for (const auto& t : display.window_titles()) out += " [" + t + "]";
    return out + "\n" + slurp(home.dir() / "err.txt");
  };
  auto report = wait_for_report(display, 120s);
  ASSERT_TRUE(report) << titles();
  const json& r = *report;
  SCOPED_TRACE(r.dump(2));
  // 3 rounds of 7 navigations, each with a fresh page before and three moves after.
  EXPECT_EQ(r["steps"], 105);
  EXPECT_EQ(r["checked"], 105);
  EXPECT_EQ(r["fails"], json::array());
  // Back and forward across documents brought pages back from the cache, scripts and all.
  EXPECT_GT(r.value("restored", 0), 0);
  shell.stop();
}

// The same at volume, in a random order (a fixed seed): 320 steps among the site's own
// navigations, moves through history, and its own frames and pop-ups, with the bridge asked on
// every page reached and after every frame and pop-up.
TEST(WebHooks, ARandomWalkOfTheSitesOwnPagesFramesAndPopUpsKeepsTheBridge) {
  Display display;
  ShellHome home;
  fs::path site = copy_fixture("history", home.dir() / "site") / "app";
  write_file(site / "index.html", slurp(site / "random.html"));
  install_report_script(site);
  Process shell({VT_BINARY}, home.env(display, site), home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  auto titles = [&] {
    std::string out = "titles:";
    for (const auto& t : display.window_titles()) out += " [" + t + "]";
    return out + "\n" + slurp(home.dir() / "err.txt");
  };
  auto report = wait_for_report(display, vt::testing::scaled(300s));
  ASSERT_TRUE(report) << titles();
  const json& r = *report;
  SCOPED_TRACE(r.dump(2));
  EXPECT_EQ(r["steps"], 320);
  EXPECT_EQ(r["checked"], 320);
  EXPECT_EQ(r["fails"], json::array());
  EXPECT_GT(r.value("restored", 0), 0);
  shell.stop();
}
