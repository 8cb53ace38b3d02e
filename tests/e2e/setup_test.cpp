// Setup in the real program: its start-log stages, the choice of the site folder and its
// shell.json, and a finished install recorded from updates.json.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "harness.h"

using namespace vt::e2e;
using nlohmann::json;

namespace {

const std::vector<std::string> kSetupStages = {
    "setup: begin (the app-data folder is known)",
    "setup: config read, windows, protocol and engine state managed",
    "setup: update check scheduled, launch arguments handed over",
    "setup: building the main window",
    "setup: main window built, waiting for its page",
};

bool has_stage(const fs::path& log, const std::string& stage) {
  return slurp(log).find("] " + stage + "\n") != std::string::npos;
}

std::ptrdiff_t index_of(const std::vector<std::string>& stages, const std::string& stage) {
  auto it = std::find(stages.begin(), stages.end(), stage);
  return it == stages.end() ? -1 : it - stages.begin();
}

// A copy of the program in a folder of its own, so that the test decides what lies beside it.
fs::path copy_program(const fs::path& dir) {
  fs::create_directories(dir);
  fs::copy_file(VT_BINARY, dir / "veltrane-brevan", fs::copy_options::overwrite_existing);
  return dir / "veltrane-brevan";
}

}  // namespace

TEST(Setup, LogsItsStagesInOrderOnTheMainThreadBeforeAnyPageRequest) {
  Display display;
  ShellHome home;
  fs::path root = copy_fixture("hello", home.dir() / "site") / "app";
  Process shell({VT_BINARY}, home.env(display, root), home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  ASSERT_TRUE(wait_until([&] { return has_stage(home.startup_log(), "main page finished loading"); }, 30s))
      << slurp(home.startup_log()) << slurp(home.dir() / "err.txt");
  shell.stop();

  std::string log = slurp(home.startup_log());
  auto stages = log_stages(log);
  auto begin = index_of(stages, kSetupStages.front());
  ASSERT_GE(begin, 0) << log;
  // Setup runs on the main thread with nothing else logging meanwhile: its stages follow
  // one another directly, once each.
  ASSERT_LE(static_cast<std::size_t>(begin) + kSetupStages.size(), stages.size()) << log;
  EXPECT_EQ(std::vector<std::string>(stages.begin() + begin, stages.begin() + begin + std::ssize(kSetupStages)),
            kSetupStages)
      << log;
  for (const auto& s : kSetupStages) {
    EXPECT_EQ(std::count(stages.begin(), stages.end(), s), 1) << s;
    EXPECT_NE(log.find("[main] " + s + "\n"), std::string::npos) << s;
  }
  // What run logs comes first; the page comes only after setup is done.
  EXPECT_LT(index_of(stages, "builder: plugins next (single-instance first on desktop: a second start hands over and "
                             "exits)"),
            begin);
  auto built = index_of(stages, kSetupStages.back());
  EXPECT_GT(index_of(stages, "first page request served"), built) << log;
  EXPECT_GT(index_of(stages, "main page finished loading"), built) << log;
  EXPECT_TRUE(log.starts_with("Veltrane Brevan start-up log.")) << log;
}

namespace {

struct RootCase {
  std::string name{};
  bool beside_index = false;         // the program's own app/ holds index.html
  std::string beside_config{};       // shell.json beside the program; empty: none
  std::string variable_config{};     // shell.json beside the variable's folder; empty: none
  bool relative_variable = false;    // VELTRANE_DESKTOP_ROOT given as a relative path
  std::optional<std::string> marker{};  // the site folder the page came from; none: no page
  json info{};                          // members of vt_info that must match
};

// Test names (and CTest's) show the case's name rather than its bytes.
void PrintTo(const RootCase& c, std::ostream* os) { *os << c.name; }

class SetupSiteRoot : public testing::TestWithParam<RootCase> {};

}  // namespace

TEST_P(SetupSiteRoot, TakesTheRightFolderAndItsConfiguration) {
  const RootCase& c = GetParam();
  Display display;
  ShellHome home;
  fs::path variable_site = copy_fixture("setup_report", home.dir() / "site");
  install_report_script(variable_site / "app");
  if (!c.variable_config.empty()) write_file(variable_site / "shell.json", c.variable_config);

  fs::path bin = home.dir() / "bin";
  fs::path program = copy_program(bin);
  // The program's own app/ exists either way; only an index.html makes it the site.
  fs::create_directories(bin / "app");
  write_file(bin / "app" / "other.html", "<!doctype html><title>other</title>");
  if (c.beside_index) {
    fs::copy(variable_site / "app", bin / "app", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    write_file(bin / "app" / "marker.txt", "beside");
  }
  if (!c.beside_config.empty()) write_file(bin / "shell.json", c.beside_config);

  auto env = home.env(display, variable_site / "app");
  // Relative to the working folder it would name the fixture, yet it must not count.
  if (c.relative_variable) env["VELTRANE_DESKTOP_ROOT"] = "site/app";
  Process shell({program.string()}, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");

  if (c.marker) {
    auto report = wait_for_report(display, 60s);
    ASSERT_TRUE(report) << json(display.window_titles()).dump() << "\n"
                        << slurp(home.startup_log()) << slurp(home.dir() / "err.txt");
    ASSERT_FALSE(report->contains("exception")) << report->dump();
    EXPECT_EQ((*report)["marker"], *c.marker);
    for (const auto& [key, value] : c.info.items()) EXPECT_EQ((*report)["info"][key], value) << key;
  } else {
    // No site: the hub shows the scheme's "Not found" and the start goes on regardless.
    ASSERT_TRUE(wait_until([&] { return has_stage(home.startup_log(), "main page finished loading"); }, 30s))
        << slurp(home.startup_log()) << slurp(home.dir() / "err.txt");
    std::this_thread::sleep_for(1s);
    auto titles = display.window_titles();
    for (const auto& t : titles) EXPECT_FALSE(t.starts_with(kReportPrefix)) << t;
    // No shell.json was read, so the hub keeps the product name; the plain-text answer has no
    // title to put in its place.
    EXPECT_NE(std::find(titles.begin(), titles.end(), "Veltrane Brevan"), titles.end()) << json(titles).dump();
    EXPECT_TRUE(shell.running());
  }
  shell.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetupSiteRoot,
    testing::Values(
        RootCase{.name = "TheVariableNamesTheSiteWhenTheProgramsAppLacksAnIndex",
                 .variable_config = R"({"app": "var", "name": "From The Variable", "version": "7", "suite": true})",
                 .marker = "variable",
                 .info = {{"app", "var"}, {"name", "From The Variable"}, {"version", "7"}, {"suite", true}}},
        RootCase{.name = "TheProgramsOwnAppWinsOverTheVariable",
                 .beside_index = true,
                 .beside_config = R"({"name": "Beside", "suite": false})",
                 .variable_config = R"({"name": "From The Variable", "suite": true})",
                 .marker = "beside",
                 .info = {{"name", "Beside"}, {"suite", false}}},
        RootCase{.name = "AKeyGivenTwiceMakesEveryKeyItsDefault",
                 .variable_config = R"({"app": "twice", "name": "Twice", "name": "Twice", "suite": true})",
                 .marker = "variable",
                 .info = {{"app", ""}, {"name", ""}, {"version", ""}, {"suite", false}, {"portable", false}}},
        RootCase{.name = "ARelativeVariableCountsAsUnset", .relative_variable = true}),
    [](const testing::TestParamInfo<RootCase>& p) { return p.param.name; });

namespace {

struct InstallCase {
  std::string name;
  std::string latest;
  bool recorded;
};

void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.name; }

class SetupFinishedInstall : public testing::TestWithParam<InstallCase> {};

}  // namespace

TEST_P(SetupFinishedInstall, BecomesInstalledOnlyForThisVersion) {
  const InstallCase& c = GetParam();
  Display display;
  ShellHome home;
  fs::path root = copy_fixture("hello", home.dir() / "site") / "app";
  json last = {{"at", 1700000000000ULL},
               {"outcome", "installing"},
               {"latest", c.latest},
               {"notes", "n\u00f6tes"},
               {"asked", true}};
  const fs::path prefs = home.config_dir() / "updates.json";
  write_file(prefs, json({{"auto", false}, {"last", last}}).dump());
  const auto before = std::chrono::system_clock::now();

  Process shell({VT_BINARY}, home.env(display, root), home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  ASSERT_TRUE(wait_until([&] { return has_stage(home.startup_log(), kSetupStages.back()); }, 30s))
      << slurp(home.startup_log()) << slurp(home.dir() / "err.txt");
  shell.stop();

  auto stored = json::parse(slurp(prefs), nullptr, false);
  ASSERT_FALSE(stored.is_discarded()) << slurp(prefs);
  json want_last = last;
  if (c.recorded) want_last["outcome"] = "installed";
  // Only the outcome changes; the person's choice and the rest of the record stay.
  EXPECT_EQ(stored["auto"], false);
  for (const auto& [key, value] : want_last.items()) EXPECT_EQ(stored["last"][key], value) << key;

  const fs::path log = home.config_dir() / "updates.log";
  if (!c.recorded) {
    EXPECT_FALSE(fs::exists(log)) << slurp(log);
    return;
  }
  std::string text = slurp(log);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, std::regex(R"(([0-9]+) updated to 0\.11\.0\n)"))) << text;
  auto secs = std::stoll(m[1].str());
  auto start_secs = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(secs, start_secs - 1);
  EXPECT_LE(secs, start_secs + 120);
}

INSTANTIATE_TEST_SUITE_P(Cases, SetupFinishedInstall,
                         testing::Values(InstallCase{"ThisVersion", "0.11.0", true},
                                         InstallCase{"ThisVersionWithAFourthPartZero", "0.11.0.0", true},
                                         InstallCase{"AnotherVersion", "0.11.1", false}),
                         [](const testing::TestParamInfo<InstallCase>& p) { return p.param.name; });
