// The update check end to end below the boxes: the feed from the HTTPS double, the questions
// and the person's answers scripted, the records in updates.json and the lines in updates.log;
// and the schedule on a clock of its own.
#include "account/update_check.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/file_text.h"
#include "support/minisign_keys.h"
#include "support/scratch_dir.h"
#include "support/website_double.h"

namespace fs = std::filesystem;
using namespace vt::account;
using json = nlohmann::json;
using vt::platform::PackageInfo;
using vt::platform::PackageVersion;
using vt::platform::ScriptedPackages;
using vt::platform::SignatureKind;
using vt::platform::StoreUpdateList;
using vt::testing::MinisignKeys;
using vt::testing::ScratchDir;
using vt::testing::TestCa;
using vt::testing::WebsiteDouble;

namespace {

using vt::testing::slurp;
using vt::testing::spit;

// The standard fixes the output of mt19937, so a seed gives the same bytes on every run, and
// different seeds give packages that differ. Only the low byte of each draw is used.
std::string check_random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// Folds success and failure into one string, so a table can hold either: "installing" for a value,
// "error feed: ..." for an error.
std::string outcome(const vt::Result<std::string>& r) { return r ? *r : "error " + r.error(); }

// The log's lines without their time stamps.
std::vector<std::string> log_texts(const fs::path& log) {
  // A line is cut after its first space, so "<time> installing 0.12.0" gives "installing 0.12.0".
  // Without a space, find() gives npos, npos + 1 wraps to 0, and the line stays whole. A log that
  // does not exist gives an empty list.
  std::vector<std::string> out;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) out.push_back(line.substr(line.find(' ') + 1));
  return out;
}

// What one call of the ask hook was given, kept so that a test can check the wording and how often
// the person was asked.
struct Question {
  std::string title, message, ok;
};

}  // namespace

// ----- failure steps --------------------------------------------------------------------------

TEST(UpdateFailureStepsTest, CodeAndDetail) {
  struct Case {
    std::string text, code, detail;
  };
  // The text splits at the first ": ", so "network: a: b" keeps "a: b" as its detail. A prefix
  // with a capital, a digit or a space, or an empty one, is no code and becomes "install", but the
  // detail after it is kept. "feed:x" has no space after the colon, so it does not split and its
  // detail is empty.
  const Case cases[] = {
      {"no_build: x", "no_build", "x"},
      {"Feed: x", "install", "x"},
      {": x", "install", "x"},
      {"a1: x", "install", "x"},
      {"a b: x", "install", "x"},
      {"network: a: b", "network", "a: b"},
      {"no separator", "install", ""},
      {"feed:x", "install", ""},
      {"declined: the Store update was cancelled", "declined", "the Store update was cancelled"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update_failure_code(c.text), c.code) << c.text;
    EXPECT_EQ(update_failure_detail(c.text), c.detail) << c.text;
  }
  // 400 characters, some of them two and three bytes long: the first 300 characters.
  std::string message;
  // The characters take 2, 3 and 1 bytes in turn, so 300 of them are 600 bytes. A limit counted in
  // bytes would stop too early and could cut a character in half.
  for (int i = 0; i < 400; ++i) message += i % 3 == 0 ? "é" : (i % 3 == 1 ? "€" : "a");
  std::string expected;
  for (int i = 0; i < 300; ++i) expected += i % 3 == 0 ? "é" : (i % 3 == 1 ? "€" : "a");
  EXPECT_EQ(update_failure_detail("install: " + message), expected);
}

// ----- the check --------------------------------------------------------------------------------

class UpdateCheckTest : public ::testing::Test {
 protected:
  // Each member here needs the ones before it: the keys, the CA and the site live below `dir`, and
  // the site's certificate comes from `ca`. The hooks are filled in afterwards and capture `this`,
  // so they must not outlive the fixture.
  UpdateCheckTest()
      : keys(dir.path() / "keys"), ca(dir.path() / "ca"), site(dir.path() / "site", ca.issue("site", "127.0.0.1")) {
    ::setenv("SSL_CERT_FILE", ca.cert().c_str(), 1);
    // The folder cache/app, where the package is downloaded, is left out on purpose of this list:
    // the check has to make it itself.
    for (auto d : {"files", "data", "bin", "cache", "image"}) fs::create_directories(dir.path() / d);
    // The fake pkexec records its arguments (whole, by a rename), waits while `pkexec-wait`
    // exists and no `pkexec-go` does (the administrator's prompt), then runs the root side.
    const std::string d = dir.path().string();
    // Because the script ends in exec, the exit status of the root side becomes that of pkexec,
    // and the check sees it as it would see the real one.
    spit(bin() / "pkexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + d + "/pkexec-args.tmp\"\nmv \"" + d +
                               "/pkexec-args.tmp\" \"" + d + "/pkexec-args\"\n" +
                               "while [ -e \"" + d + "/pkexec-wait\" ] && [ ! -e \"" + d +
                               "/pkexec-go\" ]; do sleep 0.02; done\nexec \"$@\"\n");
    // The fake apt-get records its arguments and keeps a copy of the package it was given.
    spit(bin() / "apt-get", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + d + "/apt-args\"\nfor last; do :; done\n" +
                                "cp \"$last\" \"" + d + "/apt-copy\"\nexit \"$(cat \"" + d +
                                "/apt-exit\" 2>/dev/null || echo 0)\"\n");
    // A file written by spit() is not made executable by that, and a program that cannot be
    // executed would not be run from the path list.
    fs::permissions(bin() / "pkexec", fs::perms::owner_all);
    fs::permissions(bin() / "apt-get", fs::perms::owner_all);
    // The text lets a test see at once whether the image was replaced; the mode 0755 set next is
    // the one the new image must have afterwards.
    spit(image(), "old image");
    ::chmod(image().c_str(), 0755);

    // The question is recorded first, then during_question runs, and `answer` is read last, so a
    // test can look at the world, or change the answer, while the box counts as open.
    hooks.ask = [this](const std::string& t, const std::string& m, const std::string& ok) {
      questions.push_back({t, m, ok});
      if (during_question) during_question();
      return answer;
    };
    hooks.show_no_update = [this](const std::string& p, const std::string& v) { no_update_boxes.push_back(p + " " + v); };
    // The address is recorded before the scripted failure, so a test sees what was tried even when
    // opening fails.
    hooks.open = [this](const std::string& url) -> vt::Status {
      opened.push_back(url);
      if (open_fails) return vt::err("not_found: xdg-open");
      return {};
    };
    hooks.restart = [this] { ++restarts; };
    hooks.product = "Veltrane Brevan";
    hooks.site_host = "brevan.example";
    hooks.arch = "x86_64";
    hooks.cache_folder = dir.path() / "cache" / "app";
    // The fakes come first, so they are found before a pkexec or apt-get of the machine in
    // /usr/bin. The system folders stay in the list for what else is needed there.
    hooks.path_list = bin().string() + ":/usr/bin:/bin";
    // Set for the .deb tests as well, so what makes a copy an AppImage is its edition and
    // environment, not the mere presence of this path.
    hooks.appimage = image();
    // The helper the build provides, not a fake. The fake pkexec runs it with the rights of the
    // test's own user, so its checks of the package are part of these tests.
    hooks.deb_helper = VT_DEB_INSTALL;
  }
  // The CA file goes with the scratch folder; a variable left behind would point later tests in
  // this process at a file that is gone.
  ~UpdateCheckTest() override { ::unsetenv("SSL_CERT_FILE"); }

