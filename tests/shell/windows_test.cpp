/*
 * Checks the window commands against a fake window layer and real files in a temporary folder.
 * Opening an app passes the gates, takes a number from the suite, builds the window, and leaves
 * its files pending under the new label until that window collects them. Event handlers then turn
 * focus and destruction into scripts evaluated in the hub. The suite holds the counter and the
 * pending files, so tests that follow several windows keep one suite throughout. The remaining
 * tests cover labels, arguments, listing, focus, full screen and closing.
 */
#include "shell/windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "files/grants.h"
#include "files/launch.h"
#include "files/temp_dir.h"
#include "shell/start_log.h"
#include "windows_fake_host.h"

using namespace vt;
using namespace vt::shell;
using vt::files::testing::spit;
using vt::files::testing::TempDir;
using vt::shell::testing::FakeHost;
using ::testing::ElementsAre;

namespace {

// The && makes the script do nothing in a page that has not defined the function.
const std::string kNotice = "window.__vtDesktopWindows&&window.__vtDesktopWindows(";

// Builds the exact script expected in the hub, with id before type, for example a call with
// {"id":"app-oskelt-1","type":"opened"}. The comparison is on text, so member order and spacing
// count.
std::string notice(const std::string& id, const std::string& type) {
  return kNotice + R"({"id":")" + id + R"(","type":")" + type + R"("}))";
}

// A suite with the apps oskelt and pardume on its site, the hub open, and nothing granted.
class AppWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    spit(dir.path() / "site/apps/oskelt/index.html", "<!doctype html>");
    spit(dir.path() / "site/apps/pardume/index.html", "<!doctype html>");
    // An app folder without index.html, which has to be refused just like a folder that does not
    // exist.
    spit(dir.path() / "site/apps/empty/readme.txt", "no page");
    spit(dir.path() / "a.dwg", "a");
    spit(dir.path() / "b.dwg", "b");
    host.add("main", "Hub");
    // The stages are kept outside the fixture, so without this a test could see those logged by an
    // earlier one.
    startlog::reset_for_tests();
  }
  // Replaces the suite, which sets the window counter back to 1 and empties the pending files,
  // while host, grants and launch carry on. A reference from an earlier call is dead afterwards.
  Suite& make_suite(bool on = true) {
    suite = std::make_unique<Suite>(dir.path() / "site", std::nullopt, std::map<std::string, Place>{}, on);
    return *suite;
  }
  Result<std::string> open(const OpenArgs& args, const std::string& caller = "main") {
    // Makes a suite only if the test has none, so later calls share it and the window numbers go
    // on rising.
    if (!suite) make_suite();
    return open_app_window(host, caller, *suite, grants, launch, args);
  }
  std::string path(const std::string& rel) const { return (dir.path() / rel).string(); }

  TempDir dir;
  FakeHost host;
  files::Grants grants{std::nullopt, {}};
  files::Launch launch;
  std::unique_ptr<Suite> suite;
};

}  // namespace

