/*
 * Checks how a copy of the program settles where its updates come from, what it remembers between
 * runs, and what it reports. A config block, the portable flag and the package identity decide a
 * source and a route. These go with the saved preferences into an Updates object, which the
 * recording, logging, saving and status calls then work on. File tests run in a scratch folder and
 * compare exact bytes, so key order and spacing count. Tests that set environment variables clear
 * them again, because those are shared by the whole process.
 */
#include "account/updates.h"

#include <gtest/gtest.h>

#include "support/file_text.h"
#include "support/scratch_dir.h"

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include <filesystem>
#include <fstream>
#include <regex>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace vt::account;
using vt::platform::PackageInfo;
using vt::platform::PackageVersion;
using vt::platform::ScriptedPackages;
using vt::platform::SignatureKind;
using vt::platform::SystemPackages;

namespace {

using vt::testing::slurp;
using vt::testing::spit;

using vt::testing::ScratchDir;

// Sets only the endpoint, key and test flag. The other members keep their defaults, which the
// status tests lean on: no edition is set, and automatic checks stay on.
UpdateConfig block(std::string endpoint, std::string pubkey, bool test = false) {
  UpdateConfig c;
  c.endpoint = std::move(endpoint);
  c.pubkey = std::move(pubkey);
  c.test = test;
  return c;
}

}  // namespace

// ----- where updates come from --------------------------------------------------------------

struct SourceCase {
  // Printed when the row fails, since one loop runs the whole table and the line number alone
  // would not tell the rows apart.
  const char* name;
  std::optional<UpdateConfig> config;
  bool portable;
  UpdateSource expected;
};

TEST(UpdateSourceTest, DecidedFromBlockAndCopyKind) {
  const SourceCase cases[] = {
      {"no block", std::nullopt, false, UpdateSource::None},
      {"https installed", block("https://u.example/feed", "KEY"), false, UpdateSource::Feed},
      {"https portable", block("https://u.example/feed", "KEY"), true, UpdateSource::Notify},
      {"blank pubkey", block("https://u.example/feed", " \t\n "), false, UpdateSource::None},
      {"blank pubkey portable", block("https://u.example/feed", "   "), true, UpdateSource::None},
      {"empty block", UpdateConfig{}, false, UpdateSource::None},
      {"plain http", block("http://u.example/feed", "KEY", true), false, UpdateSource::None},
      {"loopback without test", block("http://localhost:8080/f", "KEY"), false, UpdateSource::None},
      {"localhost with test", block("http://localhost:8080/f", "KEY", true), false, UpdateSource::Feed},
      {"127.0.0.1 with test", block("http://127.0.0.1:9/f", "KEY", true), true, UpdateSource::Notify},
      {"loopback without port", block("http://localhost/f", "KEY", true), false, UpdateSource::None},
      {"look-alike host", block("http://localhost.evil.example:1/", "KEY", true), false, UpdateSource::None},
      {"upper-case scheme", block("HTTPS://u.example/feed", "KEY"), false, UpdateSource::None},
  };
  // Answers "not packaged" here. Otherwise the rows would come out as Package, whatever their
  // block says.
  SystemPackages none;
  for (const auto& c : cases) {
    EXPECT_EQ(decide_update_source(c.config, c.portable, none), c.expected) << c.name;
  }
}

// Being packaged outranks the other two inputs: neither a missing block nor a usable block on a
// portable copy changes the answer. An empty PackageInfo is enough, so the source does not hang on
// signature or version.
TEST(UpdateSourceTest, PackagedProcessIsAlwaysPackage) {
  ScriptedPackages packaged(true, PackageInfo{});
  EXPECT_EQ(decide_update_source(std::nullopt, false, packaged), UpdateSource::Package);
  EXPECT_EQ(decide_update_source(block("https://u.example", "K"), true, packaged), UpdateSource::Package);
}

// Uses the real platform answer instead of a scripted one, so it holds only where the tests
// themselves run outside a package.
TEST(UpdateSourceTest, ThisComputerIsNeverPackaged) {
  EXPECT_FALSE(vt::platform::system_packages().packaged());
  EXPECT_EQ(decide_update_source(block("https://u.example", "K"), false, vt::platform::system_packages()),
            UpdateSource::Feed);
  // The block has test set and the override word is valid, yet the route is None: an override can
  // choose between package routes but cannot make a copy count as packaged.
  EXPECT_EQ(decide_update_route(block("https://u.example", "K", true), vt::platform::system_packages(), "store"),
            UpdateRoute::None);
}

// Two members have an "absent" state that differs from an empty one. A current of nullopt on a
// packaged copy means its details could not be read, and an env of nullopt means no override,
// while "" is an override that matches no word.
struct RouteCase {
  const char* name;
  bool packaged;
  std::optional<PackageInfo> current;
  bool test;
  std::optional<std::string> env;
  UpdateRoute expected;
};