  fs::path bin() const { return dir.path() / "bin"; }
  fs::path image() const { return dir.path() / "image" / "Veltrane.AppImage"; }
  fs::path prefs() const { return dir.path() / "data" / "updates.json"; }
  fs::path log() const { return dir.path() / "data" / "updates.log"; }

  // Builds the update state as the program would for a direct feed. The edition "linux" is
  // resolved by the environment: with `appimage` false the address and target use "deb", with true
  // "appimage". An empty `pubkey` means the fixture's own key.
  std::shared_ptr<Updates> make(const std::string& endpoint, bool appimage = false, bool portable = false,
                                std::string pubkey = "", std::string edition = "linux") {
    UpdateConfig c;
    c.endpoint = endpoint;
    c.pubkey = pubkey.empty() ? keys.pubkey() : pubkey;
    c.edition = edition;
    c.test = true;
    UpdatesEnvironment env;
    env.appimage = appimage;
    env.version = "0.11.0";
    env.packages = &no_packages;
    auto u = create_updates(c, portable, no_packages, prefs(), env);
    // Time comes from `now`, so a record's time can be compared exactly and the schedule can be
    // moved by hours at once. The lambda captures `this`: the state must not outlive the fixture.
    u->clock = [this] { return now.load(); };
    return u;
  }

  // A manifest at `path` offering `version` of `bytes` (signed as `signed_bytes`) for `target`;
  // the trusted comment names the file and the version unless `trusted` is given.
  void offer(const std::string& path, const std::string& version, const std::string& bytes,
             const std::string& signed_bytes, const std::string& target = "linux-x86_64",
             const std::string& trusted = "") {
    // The counter gives each offer a new file name, starting with pkg-0. Tests rely on that when
    // they count requests for /pkg/pkg-0 after their first offer, or work out the next name from
    // `files` beforehand.
    auto file = dir.path() / "files" / ("pkg-" + std::to_string(files++));
    spit(file, bytes);
    script["/pkg/" + file.filename().string()] = {{"file", file.string()}};
    const std::string comment =
        trusted.empty() ? "timestamp:1 file:" + file.filename().string() + " version:" + version : trusted;
    // The signature is made over `signed_bytes`, while the site serves `bytes`. Passing different
    // values gives a package whose signature is well formed but does not match it.
    json entry = {{"url", site.origin() + "/pkg/" + file.filename().string()},
                  {"signature", keys.sign(signed_bytes, MinisignKeys::Prehashed, comment)}};
    script[path] = {{"body", {{"version", version}, {"notes", "Faster"}, {"platforms", {{target, entry}}}}}};
    // The site is handed the collected script each time, so a new offer adds to the paths set
    // before it or replaces the one at the same path.
    site.script(script);
  }
  void serve(const std::string& path, const json& step) {
    script[path] = step;
    site.script(script);
  }
  std::optional<LastCheck> last(Updates& u) {
    std::lock_guard lock(u.prefs_mu);
    return u.prefs.last;
  }
  // Reads the file again instead of the state in memory, so the tests prove that the record was
  // saved.
  std::optional<LastCheck> last_on_disk() { return read_update_prefs(prefs()).last; }

  ScratchDir dir;
  MinisignKeys keys;
  TestCa ca;
  WebsiteDouble site;
  json script = json::object();
  int files = 0;
  // A package system that reports no package, which leaves the configured feed as the source. The
  // states made by make() hold its address, so it has to live as long as they do.
  ScriptedPackages no_packages{false, std::nullopt};

  UpdateCheckHooks hooks;
  // Atomic because a check may run on a second thread and read the clock while the test's thread
  // goes on.
  std::atomic<std::uint64_t> now{1'800'000'000'000};
  bool answer = true;
  bool open_fails = false;
  std::function<void()> during_question;
  std::vector<Question> questions;
  std::vector<std::string> no_update_boxes, opened;
  int restarts = 0;
};

TEST_F(UpdateCheckTest, DebEditionInstallsThroughPkexecAndRestarts) {
  const std::string pkg = check_random_bytes(80'000, 1);
  // The key in the manifest carries the edition as a suffix. Other tests offer plain
  // "linux-x86_64" and still install, so the suffix is the more specific form, not a required one.
  offer("/deb/feed-deb.json", "0.12.0", pkg, pkg, "linux-x86_64-deb");
  // The placeholder appears twice and both must be filled in: the address becomes
  // /deb/feed-deb.json, the one path that is served.
  auto u = make(site.origin() + "/{edition}/feed-{edition}.json");

  EXPECT_EQ(outcome(run_update_check(*u, true, hooks)), "installing");
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].title, "Update available");
  EXPECT_EQ(questions[0].message,
            "Veltrane Brevan 0.12.0 is available (you have 0.11.0).\n\nInstall it now? Veltrane Brevan closes and "
            "opens again; save your work first.");
  EXPECT_EQ(questions[0].ok, "Install now");
  EXPECT_EQ(slurp(dir.path() / "apt-copy"), pkg);
  auto args = slurp(dir.path() / "pkexec-args");
  // A SHA-256 sum has 32 bytes, which is 64 hex digits and a closing NUL, 65 characters in all.
  char hex[65];
  unsigned char sum[32];
  crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(pkg.data()), pkg.size());
  sodium_bin2hex(hex, sizeof hex, sum, sizeof sum);
  // The root side is told the sum and the size that were verified, not just the path. The file
  // lies in a folder the user can write to, so the root side needs both to see that it still has
  // the same package.
  EXPECT_TRUE(args.starts_with(std::string(VT_DEB_INSTALL) + "\n" + (bin() / "apt-get").string() + "\n" + hex +
                               "\n" + std::to_string(pkg.size()) + "\n" + (dir.path() / "cache" / "app").string() + "/"))
      << args;
  // apt-get is given the root side's own copy, never the file in the user's cache.
  auto apt = slurp(dir.path() / "apt-args");
  EXPECT_TRUE(apt.starts_with("install\n--yes\n--no-remove\n/tmp/veltrane-update-")) << apt;
  // The last argument is the path of the root side's copy. The length leaves out the newline that
  // printf put after it; with it the path would not exist in any case and the check would prove
  // nothing.
  EXPECT_FALSE(fs::exists(apt.substr(apt.rfind("/tmp/"), apt.size() - apt.rfind("/tmp/") - 1)));
  EXPECT_EQ(restarts, 1);
  // The package's folder is gone after the install.
  EXPECT_TRUE(fs::is_empty(dir.path() / "cache" / "app"));
  auto l = last_on_disk();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->outcome, "installing");
  EXPECT_EQ(l->latest, "0.12.0");
  EXPECT_EQ(l->notes, "Faster");
  EXPECT_TRUE(l->asked);
  // The record carries the time of the scripted clock to the millisecond.
  EXPECT_EQ(l->at, now.load());
  EXPECT_EQ(log_texts(log()), std::vector<std::string>{"installing 0.12.0 (from 0.11.0)"});
  EXPECT_FALSE(u->busy);
}

