// A real drop of files on the hub through the window layer's drag handling: an XDND drag source
// of its own (probes/x_drop.cpp) drops text/uri-list on the window, and the page's open-files
// hook gets the paths, already granted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "harness.h"

using namespace vt::e2e;
using nlohmann::json;

TEST(FileDrop, FilesDroppedOnTheHubReachItsPageGranted) {
  Display display;
  ShellHome home;
  fs::path site = copy_fixture("file_drop", home.dir() / "site") / "app";
  install_report_script(site);
  // Names that the drop's URIs must carry percent-encoded.
  fs::path first = home.dir() / "dropped" / "plan one.txt";
  fs::path second = home.dir() / "dropped" / "n\xc3\xa4me#2.txt";
  write_file(first, "first file");
  write_file(second, "second file");
  Process shell({VT_BINARY}, home.env(display, site), home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  ASSERT_TRUE(wait_until([&] {
    auto t = display.window_titles();
    return std::find(t.begin(), t.end(), "drop here") != t.end();
  }, 90s)) << slurp(home.dir() / "err.txt");

  Process drop({VT_PROBE_x_drop, "drop here", first.string(), second.string()}, {{"DISPLAY", display.name()}},
               home.dir(), home.dir() / "drop-out.txt", home.dir() / "drop-err.txt");
  EXPECT_EQ(drop.wait(30s), 0) << slurp(home.dir() / "drop-out.txt") << slurp(home.dir() / "drop-err.txt");
  EXPECT_EQ(slurp(home.dir() / "drop-out.txt"), "DROPPED\n");

  auto report = wait_for_report(display, 30s);
  ASSERT_TRUE(report) << slurp(home.dir() / "err.txt");
  EXPECT_EQ((*report)["dropped"], json({first.string(), second.string()}));
  EXPECT_EQ((*report)["text"], "first file");
  shell.stop();
}