// The order of the decision: a copy that is not packaged gets None; then an exact override word
// wins if the block has test; then a Store signature; then an installer address; what is left is
// Sideloaded. An override that is not recognised falls through to the package's own route, so
// "Store" on a store package gives Store through its signature, and "msix" on a plain one gives
// Sideloaded.
TEST(UpdateRouteTest, DecidedFromPackageAndOverride) {
  PackageInfo store{SignatureKind::Store, std::nullopt, PackageVersion{1, 2, 3, 0}};
  PackageInfo installer{SignatureKind::Other, "https://u.example/app.appinstaller", PackageVersion{1, 2, 3, 0}};
  PackageInfo plain{SignatureKind::Other, std::nullopt, PackageVersion{1, 2, 3, 0}};
  // An unknown signature does not hide the installer address, so this still leads to AppInstaller.
  // Without the address, as in the next value, it ends at Sideloaded.
  PackageInfo unreadable_with_installer{std::nullopt, "https://u.example/a.appinstaller", std::nullopt};
  PackageInfo unreadable{std::nullopt, std::nullopt, std::nullopt};
  const RouteCase cases[] = {
      {"not packaged", false, store, true, "store", UpdateRoute::None},
      {"store signature", true, store, false, std::nullopt, UpdateRoute::Store},
      {"app installer", true, installer, false, std::nullopt, UpdateRoute::AppInstaller},
      {"other package", true, plain, false, std::nullopt, UpdateRoute::Sideloaded},
      {"package cannot be had", true, std::nullopt, false, std::nullopt, UpdateRoute::Sideloaded},
      {"unknown signature, installer", true, unreadable_with_installer, false, std::nullopt,
       UpdateRoute::AppInstaller},
      {"unknown signature", true, unreadable, false, std::nullopt, UpdateRoute::Sideloaded},
      {"override in test", true, store, true, "sideloaded", UpdateRoute::Sideloaded},
      {"override appinstaller", true, plain, true, "appinstaller", UpdateRoute::AppInstaller},
      {"override store", true, installer, true, "store", UpdateRoute::Store},
      {"override without test", true, store, false, "sideloaded", UpdateRoute::Store},
      {"override wrong case", true, store, true, "Store", UpdateRoute::Store},
      {"override unknown word", true, plain, true, "msix", UpdateRoute::Sideloaded},
      {"override empty", true, installer, true, "", UpdateRoute::AppInstaller},
  };
  for (const auto& c : cases) {
    ScriptedPackages packages(c.packaged, c.current);
    UpdateConfig config = block("https://u.example", "K", c.test);
    std::optional<std::string_view> env;
    // The view borrows the row's string. That works because c refers to an element of cases, which
    // outlives the call.
    if (c.env) env = *c.env;
    EXPECT_EQ(decide_update_route(config, packages, env), c.expected) << c.name;
  }
}

// The permission to override lives in the block, so with no block the word is ignored and the
// Store signature decides.
TEST(UpdateRouteTest, OverrideNeedsABlockWithTest) {
  ScriptedPackages packages(true, PackageInfo{SignatureKind::Store, std::nullopt, std::nullopt});
  EXPECT_EQ(decide_update_route(std::nullopt, packages, "sideloaded"), UpdateRoute::Store);
}

// Without a third argument the route word comes from VT_UPDATES_ROUTE. It is read again on each
// call: the last check, made after the variable is cleared, falls back to the signature.
TEST(UpdateRouteTest, EnvironmentVariableIsRead) {
  ScriptedPackages packages(true, PackageInfo{SignatureKind::Store, std::nullopt, std::nullopt});
  ::setenv("VT_UPDATES_ROUTE", "appinstaller", 1);
  // These are EXPECT and not ASSERT on purpose of order: a failing ASSERT would return before
  // unsetenv and leave the variable set for later tests.
  EXPECT_EQ(decide_update_route(block("https://u.example", "K", true), packages), UpdateRoute::AppInstaller);
  EXPECT_EQ(decide_update_route(block("https://u.example", "K", false), packages), UpdateRoute::Store);
  ::unsetenv("VT_UPDATES_ROUTE");
  EXPECT_EQ(decide_update_route(block("https://u.example", "K", true), packages), UpdateRoute::Store);
}

TEST(UpdateWordsTest, SourceAndRouteWords) {
  EXPECT_EQ(source_word(UpdateSource::Feed), "feed");
  EXPECT_EQ(source_word(UpdateSource::Notify), "notify");
  EXPECT_EQ(source_word(UpdateSource::Package), "package");
  // None has no word, which is why the status record shows null for the source, and likewise for
  // the route.
  EXPECT_EQ(source_word(UpdateSource::None), std::nullopt);
  EXPECT_EQ(route_word(UpdateRoute::Store), "store");
  EXPECT_EQ(route_word(UpdateRoute::AppInstaller), "appinstaller");
  EXPECT_EQ(route_word(UpdateRoute::Sideloaded), "sideloaded");
  EXPECT_EQ(route_word(UpdateRoute::None), std::nullopt);
}

// A background thread is worth having only where this program does the checking itself. Store and
// sideloaded packages get none, so for Package the route decides, not the source.
TEST(UpdateThreadTest, WantedForFeedNotifyAndAppInstaller) {
  struct Case {
    UpdateSource source;
    UpdateRoute route;
    bool wanted;
  } cases[] = {
      {UpdateSource::Feed, UpdateRoute::None, true},         {UpdateSource::Notify, UpdateRoute::None, true},
      {UpdateSource::None, UpdateRoute::None, false},        {UpdateSource::Package, UpdateRoute::Store, false},
      {UpdateSource::Package, UpdateRoute::Sideloaded, false},
      {UpdateSource::Package, UpdateRoute::AppInstaller, true},
  };
  for (const auto& c : cases) {
    // Built directly and not through create_updates, so source and route can be paired freely
    // without a matching block or package.
    Updates u(std::nullopt, std::nullopt, {}, c.source, c.route);
    EXPECT_EQ(update_thread_wanted(u), c.wanted) << static_cast<int>(c.source) << "/" << static_cast<int>(c.route);
  }
}

// ----- versions ----------------------------------------------------------------------------