TEST_F(UpdateCheckTest, AppImageEditionReplacesTheImage) {
  const std::string pkg = check_random_bytes(120'000, 2);
  offer("/appimage/x/appimage", "0.12.0", pkg, pkg, "linux-x86_64-appimage");
  // The placeholder is also replaced where it is the last part of the address:
  // /appimage/x/appimage.
  auto u = make(site.origin() + "/{edition}/x/{edition}", /*appimage=*/true);
  EXPECT_EQ(outcome(run_update_check(*u, false, hooks)), "installing");
  // The image is exchanged by the program itself, without pkexec, and keeps its mode. Were the
  // execute bits lost, the new image could not be started.
  EXPECT_EQ(slurp(image()), pkg);
  struct stat st {};
  ASSERT_EQ(::stat(image().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(restarts, 1);
  EXPECT_FALSE(fs::exists(dir.path() / "pkexec-args"));
  // Only the image is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "image"), fs::directory_iterator()), 1);
  EXPECT_FALSE(last_on_disk()->asked);
}

TEST_F(UpdateCheckTest, FeedTable) {
  const std::string pkg = check_random_bytes(20'000, 3);
  offer("/same.json", "0.11.0", pkg, pkg);
  offer("/lower.json", "0.10.9", pkg, pkg);
  // In semantic versioning a pre-release comes before its release, so 0.11.0-rc.1 is older than
  // the installed 0.11.0 and counts as no update.
  offer("/pre.json", "0.11.0-rc.1", pkg, pkg);
  offer("/windows-only.json", "0.12.0", pkg, pkg, "windows-x86_64");
  // Signed over one byte more than is served. Version and file name in the trusted comment are
  // right, so this gets past the check of the manifest and fails once the package itself is
  // verified.
  offer("/forged.json", "0.12.0", pkg, pkg + "x");
  // A manifest may also name its package at the top level, without "platforms". The signature is
  // well formed here, so the check gets as far as the download and meets the 404.
  serve("/missing-pkg.json",
        {{"body", {{"version", "0.12.0"},
                   {"url", site.origin() + "/nothing.bin"},
                   {"signature", keys.sign(pkg, MinisignKeys::Prehashed, "file:nothing.bin version:0.12.0")}}}});
  serve("/no-sig.json", {{"body", {{"version", "0.12.0"}, {"url", site.origin() + "/nothing.bin"}}}});
  serve("/html.json", {{"raw", "<html>hello</html>"}});
  serve("/gone.json", {{"status", 404}, {"body", {{"code", "not_found"}}}});
  serve("/two-part.json", {{"body", {{"version", "0.12"}, {"url", site.origin() + "/p"}, {"signature", "x"}}}});

  struct Case {
    std::string endpoint;
    bool asked;
    std::string expected;      // outcome or "error <text>"
    std::string recorded;      // the record's outcome
    std::size_t no_update_boxes;
  };
  const std::string o = site.origin();
  // The same 404 has two meanings: for the manifest it is a "feed" failure, for the package a
  // "network" one. The box for "no update" belongs to checks the person asked for, so the same
  // answer shows it once when asked and not at all when scheduled.
  const Case cases[] = {
      {o + "/same.json", true, "current", "current", 1},
      {o + "/same.json", false, "current", "current", 0},
      {o + "/lower.json", true, "current", "current", 1},
      {o + "/pre.json", false, "current", "current", 0},
      {o + "/gone.json", true, "error feed: the feed answered status 404", "feed", 0},
      {o + "/html.json", true, "error feed: the release manifest is not valid JSON", "feed", 0},
      {o + "/two-part.json", true, "error feed: the manifest's version is not a valid semantic version", "feed", 0},
      {o + "/missing-pkg.json", true, "error network: the download answered status 404", "network", 0},
      {o + "/windows-only.json", true, "error no_build: the release manifest has no package for linux-x86_64-deb",
       "no_build", 0},
      {o + "/no-sig.json", true, "error feed: the release manifest names a package without its signature", "feed", 0},
      {o + "/forged.json", true, "error signature: the package's signature does not verify with the update key",
       "signature", 0},
      {"http://127.0.0.1:" + std::to_string(site.port()) + "/same.json", true,
       "error feed: the feed address is not https", "feed", 0},
      {"https://exa mple/{edition}", true, "error feed: bad endpoint address", "feed", 0},
  };
  for (const auto& c : cases) {
    no_update_boxes.clear();
    // A new state for each address, but the same updates.json, so the record read below was
    // written over the one of the case before.
    auto u = make(c.endpoint);
    EXPECT_EQ(outcome(run_update_check(*u, c.asked, hooks)), c.expected) << c.endpoint;
    auto l = last_on_disk();
    ASSERT_TRUE(l) << c.endpoint;
    EXPECT_EQ(l->outcome, c.recorded) << c.endpoint;
    EXPECT_EQ(no_update_boxes.size(), c.no_update_boxes) << c.endpoint;
    if (c.no_update_boxes) {
      EXPECT_EQ(no_update_boxes[0], "Veltrane Brevan 0.11.0");
    }
    EXPECT_FALSE(u->busy);
  }
  // Nothing was ever installed.
  EXPECT_EQ(slurp(image()), "old image");
  EXPECT_FALSE(fs::exists(dir.path() / "pkexec-args"));
  EXPECT_EQ(restarts, 0);
  EXPECT_TRUE(!fs::exists(dir.path() / "cache" / "app") || fs::is_empty(dir.path() / "cache" / "app"));
  // Two manifests point at this file. A single request shows that the one without a signature was
  // refused before its package was fetched.
  EXPECT_EQ(site.requests_to("/nothing.bin").size(), 1u);  // the package 404; no_sig never fetched
}

TEST_F(UpdateCheckTest, NoMeansDeclinedAndNothingIsFetched) {
  const std::string pkg = check_random_bytes(1000, 4);
  offer("/f.json", "0.12.0", pkg, pkg);
  auto u = make(site.origin() + "/f.json");
  answer = false;
  EXPECT_EQ(outcome(run_update_check(*u, true, hooks)), "declined");
  auto l = last_on_disk();
  EXPECT_EQ(l->outcome, "declined");
  // A refusal still keeps what was found, so the version and its notes can be shown later without
  // a new check.
  EXPECT_EQ(l->latest, "0.12.0");
  EXPECT_EQ(l->notes, "Faster");
  EXPECT_EQ(site.requests_to("/pkg/pkg-0").size(), 0u);
  // Saying no is neither an install nor a failure, so it leaves no line in the log.
  EXPECT_FALSE(fs::exists(log()));
}

TEST_F(UpdateCheckTest, TheRecordIsAvailableWhileTheQuestionIsOpen) {
  const std::string pkg = check_random_bytes(1000, 5);
  offer("/f.json", "0.12.0-beta.2", pkg, pkg);
  auto u = make(site.origin() + "/f.json");
  std::optional<LastCheck> during;
  std::string second;
  // Called from inside the ask hook, so the record on disk is the one written before the box
  // opened. If the program ended at this point, the update would still be known.
  during_question = [&] {
    during = last_on_disk();
    // A second check while the box is up answers "busy" and records nothing.
    now += 5;
    // This runs on the thread of the first check, which cannot go on until the hook returns. The
    // second check therefore has to answer at once; waiting for the first would hang for good.
    second = outcome(run_update_check(*u, true, hooks));
  };
  answer = false;
  EXPECT_EQ(outcome(run_update_check(*u, true, hooks)), "declined");
  ASSERT_TRUE(during);
  EXPECT_EQ(during->outcome, "available");
  EXPECT_EQ(during->latest, "0.12.0-beta.2");
  EXPECT_EQ(second, "busy");
  EXPECT_EQ(questions.size(), 1u);
  // The person's answer replaces the "available" written before the question.
  EXPECT_EQ(last_on_disk()->outcome, "declined");
}

TEST_F(UpdateCheckTest, NoSourceIsOffWithoutARecord) {
  UpdatesEnvironment env;
  env.packages = &no_packages;
  auto u = create_updates(std::nullopt, false, no_packages, prefs(), env);
  EXPECT_EQ(outcome(run_update_check(*u, true, hooks)), "off");
  // Whether there is a source is decided before the busy flag is looked at, so the answer is "off"
  // and not "busy". The flag must also stay set, since this call is not the one that set it.
  u->busy = true;  // untouched either way
  EXPECT_EQ(outcome(run_update_check(*u, true, hooks)), "off");
  EXPECT_TRUE(u->busy);
  EXPECT_FALSE(fs::exists(prefs()));
  EXPECT_FALSE(fs::exists(log()));
}

TEST_F(UpdateCheckTest, PortableCopyOpensTheDownloadPage) {
  const std::string pkg = check_random_bytes(1000, 6);
  offer("/f.json", "0.12.0", pkg, pkg);
  // The outcome is "download" whether or not the page could be opened; a failing xdg-open does not
  // turn the check into an error.
  for (bool fails : {false, true}) {
    open_fails = fails;
    opened.clear();
    questions.clear();
    auto u = make(site.origin() + "/f.json", false, /*portable=*/true);
    EXPECT_EQ(outcome(run_update_check(*u, true, hooks)), "download") << fails;
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].message,
              "Veltrane Brevan 0.12.0 is available (you have 0.11.0).\n\nThis portable copy doesn't replace itself: "
              "download the new portable copy and keep your data folder beside it.");
    EXPECT_EQ(questions[0].ok, "Open the download page");
    EXPECT_EQ(opened, std::vector<std::string>{"https://brevan.example/download#brevan"});
    EXPECT_EQ(last_on_disk()->outcome, "download");
  }
  // For a portable copy the manifest is enough: the person fetches the new copy from the page, so
  // the package itself is not requested.
  EXPECT_EQ(site.requests_to("/pkg/pkg-0").size(), 0u);
  EXPECT_EQ(slurp(image()), "old image");
}

// The question is asked only where the install can run; elsewhere the update is shown as
// available with the reason, and nothing is logged as installing. Asked and scheduled alike.
TEST_F(UpdateCheckTest, EditionsAskOnlyWhereTheInstallCanRun) {
  const std::string pkg = check_random_bytes(1000, 7);
  offer("/f.json", "0.12.0", pkg, pkg);
  struct Case {
    const char* name;
    std::string edition;
    bool env_appimage, flatpak, hook_appimage, pkexec;
    std::string blocked;  // empty: the install runs
  };
  // The text in `blocked` is what the person is told, and it ends up in the record's `detail`
  // while the outcome stays "available". The cases differ from the working "deb" and "appimage"
  // rows mainly in one condition each, so a failure points at the condition that was missed.
  const Case cases[] = {
      {"deb", "linux", false, false, true, true, ""},
      {"appimage", "linux", true, false, true, true, ""},
      {"no edition", "", false, false, true, true, "this copy names no edition, so it does not install updates itself"},
      {"flatpak", "linux", false, true, true, true, "this edition does not install updates itself (flatpak)"},
      {"appimage edition without APPIMAGE", "appimage", false, false, false, true,
       "the image's path is not known (APPIMAGE is not set)"},
      {"linux edition in an image without its path", "linux", true, false, false, true,
       "the image's path is not known (APPIMAGE is not set)"},
      {"deb without pkexec", "linux", false, false, true, false,
       "the system's consent program pkexec was not found"},
  };
  for (bool asked : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (asked ? " (asked)" : " (scheduled)"));
      std::error_code ec;
      // The log is appended to and the record carried on from check to check, so both are removed;
      // otherwise an "installing" line from an earlier case would count for this one.
      fs::remove(log(), ec);
      fs::remove(prefs(), ec);
      // The "appimage" case really replaces the image, so the old text is put back before the next
      // one compares it.
      spit(image(), "old image");
      questions.clear();
      restarts = 0;
      // The site counts requests over the whole test. The number before the check is kept, so that
      // a blocked case can show it added none.
      const std::size_t fetched = site.requests_to("/pkg/pkg-0").size();
      UpdateCheckHooks h = hooks;
      if (!c.hook_appimage) h.appimage.reset();
      // A folder that holds packages but no pkexec, so the search comes up empty even on a machine
      // that has the program installed.
      if (!c.pkexec) h.path_list = (dir.path() / "files").string();
      UpdateConfig cfg;
      cfg.endpoint = site.origin() + "/f.json";
      cfg.pubkey = keys.pubkey();
      cfg.edition = c.edition;
      cfg.test = true;
      UpdatesEnvironment env;
      env.appimage = c.env_appimage;
      env.flatpak = c.flatpak;
      env.version = "0.11.0";
      env.packages = &no_packages;
      auto u = create_updates(cfg, false, no_packages, prefs(), env);
      u->clock = [this] { return now.load(); };

      const std::string got = outcome(run_update_check(*u, asked, h));
      auto l = last_on_disk();
      ASSERT_TRUE(l);
      // In a blocked case no log file may exist at all, and that counts as no lines.
      const auto lines = fs::exists(log()) ? log_texts(log()) : std::vector<std::string>{};
      const bool logged_installing =
          std::any_of(lines.begin(), lines.end(), [](const std::string& t) { return t.starts_with("installing"); });
      if (c.blocked.empty()) {
        EXPECT_EQ(got, "installing");
        EXPECT_EQ(questions.size(), 1u);
        EXPECT_TRUE(logged_installing);
        EXPECT_EQ(restarts, 1);
      } else {
        EXPECT_EQ(got, "available");
        EXPECT_TRUE(questions.empty());
        EXPECT_FALSE(logged_installing);
        EXPECT_EQ(l->outcome, "available");
        EXPECT_EQ(l->latest, "0.12.0");
        EXPECT_EQ(l->detail, c.blocked);
        EXPECT_EQ(restarts, 0);
        EXPECT_EQ(site.requests_to("/pkg/pkg-0").size(), fetched);
        EXPECT_EQ(slurp(image()), "old image");
      }
      EXPECT_EQ(l->asked, asked);
      EXPECT_FALSE(u->busy);
    }
  }
}

