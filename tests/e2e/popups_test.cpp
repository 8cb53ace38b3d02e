// Pop-ups end to end: a torn-off block becomes popup-<n>, its place and the blocks still out
// when the opener closes land in popup-windows.txt, and the next run of the app gets them back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "harness.h"

using namespace vt::e2e;
using nlohmann::json;

namespace {
const std::string kHeader = "# Veltrane Brevan: where torn-off windows were. App, block title and numbers only.\n";

std::string capture_text(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

bool has_stage(const std::vector<std::string>& stages, const std::string& s) {
  return std::find(stages.begin(), stages.end(), s) != stages.end();
}
}  // namespace

TEST(Popups, TornOffBlocksAreRememberedRestoredAndPutBack) {
  Display display;
  ShellHome home;
  fs::path site = copy_fixture("popups", home.dir() / "site") / "app";
  install_report_script(site);
  // A block whose last place is on no screen of this display.
  fs::create_directories(home.config_dir());
  write_file(home.config_dir() / "popup-windows.txt", kHeader + "rect\toskelt|Gone\t30000\t30000\t400\t300\t1000\n");
  Process shell({VT_BINARY}, home.env(display, site), home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");

  // The first app window closed with "Layers" still out.
  const fs::path file = home.config_dir() / "popup-windows.txt";
  std::string after_close;
  ASSERT_TRUE(wait_until([&] {
    after_close = slurp(file);
    return after_close.find("restore\t") != std::string::npos;
  }, 90s)) << slurp(home.startup_log()) << after_close;

  auto report = wait_for_report(display, 90s);
  ASSERT_TRUE(report) << slurp(home.dir() / "err.txt") << slurp(home.startup_log());
  const json& r = *report;
  SCOPED_TRACE(r.dump(2));

  // The header first, the rects oldest first, then the block still out when its opener closed
  // (the probe pop-up its page closed is not offered).
  EXPECT_TRUE(after_close.starts_with(kHeader + "rect\toskelt|Gone\t30000\t30000\t400\t300\t1000\n"));
  EXPECT_NE(after_close.find("\nrect\toskelt|Layers\t120\t140\t420\t310\t1000\n"), std::string::npos);
  EXPECT_TRUE(after_close.ends_with("\nrestore\toskelt|Layers\n"));
  EXPECT_EQ(after_close.find("restore\t"), after_close.rfind("restore\t"));

  // The pop-up that went to a site page has no bridge, and its invoke is refused.
  const json& probe = r["firstPage"]["probe"];
  EXPECT_EQ(probe["bridge"], "undefined");
  EXPECT_EQ(probe["ipc"], "undefined");
  EXPECT_EQ(probe["status"], 403);
  EXPECT_EQ(probe["body"], "not_allowed: this window cannot call the shell");

  EXPECT_EQ(r["secondPage"]["restore1"], json::array({"Layers"}));
  EXPECT_EQ(r["secondPage"]["restore2"], json::array());

  auto stages = log_stages(slurp(home.startup_log()));
  EXPECT_TRUE(has_stage(stages, "pop-up window popup-0 opened by window app-oskelt-1"));
  EXPECT_TRUE(has_stage(stages, "pop-up window popup-1 opened by window app-oskelt-1"));
  EXPECT_TRUE(has_stage(stages, "pop-up window popup-2 opened by window app-oskelt-2"));
  EXPECT_TRUE(has_stage(stages, "pop-up window popup-2 put back where it was"));
  EXPECT_TRUE(has_stage(stages, "pop-up window popup-3: its last screen is gone, left where the system put it"));
  EXPECT_FALSE(has_stage(stages, "pop-up window popup-0 put back where it was"));
  shell.stop();
  // Handed out once: the restore line is gone from the file.
  EXPECT_EQ(slurp(file).find("restore\t"), std::string::npos) << slurp(file);
}

TEST(Popups, APopUpAskedForOffEveryScreenEndsOnOne) {
  Display display;
  ShellHome home;
  fs::path site = copy_fixture("popup_offscreen", home.dir() / "site") / "app";
  Process shell({VT_BINARY}, home.env(display, site), home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  std::string info;
  auto field = [&](const std::string& label) {
    auto at = info.find(label);
    return at == std::string::npos ? -1 : std::stoi(info.substr(at + label.size()));
  };
  // It ends on the 1920 x 1080 screen by at least 64 x 32 pixels.
  auto on_screen = [&] {
    int x = field("Absolute upper-left X:"), y = field("Absolute upper-left Y:");
    int w = field("Width:"), h = field("Height:");
    return w > 0 && h > 0 && std::min(x + w, 1920) - std::max(x, 0) >= 64 && std::min(y + h, 1080) - std::max(y, 0) >= 32;
  };
  ASSERT_TRUE(wait_until([&] {
    info = capture_text("DISPLAY=" + display.name() + " xwininfo -name 'far block' 2>/dev/null");
    return on_screen();
  }, 60s)) << info << slurp(home.startup_log());
  auto stages = log_stages(slurp(home.startup_log()));
  EXPECT_TRUE(has_stage(stages, "pop-up window popup-0 opened by window main"));
  shell.stop();
}