TEST(NormalizeVersionTest, DropsOnlyAFourthZeroPart) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.2.3.0", "1.2.3"}, {"a.b.c.0", "a.b.c"}, {"1.2.0", "1.2.0"},   {"1.2.3.4", "1.2.3.4"},
      {"1.2.3.0.0", "1.2.3.0.0"}, {"1.2.3", "1.2.3"}, {"1.2.3.00", "1.2.3.00"}, {"", ""},
      {".0", ".0"},           {"..0", "..0"},     {"...0", ".."},        {"10.20.30.0", "10.20.30"},
  };
  // Parts are counted by dots and need not be numbers. "...0" has four parts, three of them empty,
  // so the last goes and ".." stays. "1.2.3.0.0" has five and "..0" three, so both stay whole. The
  // fourth part must be exactly "0", which "00" is not.
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_version(in), out) << in;
}

// ----- updates.json ------------------------------------------------------------------------

TEST(UpdatePrefsTest, ReadsValidFiles) {
  Prefs p = parse_update_prefs(
      R"({"auto":false,"last":{"at":1700000000000,"outcome":"installing","latest":"1.2.3.0","notes":"n",)"
      R"("asked":true,"detail":"d"}})");
  ASSERT_EQ(p.auto_check, false);
  // ASSERT, because the next lines dereference last and must not run when it is empty.
  ASSERT_TRUE(p.last);
  // This value does not fit in 32 bits, so a narrower time field would show up here.
  EXPECT_EQ(p.last->at, 1700000000000u);
  EXPECT_EQ(p.last->outcome, "installing");
  EXPECT_EQ(p.last->latest, "1.2.3.0");
  EXPECT_EQ(p.last->notes, "n");
  EXPECT_TRUE(p.last->asked);
  EXPECT_EQ(p.last->detail, "d");

  Prefs nulls = parse_update_prefs(R"({"auto":null,"last":null})");
  // An explicit null reads the same as a missing key: no choice made and no check recorded.
  EXPECT_EQ(nulls, Prefs{});

  // Members missing from last take their defaults, such as 0 for the time. That is unlike a member
  // of the wrong type, which voids the whole file.
  Prefs partial = parse_update_prefs(R"({"last":{"outcome":"none"}})");
  ASSERT_TRUE(partial.last);
  EXPECT_EQ(partial.last->at, 0u);
  EXPECT_EQ(partial.last->outcome, "none");
  EXPECT_FALSE(partial.auto_check);
}

// Unknown keys are passed over at the top level and inside last, even when they hold nested arrays
// or objects. A file with extra settings therefore keeps the ones known here.
TEST(UpdatePrefsTest, UnknownKeysAreSkipped) {
  Prefs p = parse_update_prefs(
      R"({"theme":[{"x":1}],"auto":true,"last":{"outcome":"available","extra":{"a":[1,2]}},"more":null})");
  EXPECT_EQ(p.auto_check, true);
  ASSERT_TRUE(p.last);
  EXPECT_EQ(p.last->outcome, "available");
}

// Reading is all or nothing: a valid "auto":true is dropped along with a bad last, so no half-read
// state gets through. The time must be a whole number, not negative. A repeated key, text after
// the closing brace, a byte order mark and a root that is not an object also void the file.
TEST(UpdatePrefsTest, AnythingInvalidGivesNeither) {
  const char* cases[] = {
      R"({"auto":"true"})",
      R"({"auto":1})",
      R"({"auto":true,"last":"x"})",
      R"({"auto":true,"last":[]})",
      R"({"auto":true,"last":{"at":-1}})",
      R"({"auto":true,"last":{"at":1.5}})",
      R"({"auto":true,"last":{"at":"1"}})",
      R"({"auto":true,"last":{"outcome":null}})",
      R"({"auto":true,"last":{"asked":"yes"}})",
      R"({"auto":true,"last":{"latest":1}})",
      R"({"auto":true,"auto":true})",
      R"({"auto":true,"last":{"outcome":"a","outcome":"b"}})",
      R"({"auto":true} x)",
      "\xEF\xBB\xBF{\"auto\":true}",
      R"([true])",
      R"(true)",
      "",
      R"({"auto":true,)",
  };
  for (const char* c : cases) EXPECT_EQ(parse_update_prefs(c), Prefs{}) << c;
}

// Unset values are written as null and not left out, while detail appears only when it has text.
// Key order is part of the contract, because the expected strings are compared whole.
TEST(UpdatePrefsTest, WrittenCompactInFileOrder) {
  EXPECT_EQ(update_prefs_json(Prefs{}), R"({"auto":null,"last":null})");
  Prefs p;
  p.auto_check = true;
  // Filled by position: time, outcome, latest, notes, asked, detail. Reordering the members of
  // LastCheck would shift these values.
  p.last = LastCheck{5, "failed", "1.0.0", "", false, ""};
  EXPECT_EQ(update_prefs_json(p),
            R"({"auto":true,"last":{"at":5,"outcome":"failed","latest":"1.0.0","notes":"","asked":false}})");
  p.last->detail = "network down";
  EXPECT_EQ(update_prefs_json(p), R"({"auto":true,"last":{"at":5,"outcome":"failed","latest":"1.0.0","notes":"",)"
                                  R"("asked":false,"detail":"network down"}})");
  // What is written reads back the same.
  EXPECT_EQ(parse_update_prefs(update_prefs_json(p)), p);
}

// ----- files ---------------------------------------------------------------------------------