namespace {

// A folder in which no file can be made, root included: immutable as root (root respects that,
// not modes), without write permission otherwise. Undone when it goes.
class Unwritable {
 public:
  // Takes away the right to make entries in `dir_` for as long as the object lives. Callers look
  // at ok() first: some file systems have no immutable flag, and setting it needs a privilege that
  // root in a container may lack.
  explicit Unwritable(fs::path dir) : dir_(std::move(dir)) {
    if (::geteuid() != 0) {
      ok_ = ::chmod(dir_.c_str(), 0555) == 0;
      why_ = "chmod failed";
      return;
    }
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    // The flags are read first because FS_IOC_SETFLAGS writes the whole set; setting the immutable
    // bit alone would clear whatever else the folder has.
    ok_ = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok_) {
      flags |= FS_IMMUTABLE_FL;
      ok_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    // The text is made before close(), which could change errno.
    if (!ok_) why_ = std::string("this file system keeps no immutable flag: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
  }
  ~Unwritable() {
    // If the lock was not put on, there is nothing to take off. Otherwise it must come off before
    // the scratch folder is removed, since entries of a locked folder cannot be deleted.
    if (!ok_) return;
    if (::geteuid() != 0) {
      ::chmod(dir_.c_str(), 0755);
      return;
    }
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      // Clears just the one bit and writes the others back as they were read.
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
  }
  // A copy would unlock the folder when it went, while the first object still counted on the lock.
  Unwritable(const Unwritable&) = delete;
  Unwritable& operator=(const Unwritable&) = delete;
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

 private:
  fs::path dir_;
  bool ok_ = false;
  std::string why_;
};

}  // namespace

// No "Install now?" that the install could not keep: where the new image or the download
// cannot be written, the update is recorded as available with the reason, no box is shown and
// nothing is fetched. The folders are really unwritable; the check really tries them.
TEST_F(UpdateCheckTest, NoQuestionWhereTheInstallCannotWrite) {
  const std::string pkg = check_random_bytes(1000, 7);
  offer("/f.json", "0.12.0", pkg, pkg);
  struct Case {
    const char* name;
    bool appimage;
    fs::path locked;        // the folder made unwritable
    fs::path cache_folder;  // where the .deb is downloaded
    std::string detail;
  };
  const fs::path cache_parent = dir.path() / "cache";
  // The folder that is locked and the one named in the message can differ: in the third case
  // "cache" is locked, and "cache/later/app" is reported because it cannot be made below it. The
  // expected texts end at ": ", since the system's reason follows there.
  const Case cases[] = {
      {"AppImage whose folder cannot be written", true, image().parent_path(), dir.path() / "cache" / "app",
       "the image's folder cannot be written (" + image().parent_path().string() + "): "},
      {".deb whose cache folder cannot be written", false, dir.path() / "cache" / "app", dir.path() / "cache" / "app",
       "the download folder cannot be written (" + (dir.path() / "cache" / "app").string() + "): "},
      {".deb whose cache folder is not there and cannot be made", false, cache_parent,
       cache_parent / "later" / "app",
       "the download folder cannot be written (" + (cache_parent / "later" / "app").string() + "): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(prefs(), ec);
    // The second case locks this folder, so it has to be there before the lock is taken.
    fs::create_directories(dir.path() / "cache" / "app");
    questions.clear();
    const std::size_t fetched = site.requests_to("/pkg/pkg-0").size();
    UpdateCheckHooks h = hooks;
    h.cache_folder = c.cache_folder;
    auto u = make(site.origin() + "/f.json", c.appimage);
    std::string got;
    {
      // The block ends the lock right after the check, so the file comparisons and the next case
      // work on ordinary folders. GTEST_SKIP leaves the whole test where the folder cannot be
      // locked, because the check would then find it writable.
      Unwritable lock(c.locked);
      if (!lock.ok()) GTEST_SKIP() << lock.why();
      got = outcome(run_update_check(*u, true, h));
    }
    EXPECT_EQ(got, "available");
    EXPECT_TRUE(questions.empty());
    auto l = last_on_disk();
    ASSERT_TRUE(l);
    EXPECT_EQ(l->outcome, "available");
    EXPECT_EQ(l->latest, "0.12.0");
    EXPECT_TRUE(l->detail.starts_with(c.detail)) << l->detail;
    EXPECT_GT(l->detail.size(), c.detail.size()) << "the system's reason follows";
    EXPECT_EQ(site.requests_to("/pkg/pkg-0").size(), fetched);
    EXPECT_EQ(slurp(image()), "old image");
    EXPECT_EQ(restarts, 0);
  }
  // Writable again, the same copies ask.
  for (bool appimage : {true, false}) {
    questions.clear();
    // Answering no keeps both rounds free of an install, while the recorded question shows that
    // the locked folder was the sole reason for not asking.
    answer = false;
    auto u = make(site.origin() + "/f.json", appimage);
    EXPECT_EQ(outcome(run_update_check(*u, true, hooks)), "declined");
    EXPECT_EQ(questions.size(), 1u);
  }
}

// The trusted comment binds the package to its release: a package signed with the right key
// for another version or another file is refused before anyone is asked, and nothing is
// fetched, replaced or handed to pkexec.
TEST_F(UpdateCheckTest, TheSignedVersionIsTheOfferedVersion) {
  const std::string pkg = check_random_bytes(5000, 11);
  struct Case {
    const char* name;
    std::string trusted;  // "{file}" stands for the package's own file name
    std::string expected;
  };
  // The fields are compared whole and must be there once. "0.12.0x" begins with the right version
  // and still fails, and a second "version" is refused even though the first one matches. Without
  // this, an old package with a valid signature could be offered under a new version number.
  const Case cases[] = {
      {"signed as 0.10.0", "timestamp:1 file:{file} version:0.10.0",
       "error signature: the signature names version 0.10.0, the manifest 0.12.0"},
      {"no version", "timestamp:1 file:{file}", "error signature: the signature names no version"},
      {"another file name", "timestamp:1 file:veltrane-brevan_0.10.0.deb version:0.12.0",
       "error signature: the signature was made for another file (veltrane-brevan_0.10.0.deb)"},
      {"version twice", "version:0.12.0 file:{file} version:0.10.0",
       "error signature: the signature's trusted comment names a field twice"},
      {"version with a suffix", "timestamp:1 file:{file} version:0.12.0x",
       "error signature: the signature names version 0.12.0x, the manifest 0.12.0"},
  };
  for (bool image_edition : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (image_edition ? " (appimage)" : " (deb)"));
      // offer() takes its file name from the same counter, so the name has to be worked out before
      // the call raises it.
      const std::string file = "pkg-" + std::to_string(files);
      std::string trusted = c.trusted;
      // "{file}" is 6 characters long. The case with another file name has no placeholder and is
      // left as it stands.
      if (auto at = trusted.find("{file}"); at != std::string::npos) trusted.replace(at, 6, file);
      offer("/f.json", "0.12.0", pkg, pkg, "linux-x86_64", trusted);
      questions.clear();
      auto u = make(site.origin() + "/f.json", image_edition);
      EXPECT_EQ(outcome(run_update_check(*u, true, hooks)), c.expected);
      EXPECT_TRUE(questions.empty());
      EXPECT_EQ(last_on_disk()->outcome, "signature");
      // The signature with its trusted comment comes in the manifest, and minisign signs that
      // comment too, so the mismatch is found without the package.
      EXPECT_EQ(site.requests_to("/pkg/" + file).size(), 0u);
    }
  }
  EXPECT_EQ(slurp(image()), "old image");
  EXPECT_FALSE(fs::exists(dir.path() / "pkexec-args"));
  EXPECT_EQ(restarts, 0);
  for (const auto& t : log_texts(log())) EXPECT_FALSE(t.starts_with("installing")) << t;

