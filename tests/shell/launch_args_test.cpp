/*
 * Checks how start arguments are sorted into join links, app shortcuts and existing files, and how
 * these reach the hub page. The first three tests feed tables of arguments straight to
 * is_join_link, app_shortcut and file_arguments. The HandOver tests go through
 * hand_over_arguments, which either fills the queues in the fixture or pushes scripts that
 * FakeHost records. Which of the two happens depends on whether the "main" window has already
 * taken its lists.
 */
#include "shell/launch_args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "files/grants.h"
#include "files/launch.h"
#include "files/temp_dir.h"
#include "windows_fake_host.h"

using namespace vt;
using namespace vt::shell;
using vt::files::testing::spit;
using vt::files::testing::TempDir;
using vt::shell::testing::FakeHost;
using ::testing::ElementsAre;

namespace {
// Exactly 22 characters, and the table below relies on it: substr(0, 21) is one too short, while
// those 21 plus "-_" make 23 and pass.
const std::string kKey22 = "abcdefghijklmnopqrstuv";
const std::string kLink = "vtbrevan://join/ABCD2345#" + kKey22;
}  // namespace

TEST(JoinLink, TheExactShapeIsRequired) {
  // The part before # must have eight characters: seven or nine fail, as do lower case and the
  // letters O, I, L and U. One slash before # is allowed, two are not. After #, 22, 23 and 43
  // characters pass, 21 and 44 fail.
  struct Case {
    std::string text;
    bool link;
  } cases[] = {
      {kLink, true},
      {"vtbrevan://join/ABCD2345/#" + kKey22, true},
      {"vtbrevan://join/0123456Z#" + std::string(43, '_'), true},
      {"vtbrevan://join/ABCD2345#" + kKey22.substr(0, 21) + "-_", true},
      {"vtbrevan://join/ABCD2345//#" + kKey22, false},
      {"vtbrevan://join/ABCD234#" + kKey22, false},
      {"vtbrevan://join/ABCD23456#" + kKey22, false},
      {"vtbrevan://join/abcd2345#" + kKey22, false},
      {"vtbrevan://join/ABCD234O#" + kKey22, false},
      {"vtbrevan://join/ABCD234I#" + kKey22, false},
      {"vtbrevan://join/ABCD234L#" + kKey22, false},
      {"vtbrevan://join/ABCD234U#" + kKey22, false},
      {"vtbrevan://join/ABCD2345#" + kKey22.substr(0, 21), false},
      {"vtbrevan://join/ABCD2345#" + std::string(44, 'a'), false},
      {"vtbrevan://join/ABCD2345#" + kKey22 + ".", false},
      {"vtbrevan://join/ABCD2345#" + kKey22 + "=", false},
      {"vtbrevan://join/ABCD2345#" + kKey22 + "#", false},
      {"vtbrevan://join/ABCD2345" + kKey22, false},
      {"VTBREVAN://join/ABCD2345#" + kKey22, false},
      {"vtbrevan://join/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_join_link(c.text), c.link) << c.text;
}

TEST(AppShortcut, OnlyTheSuitesEightSlugsExactly) {
  for (auto slug : kShortcutApps) EXPECT_EQ(app_shortcut("--app=" + std::string(slug)), std::string(slug));
  // Near misses: the prefix and the slug must match whole and in the same case, so a trailing
  // space or "/x" is enough to refuse.
  for (const char* arg : {"--app=", "--app=OSKELT", "--app=brevan", "--app=oskelt ", "--app=oskelt/x", "-app=oskelt",
                          "oskelt"})
    EXPECT_FALSE(app_shortcut(arg)) << arg;
}

TEST(FileArguments, PathsAndFileUrlsThatNameExistingFiles) {
  TempDir dir;
  spit(dir.path() / "a.dwg", "a");
  spit(dir.path() / "My Files/b c.dwg", "b");
  spit(dir.path() / "é.dwg", "e");
  // Serves twice: as an existing path that is not a file, and as the working directory for
  // "../a.dwg".
  std::filesystem::create_directories(dir.path() / "folder");
  const std::string d = dir.str();
  struct Case {
    std::string arg;
    std::string cwd;
    // Empty means the argument is ignored. Paths are joined to cwd without tidying, so "./a.dwg"
    // keeps its "/./". "../a.dwg" is refused although it would reach an existing file. A URL may
    // name no host or localhost, and its escapes must be complete, hexadecimal and decode to valid
    // UTF-8, which %FF alone does not.
    std::vector<std::string> want;
  } cases[] = {
      {d + "/a.dwg", "", {d + "/a.dwg"}},
      {"a.dwg", d, {d + "/a.dwg"}},
      {"a.dwg", "", {}},
      {"./a.dwg", d, {d + "/./a.dwg"}},
      {"../a.dwg", d + "/folder", {}},
      {d + "/folder", "", {}},
      {d + "/missing.dwg", "", {}},
      {"-" + d + "/a.dwg", "", {}},
      {"--app=oskelt", d, {}},
      {"", d, {}},
      {"file://" + d + "/My%20Files/b%20c.dwg", "", {d + "/My Files/b c.dwg"}},
      {"file://localhost" + d + "/a.dwg", "", {d + "/a.dwg"}},
      {"file://" + d + "/%C3%a9.dwg", "", {d + "/é.dwg"}},
      {"file://server" + d + "/a.dwg", "", {}},
      {"file://" + d + "/a.dwg%4", "", {}},
      {"file://" + d + "/a%zz.dwg", "", {}},
      {"file://" + d + "/%FF.dwg", "", {}},
      {"file://", d, {}},
      {"file://localhost", d, {}},
      {"FILE://" + d + "/a.dwg", "", {}},
      {kLink, d, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(file_arguments({c.arg}, c.cwd), c.want) << c.arg << " in " << c.cwd;
  // Missing files drop out, but two spellings of one file both stay.
  EXPECT_EQ(file_arguments({"a.dwg", "missing", d + "/a.dwg"}, d), (std::vector<std::string>{d + "/a.dwg", d + "/a.dwg"}));
}

namespace {

// The hub with its three queues; the hub page has not asked for anything yet.
class HandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    host.add("main");
    spit(dir.path() / "a.dwg", "a");
  }
  // Relative names resolve against dir, so "a.dwg" means the file written in SetUp.
  void hand(const std::vector<std::string>& args, bool suite = true) {
    hand_over_arguments(LaunchTargets{host, suite, links, apps, launch, grants}, args, dir.str());
  }

  TempDir dir;
  FakeHost host;
  // GoogleTest builds a new fixture for each test, so these queues start afresh there but carry
  // over between hand() calls within one test.
  Links links;
  LaunchApps apps;
  files::Launch launch;
  files::Grants grants{std::nullopt, {}};
};

}  // namespace

TEST_F(HandOver, EverythingWaitsForTheHubPageAndIsTakenOnce) {
  hand({kLink, "--app=oskelt", "a.dwg", kLink, "--app=oskelt", "--app=pardume", "junk"});
  hand({kLink});
  EXPECT_TRUE(host.evals.empty());
  EXPECT_THAT(launch.pending, ElementsAre(dir.str() + "/a.dwg"));
  // The grant exists as soon as the file is queued, before the page asks for it.
  EXPECT_TRUE(files::grant_allows(grants, dir.str() + "/a.dwg"));

  // Once in a call, but once for each start before the page took them.
  EXPECT_EQ(vt_links_launch(links, "main")->json(), Json({kLink, kLink}));
  // Taking empties the queue, so a second call gets an empty array, not an error.
  EXPECT_EQ(vt_links_launch(links, "main")->json(), Json::array());
  EXPECT_EQ(vt_launch_apps(apps, "main")->json(), Json({"oskelt", "pardume"}));
}

TEST_F(HandOver, OnlyTheHubTakesAndAStrangerChangesNothing) {
  hand({kLink, "--app=oskelt"});
  EXPECT_EQ(vt_links_launch(links, "app-oskelt-1").error(), "not_allowed: only the hub takes these");
  EXPECT_EQ(vt_launch_apps(apps, "popup-0").error(), "not_allowed: only the hub takes these");
  // A refused call must leave hub_ready unset and the queue intact, so "main" still gets its link
  // below.
  EXPECT_FALSE(links.hub_ready);
  EXPECT_FALSE(apps.hub_ready);
  EXPECT_EQ(vt_links_launch(links, "main")->json(), Json({kLink}));
}

TEST_F(HandOver, AfterTheHubTookItsListsTheyArePushedLinkThenAppThenFile) {
  // All three lists are taken first, since that is what turns later hand-overs from queueing into
  // pushing.
  ASSERT_TRUE(vt_links_launch(links, "main"));
  ASSERT_TRUE(vt_launch_apps(apps, "main"));
  std::unique_ptr<Suite> suite = std::make_unique<Suite>(dir.path(), std::nullopt, std::map<std::string, Place>{}, true);
  ASSERT_TRUE(files::vt_launch_files(launch, *suite, "main"));
  // Given in the reverse of the expected order, to show that the kind decides the order of the
  // scripts, not the position of the argument.
  hand({"a.dwg", "--app=oskelt", kLink});
  EXPECT_THAT(host.scripts("main"),
              ElementsAre("window.__vtDesktopLink&&window.__vtDesktopLink([\"" + kLink + "\"])",
                          "window.__vtDesktopApp&&window.__vtDesktopApp([\"oskelt\"])",
                          "window.__vtDesktopOpen&&window.__vtDesktopOpen([\"" + dir.str() + "/a.dwg\"])"));
  // A hub that is gone loses the lists.
  host.windows.erase("main");
  hand({kLink, "--app=oskelt", "a.dwg"});
  // The three are those of the earlier hand-over: this one neither runs a script nor goes back to
  // waiting.
  EXPECT_EQ(host.evals.size(), 3u);
  EXPECT_TRUE(links.pending.empty());
  EXPECT_TRUE(launch.pending.empty());
}

TEST_F(HandOver, OutsideTheSuiteOnlyFilesCount) {
  hand({kLink, "--app=oskelt", "a.dwg"}, false);
  // Taking still succeeds here; the link and the app were simply never queued.
  EXPECT_EQ(vt_links_launch(links, "main")->json(), Json::array());
  EXPECT_EQ(vt_launch_apps(apps, "main")->json(), Json::array());
  EXPECT_THAT(launch.pending, ElementsAre(dir.str() + "/a.dwg"));
}