class UpdatesFilesTest : public ::testing::Test {
 protected:
  // The cfg folder does not exist at first. Code that writes has to create it, and tests that
  // plant a log beforehand create it themselves.
  fs::path prefs_path() const { return dir_.path() / "cfg" / "updates.json"; }
  // Never handed to the code under test, which has to place the log next to the preferences file
  // by itself.
  fs::path log_path() const { return dir_.path() / "cfg" / "updates.log"; }
  // Source and route are fixed because the file calls do not depend on them here. Passing nullopt
  // as the path gives an object that has nowhere to write.
  Updates make(Prefs prefs, std::optional<fs::path> path) {
    return Updates(std::nullopt, std::move(path), std::move(prefs), UpdateSource::Feed, UpdateRoute::None);
  }
  // The state left behind when an install was started and the program then restarted. The choice,
  // notes and asked flag are given non-default values, so losing one of them would show in a
  // comparison.
  static Prefs installing(std::string latest) {
    Prefs p;
    p.auto_check = false;
    p.last = LastCheck{1700000000000u, "installing", std::move(latest), "notes", true, ""};
    return p;
  }
  // GoogleTest makes a new fixture object for each test, so no test sees files left by another.
  ScratchDir dir_;
};

TEST_F(UpdatesFilesTest, FinishedInstallIsRecordedAndLogged) {
  Updates u = make(installing("1.2.3.0"), prefs_path());
  EXPECT_TRUE(record_finished_install(u, "1.2.3"));
  ASSERT_TRUE(u.prefs.last);
  EXPECT_EQ(u.prefs.last->outcome, "installed");
  EXPECT_EQ(u.prefs.last->latest, "1.2.3.0");  // the rest stays

  Prefs saved = read_update_prefs(prefs_path());
  // Compares file and memory, so a change made in only one of the two would fail.
  EXPECT_EQ(saved, u.prefs);
  EXPECT_EQ(slurp(prefs_path()),
            R"({"auto":false,"last":{"at":1700000000000,"outcome":"installed","latest":"1.2.3.0","notes":"notes",)"
            R"("asked":true}})");
  std::string log = slurp(log_path());
  // regex_match must cover the entire text, so this also proves that exactly one line was logged.
  EXPECT_TRUE(std::regex_match(log, std::regex("[0-9]{10,} updated to 1\\.2\\.3\n"))) << log;
}

// The reverse case: the running version carries the extra zero and still matches. The log shows
// the text as passed in, not the shortened form used for comparing.
TEST_F(UpdatesFilesTest, FinishedInstallLogsTheProgramsOwnVersionText) {
  Updates u = make(installing("1.2.3"), prefs_path());
  EXPECT_TRUE(record_finished_install(u, "1.2.3.0"));
  EXPECT_NE(slurp(log_path()).find(" updated to 1.2.3.0\n"), std::string::npos);
}

TEST_F(UpdatesFilesTest, OtherStatesAreLeftAlone) {
  struct Case {
    const char* name;
    Prefs prefs;
  };
  Prefs available = installing("1.2.3.0");
  available.last->outcome = "available";
  Prefs installed = installing("1.2.3.0");
  installed.last->outcome = "installed";
  Prefs upper = installing("1.2.3.0");
  upper.last->outcome = "Installing";
  const Case cases[] = {
      {"no last check", Prefs{}},
      {"other version", installing("1.2.4")},
      {"newer fourth part", installing("1.2.3.1")},
      {"available", available},
      {"already installed", installed},
      {"outcome in other case", upper},
  };
  for (const auto& c : cases) {
    Updates u = make(c.prefs, prefs_path());
    EXPECT_FALSE(record_finished_install(u, "1.2.3")) << c.name;
    EXPECT_EQ(u.prefs, c.prefs) << c.name;
    // No file at all may appear, not even one with the old contents. Checking inside the loop
    // works because no row is expected to create one.
    EXPECT_FALSE(fs::exists(prefs_path())) << c.name;
    EXPECT_FALSE(fs::exists(log_path())) << c.name;
  }
}