  // minisign's own tab-separated form, with the right version and file, installs.
  const std::string file = "pkg-" + std::to_string(files);
  // The same fields with tabs between them instead of spaces; both have to be read alike.
  offer("/f.json", "0.12.0", pkg, pkg, "linux-x86_64", "timestamp:1\tfile:" + file + "\tversion:0.12.0");
  auto u = make(site.origin() + "/f.json", true);
  EXPECT_EQ(outcome(run_update_check(*u, true, hooks)), "installing");
  EXPECT_EQ(slurp(image()), pkg);
}

// The package lies in the user's cache while the administrator's prompt is up; whatever takes
// its place meanwhile, in place or by a new file under its name, is refused by the root side.
TEST_F(UpdateCheckTest, APackageSwappedDuringThePromptIsRefused) {
  const std::string pkg = check_random_bytes(60'000, 12);
  // As long as the real package, 60,000 bytes, so the size given to the root side still fits and
  // it is the SHA-256 sum that has to tell them apart.
  const std::string evil = check_random_bytes(60'000, 13);
  offer("/f.json", "0.12.0", pkg, pkg);
  for (bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "written in place" : "renamed over");
    std::error_code ec;
    // The files of the first round must go. A leftover pkexec-go would let the fake prompt pass at
    // once, and an old pkexec-args would make the wait below end too early.
    for (auto f : {"pkexec-args", "pkexec-go", "apt-args", "apt-copy"}) fs::remove(dir.path() / f, ec);
    spit(dir.path() / "pkexec-wait", "");
    auto u = make(site.origin() + "/f.json");
    std::string got;
    // The check blocks in the fake pkexec until pkexec-go appears, so it needs a thread of its own
    // while this one swaps the file.
    std::thread check([&] { got = outcome(run_update_check(*u, true, hooks)); });
    const bool prompted =
        WebsiteDouble::wait([&] { return fs::exists(dir.path() / "pkexec-args"); }, std::chrono::seconds(60));
    // The package path is the last argument. After the final newline is dropped, what follows the
    // last remaining one is the path. If the prompt was not reached, "\n" shrinks to nothing, the
    // path is empty and the branch below reports it.
    std::string args = prompted ? slurp(dir.path() / "pkexec-args") : std::string("\n");
    if (!args.empty()) args.pop_back();
    const fs::path path = args.substr(args.rfind('\n') + 1);
    if (!prompted || !fs::exists(path)) {
      // The check is let go and joined before FAIL returns from the test: destroying a thread that
      // can still be joined ends the whole process.
      spit(dir.path() / "pkexec-go", "");
      check.join();
      FAIL() << "pkexec was not reached: " << got;
    }
    // Two ways to swap that need different care. Writing in place changes the bytes behind a file
    // that is already open; renaming puts another file under the name while an open one still
    // shows the old bytes. Either way the file is closed before pkexec-go is written.
    if (in_place) {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << evil;
    } else {
      spit(path.string() + ".new", evil);
      fs::rename(path.string() + ".new", path);
    }
    spit(dir.path() / "pkexec-go", "");
    check.join();
    EXPECT_EQ(got, "error install: the package changed after it was verified; nothing was installed");
    EXPECT_FALSE(fs::exists(dir.path() / "apt-args"));
    EXPECT_EQ(restarts, 0);
    // The refusal counts as an ordinary "install" failure, so it is recorded and the program is
    // not restarted.
    EXPECT_EQ(last_on_disk()->outcome, "install");
  }
  fs::remove(dir.path() / "pkexec-wait");
}

TEST_F(UpdateCheckTest, FailedInstallIsRecordedWithTheLastGoodFinds) {
  const std::string pkg = check_random_bytes(1000, 8);
  offer("/f.json", "0.12.0", pkg, pkg);
  serve("/gone.json", {{"status", 500}});
  auto u = make(site.origin() + "/f.json");
  // The fake apt-get ends with the number in this file, or with 0 if there is none, and the number
  // comes back in the message as "exit 1".
  spit(dir.path() / "apt-exit", "1");
  EXPECT_EQ(outcome(run_update_check(*u, true, hooks)),
            "error install: the system did not install the update (exit 1)");
  EXPECT_EQ(restarts, 0);
  auto l = last_on_disk();
  // The install failed after the feed was read, so the record has the failure as its outcome next
  // to the version and notes that were found.
  EXPECT_EQ(l->outcome, "install");
  EXPECT_EQ(l->latest, "0.12.0");
  EXPECT_EQ(l->notes, "Faster");
  EXPECT_EQ(l->detail, "the system did not install the update (exit 1)");

  // Two more failures, asked and not: latest and notes stay those of the last good check.
  auto again = make(site.origin() + "/gone.json");
  // `again` is a new state that has found nothing itself; the version and notes it keeps were read
  // from updates.json.
  EXPECT_EQ(outcome(run_update_check(*again, false, hooks)), "error feed: the feed answered status 500");
  EXPECT_EQ(outcome(run_update_check(*again, true, hooks)), "error feed: the feed answered status 500");
  l = last_on_disk();
  EXPECT_EQ(l->outcome, "feed");
  EXPECT_EQ(l->latest, "0.12.0");
  EXPECT_EQ(l->notes, "Faster");
  EXPECT_TRUE(l->asked);
  EXPECT_EQ(l->detail, "the feed answered status 500");
  // "installing" is written before the result is known, so a failed install leaves two lines. A
  // failure the person asked for and one from the schedule begin with different words.
  EXPECT_EQ(log_texts(log()), (std::vector<std::string>{
                                  "installing 0.12.0 (from 0.11.0)",
                                  "check (asked) failed: install: the system did not install the update (exit 1)",
                                  "automatic check failed: feed: the feed answered status 500",
                                  "check (asked) failed: feed: the feed answered status 500",
                              }));
}

// ----- the package ways (scripted package system) ----------------------------------------------

class PackageWayTest : public UpdateCheckTest {
 protected:
  // No feed is configured here, so the route depends on what the scripted package system reports.
  // The state keeps its address, so `packages` must live at least as long.
  std::shared_ptr<Updates> packaged(ScriptedPackages& packages) {
    UpdatesEnvironment env;
    env.packages = &packages;
    env.version = "0.11.0";
    auto u = create_updates(std::nullopt, false, packages, prefs(), env);
    u->clock = [this] { return now.load(); };
    return u;
  }
};

TEST_F(PackageWayTest, StoreUpdateWithoutAVersion) {
  ScriptedPackages packages;
  packages.script.current = PackageInfo{SignatureKind::Store, std::nullopt, PackageVersion{1, 2, 3, 0}};
  packages.script.updates = StoreUpdateList{2, 1, std::nullopt};
  auto u = packaged(packages);
  ASSERT_EQ(u->route, UpdateRoute::Store);
  EXPECT_EQ(outcome(run_update_check(*u, true, hooks)), "installing");
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].message,
            "A newer version is available from the Microsoft Store (you have 1.2.3).\n\nInstall it now? Veltrane "
            "Brevan closes and opens again; save your work first.");
  // The Store gave no version, so its place in the line is empty and two spaces follow each other.
  // For the same reason the question says "A newer version" and `latest` is empty.
  EXPECT_EQ(log_texts(log()), std::vector<std::string>{"installing  (from 1.2.3) through store"});
  EXPECT_EQ(last_on_disk()->outcome, "installing");
  EXPECT_EQ(last_on_disk()->latest, "");
  EXPECT_EQ(restarts, 0);  // these ways do not restart the shell themselves
}