TEST(WindowAppSlug, ReadsTheSlugOfHubAndAppLabelsOnly) {
  // The slug is what lies between "app-" and the last dash, so "app-my-app-12" gives "my-app" and
  // "app-oskelt--1" gives "oskelt-". After that dash must come a number that fits 32 unsigned
  // bits: 4294967295 passes and 4294967296 does not. A leading plus is accepted, but only with
  // digits after it. The hub has a fixed slug of its own.
  struct Case {
    std::string label;
    std::optional<std::string> slug;
  } cases[] = {
      {"main", "brevan"},
      {"app-oskelt-1", "oskelt"},
      {"app-my-app-12", "my-app"},
      {"app--1", ""},
      {"app-oskelt-+7", "oskelt"},
      {"app-oskelt-4294967295", "oskelt"},
      {"app-oskelt-4294967296", std::nullopt},
      {"app-oskelt", std::nullopt},
      {"app-oskelt-x1", std::nullopt},
      {"app-oskelt-", std::nullopt},
      {"app-oskelt--1", "oskelt-"},
      {"app-oskelt-+", std::nullopt},
      {"account", std::nullopt},
      {"popup-0", std::nullopt},
      {"carry-oskelt", std::nullopt},
      {"Main", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(window_app_slug(c.label), c.slug) << c.label;
}

TEST(HubGate, TheEditionComesBeforeTheCaller) {
  EXPECT_TRUE(hub_gate("main", true));
  EXPECT_EQ(hub_gate("app-oskelt-1", true).error(), "not_allowed: only the hub");
  EXPECT_EQ(hub_gate("main", false).error(), "off: not the suite");
  // This caller fails both checks. Getting the "off" text shows that the edition is tested first.
  EXPECT_EQ(hub_gate("app-oskelt-1", false).error(), "off: not the suite");
}

TEST(OpenArgsRecord, ReadsByNameOrPositionAndRefusesLikeTheDispatcher) {
  // The unknown member "other" is ignored rather than refused.
  auto full = read_open_args(Json::parse(R"({"app":"oskelt","paths":["/a"],"search":"?x","other":1})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->app, "oskelt");
  EXPECT_THAT(full->paths, ElementsAre("/a"));
  EXPECT_EQ(full->search, "?x");
  auto bare = read_open_args(Json::parse(R"({"app":"oskelt"})"));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->paths.empty());
  EXPECT_EQ(bare->search, "");
  // In an array the values are taken as app, paths, search, and those at the end may be left out.
  auto seq = read_open_args(Json::parse(R"(["oskelt",["/b"]])"));
  ASSERT_TRUE(seq);
  EXPECT_THAT(seq->paths, ElementsAre("/b"));

  const std::string head = "invalid args `args` for command `vt_windows_open`: ";
  // Absent and null differ: a missing search becomes an empty string, but a null one is an error.
  // Arrays have limits at both ends, since an empty one lacks the app and a fourth value is too
  // many.
  struct Case {
    const char* json;
    std::string why;
  } cases[] = {
      {R"({"paths":[]})", "missing field `app`"},
      {R"({"app":5})", "invalid type: integer `5`, expected a string"},
      {R"({"app":"x","paths":"/a"})", "invalid type: string \"/a\", expected a sequence"},
      {R"({"app":"x","paths":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"app":"x","search":null})", "invalid type: null, expected a string"},
      {R"(["x",[],"",1])", "invalid length 4, expected fewer elements in array"},
      {R"([])", "invalid length 0, expected struct OpenArgs with 3 elements"},
  };
  for (const auto& c : cases) {
    auto r = read_open_args(Json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), head + c.why) << c.json;
  }
}

TEST_F(AppWindows, GatesRefuseInOrderWithTheirTextsAndChangeNothing) {
  // Only a.dwg is granted. The last row pairs it with b.dwg, and the error must name the one
  // without a grant.
  files::grant_file(grants, path("a.dwg"));
  const auto before = grants.snapshot();
  // Several rows break two rules to fix the order: edition before caller, and the app's page
  // before the search. A badly formed slug gets the bare "unknown app", while a well-formed one
  // without a page is named. The search may have 512 characters including the question mark, so
  // "?" plus 511 passes on to the path check and "?" plus 512 does not.
  struct Case {
    std::string caller;
    bool suite_on;
    OpenArgs args;
    std::string want;
  } cases[] = {
      {"app-oskelt-1", false, {"oskelt", {}, ""}, "off: not the suite"},
      {"app-oskelt-1", true, {"oskelt", {}, ""}, "not_allowed: only the hub opens windows"},
      {"main", true, {"Oskelt", {}, ""}, "unknown app"},
      {"main", true, {"", {}, ""}, "unknown app"},
      {"main", true, {std::string(33, 'a'), {}, ""}, "unknown app"},
      {"main", true, {"brevan", {}, ""}, "unknown app"},
      {"main", true, {"os-kelt", {}, ""}, "unknown app"},
      {"main", true, {"missing", {}, "bad"}, "unknown app missing"},
      {"main", true, {"empty", {}, ""}, "unknown app empty"},
      {"main", true, {"oskelt", {}, "x=1"}, "bad search"},
      {"main", true, {"oskelt", {}, "?a b"}, "bad search"},
      {"main", true, {"oskelt", {}, "?a#b"}, "bad search"},
      {"main", true, {"oskelt", {}, "?a\\b"}, "bad search"},
      {"main", true, {"oskelt", {}, "?" + std::string(512, 'x')}, "bad search"},
      {"main", true, {"oskelt", {path("a.dwg"), path("b.dwg")}, "?" + std::string(511, 'x')},
       "not_allowed: " + path("b.dwg")},
  };
  for (const auto& c : cases) {
    make_suite(c.suite_on);
    auto r = open(c.args, c.caller);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error(), c.want);
    // A refusal must not use up a number, unlike a build that fails after the gates.
    EXPECT_EQ(suite->next_app.load(), 1u) << c.want;
    EXPECT_TRUE(suite->pending_files.empty());
  }
  EXPECT_TRUE(host.created.empty());
  EXPECT_TRUE(host.evals.empty());
  EXPECT_EQ(grants.snapshot(), before);
}

TEST_F(AppWindows, AnOpenedWindowIsBuiltLoggedAndAnnounced) {
  auto first = open({"oskelt", {}, ""});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "app-oskelt-1");
  auto second = open({"pardume", {}, "?doc=7&x=%20"});
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "app-pardume-2");

  ASSERT_EQ(host.created.size(), 2u);
  const auto& w = host.created[0];
  EXPECT_EQ(w.url, "veltrane://localhost/apps/oskelt/index.html");
  EXPECT_EQ(w.title, "oskelt");
  EXPECT_EQ(w.min_width, 960);
  EXPECT_EQ(w.min_height, 600);
  EXPECT_EQ(w.width, 1440);
  EXPECT_EQ(w.height, 900);
  // With no saved place the window opens maximized and without a position; 1440 x 900 is still
  // passed along as its size.
  EXPECT_TRUE(w.maximized);
  EXPECT_FALSE(w.position);
  EXPECT_TRUE(w.invoke);
  // The search is appended as given, so %20 is not encoded a second time.
  EXPECT_EQ(host.created[1].url, "veltrane://localhost/apps/pardume/index.html?doc=7&x=%20");

  EXPECT_THAT(host.scripts("main"), ElementsAre(notice("app-oskelt-1", "opened"), notice("app-pardume-2", "opened")));
  std::vector<std::string> stages;
  for (const auto& s : startlog::stages()) stages.push_back(s.text);
  // A superset check, because other stages may be logged as well.
  EXPECT_THAT(stages, ::testing::IsSupersetOf({"app window app-oskelt-1 built", "app window app-pardume-2 built"}));
}

