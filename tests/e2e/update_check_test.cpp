// The update check end to end: the real program in a network namespace where the website's
// host names the website double (which also serves the feed and the signed package), with a
// window manager so the question box takes the keys.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "harness.h"
#include "site_namespace.h"
#include "support/minisign_keys.h"
#include "support/test_scale.h"
#include "update_run.h"
#include "x_input.h"

using namespace vt::e2e;
using vt::testing::MinisignKeys;
using Json = nlohmann::json;

namespace {

// One copy of the program at its own display, bus and window manager, against the double.
class UpdateRun : public UpdateDouble {
 public:
  UpdateRun(const std::string& mode, bool with_appimage) {
    root_ = update_site(home_, mode);
    Json shell = {{"updates", updates_section(site_at_, *keys_)}};
    write_file(root_ / "shell.json", shell.dump());
    if (with_appimage) {
      image_ = home_.dir() / "apps" / "Veltrane.AppImage";
      fs::create_directories(image_.parent_path());
      write_file(image_, "#!/bin/sh\nexec " + std::string(VT_BINARY) + " \"$@\"\n");
      ::chmod(image_.c_str(), 0755);
    }
  }

  // Offers 0.12.0 for `edition`: `package` signed with the feed's key.
  void offer(const std::string& edition, const std::string& package) {
    fs::path file = home_.dir() / "package.bin";
    write_file(file, package);
    Json entry = {{"url", "https://" + site_at_.host + "/downloads/package.bin"},
                  {"signature", keys_->sign_file(file, MinisignKeys::Prehashed,
                                                 "timestamp:1 file:package.bin version:0.12.0")}};
    site_->script({
        {"/feed/" + edition + "/latest-" + edition + ".json",
         {{"body", {{"version", "0.12.0"}, {"notes", "Faster"}, {"platforms", {{"linux-x86_64-" + edition, entry}}}}}}},
        {"/downloads/package.bin", {{"file", file.string()}}},
    });
  }

  // Starts the program (through the image when there is one) with `args`.
  void start(const std::vector<std::string>& args = {}) {
    wm_ = start_window_manager(display_, home_);
    // The deb edition asks only where pkexec is found; unless a test gives its own, this one
    // never consents.
    auto env = update_env(home_, display_, root_, ca_->cert(), pkexec_);
    if (!image_.empty()) env["APPIMAGE"] = image_.string();
    auto argv = ns_->wrap();
    // A bus of its own: the restart must hand the single-running-copy name to the new program.
    for (std::string a : {std::string("dbus-run-session"), std::string("--"),
                          image_.empty() ? std::string(VT_BINARY) : image_.string()})
      argv.push_back(a);
    for (const auto& a : args) argv.push_back(a);
    shell_ = std::make_unique<Process>(argv, env, home_.dir(), home_.dir() / "out.txt", home_.dir() / "err.txt");
  }

  std::string diagnostics() const { return update_diagnostics(home_); }

  fs::path root_, image_;
  std::string pkexec_ = "#!/bin/sh\nexit 126\n";
  Display display_;
  std::unique_ptr<Process> wm_, shell_;
};

std::unique_ptr<UpdateRun> make_run(const std::string& mode, bool with_appimage, std::string& skip) {
  if (update_tools_missing()) {
    skip = "dbus-run-session, openbox or minisign is missing";
    return nullptr;
  }
  try {
    return std::make_unique<UpdateRun>(mode, with_appimage);
  } catch (const std::exception& e) {
    skip = std::string("network namespaces cannot be made here: ") + e.what();
    return nullptr;
  }
}

}  // namespace

