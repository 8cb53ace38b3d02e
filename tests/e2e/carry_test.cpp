// The carry-over of a former app's data, end to end: its web profile is made by a real web
// view at the shell's origin, the shell copies it, reads it in a hidden window and writes it
// into the hub's own storage.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <regex>
#include <string>

#include "harness.h"

using namespace vt::e2e;
using nlohmann::json;

namespace {

std::optional<json> probe_result(const std::string& text) {
  std::smatch m;
  static const std::regex line("RESULT (.*)");
  if (!std::regex_search(text, m, line)) return std::nullopt;
  auto parsed = json::parse(m[1].str(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// Runs the profile probe on `data_dir` in `mode` and answers what its page reported.
json seed_profile(const Display& display, const ShellHome& home, const fs::path& data_dir, const std::string& mode) {
  auto env = home.env(display, {});
  env["VT_PROBE_DATA_DIR"] = data_dir.string();
  env["VT_PROBE_MODE"] = mode;
  fs::path out = home.dir() / ("probe-" + mode + ".out");
  Process probe({VT_PROBE_carry_profile_probe}, env, home.dir(), out, home.dir() / ("probe-" + mode + ".err"));
  auto status = probe.wait(60s);
  EXPECT_EQ(status, 0) << slurp(home.dir() / ("probe-" + mode + ".err"));
  auto result = probe_result(slurp(out));
  if (!result) {
    ADD_FAILURE() << "the probe reported nothing: " << slurp(out);
    return json();
  }
  return *result;
}

std::string grants_json(int files, const std::string& prefix, std::vector<std::string> dirs = {}) {
  json list{{"files", json::array()}, {"dirs", dirs}};
  for (int i = 0; i < files; ++i) list["files"].push_back(prefix + std::to_string(i));
  return list.dump();
}

}  // namespace

TEST(Carry, AFormerAppsStorageArrivesInTheHubAsTheSameKinds) {
  Display display;
  ShellHome home;
  const fs::path data = home.dir() / "data";
  const fs::path config = home.dir() / "config";

  // The former app oskelt's profile and grants, and what the suite already has.
  json former = seed_profile(display, home, data / "com.veltrane.oskelt" / "webview", "former");
  ASSERT_FALSE(former.contains("exception")) << former.dump();
  EXPECT_EQ(former["dbs"], json({"oskelt-prefs@1", "oskelt-work@3", "veltrane-handoff@1"}));
  json hub_seed = seed_profile(display, home, data / "com.veltrane.brevan" / "webview", "hub");
  ASSERT_FALSE(hub_seed.contains("exception")) << hub_seed.dump();
  write_file(config / "com.veltrane.oskelt" / "grants.json",
             json{{"files", {"/old/a.vtd", "/old/b.vtd", "/old/c/", "/old/../x.vtd"}},
                  {"dirs", {"/old/plans"}}}
                 .dump());
  write_file(config / "com.veltrane.brevan" / "grants.json", grants_json(999, "/now/"));

  fs::path site = copy_fixture("carry", home.dir() / "site") / "app";
  install_report_script(site);
  Process shell({VT_BINARY}, home.env(display, site), home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  auto report = wait_for_report(display, 90s);
  ASSERT_TRUE(report) << slurp(home.startup_log()) << slurp(home.dir() / "err.txt");
  SCOPED_TRACE(report->dump());
  ASSERT_FALSE(report->contains("exception"));

  // The hub ended on its own page, with the carried storage.
  EXPECT_EQ((*report)["path"], "/index.html");
  EXPECT_EQ((*report)["gates"], json({"not_allowed", "not_allowed", "not_allowed"}));
  EXPECT_EQ((*report)["ls"], json({{"recent", R"(["/old/a.vtd"])"},
                                   {"shared", "the suite's own"},
                                   {"dollar", "a key beginning with a dollar"}}));
  EXPECT_EQ((*report)["dbs"], json({"oskelt-prefs@1", "oskelt-work@5"}));  // never the hand-over database
  EXPECT_EQ((*report)["workStores"], json({"drafts"}));
  EXPECT_EQ((*report)["first"], "the suite's own draft");
  for (const auto& [kind, same] : (*report)["kinds"].items()) EXPECT_EQ(same, true) << kind;
  EXPECT_EQ((*report)["kinds"].size(), 13u);
  EXPECT_EQ((*report)["prefs"], json({"units: mm"}));
  EXPECT_EQ((*report)["prefsAuto"], true);

  // carried.json records the carry with what the page wrote.
  const fs::path carried = config / "com.veltrane.brevan" / "carried.json";
  ASSERT_TRUE(wait_until([&] { return slurp(carried).find("\"done\": true") != std::string::npos; }, 10s))
      << slurp(carried);
  json records = json::parse(slurp(carried));
  ASSERT_EQ(records.size(), 1u) << records.dump();
  json& oskelt = records["oskelt"];
  EXPECT_EQ(oskelt["done"], true);
  EXPECT_EQ(oskelt["tries"], 1);
  EXPECT_EQ(oskelt["result"]["grants"], 2);  // one file up to the cap, and the folder
  json page = oskelt["result"]["page"];
  EXPECT_EQ(page["ls"], 2);  // recent, $dollar
  EXPECT_EQ(page["lsKept"], 1);
  // In the order the web view listed the databases.
  std::sort(page["dbs"].begin(), page["dbs"].end(),
            [](const json& a, const json& b) { return a["name"] < b["name"]; });
  EXPECT_EQ(page["dbs"], json::parse(R"([
    {"name": "oskelt-prefs", "added": 1, "kept": 0, "skippedStores": []},
    {"name": "oskelt-work", "added": 1, "kept": 1, "skippedStores": ["loose"]}])"))
      << page.dump();

  // The old grants were appended up to the cap, and the copy is gone.
  json grants = json::parse(slurp(config / "com.veltrane.brevan" / "grants.json"));
  ASSERT_EQ(grants["files"].size(), 1000u);
  EXPECT_EQ(grants["files"][999], "/old/a.vtd");
  EXPECT_EQ(grants["files"][0], "/now/0");
  EXPECT_EQ(grants["dirs"], json({"/old/plans"}));
  EXPECT_FALSE(fs::exists(data / "com.veltrane.brevan" / "carry" / "oskelt"));
  EXPECT_TRUE(fs::exists(data / "com.veltrane.oskelt" / "webview"));  // the former profile stays
  EXPECT_EQ(shell.stop(), 0);

  // The next start opens the hub page directly and counts no further try.
  {
    Process again({VT_BINARY}, home.env(display, site), home.dir(), home.dir() / "out2.txt", home.dir() / "err2.txt");
    ASSERT_TRUE(wait_until(
        [&] { return slurp(home.startup_log()).find("main page finished loading") != std::string::npos; }, 30s));
    auto second = wait_for_report(display, 30s);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["path"], "/index.html");
    again.stop();
  }
  EXPECT_EQ(json::parse(slurp(carried))["oskelt"]["tries"], 1);
}

TEST(Carry, TheDesktopEditionNeverPlans) {
  Display display;
  ShellHome home;
  const fs::path data = home.dir() / "data";
  fs::create_directories(data / "com.veltrane.oskelt" / "webview" / "localstorage");
  fs::path site = copy_fixture("carry", home.dir() / "site") / "app";
  write_file(site.parent_path() / "shell.json", R"({"suite": false})");
  install_report_script(site);
  Process shell({VT_BINARY}, home.env(display, site), home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  auto report = wait_for_report(display, 60s);
  ASSERT_TRUE(report) << slurp(home.startup_log());
  EXPECT_EQ((*report)["path"], "/index.html");
  EXPECT_FALSE(fs::exists(home.dir() / "config" / "com.veltrane.brevan" / "carried.json"));
  EXPECT_FALSE(fs::exists(data / "com.veltrane.brevan" / "carry"));
  shell.stop();
}