// Without a path the state still changes in memory and the call still returns true. The log has no
// place either, as its location follows from the preferences path.
TEST_F(UpdatesFilesTest, NoPathWritesNothing) {
  Updates u = make(installing("1.2.3.0"), std::nullopt);
  EXPECT_TRUE(record_finished_install(u, "1.2.3"));
  EXPECT_EQ(u.prefs.last->outcome, "installed");
  log_update(u, "x");
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(UpdatesFilesTest, SaveCreatesTheFolderAndReplacesTheFile) {
  Updates u = make(Prefs{}, prefs_path());
  save_update_prefs(u, Prefs{});
  EXPECT_EQ(slurp(prefs_path()), R"({"auto":null,"last":null})");
  Prefs on;
  on.auto_check = true;
  save_update_prefs(u, on);
  // A count of one also rules out updates.log: saving preferences by itself logs nothing.
  EXPECT_EQ(slurp(prefs_path()), R"({"auto":true,"last":null})");
  // Only the file itself is left in the folder: no temporary files behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(prefs_path().parent_path()), fs::directory_iterator()), 1);
}

// Each line break character becomes one space, so "\r\n" leaves two. This keeps a multi-line
// message from looking like several log entries.
TEST_F(UpdatesFilesTest, LogLinesAreOneLineEach) {
  Updates u = make(Prefs{}, prefs_path());
  log_update(u, "first\nsecond\r\nthird");
  log_update(u, "next");
  std::string log = slurp(log_path());
  EXPECT_TRUE(std::regex_match(log, std::regex("[0-9]+ first second  third\n[0-9]+ next\n"))) << log;
}

TEST_F(UpdatesFilesTest, LongLogIsHalvedAtALineStart) {
  Updates u = make(Prefs{}, prefs_path());
  fs::create_directories(log_path().parent_path());
  // 1000 lines of 70 bytes: 70,000 bytes.
  std::string old;
  for (int i = 0; i < 1000; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    // Pads to 69 bytes, so that the newline makes 70 and the offsets below can be worked out as 70
    // times the line number.
    line.resize(69, 'x');
    old += line + "\n";
  }
  ASSERT_EQ(old.size(), 70000u);
  spit(log_path(), old);
  log_update(u, "new");
  std::string log = slurp(log_path());
  // The middle byte 35,000 falls inside line 500 (bytes 35,000..35,069), at its first byte.
  std::size_t middle_newline = old.find('\n', 35000);
  std::string expected_kept = old.substr(middle_newline + 1);
  ASSERT_TRUE(log.starts_with(expected_kept));
  EXPECT_TRUE(std::regex_match(log.substr(expected_kept.size()), std::regex("[0-9]+ new\n")));
}

TEST_F(UpdatesFilesTest, LogOfExactlyTheLimitIsNotTrimmed) {
  Updates u = make(Prefs{}, prefs_path());
  fs::create_directories(log_path().parent_path());
  // 65,535 bytes plus the newline make 65,536, which is still within the limit. The size is taken
  // before the new line is added, otherwise this log would be trimmed.
  std::string old(65535, 'a');
  old += "\n";
  spit(log_path(), old);
  log_update(u, "new");
  std::string log = slurp(log_path());
  EXPECT_TRUE(log.starts_with(old));
  EXPECT_GT(log.size(), old.size());
}

// The only newline is at byte 5, ahead of the middle of the 70,006 bytes, so there is no line
// start to cut at. The cut then falls on byte 35,003 itself, which keeps half the log instead of
// losing it entirely.
TEST_F(UpdatesFilesTest, LongLogWithoutLaterLineBreakKeepsFromTheMiddle) {
  Updates u = make(Prefs{}, prefs_path());
  fs::create_directories(log_path().parent_path());
  std::string old = "start\n" + std::string(70000, 'b');
  spit(log_path(), old);
  log_update(u, "new");
  std::string log = slurp(log_path());
  std::string kept = old.substr(old.size() / 2);
  ASSERT_TRUE(log.starts_with(kept));
  EXPECT_TRUE(std::regex_match(log.substr(kept.size()), std::regex("[0-9]+ new\n")));
}

// The portable flag turns a usable block into Notify, and the unknown key does not stop "auto"
// from being read.
TEST_F(UpdatesFilesTest, CreateUpdatesReadsThePrefsAndSettlesTheWay) {
  fs::create_directories(prefs_path().parent_path());
  spit(prefs_path(), R"({"auto":true,"last":null,"unknown":1})");
  auto u = create_updates(block("https://u.example", "K"), true, SystemPackages{}, prefs_path());
  EXPECT_EQ(u->source, UpdateSource::Notify);
  EXPECT_EQ(u->route, UpdateRoute::None);
  EXPECT_EQ(u->prefs.auto_check, true);
  EXPECT_EQ(u->prefs_path, prefs_path());
  ASSERT_TRUE(u->config);
  EXPECT_EQ(u->config->endpoint, "https://u.example");

  // A broken file is read as nothing and left as it is.
  spit(prefs_path(), R"({"auto":"yes"})");
  auto broken = create_updates(std::nullopt, false, SystemPackages{}, prefs_path());
  EXPECT_EQ(broken->prefs, Prefs{});
  EXPECT_EQ(broken->source, UpdateSource::None);
  EXPECT_EQ(slurp(prefs_path()), R"({"auto":"yes"})");

  // Neither the folder nor the file exists. That is the normal first start and gives default
  // preferences, not a failure.
  auto missing = create_updates(std::nullopt, false, SystemPackages{}, dir_.path() / "nope" / "updates.json");
  EXPECT_EQ(missing->prefs, Prefs{});
}

// ----- status ------------------------------------------------------------------------------

namespace {

// Members have defaults so that a row names only what sets it apart. Designated initializers must
// follow the declaration order, so moving a member here means reordering the rows too.
struct StatusCase {
  const char* name;
  std::optional<UpdateConfig> config;
  bool portable = false;
  bool appimage = false;
  bool flatpak_file = false;
  std::optional<PackageInfo> package = std::nullopt;  // none: not a package
  std::optional<std::string> route_env = std::nullopt;
  const char* expected = "";
};

// The edition "linux" is general and gets replaced by the kind of copy: deb, appimage or flatpak.
// A different one, such as "pro", is reported unchanged.
UpdateConfig linux_block(std::string endpoint = "https://u.example/{edition}", std::string pubkey = "KEY",
                         bool test = false, std::string edition = "linux") {
  UpdateConfig c = block(std::move(endpoint), std::move(pubkey), test);
  c.edition = std::move(edition);
  return c;
}

// Sets or clears an environment variable for one scope.
class EnvVar {
 public:
  // An empty value clears the variable, so a setting inherited from the shell that runs the tests
  // cannot change a row.
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // Clears the variable and does not bring back an earlier value.
  ~EnvVar() { ::unsetenv(name_); }
  // A copy would clear the variable when it is destroyed, while the original is still meant to
  // hold it.
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object. String literals do.
  const char* name_;
};

}  // namespace

TEST(UpdatesStatusTest, ExactRecordForEachKindOfCopy) {
  const PackageInfo store{SignatureKind::Store, std::nullopt, PackageVersion{2, 3, 4, 0}};
  const PackageInfo installer{SignatureKind::Other, "https://u.example/V.appinstaller", PackageVersion{2, 3, 4, 5}};
  const PackageInfo unreadable{SignatureKind::Other, std::nullopt, std::nullopt};
  UpdateConfig quiet = linux_block();
  // Turns automatic checks off by default without forbidding them: the row expects auto false but
  // autoAllowed true, so the person can still switch them on.
  quiet.auto_update = false;
  const StatusCase cases[] = {
      {.name = "no block",
       .config = std::nullopt,
       .expected = R"({"available":false,"auto":false,"autoAllowed":false,"source":null,"route":null,"edition":"",)"
                   R"("version":"0.11.0","platform":"linux","busy":false,"last":null,"flatpak":false})"},
      {.name = "deb",
       .config = linux_block(),
       .expected = R"({"available":true,"auto":true,"autoAllowed":true,"source":"feed","route":null,"edition":"deb",)"
                   R"("version":"0.11.0","platform":"linux","busy":false,"last":null,"flatpak":false})"},
      {.name = "appimage",
       .config = linux_block(),
       .appimage = true,
       .expected = R"({"available":true,"auto":true,"autoAllowed":true,"source":"feed","route":null,)"
                   R"("edition":"appimage","version":"0.11.0","platform":"linux","busy":false,"last":null,)"
                   R"("flatpak":false})"},
      {.name = "portable",
       .config = linux_block(),
       .portable = true,
       .appimage = true,
       .expected = R"({"available":true,"auto":true,"autoAllowed":true,"source":"notify","route":null,)"
                   R"("edition":"appimage","version":"0.11.0","platform":"linux","busy":false,"last":null,)"
                   R"("flatpak":false})"},
      {.name = "flatpak",
       .config = linux_block(),
       .appimage = true,
       .flatpak_file = true,
       .expected = R"({"available":true,"auto":true,"autoAllowed":true,"source":"feed","route":null,)"
                   R"("edition":"flatpak","version":"0.11.0","platform":"linux","busy":false,"last":null,)"
                   R"("flatpak":true})"},
      {.name = "flatpak without block",
       .config = std::nullopt,
       .flatpak_file = true,
       .expected = R"({"available":false,"auto":false,"autoAllowed":false,"source":null,"route":null,)"
                   R"("edition":"flatpak","version":"0.11.0","platform":"linux","busy":false,"last":null,)"
                   R"("flatpak":true})"},
      {.name = "other edition kept",
       .config = linux_block("https://u.example/f", "KEY", false, "pro"),
       .appimage = true,
       .expected = R"({"available":true,"auto":true,"autoAllowed":true,"source":"feed","route":null,"edition":"pro",)"
                   R"("version":"0.11.0","platform":"linux","busy":false,"last":null,"flatpak":false})"},
      {.name = "block turns automatic checks off",
       .config = quiet,
       .expected = R"({"available":true,"auto":false,"autoAllowed":true,"source":"feed","route":null,"edition":"deb",)"
                   R"("version":"0.11.0","platform":"linux","busy":false,"last":null,"flatpak":false})"},
      {.name = "blank pubkey",
       .config = linux_block("https://u.example/f", "  \t"),
       .expected = R"({"available":false,"auto":false,"autoAllowed":false,"source":null,"route":null,"edition":"deb",)"
                   R"("version":"0.11.0","platform":"linux","busy":false,"last":null,"flatpak":false})"},
      {.name = "loopback endpoint without test",
       .config = linux_block("http://localhost:8080/f"),
       .expected = R"({"available":false,"auto":false,"autoAllowed":false,"source":null,"route":null,"edition":"deb",)"
                   R"("version":"0.11.0","platform":"linux","busy":false,"last":null,"flatpak":false})"},
      {.name = "loopback endpoint with test",
       .config = linux_block("http://localhost:8080/f", "KEY", true),
       .expected = R"({"available":true,"auto":true,"autoAllowed":true,"source":"feed","route":null,"edition":"deb",)"
                   R"("version":"0.11.0","platform":"linux","busy":false,"last":null,"flatpak":false})"},
      {.name = "route word on a copy that is no package",
       .config = linux_block("https://u.example/f", "KEY", true),
       .route_env = "store",
       .expected = R"({"available":true,"auto":true,"autoAllowed":true,"source":"feed","route":null,"edition":"deb",)"
                   R"("version":"0.11.0","platform":"linux","busy":false,"last":null,"flatpak":false})"},
      {.name = "store package",
       .config = std::nullopt,
       .package = store,
       .expected = R"({"available":true,"auto":false,"autoAllowed":false,"source":"package","route":"store",)"
                   R"("edition":"msix-store","version":"2.3.4","platform":"linux","busy":false,"last":null,)"
                   R"("flatpak":false})"},
      {.name = "app installer package",
       .config = block("https://u.example/f", "KEY"),
       .package = installer,
       .expected = R"({"available":true,"auto":true,"autoAllowed":true,"source":"package","route":"appinstaller",)"
                   R"("edition":"msix-web","version":"2.3.4.5","platform":"linux","busy":false,"last":null,)"
                   R"("flatpak":false})"},
      {.name = "store package sent sideloaded in test",
       .config = block("https://u.example/f", "KEY", true),
       .package = store,
       .route_env = "sideloaded",
       .expected = R"({"available":true,"auto":false,"autoAllowed":false,"source":"package","route":"sideloaded",)"
                   R"("edition":"msix-web","version":"2.3.4","platform":"linux","busy":false,"last":null,)"
                   R"("flatpak":false})"},
      {.name = "route word without test",
       .config = block("https://u.example/f", "KEY", false),
       .package = store,
       .route_env = "appinstaller",
       .expected = R"({"available":true,"auto":false,"autoAllowed":false,"source":"package","route":"store",)"
                   R"("edition":"msix-store","version":"2.3.4","platform":"linux","busy":false,"last":null,)"
                   R"("flatpak":false})"},
      {.name = "package version unreadable, edition configured",
       .config = linux_block("https://u.example/f", "KEY", true),
       .appimage = true,
       .package = unreadable,
       .route_env = "appinstaller",
       .expected = R"({"available":true,"auto":true,"autoAllowed":true,"source":"package","route":"appinstaller",)"
                   R"("edition":"appimage","version":"0.11.0","platform":"linux","busy":false,"last":null,)"
                   R"("flatpak":false})"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    fs::path flatpak_info = dir.path() / ".flatpak-info";
    if (c.flatpak_file) spit(flatpak_info, "[Application]\nname=com.veltrane.brevan\n");
    // Both variables must be set before create_updates and read_updates_environment run below.
    // They last until the end of this round, when the destructors clear them for the next row.
    EnvVar appimage("APPIMAGE", c.appimage ? std::optional<std::string>("/opt/V.AppImage") : std::nullopt);
    EnvVar route("VT_UPDATES_ROUTE", c.route_env);
    ScriptedPackages packages(c.package.has_value(), c.package);
    auto u = create_updates(c.config, c.portable, packages, dir.path() / "cfg" / "updates.json",
                            read_updates_environment(flatpak_info));
    // The record is compared as text both directly and through the command, so the two cannot
    // drift apart in content or key order.
    EXPECT_EQ(collect_updates_status(*u).dump(), c.expected) << c.name;
    auto answer = vt_updates_status(*u);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->json_text(), c.expected) << c.name;
  }
}

TEST(UpdatesStatusTest, BusyAndLastCheckAreShown) {
  Updates u(linux_block(), std::nullopt, {}, UpdateSource::Feed, UpdateRoute::None);
  u.busy = true;
  // The last check appears in the status with the same member order as in the file, and here too
  // detail is shown because it is not empty.
  u.prefs.last = LastCheck{1700000000000u, "failed", "1.0.0", "n", true, "network: down"};
  EXPECT_EQ(collect_updates_status(u).dump(),
            R"({"available":true,"auto":true,"autoAllowed":true,"source":"feed","route":null,"edition":"deb",)"
            R"("version":"0.11.0","platform":"linux","busy":true,"last":{"at":1700000000000,"outcome":"failed",)"
            R"("latest":"1.0.0","notes":"n","asked":true,"detail":"network: down"},"flatpak":false})");
}

// Three steps: the source and route must permit automatic checks at all; then the person's choice
// decides; without one the block does, and without a block they are on. So a person's "on" beats a
// block's "off", but changes nothing for a store copy.
TEST(UpdatesStatusTest, AutomaticChecksFollowThePersonThenTheBlock) {
  struct Case {
    const char* name;
    UpdateSource source;
    UpdateRoute route;
    std::optional<bool> chosen;
    // Outer absence means no block at all, which is not the same as a block that says false.
    std::optional<bool> block_auto;  // none: no block
    bool expected;
  } cases[] = {
      {"feed, nothing said", UpdateSource::Feed, UpdateRoute::None, std::nullopt, std::nullopt, true},
      {"feed, block off", UpdateSource::Feed, UpdateRoute::None, std::nullopt, false, false},
      {"feed, person on over block off", UpdateSource::Feed, UpdateRoute::None, true, false, true},
      {"notify, person off", UpdateSource::Notify, UpdateRoute::None, false, true, false},
      {"app installer, nothing said", UpdateSource::Package, UpdateRoute::AppInstaller, std::nullopt, std::nullopt,
       true},
      {"app installer, person off", UpdateSource::Package, UpdateRoute::AppInstaller, false, std::nullopt, false},
      {"store, person on", UpdateSource::Package, UpdateRoute::Store, true, true, false},
      {"sideloaded, person on", UpdateSource::Package, UpdateRoute::Sideloaded, true, true, false},
      {"no source, person on", UpdateSource::None, UpdateRoute::None, true, true, false},
  };
  for (const auto& c : cases) {
    std::optional<UpdateConfig> config;
    if (c.block_auto) {
      config = block("https://u.example", "K");
      config->auto_update = *c.block_auto;
    }
    Prefs prefs;
    prefs.auto_check = c.chosen;
    Updates u(config, std::nullopt, prefs, c.source, c.route);
    EXPECT_EQ(auto_check_allowed(u), c.expected) << c.name;
  }
}

TEST(UpdatesStatusTest, SetAutoOnAStoreCopyIsKeptThoughNotAllowed) {
  ScratchDir dir;
  fs::path prefs = dir.path() / "cfg" / "updates.json";
  ScriptedPackages packages(true, PackageInfo{SignatureKind::Store, std::nullopt, PackageVersion{2, 3, 4, 0}});
  // An empty environment keeps the result independent of the machine, since nothing about flatpak
  // or AppImage is looked up.
  auto u = create_updates(std::nullopt, false, packages, prefs, UpdatesEnvironment{});
  vt::shell::Call call;
  call.args = {{"on", false}};
  auto answer = vt_updates_set_auto(*u, call);
  ASSERT_TRUE(answer) << answer.error();
  // The command answers with the full status after the change, so a caller need not ask again.
  auto status = answer->json();
  EXPECT_EQ(status["auto"], false);
  EXPECT_EQ(status["autoAllowed"], false);
  EXPECT_EQ(status["route"], "store");
  EXPECT_EQ(slurp(prefs), R"({"auto":false,"last":null})");

  // The choice is the person's even where it does not count, and a new start reads it back.
  call.args = {{"on", true}};
  answer = vt_updates_set_auto(*u, call);
  ASSERT_TRUE(answer);
  // The answer gives the effective state, false for a store copy, while the file checked next
  // holds the choice itself, true.
  EXPECT_EQ(answer->json()["auto"], false);
  EXPECT_EQ(slurp(prefs), R"({"auto":true,"last":null})");
  auto again = create_updates(std::nullopt, false, packages, prefs, UpdatesEnvironment{});
  EXPECT_EQ(again->prefs.auto_check, true);

  // On a feed copy the answer follows it.
  auto feed = create_updates(block("https://u.example", "K"), false, SystemPackages{}, prefs, UpdatesEnvironment{});
  call.args = {{"on", false}};
  answer = vt_updates_set_auto(*feed, call);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->json()["auto"], false);
  EXPECT_EQ(answer->json()["autoAllowed"], true);
}

