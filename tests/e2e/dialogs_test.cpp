// The file dialogs end to end: the shell's native dialogs are answered by a scripted
// file-chooser service on the test's own session bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "fake_portal.h"
#include "harness.h"
#include "support/test_scale.h"
#include "x_input.h"

using namespace vt::e2e;
using nlohmann::json;

TEST(Dialogs, PicksAreAnsweredAndGrantedAndTheDialogsAskAsThePageSaid) {
  Display display;
  ShellHome home;
  SessionBus bus;
  fs::path files = home.dir() / "files";
  for (auto n : {"picks/a.dwg", "picks/b.dwg", "picks/c.dwg", "picks/unpicked.txt", "match/A.DWG", "match/b.dxf",
                 "match/c.txt", "match/d.dwgx", "chosen/inside.txt"})
    write_file(files / n, n);
  auto p = [&](const std::string& rel) { return (files / rel).string(); };
  FakePortal portal(home.dir(), bus,
                    {
                        json{{"paths", {p("picks/a.dwg"), p("picks/b.dwg"), p("picks/c.dwg")}}}.dump(),
                        json{{"paths", {p("picks/a.dwg")}}}.dump(),
                        R"({"cancel":true})",
                        json{{"match", p("match")}}.dump(),
                        json{{"paths", {p("chosen")}}}.dump(),
                        R"({"proposed":true})",
                        R"({"cancel":true})",
                        R"({"cancel":true})",
                    });
  ASSERT_TRUE(portal.ready()) << slurp(home.dir() / "portal-err.txt");

  fs::path site = copy_fixture("dialogs", home.dir() / "site") / "app";
  install_report_script(site);
  auto env = home.env(display, site, &bus);
  FakePortal::use_portal(env);
  Process shell({VT_BINARY}, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  auto report = wait_for_report(display, 60s);
  ASSERT_TRUE(report) << slurp(home.dir() / "err.txt") << slurp(portal.log());
  const json& r = *report;
  SCOPED_TRACE(r.dump(2));

  // Answers: multiple, single, cancelled, filtered, a folder, saves. The toolkit does not keep
  // the order of a multiple pick, so those are compared as sets.
  auto set_of = [](const json& j) {
    std::vector<std::string> v = j.is_array() ? j.get<std::vector<std::string>>() : std::vector<std::string>{};
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_THAT(set_of(r["many"]), ::testing::ElementsAre(p("picks/a.dwg"), p("picks/b.dwg"), p("picks/c.dwg")));
  EXPECT_EQ(r["one"], json({p("picks/a.dwg")}));
  EXPECT_EQ(r["cancel"], nullptr);
  EXPECT_THAT(set_of(r["filtered"]), ::testing::ElementsAre(p("match/A.DWG"), p("match/b.dxf")));
  EXPECT_EQ(r["folder"], p("chosen"));
  EXPECT_EQ(r["saveGranted"], p("chosen/new.dwg"));
  EXPECT_EQ(r["written"], true);
  EXPECT_EQ(slurp(files / "chosen/new.dwg"), "saved");
  EXPECT_EQ(r["saveUngranted"], nullptr);
  EXPECT_EQ(r["saveRelative"], nullptr);
  // Grants: what was picked, the chosen folder with what is in it, and nothing else.
  EXPECT_EQ(r["statPicked"], true);
  EXPECT_EQ(r["statInFolder"], true);
  ASSERT_TRUE(r["statUnpicked"].contains("error"));
  EXPECT_THAT(r["statUnpicked"]["error"].get<std::string>(), ::testing::StartsWith("not_allowed:"));

  // What each dialog asked the desktop for.
  auto q = portal.requests();
  ASSERT_EQ(q.size(), 8u) << slurp(portal.log());
  for (const auto& req : q) {
    EXPECT_EQ(req["modal"], true) << req;
    EXPECT_THAT(req["parent"].get<std::string>(), ::testing::StartsWith("x11:")) << req;
  }
  EXPECT_EQ(q[0]["method"], "OpenFile");
  EXPECT_EQ(q[0]["title"], "Pick some");
  EXPECT_EQ(q[0]["multiple"], true);
  EXPECT_EQ(q[1]["multiple"], false);
  EXPECT_EQ(q[3]["filters"], json::parse(R"([["Drawings",["*.[dD][wW][gG]","*.[dD][xX][fF]"]]])"));
  EXPECT_EQ(q[4]["method"], "OpenFile");
  EXPECT_EQ(q[4]["directory"], true);
  EXPECT_EQ(q[4]["title"], "Where");
  EXPECT_EQ(q[5]["method"], "SaveFile");
  EXPECT_EQ(q[5]["current_folder"], p("chosen"));
  EXPECT_EQ(q[5]["current_name"], "new.dwg");
  EXPECT_EQ(q[6]["method"], "SaveFile");
  EXPECT_FALSE(q[6].contains("current_folder"));
  EXPECT_EQ(q[6]["current_name"], "x.dwg");
  EXPECT_FALSE(q[7].contains("current_folder"));
  EXPECT_EQ(q[7]["current_name"], "y.dwg");
  shell.stop();
}

// The end with a file dialog open: the dialog answers as cancelled first, so the command waiting
// on it gives its thread back and the end is as quick and as clean as without a dialog: within
// 2 s on a quiet machine, a limit that grows with the load (tests/support/test_scale.h). (The
// toolkit's own chooser, without the portal, stays on screen until answered.)
TEST(Dialogs, TheEndWithAFileDialogOpenIsQuickAndClean) {
  Display display;
  ShellHome home;
  fs::path site = copy_fixture("dialog_at_exit", home.dir() / "site") / "app";
  Process shell({VT_BINARY}, home.env(display, site), home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  ASSERT_TRUE(wait_until([&] { return window_titled(display, "Pick before the end"); }, 60s))
      << slurp(home.startup_log()) << slurp(home.dir() / "err.txt");
  ASSERT_TRUE(wait_until(
      [&] { return slurp(home.startup_log()).find("] main page finished loading") != std::string::npos; }, 30s))
      << slurp(home.startup_log());

  const auto asked = std::chrono::steady_clock::now();
  shell.signal(SIGTERM);
  auto status = shell.wait(30s);
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(status.has_value()) << "still running 30 s after SIGTERM";
  EXPECT_EQ(*status, 0) << slurp(home.dir() / "err.txt");
  const auto limit = vt::testing::scaled(2s);
  std::printf("the program ended %lld ms after SIGTERM (limit %lld ms)\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              static_cast<long long>(limit.count()));
  EXPECT_LT(took, limit) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, limit "
                         << limit.count() << " ms";
  // The last stage names the threads still there: none of ours (else the end skips the exit
  // handlers); the toolkit's and WebKit's may be.
  const auto stages = log_stages(slurp(home.startup_log()));
  ASSERT_FALSE(stages.empty());
  ASSERT_TRUE(stages.back().starts_with("exit: threads left: ")) << slurp(home.startup_log());
  const std::string left = stages.back().substr(std::string("exit: threads left: ").size());
  EXPECT_EQ(left.find("vt-"), std::string::npos) << left;
  EXPECT_EQ(left.find("startlog-watchdog"), std::string::npos) << left;
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "exit: a task still held its thread"), 0)
      << slurp(home.startup_log());
}
