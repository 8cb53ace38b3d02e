// The update status as a page sees it on installed, AppImage and portable copies, and the
// person's choice kept in updates.json across a restart.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.h"

using namespace vt::e2e;
using nlohmann::json;

namespace {

constexpr const char* kShellJson =
    R"({"updates": {"endpoint": "https://updates.example/{edition}", "pubkey": "RWQkey", "edition": "linux"}})";

struct Run {
  std::optional<json> report;
  std::string log, err;
};

Run run_page(const ShellHome& home, const std::string& program, const fs::path& app,
             const std::map<std::string, std::string>& extra_env) {
  Display display;
  auto env = home.env(display, app);
  for (const auto& [k, v] : extra_env) env[k] = v;
  Run run;
  {
    Process shell({program}, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
    run.report = wait_for_report(display, 60s);
    shell.stop();
  }
  run.log = slurp(home.startup_log());
  run.err = slurp(home.dir() / "err.txt");
  return run;
}

}  // namespace

TEST(UpdatesE2e, InstalledCopyFeedEditionsAndTheChoiceAcrossARestart) {
  ShellHome home;
  fs::path root = copy_fixture("updates", home.dir() / "site");
  write_file(root / "shell.json", kShellJson);
  install_report_script(root / "app");

  auto first = run_page(home, VT_BINARY, root / "app", {});
  ASSERT_TRUE(first.report) << first.log << first.err;
  const json& s1 = (*first.report)["status"];
  EXPECT_EQ(s1["source"], "feed") << first.report->dump();
  EXPECT_EQ(s1["edition"], "deb") << first.report->dump();
  EXPECT_EQ(s1["platform"], "linux");
  EXPECT_EQ(s1["route"], nullptr);
  EXPECT_EQ(s1["available"], true);
  EXPECT_EQ(s1["auto"], true);
  EXPECT_EQ(s1["flatpak"], false);
  EXPECT_EQ(s1["version"], "0.11.0");
  const json& set = (*first.report)["set"];
  EXPECT_EQ(set["auto"], false) << first.report->dump();
  EXPECT_EQ(set["autoAllowed"], true);
  EXPECT_EQ(slurp(home.config_dir() / "updates.json"), R"({"auto":false,"last":null})");

  // A new start, now as an AppImage: the edition follows, and the choice is still off.
  auto second = run_page(home, VT_BINARY, root / "app", {{"APPIMAGE", (home.dir() / "V.AppImage").string()}});
  ASSERT_TRUE(second.report) << second.log << second.err;
  const json& s2 = (*second.report)["status"];
  EXPECT_EQ(s2["edition"], "appimage") << second.report->dump();
  EXPECT_EQ(s2["source"], "feed");
  EXPECT_EQ(s2["auto"], false) << second.report->dump();
}

TEST(UpdatesE2e, PortableCopyOnlyGetsTheNotice) {
  ShellHome home;
  fs::path root = copy_fixture("updates", home.dir() / "site");
  write_file(root / "shell.json", kShellJson);
  install_report_script(root / "app");
  // A copy of the program with a shell.json beside it that makes it portable.
  fs::path bin = home.dir() / "portable";
  fs::create_directories(bin);
  fs::copy_file(VT_BINARY, bin / "veltrane-brevan");
  write_file(bin / "shell.json", R"({"portable": true})");

  auto run = run_page(home, (bin / "veltrane-brevan").string(), root / "app", {});
  ASSERT_TRUE(run.report) << run.log << run.err;
  const json& s = (*run.report)["status"];
  EXPECT_EQ(s["source"], "notify") << run.report->dump();
  EXPECT_EQ(s["edition"], "deb");
  EXPECT_EQ(s["platform"], "linux");
  // The choice lands in the portable data folder, not the config folder.
  EXPECT_EQ(slurp(bin / "data" / "updates.json"), R"({"auto":false,"last":null})");
  EXPECT_FALSE(fs::exists(home.config_dir() / "updates.json"));
}
