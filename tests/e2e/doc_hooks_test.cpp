// The bridge's document hooks end to end: a page's own Blob download goes through the Save
// dialog and lands through writeFile, and the page's element full screen drives the window
// (under a small window manager).
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_portal.h"
#include "harness.h"

using namespace vt::e2e;
using nlohmann::json;

TEST(DocHooks, BlobDownloadIsSavedAndFullScreenFollowsThePage) {
  Display display;
  ShellHome home;
  SessionBus bus;
  Process wm({"openbox"}, {{"DISPLAY", display.name()}, {"HOME", home.dir().string()}, {"PATH", "/usr/bin:/bin"}},
             home.dir(), home.dir() / "wm-out.txt", home.dir() / "wm-err.txt");
  fs::path target = home.dir() / "files" / "out" / "saved.txt";
  fs::create_directories(target.parent_path());
  FakePortal portal(home.dir(), bus, {json{{"paths", {target.string()}}}.dump()});
  ASSERT_TRUE(portal.ready()) << slurp(home.dir() / "portal-err.txt");

  fs::path site = copy_fixture("doc_hooks", home.dir() / "site") / "app";
  install_report_script(site);
  auto env = home.env(display, site, &bus);
  FakePortal::use_portal(env);
  Process shell({VT_BINARY}, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  auto waiting = [&] {
    auto t = display.window_titles();
    return std::find(t.begin(), t.end(), "ready for a click") != t.end();
  };
  ASSERT_TRUE(wait_until(waiting, 90s)) << slurp(home.dir() / "err.txt");
  // Full screen needs a click of the person's; the hub fills the screen under the manager.
  std::map<std::string, std::string> click_env{{"DISPLAY", display.name()}};
  for (int i = 0; i < 3 && waiting(); ++i) {
    Process click({VT_PROBE_x_click, "960", "540"}, click_env, home.dir(), home.dir() / "click-out.txt",
                  home.dir() / "click-err.txt");
    click.wait(5s);
    wait_until([&] { return !waiting(); }, 15s);
  }
  auto report = wait_for_report(display, 90s);
  ASSERT_TRUE(report) << slurp(home.dir() / "err.txt") << slurp(portal.log());
  const json& r = *report;
  SCOPED_TRACE(r.dump(2));

  auto asked = portal.requests();
  ASSERT_EQ(asked.size(), 1u) << slurp(portal.log());
  EXPECT_NE(asked[0].dump().find("saved.txt"), std::string::npos) << asked[0].dump();
  EXPECT_EQ(slurp(target), "blob bytes \xC3\xA9");

  EXPECT_EQ(r["request"], "ok");
  EXPECT_EQ(r["windowFull"], true);
  EXPECT_EQ(r["windowLeft"], true);
  shell.stop();
}