TEST_F(PackageWayTest, AppInstallerNamesTheWebsiteAndStoreCancelIsAFailure) {
  ScriptedPackages packages;
  // Not signed by the Store, but with the address of an .appinstaller file: that makes it the App
  // Installer route, and the question names the website as the source.
  packages.script.current =
      PackageInfo{SignatureKind::Other, "file:///nonexistent/x.appinstaller", std::nullopt};
  packages.script.availability = vt::platform::AvailabilityResult{2, 0};
  auto u = packaged(packages);
  ASSERT_EQ(u->route, UpdateRoute::AppInstaller);
  answer = false;
  EXPECT_EQ(outcome(run_update_check(*u, false, hooks)), "declined");
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].message,
            "A newer version is available from brevan.example (you have ).\n\nInstall it now? Veltrane Brevan closes "
            "and opens again; save your work first.");

  ScriptedPackages store;
  store.script.current = PackageInfo{SignatureKind::Store, std::nullopt, PackageVersion{1, 2, 3, 0}};
  store.script.updates = StoreUpdateList{2, 1, PackageVersion{2, 0, 0, 0}};
  store.script.install_state = 4;
  auto s = packaged(store);
  answer = true;
  // The person said yes to our question and the install was then cancelled. The code is
  // "declined", as for a no, but it comes as an error, with a detail and a line in the log.
  EXPECT_EQ(outcome(run_update_check(*s, true, hooks)), "error declined: the Store update was cancelled");
  EXPECT_EQ(questions.back().message,
            "Veltrane Brevan 2.0.0 is available from the Microsoft Store (you have 1.2.3).\n\nInstall it now? "
            "Veltrane Brevan closes and opens again; save your work first.");
  auto l = last_on_disk();
  EXPECT_EQ(l->outcome, "declined");
  EXPECT_EQ(l->latest, "2.0.0");
  EXPECT_EQ(l->detail, "the Store update was cancelled");
  EXPECT_EQ(log_texts(log()).back(), "check (asked) failed: declined: the Store update was cancelled");
}