// The old record is replaced whole, not merged: a detail left from an earlier failure must not
// stay attached to a check that went well.
TEST_F(UpdatesFilesTest, RecordLastCheckWritesANewRecordWithoutDetail) {
  Updates u = make(installing("1.2.3"), prefs_path());
  u.prefs.last->detail = "old failure";
  // The time is taken by the call itself, so it can only be bounded between a reading before and
  // one after. Equal values are allowed, as both calls may fall in the same millisecond.
  auto before = now_unix_ms();
  record_last_check(u, "current", "1.2.3", "notes\nmore", false);
  ASSERT_TRUE(u.prefs.last);
  EXPECT_GE(u.prefs.last->at, before);
  EXPECT_LE(u.prefs.last->at, now_unix_ms());
  EXPECT_EQ(u.prefs.last->detail, "");
  EXPECT_EQ(u.prefs.auto_check, false);  // the person's choice stays
  // Inside the raw string, \n is a backslash and a letter: the line break in the notes is stored
  // escaped, and the file stays on one line.
  EXPECT_EQ(slurp(prefs_path()), R"({"auto":false,"last":{"at":)" + std::to_string(u.prefs.last->at) +
                                     R"(,"outcome":"current","latest":"1.2.3","notes":"notes\nmore","asked":false}})");
}