TEST_F(AppWindows, NumbersAreNeverReusedNotEvenAfterAFailedBuild) {
  ASSERT_EQ(*open({"oskelt", {}, ""}), "app-oskelt-1");
  // The number is taken before the window is built, so this failure uses up 2 and the next window
  // is 3.
  host.create_error = "the display is gone";
  auto failed = open({"oskelt", {}, ""});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the display is gone");
  // Removes window 1 from the host. Its label is free again, yet the counter must not go back to
  // it.
  host.fire("app-oskelt-1", {platform::WindowEventKind::Destroyed, {}});
  EXPECT_EQ(*open({"oskelt", {}, ""}), "app-oskelt-3");
  // No notice for the window that was never built.
  EXPECT_THAT(host.scripts("main"), ElementsAre(notice("app-oskelt-1", "opened"), notice("app-oskelt-1", "closed"),
                                                notice("app-oskelt-3", "opened")));
}

TEST_F(AppWindows, PathsAreGrantedAgainAndTakenOnceByTheirWindow) {
  files::grant_file(grants, path("a.dwg"));
  // The grant is for the folder, so the sheet set inside it may be opened without a grant of its
  // own.
  files::grant_folder(grants, path("plans"));
  spit(dir.path() / "plans/set.vtsheets", "s");
  auto label = open({"oskelt", {path("a.dwg"), path("plans/set.vtsheets")}, ""});
  ASSERT_TRUE(label);
  // Opened again as the person's own file: newest first, and the sheet set's folder with it.
  EXPECT_EQ(grants.snapshot().files.front(), path("plans/set.vtsheets"));

  auto other = open({"pardume", {}, ""});
  ASSERT_TRUE(other);
  // Asked before the rightful window takes its files: another label gets an empty list and must
  // not use up what is waiting for the first.
  EXPECT_EQ(files::vt_launch_files(launch, *suite, *other)->json(), Json::array());
  auto taken = files::vt_launch_files(launch, *suite, *label);
  EXPECT_EQ(taken->json(), Json({path("a.dwg"), path("plans/set.vtsheets")}));
  // Taking the files removes them, so a second request from the same window, such as after a
  // reload, finds none.
  EXPECT_EQ(files::vt_launch_files(launch, *suite, *label)->json(), Json::array());
}