TEST_F(PackageWayTest, NoUpdateShowsTheBoxOnlyWhenAsked) {
  ScriptedPackages packages;
  packages.script.current = PackageInfo{SignatureKind::Store, std::nullopt, PackageVersion{1, 2, 3, 0}};
  // The updates in the tests above have 1 in the second place; with 0 there the check answers
  // "current".
  packages.script.updates = StoreUpdateList{2, 0, std::nullopt};
  auto u = packaged(packages);
  EXPECT_EQ(outcome(run_update_check(*u, false, hooks)), "current");
  EXPECT_TRUE(no_update_boxes.empty());
  EXPECT_EQ(outcome(run_update_check(*u, true, hooks)), "current");
  EXPECT_EQ(no_update_boxes, std::vector<std::string>{"Veltrane Brevan 1.2.3"});
  EXPECT_TRUE(questions.empty());
}

// ----- the boxes --------------------------------------------------------------------------------

TEST(UpdateBoxesTest, QuestionAndNoUpdateBoxes) {
  auto q = update_question_box("Update available", "text", "Install now");
  EXPECT_EQ(q.title, "Update available");
  EXPECT_EQ(q.buttons, (std::vector<std::string>{"_Install now", "_Not now"}));
  // The default is an index into the buttons, so 0 is "Install now"; a change of their order has
  // to change it as well.
  EXPECT_EQ(q.default_button, 0u);
  EXPECT_TRUE(q.parent.empty());
  auto n = no_update_box("Veltrane Brevan", "0.11.0");
  EXPECT_EQ(n.title, "No update");
  EXPECT_EQ(n.text, "Veltrane Brevan 0.11.0 is the newest version.");
  EXPECT_EQ(n.buttons, std::vector<std::string>{"_OK"});
  EXPECT_EQ(download_page_url("brevan.veltrane.com"), "https://brevan.veltrane.com/download#brevan");
}