// Two kinds of writer share one object: four threads replace the last check while this thread
// flips the choice. Neither may undo the other's field, and the reader must never meet a
// half-written file.
TEST_F(UpdatesFilesTest, ConcurrentWritesLeaveAWholeFileWithTheLastValues) {
  auto u = std::make_shared<Updates>(std::nullopt, prefs_path(), Prefs{}, UpdateSource::Feed, UpdateRoute::None);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, broken{0};
  std::thread reader([&] {
    while (!done) {
      // The file does not exist until the first save, which is not an error.
      if (!fs::exists(prefs_path())) continue;
      std::string text = slurp(prefs_path());
      // Empty text is excused only if the file is gone. An existing file that reads as empty goes
      // on to the JSON check and counts as broken.
      if (text.empty() && !fs::exists(prefs_path())) continue;
      ++reads;
      if (!nlohmann::json::accept(text)) ++broken;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop variable changes and ends before the
    // thread does. The rest is by reference, which holds since the threads are joined below.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i)
        record_last_check(*u, "current", std::to_string(t) + "." + std::to_string(i), std::string(300, 'n'), t % 2);
    });
  }
  vt::shell::Call call;
  for (int i = 0; i < 80; ++i) {
    call.args = {{"on", i % 2 == 0}};
    ASSERT_TRUE(vt_updates_set_auto(*u, call));
  }
  // Writers are joined before done is set, so the reader keeps reading for as long as there are
  // writes to catch.
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(broken, 0) << "of " << reads << " reads";
  // The last save wrote what the state now holds.
  EXPECT_EQ(slurp(prefs_path()), update_prefs_json(u->prefs));
  // The last round has i = 79, which is odd and so passes false. The writer threads do not touch
  // this field.
  EXPECT_EQ(u->prefs.auto_check, false);
  ASSERT_TRUE(u->prefs.last);
  // Each thread writes its records in order, so the final one must be some thread's last, number
  // 39. Which thread that is cannot be known.
  EXPECT_TRUE(u->prefs.last->latest.ends_with(".39")) << u->prefs.last->latest;
}