TEST_F(AppWindows, ADestroyedWindowLeavesNoPathsBehindAndTellsTheHub) {
  files::grant_file(grants, path("a.dwg"));
  auto label = open({"oskelt", {path("a.dwg")}, ""});
  ASSERT_TRUE(label);
  // Of the five events only Focused and Destroyed reach the hub. The other three must leave no
  // script behind.
  host.fire(*label, {platform::WindowEventKind::Focused, {}});
  host.fire(*label, {platform::WindowEventKind::Unfocused, {}});
  host.fire(*label, {platform::WindowEventKind::Moved, {}});
  host.fire(*label, {platform::WindowEventKind::CloseRequested, {}});
  host.fire(*label, {platform::WindowEventKind::Destroyed, {}});
  // The window never collected its file, so Destroyed has to drop the entry, or it would stay in
  // the suite.
  EXPECT_TRUE(suite->pending_files.empty());
  EXPECT_THAT(host.scripts("main"),
              ElementsAre(notice(*label, "opened"), notice(*label, "focus"), notice(*label, "closed")));
}

TEST_F(AppWindows, NoHubMeansNoNotices) {
  host.windows.erase("main");
  make_suite();
  // The gate still wants the hub as the caller; the hub's window itself may be gone.
  ASSERT_TRUE(open({"oskelt", {}, ""}));
  // The fake records scripts only for windows that exist, so an empty list means that no existing
  // window was told anything.
  EXPECT_TRUE(host.evals.empty());
}

TEST_F(AppWindows, TheCommandAnswersTheLabelOrTheArgumentError) {
  make_suite();
  auto ok = vt_windows_open(host, "main", *suite, grants, launch, Json::parse(R"({"app":"oskelt"})"));
  ASSERT_TRUE(ok);
  // The command wraps the label that open_app_window returns in an object with the member "id".
  EXPECT_EQ(ok->json(), Json::parse(R"({"id":"app-oskelt-1"})"));
  auto bad = vt_windows_open(host, "main", *suite, grants, launch, Json::parse(R"({"search":""})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid args `args` for command `vt_windows_open`: missing field `app`");
}

// Labels are compared as text, so "app-oskelt-10" comes before "app-oskelt-2" because '1' sorts
// before '2'. The hub is put first explicitly, since "main" would sort after every app label.
// Windows whose label gives no slug are left out.
TEST_F(AppWindows, TheListHoldsTheHubFirstThenAppWindowsByteByByte) {
  make_suite();
  host.add("app-oskelt-2", "Two");
  host.add("app-oskelt-10", "Ten");
  host.add("app-ab-3", "AB");
  host.add("account", "Sign in");
  host.add("popup-0", "Block");
  host.add("carry-oskelt", "Carry");
  host.windows["app-ab-3"].title = std::nullopt;  // cannot be read
  host.windows["app-oskelt-2"].focused = true;
  // An unreadable focus is listed as false and an unreadable title as an empty string; neither
  // drops the window from the list.
  host.windows["main"].focused = std::nullopt;
  auto list = vt_windows_list(host, *suite);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->json(), Json::parse(R"([
    {"id":"main","app":"brevan","title":"Hub","focused":false},
    {"id":"app-ab-3","app":"ab","title":"","focused":false},
    {"id":"app-oskelt-10","app":"oskelt","title":"Ten","focused":false},
    {"id":"app-oskelt-2","app":"oskelt","title":"Two","focused":true}])"));
  // Members in their declared order, as the page receives them.
  EXPECT_TRUE(list->json_text().starts_with(R"([{"id":"main","app":"brevan","title":"Hub","focused":false},)"))
      << list->json_text();
  make_suite(false);
  EXPECT_EQ(vt_windows_list(host, *suite).error(), "off: not the suite");
}