// ----- the schedule ------------------------------------------------------------------------------

namespace {

// The value the fixture's clock starts with. The tests set `now` back to it, and check times are
// given relative to it.
constexpr std::uint64_t kStart = 1'800'000'000'000;
constexpr std::uint64_t kHour = 3'600'000;

struct ScheduleRun {
  std::vector<std::uint64_t> checks;  // clock times (ms after kStart) of each check
};

// Runs the schedule for `wakes` wake-ups on a clock that only the sleeps move. `on_wake(n)`
// runs before the n-th wake-up's decision (1 = the one after the first wait).
ScheduleRun run_schedule(Updates& u, std::atomic<std::uint64_t>& now, int wakes,
                         std::function<void(int)> on_wake = {}, std::function<void()> check = {}) {
  // Lets the loop run on this thread without real waiting. The sleep hook moves the clock by the
  // time asked for, and ends the loop by returning false once `wakes` sleeps are used up; without
  // that the loop would not return.
  ScheduleRun run;
  int wake = 0;
  ScheduleHooks hooks;
  hooks.sleep = [&](std::chrono::milliseconds d) {
    if (wake == wakes) return false;
    now += static_cast<std::uint64_t>(d.count());
    ++wake;
    // Called after the clock has moved and before the loop looks at the settings, so a change made
    // here already counts for this wake-up.
    if (on_wake) on_wake(wake);
    return true;
  };
  hooks.check = [&] {
    // By default a check is recorded as "current", which starts the next day's wait. A `check`
    // passed in has to do its own recording, and if it does not, the loop tries again an hour
    // later.
    run.checks.push_back(now.load() - kStart);
    if (check) check();
    else record_last_check(u, "current", "", "", false);
  };
  update_check_loop(u, hooks);
  return run;
}

}  // namespace

class UpdateScheduleTest : public UpdateCheckTest {};

TEST_F(UpdateScheduleTest, ScheduleTable) {
  // The first wake-up comes 30 s after the start, the later ones an hour apart, so wake-up n is at
  // 30 s + (n - 1) h.
  const std::uint64_t first = 30'000;
  struct Case {
    const char* name;
    std::optional<std::uint64_t> last_age;  // how old the last check is at start
    int wakes;
    std::vector<std::uint64_t> expected;
  };
  // With 27 wake-ups, number 25 falls on 30 s + 24 h and makes the second check. A record one
  // millisecond short of a day is not due yet. In the third case the record is 23 h old at the
  // first wake-up and exactly 24 h at the second, which is enough.
  const Case cases[] = {
      {"no last check: at 30 s, then a day later", std::nullopt, 27, {first, first + 24 * kHour}},
      {"86,399,999 ms old at the first wake-up", 86'399'999 - first, 1, {}},
      {"86,400,000 ms old at the second wake-up", 86'400'000 - first - kHour, 2, {first + kHour}},
      {"clock set back", std::nullopt, 1, {first}},
  };
  for (const auto& c : cases) {
    now = kStart;
    std::error_code ec;
    // The case before has saved its record, and make() would read it back as the last check.
    fs::remove(prefs(), ec);
    auto u = make("https://updates.example/f.json");
    if (c.last_age) {
      std::lock_guard lock(u->prefs_mu);
      u->prefs.last = LastCheck{kStart - *c.last_age, "current", "", "", false, ""};
    } else if (std::string(c.name) == "clock set back") {
      std::lock_guard lock(u->prefs_mu);
      // The last check lies ten hours in the future. It counts as due at once; waiting for the
      // clock to catch up could put off checks for as long as it was set back.
      u->prefs.last = LastCheck{kStart + 10 * kHour, "current", "", "", false, ""};
    }
    EXPECT_EQ(run_schedule(*u, now, c.wakes).checks, c.expected) << c.name;
  }
}

TEST_F(UpdateScheduleTest, OffForDaysThenOnChecksAtTheNextWakeUp) {
  now = kStart;
  auto u = make("https://updates.example/f.json");
  {
    std::lock_guard lock(u->prefs_mu);
    u->prefs.auto_check = false;
  }
  // 74 wake-ups, with checks turned on at number 73, which is 30 s + 72 h. The one check falls on
  // that very wake-up, and the last one, an hour later, finds a fresh record. The loop thus keeps
  // waking while checks are off.
  auto run = run_schedule(*u, now, 24 * 3 + 2, [&](int wake) {
    if (wake == 24 * 3 + 1) {
      std::lock_guard lock(u->prefs_mu);
      u->prefs.auto_check = true;
    }
  });
  EXPECT_EQ(run.checks, std::vector<std::uint64_t>{30'000 + 24 * 3 * kHour});
}

TEST_F(UpdateScheduleTest, AFailedCheckMovesTheTimeButBusyDoesNot) {
  now = kStart;
  auto failing = make("https://exa mple/f.json");
  // The real check, failing at the address: recorded, so the next try is a day later.
  auto failed = run_schedule(*failing, now, 26, {}, [&] { (void)run_update_check(*failing, false, hooks); });
  // Wake-up 25 is a day after the first and tries again; the 23 between them and the one after do
  // nothing, although the check failed.
  EXPECT_EQ(failed.checks, (std::vector<std::uint64_t>{30'000, 30'000 + 24 * kHour}));
  EXPECT_EQ(last_on_disk()->outcome, "feed");
  EXPECT_FALSE(last_on_disk()->asked);

  now = kStart;
  // The failed checks left a record of a later time, which would otherwise be read by the next
  // make().
  fs::remove(prefs());
  auto busy = make("https://exa mple/f.json");
  busy->busy = true;  // a manual check is running
  auto tried = run_schedule(*busy, now, 3, {}, [&] { (void)run_update_check(*busy, false, hooks); });
  // "busy" writes no record, so the check is still due at the next wake-up and is tried each hour
  // until the other one has finished.
  EXPECT_EQ(tried.checks, (std::vector<std::uint64_t>{30'000, 30'000 + kHour, 30'000 + 2 * kHour}));
  EXPECT_FALSE(fs::exists(prefs()));
}