TEST(UpdateCheckE2e, AskedCheckShowsTheQuestionAndEscapeDeclines) {
  std::string skip;
  auto run = make_run("check", false, skip);
  if (!run) GTEST_SKIP() << skip;
  run->offer("deb", "not used");
  run->start();

  ASSERT_TRUE(wait_until([&] { return window_titled(run->display_, "Update available"); }, 60s))
      << run->diagnostics();
  ASSERT_TRUE(wait_until(
      [&] {
        if (window_titled(run->display_, "Update available")) press_key(run->display_, run->home_, "Escape");
        return !window_titled(run->display_, "Update available");
      },
      30s));
  auto report = wait_for_report(run->display_, 60s);
  ASSERT_TRUE(report) << run->diagnostics();
  EXPECT_EQ((*report)["outcome"], "declined") << report->dump();
  const Json& last = (*report)["status"]["last"];
  EXPECT_EQ(last["outcome"], "declined") << report->dump();
  EXPECT_EQ(last["latest"], "0.12.0");
  EXPECT_EQ(last["notes"], "Faster");
  EXPECT_EQ(last["asked"], true);
  EXPECT_TRUE(run->site_->requests_to("/downloads/package.bin").empty());
  run->shell_->stop();
}

TEST(UpdateCheckE2e, AppImageCopyReplacesItselfAndStartsTheNewImage) {
  std::string skip;
  auto run = make_run("check", true, skip);
  if (!run) GTEST_SKIP() << skip;
  // The new image leaves a mark with the arguments it was started with, then starts the program.
  const fs::path mark = run->home_.dir() / "new-image-started";
  const std::string new_image = "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + mark.string() + "\nexec " +
                                std::string(VT_BINARY) + " \"$@\"\n";
  run->offer("appimage", new_image);
  run->start({"--vt-e2e-argument"});

  ASSERT_TRUE(wait_until([&] { return window_titled(run->display_, "Update available"); }, 60s))
      << run->diagnostics();
  ASSERT_TRUE(wait_until(
      [&] {
        if (window_titled(run->display_, "Update available")) press_key(run->display_, run->home_, "Return");
        return fs::exists(mark);
      },
      60s))
      << run->diagnostics();
  EXPECT_EQ(slurp(run->image_), new_image);
  struct stat st {};
  ASSERT_EQ(::stat(run->image_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(slurp(mark), "--vt-e2e-argument\n");

  // The new copy is the running one: it came up with its own window and found the record.
  auto report = wait_for_report(run->display_, 60s);
  ASSERT_TRUE(report) << run->diagnostics();
  EXPECT_EQ((*report)["restarted"], true) << report->dump();
  EXPECT_EQ((*report)["status"]["last"]["latest"], "0.12.0");
  EXPECT_NE(slurp(run->home_.config_dir() / "updates.log").find("installing 0.12.0 (from 0.11.0)"),
            std::string::npos);
  // Only the image is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(run->image_.parent_path()), fs::directory_iterator()), 1);
  run->shell_->stop();
}

TEST(UpdateCheckE2e, FirstAutomaticCheckComesUnaskedAfterStart) {
  std::string skip;
  auto run = make_run("wait", false, skip);
  if (!run) GTEST_SKIP() << skip;
  run->offer("deb", "not used");
  run->start();

  // The schedule's first wait is 30 s; the box then comes without the page asking.
  ASSERT_TRUE(wait_until([&] { return window_titled(run->display_, "Update available"); }, 90s))
      << run->diagnostics();
  ASSERT_TRUE(wait_until(
      [&] {
        if (window_titled(run->display_, "Update available")) press_key(run->display_, run->home_, "Escape");
        return !window_titled(run->display_, "Update available");
      },
      30s));
  auto report = wait_for_report(run->display_, 60s);
  ASSERT_TRUE(report) << run->diagnostics();
  const Json& last = (*report)["status"]["last"];
  EXPECT_EQ(last["outcome"], "declined") << report->dump();
  EXPECT_EQ(last["asked"], false) << report->dump();
  EXPECT_EQ(last["latest"], "0.12.0");
  run->shell_->stop();
}

namespace {

// Every process under `root`, with its parent, as /proc shows them now.
std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = slurp(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid) children.emplace(ppid, static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [a, b] = children.equal_range(p);
    for (auto it = a; it != b; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

std::string exe_of(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

}  // namespace

// The .deb copy installs its update (through a pkexec that consents at once) and restarts into the
// new program, 20 times in a row: the first through the automatic check, the others through
// checks its page asks for. Each restart comes within 5 s of the install on a quiet machine (a
// limit that grows with the load, tests/support/test_scale.h: beside the test command's own
// builds a restart waits its turn for the cores), leaves none of the old copy's web processes
// behind, and the new copy shows its hub.
TEST(UpdateCheckE2e, DebCopyRestartsAfterEveryInstallWithinFiveSeconds) {
  std::string skip;
  auto run = make_run("again", false, skip);
  if (!run) GTEST_SKIP() << skip;
  const fs::path installs = run->home_.dir() / "installs.txt";
  run->pkexec_ = "#!/bin/sh\necho installed >> '" + installs.string() + "'\nexit 0\n";
  run->offer("deb", "not used");
  run->start();
  const fs::path binary = fs::canonical(VT_BINARY);
  auto install_count = [&] {
    const std::string text = slurp(installs);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  };
  auto log_inode = [&]() -> ino_t {
    struct stat st {};
    return ::stat(run->home_.startup_log().c_str(), &st) == 0 ? st.st_ino : 0;
  };

  std::string last_start;
  std::vector<long long> restarts;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The hub of this copy (a new one after each restart) reports its start.
    std::optional<Json> report = report_of_a_new_start(run->display_, last_start, 60s);
    ASSERT_TRUE(report) << run->diagnostics();
    EXPECT_EQ((*report)["restarted"], round > 0) << report->dump();
    last_start = (*report)["start"];

    // The copy's own processes: the program and the web processes it started.
    std::optional<pid_t> shell;
    std::set<pid_t> web;
    for (pid_t p : descendants(run->shell_->pid())) {
      const std::string exe = exe_of(p);
      if (exe == binary.string()) shell = p;
      if (fs::path(exe).filename().string().starts_with("WebKit")) web.insert(p);
    }
    ASSERT_TRUE(shell) << run->diagnostics();
    ASSERT_FALSE(web.empty()) << run->diagnostics();

    // The question comes (the first copy's after the schedule's 30 s), the person installs.
    const ino_t before = log_inode();
    const int installed = install_count();
    ASSERT_TRUE(wait_until([&] { return window_titled(run->display_, "Update available"); }, 90s))
        << run->diagnostics();
    ASSERT_TRUE(wait_until(
        [&] {
          if (window_titled(run->display_, "Update available")) press_key(run->display_, run->home_, "Return");
          return install_count() > installed;
        },
        60s))
        << run->diagnostics();
    const auto at_install = std::chrono::steady_clock::now();
    // The new program's start opens a new start log.
    ASSERT_TRUE(wait_until([&] { return log_inode() != before && log_inode() != 0; }, 30s)) << run->diagnostics();
    const auto restart_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at_install).count();
    const auto limit = vt::testing::scaled(5s).count();
    std::printf("round %d: the new program started %lld ms after the install (limit %lld ms)\n", round,
                static_cast<long long>(restart_ms), static_cast<long long>(limit));
    restarts.push_back(static_cast<long long>(restart_ms));
    EXPECT_LE(restart_ms, limit) << slurp(run->home_.config_dir() / "startup.previous.log");
    // The same process runs the new program; the old copy's web processes are gone.
    EXPECT_EQ(exe_of(*shell), binary.string());
    for (pid_t p : web)
      EXPECT_FALSE(fs::exists("/proc/" + std::to_string(p)))
          << "process " << p << " was left: " << slurp("/proc/" + std::to_string(p) + "/stat");
    const std::string previous = slurp(run->home_.config_dir() / "startup.previous.log");
    EXPECT_NE(previous.find("restart: starting"), std::string::npos) << previous;
    EXPECT_EQ(previous.find("a task still held its thread"), std::string::npos) << previous;
  }
  EXPECT_EQ(install_count(), 20);
  if (!restarts.empty()) {
    std::sort(restarts.begin(), restarts.end());
    RecordProperty("restart_median_ms", std::to_string(restarts[restarts.size() / 2]));
    RecordProperty("restart_slowest_ms", std::to_string(restarts.back()));
  }
  run->shell_->stop();
}