TEST_F(AppWindows, FocusReachesOnlyTheHubAndAppWindows) {
  make_suite();
  host.add("app-oskelt-1");
  host.add("account");
  // This window exists but is neither hub nor app window. It gets the same answer as a missing
  // one, so the error does not reveal which it was.
  EXPECT_EQ(vt_windows_focus(host, *suite, "account").error(), "unknown window");
  EXPECT_EQ(vt_windows_focus(host, *suite, "app-oskelt-2").error(), "unknown window");
  EXPECT_TRUE(vt_windows_focus(host, *suite, "app-oskelt-1"));
  EXPECT_TRUE(vt_windows_focus(host, *suite, "main"));
  EXPECT_TRUE(vt_windows_focus_hub(host, *suite));
  // The two refused calls are absent, so they stopped before reaching the host. The second "main"
  // comes from the hub command, which takes no label.
  EXPECT_THAT(host.focus_calls, ElementsAre("app-oskelt-1", "main", "main"));
  host.windows.erase("main");
  EXPECT_EQ(vt_windows_focus_hub(host, *suite).error(), "no hub");
  make_suite(false);
  EXPECT_EQ(vt_windows_focus(host, *suite, "app-oskelt-1").error(), "off: not the suite");
  EXPECT_EQ(vt_windows_focus_hub(host, *suite).error(), "off: not the suite");
}

TEST_F(AppWindows, FullScreenSwitchesOnlyWhenTheStateDiffers) {
  host.add("app-oskelt-1");
  host.windows["main"].fullscreen = true;
  host.windows["app-oskelt-1"].fullscreen = std::nullopt;  // cannot be read
  // Already full screen, so the command succeeds with null without calling the host.
  EXPECT_EQ(vt_set_fullscreen(host, "main", true)->json(), nullptr);
  EXPECT_TRUE(host.fullscreen_calls.empty());
  EXPECT_EQ(vt_is_fullscreen(host, "main")->json(), true);
  EXPECT_TRUE(vt_set_fullscreen(host, "main", false));
  EXPECT_EQ(vt_is_fullscreen(host, "main")->json(), false);
  // An unreadable state counts as not full screen: switching off is then skipped, while switching
  // on below goes through.
  EXPECT_TRUE(vt_set_fullscreen(host, "app-oskelt-1", false));
  EXPECT_TRUE(vt_set_fullscreen(host, "app-oskelt-1", true));
  EXPECT_THAT(host.fullscreen_calls, ElementsAre(std::pair<std::string, bool>{"main", false},
                                                 std::pair<std::string, bool>{"app-oskelt-1", true}));
  EXPECT_EQ(vt_is_fullscreen(host, "gone")->json(), false);
}

TEST_F(AppWindows, OnlyAppWindowsAndTheSignInWindowCloseThemselves) {
  // Every caller gets the same null answer, so only the host's list shows who was let through.
  // "accounts" checks that the sign-in label is matched whole and not as a prefix. Apart from the
  // hub none of these windows exists in the host, so the decision rests on the label alone.
  for (const char* caller : {"main", "popup-0", "carry-oskelt", "account", "app-oskelt-1", "accounts"})
    EXPECT_EQ(vt_close_window(host, caller)->json(), nullptr);
  EXPECT_THAT(host.close_requests, ElementsAre("account", "app-oskelt-1"));
  EXPECT_EQ(vt_test_windows().error(), "not in release builds");
}
