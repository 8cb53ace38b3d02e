#include "account/updates.h"

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace vt::account;
using vt::platform::PackageInfo;
using vt::platform::ScriptedPackages;
using vt::platform::SignatureKind;
using vt::platform::SystemPackages;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spit(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

using vt::testing::ScratchDir;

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
  SystemPackages none;
  for (const auto& c : cases) {
    EXPECT_EQ(decide_update_source(c.config, c.portable, none), c.expected) << c.name;
  }
}

TEST(UpdateSourceTest, PackagedProcessIsAlwaysPackage) {
  ScriptedPackages packaged(true, PackageInfo{});
  EXPECT_EQ(decide_update_source(std::nullopt, false, packaged), UpdateSource::Package);
  EXPECT_EQ(decide_update_source(block("https://u.example", "K"), true, packaged), UpdateSource::Package);
}

TEST(UpdateSourceTest, ThisComputerIsNeverPackaged) {
  EXPECT_FALSE(vt::platform::system_packages().packaged());
  EXPECT_EQ(decide_update_source(block("https://u.example", "K"), false, vt::platform::system_packages()),
            UpdateSource::Feed);
  EXPECT_EQ(decide_update_route(block("https://u.example", "K", true), vt::platform::system_packages(), "store"),
            UpdateRoute::None);
}

struct RouteCase {
  const char* name;
  bool packaged;
  std::optional<PackageInfo> current;
  bool test;
  std::optional<std::string> env;
  UpdateRoute expected;
};

TEST(UpdateRouteTest, DecidedFromPackageAndOverride) {
  PackageInfo store{SignatureKind::Store, std::nullopt, "1.2.3.0"};
  PackageInfo installer{SignatureKind::Other, "https://u.example/app.appinstaller", "1.2.3.0"};
  PackageInfo plain{SignatureKind::Other, std::nullopt, "1.2.3.0"};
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
    if (c.env) env = *c.env;
    EXPECT_EQ(decide_update_route(config, packages, env), c.expected) << c.name;
  }
}

TEST(UpdateRouteTest, OverrideNeedsABlockWithTest) {
  ScriptedPackages packages(true, PackageInfo{SignatureKind::Store, std::nullopt, std::nullopt});
  EXPECT_EQ(decide_update_route(std::nullopt, packages, "sideloaded"), UpdateRoute::Store);
}

TEST(UpdateRouteTest, EnvironmentVariableIsRead) {
  ScriptedPackages packages(true, PackageInfo{SignatureKind::Store, std::nullopt, std::nullopt});
  ::setenv("VT_UPDATES_ROUTE", "appinstaller", 1);
  EXPECT_EQ(decide_update_route(block("https://u.example", "K", true), packages), UpdateRoute::AppInstaller);
  EXPECT_EQ(decide_update_route(block("https://u.example", "K", false), packages), UpdateRoute::Store);
  ::unsetenv("VT_UPDATES_ROUTE");
  EXPECT_EQ(decide_update_route(block("https://u.example", "K", true), packages), UpdateRoute::Store);
}

TEST(UpdateWordsTest, SourceAndRouteWords) {
  EXPECT_EQ(source_word(UpdateSource::Feed), "feed");
  EXPECT_EQ(source_word(UpdateSource::Notify), "notify");
  EXPECT_EQ(source_word(UpdateSource::Package), "package");
  EXPECT_EQ(source_word(UpdateSource::None), std::nullopt);
  EXPECT_EQ(route_word(UpdateRoute::Store), "store");
  EXPECT_EQ(route_word(UpdateRoute::AppInstaller), "appinstaller");
  EXPECT_EQ(route_word(UpdateRoute::Sideloaded), "sideloaded");
  EXPECT_EQ(route_word(UpdateRoute::None), std::nullopt);
}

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
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_version(in), out) << in;
}

// ----- updates.json ------------------------------------------------------------------------