TEST_F(UpdatesFilesTest, LongLogCutInsideACharacterStaysUtf8) {
  // Prefixes of one to three bytes put the middle byte on each byte of a three-byte character.
  for (std::string prefix : {"\n", "a\n", "ab\n", "abc\n"}) {
    Updates u = make(Prefs{}, prefs_path());
    fs::create_directories(log_path().parent_path());
    std::string old = prefix;
    // 23,000 characters of three bytes give 69,000, over the limit. The prefix holds the only
    // newline, so the cut has to fall back to the middle, where it may land inside a character.
    for (int i = 0; i < 23000; ++i) old += "\xE2\x82\xAC";  // €
    spit(log_path(), old);
    log_update(u, "new \xC3\xA9");
    std::string log = slurp(log_path());
    EXPECT_TRUE(vt::text::valid_utf8(log)) << prefix.size();
    // The first character boundary at or after the middle byte.
    std::size_t middle = old.size() / 2;
    // Rounds the distance from the prefix up to a multiple of three. With the prefix "\n" the size
    // is 69,001 and the middle 34,500; (34,499 + 2) / 3 * 3 is 34,500, so the kept part starts at
    // 34,501.
    std::size_t from = prefix.size() + (middle - prefix.size() + 2) / 3 * 3;
    ASSERT_TRUE(log.starts_with(old.substr(from))) << prefix.size();
    EXPECT_TRUE(std::regex_match(log.substr(old.size() - from), std::regex("[0-9]+ new \xC3\xA9\n"))) << prefix.size();
    fs::remove(log_path());
  }
}