TEST(UpdatePrefsTest, ReadsValidFiles) {
  Prefs p = parse_update_prefs(
      R"({"auto":false,"last":{"at":1700000000000,"outcome":"installing","latest":"1.2.3.0","notes":"n",)"
      R"("asked":true,"detail":"d"}})");
  ASSERT_EQ(p.auto_check, false);
  ASSERT_TRUE(p.last);
  EXPECT_EQ(p.last->at, 1700000000000u);
  EXPECT_EQ(p.last->outcome, "installing");
  EXPECT_EQ(p.last->latest, "1.2.3.0");
  EXPECT_EQ(p.last->notes, "n");
  EXPECT_TRUE(p.last->asked);
  EXPECT_EQ(p.last->detail, "d");

  Prefs nulls = parse_update_prefs(R"({"auto":null,"last":null})");
  EXPECT_EQ(nulls, Prefs{});

  Prefs partial = parse_update_prefs(R"({"last":{"outcome":"none"}})");
  ASSERT_TRUE(partial.last);
  EXPECT_EQ(partial.last->at, 0u);
  EXPECT_EQ(partial.last->outcome, "none");
  EXPECT_FALSE(partial.auto_check);
}

TEST(UpdatePrefsTest, UnknownKeysAreSkipped) {
  Prefs p = parse_update_prefs(
      R"({"theme":[{"x":1}],"auto":true,"last":{"outcome":"available","extra":{"a":[1,2]}},"more":null})");
  EXPECT_EQ(p.auto_check, true);
  ASSERT_TRUE(p.last);
  EXPECT_EQ(p.last->outcome, "available");
}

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

TEST(UpdatePrefsTest, WrittenCompactInFileOrder) {
  EXPECT_EQ(update_prefs_json(Prefs{}), R"({"auto":null,"last":null})");
  Prefs p;
  p.auto_check = true;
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
  fs::path prefs_path() const { return dir_.path() / "cfg" / "updates.json"; }
  fs::path log_path() const { return dir_.path() / "cfg" / "updates.log"; }
  Updates make(Prefs prefs, std::optional<fs::path> path) {
    return Updates(std::nullopt, std::move(path), std::move(prefs), UpdateSource::Feed, UpdateRoute::None);
  }
  static Prefs installing(std::string latest) {
    Prefs p;
    p.auto_check = false;
    p.last = LastCheck{1700000000000u, "installing", std::move(latest), "notes", true, ""};
    return p;
  }
  ScratchDir dir_;
};

TEST_F(UpdatesFilesTest, FinishedInstallIsRecordedAndLogged) {
  Updates u = make(installing("1.2.3.0"), prefs_path());
  EXPECT_TRUE(record_finished_install(u, "1.2.3"));
  ASSERT_TRUE(u.prefs.last);
  EXPECT_EQ(u.prefs.last->outcome, "installed");
  EXPECT_EQ(u.prefs.last->latest, "1.2.3.0");  // the rest stays

  Prefs saved = read_update_prefs(prefs_path());
  EXPECT_EQ(saved, u.prefs);
  EXPECT_EQ(slurp(prefs_path()),
            R"({"auto":false,"last":{"at":1700000000000,"outcome":"installed","latest":"1.2.3.0","notes":"notes",)"
            R"("asked":true}})");
  std::string log = slurp(log_path());
  EXPECT_TRUE(std::regex_match(log, std::regex("[0-9]{10,} updated to 1\\.2\\.3\n"))) << log;
}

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
    EXPECT_FALSE(fs::exists(prefs_path())) << c.name;
    EXPECT_FALSE(fs::exists(log_path())) << c.name;
  }
}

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
  EXPECT_EQ(slurp(prefs_path()), R"({"auto":true,"last":null})");
  // Only the file itself is left in the folder: no temporary files behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(prefs_path().parent_path()), fs::directory_iterator()), 1);
}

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
  std::string old(65535, 'a');
  old += "\n";
  spit(log_path(), old);
  log_update(u, "new");
  std::string log = slurp(log_path());
  EXPECT_TRUE(log.starts_with(old));
  EXPECT_GT(log.size(), old.size());
}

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

  auto missing = create_updates(std::nullopt, false, SystemPackages{}, dir_.path() / "nope" / "updates.json");
  EXPECT_EQ(missing->prefs, Prefs{});
}
