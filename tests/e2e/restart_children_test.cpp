// The restart after an update passes nothing of the old program to the new one: with a network
// process WebKit started anew still launching when the end comes (slowed by the preloaded shim),
// after every restart no process of the old program is left, running or ended and not reaped,
// and the new program's own end takes its usual time instead of waiting its whole bound on a
// process that is not its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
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
using vt::testing::scaled;

// Named apart: the unity build puts this file beside others with helpers of the same names.
namespace restart_children {

using Json = nlohmann::json;

// /proc's view of one process.
struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = 0;
  std::string name;
};

std::vector<ProcInfo> all_processes() {
  std::vector<ProcInfo> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp(entry.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    ProcInfo p;
    p.pid = static_cast<pid_t>(std::stol(name));
    p.name = stat.substr(open + 1, close - open - 1);
    if (rest >> p.state >> p.ppid) out.push_back(p);
  }
  return out;
}

std::vector<ProcInfo> children_of(pid_t parent) {
  std::vector<ProcInfo> out;
  for (const auto& p : all_processes())
    if (p.ppid == parent) out.push_back(p);
  return out;
}

std::string exe_of(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// The program's process under `root` (the namespace and bus wrappers start it).
std::optional<pid_t> program_under(pid_t root, const std::string& binary) {
  std::vector<pid_t> todo{root};
  const auto procs = all_processes();
  while (!todo.empty()) {
    const pid_t at = todo.back();
    todo.pop_back();
    for (const auto& p : procs)
      if (p.ppid == at) {
        if (exe_of(p.pid) == binary) return p.pid;
        todo.push_back(p.pid);
      }
  }
  return std::nullopt;
}

// The line of a start log that tells how the pages' end went, with its time.
std::string pages_end_of(const std::string& log) {
  std::string line;
  for (const auto& stage : log_stages(log))
    if (stage.starts_with("exit: pages closed") || stage.starts_with("exit: a page did not") ||
        stage.starts_with("exit: a web process did not") || stage.starts_with("exit: the website data was not"))
      line = stage;
  return line;
}

// How many processes named `kind` `parent` started after the first `from` bytes of the shim's log.
int launches_since(const fs::path& log, std::size_t from, pid_t parent, const std::string& kind) {
  const std::string text = slurp(log);
  std::istringstream lines(from < text.size() ? text.substr(from) : std::string());
  int n = 0;
  for (std::string name, pid, ppid, speed; lines >> name >> pid >> ppid >> speed;)
    if (kind.starts_with(name) && ppid == std::to_string(parent)) ++n;
  return n;
}

class RestartRun : public UpdateDouble {
 public:
  RestartRun() {
    root_ = update_site(home_, "every");
    // The app window the hub opens while the question is up.
    write_file(root_ / "app" / "apps" / "side" / "index.html",
               "<!doctype html><html><head><meta charset=\"utf-8\"><title>side window</title></head>"
               "<body>side</body></html>\n");
    // A suite, whose hub may open app windows.
    Json shell = {{"suite", true}, {"updates", updates_section(site_at_, *keys_)}};
    write_file(root_ / "shell.json", shell.dump());
    const fs::path file = home_.dir() / "package.bin";
    write_file(file, "not used");
    Json entry = {{"url", "https://" + site_at_.host + "/downloads/package.bin"},
                  {"signature", keys_->sign_file(file, MinisignKeys::Prehashed,
                                                 "timestamp:1 file:package.bin version:0.12.0")}};
    site_->script({
        {"/feed/deb/latest-deb.json",
         {{"body", {{"version", "0.12.0"}, {"notes", "Faster"}, {"platforms", {{"linux-x86_64-deb", entry}}}}}}},
        {"/downloads/package.bin", {{"file", file.string()}}},
    });
  }

  void start() {
    wm_ = start_window_manager(display_, home_);
    auto env = update_env(home_, display_, root_, ca_->cert(),
                          "#!/bin/sh\necho installed >> '" + installs().string() + "'\nexit 0\n");
    // Every network process takes 8 s to start but while the quick mark is there: the one WebKit
    // starts anew for the side window, opened just before the question after the test ended the
    // first, is still launching when the end's bound (4 s, and 1 s more for a launch) has passed.
    env["LD_PRELOAD"] = VT_SLOW_LAUNCH;
    env["VT_SLOW_LAUNCH_MS"] = "8000";
    env["VT_SLOW_LAUNCH_WHICH"] = "WebKitNetworkProcess";
    env["VT_SLOW_LAUNCH_UNLESS"] = quick_mark().string();
    env["VT_SLOW_LAUNCH_LOG"] = launches().string();
    auto argv = ns_->wrap();
    for (std::string a : {std::string("dbus-run-session"), std::string("--"), std::string(VT_BINARY)}) argv.push_back(a);
    shell_ = std::make_unique<Process>(argv, env, home_.dir(), home_.dir() / "out.txt", home_.dir() / "err.txt");
  }

  fs::path installs() const { return home_.dir() / "installs.txt"; }
  fs::path launches() const { return home_.dir() / "launches.txt"; }
  fs::path quick_mark() const { return home_.dir() / "quick"; }
  // Whether the web processes started from now on are slow to start.
  void slow_launches(bool slow) const {
    std::error_code ec;
    if (slow) fs::remove(quick_mark(), ec);
    else write_file(quick_mark(), "");
  }
  int install_count() const {
    const std::string text = slurp(installs());
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  ino_t log_inode() const {
    struct stat st {};
    return ::stat(home_.startup_log().c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::string diagnostics() const { return update_diagnostics(home_); }

  fs::path root_;
  Display display_;
  std::unique_ptr<Process> wm_, shell_;
};

class RestartWithAProcessLaunching : public ::testing::TestWithParam<int> {};

TEST_P(RestartWithAProcessLaunching, LeavesNothingOfTheOldProgram) {
  if (update_tools_missing()) GTEST_SKIP() << "dbus-run-session, openbox or minisign is missing";
  std::unique_ptr<RestartRun> run;
  try {
    run = std::make_unique<RestartRun>();
  } catch (const std::exception& e) {
    GTEST_SKIP() << "network namespaces cannot be made here: " << e.what();
  }
  // Rounds alternate: in one the end meets a network process still launching; in the next all
  // start at once, and that copy's end, the one after a restart that had to end a
  // launching process, must take its usual time, not its whole bound.
  auto slow_round = [](int round) { return round % 2 == 0; };
  run->slow_launches(slow_round(0));
  run->start();
  const std::string binary = fs::canonical(VT_BINARY).string();
  std::string last_start;
  std::string figures;
  std::size_t launched_before = 0;
  // Four restarts here, two with a process launching at the end; the test's ten instances make
  // twenty of those.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::optional<Json> report = report_of_a_new_start(run->display_, last_start, scaled(60s));
    ASSERT_TRUE(report) << run->diagnostics();
    last_start = (*report)["start"];
    const auto shell = program_under(run->shell_->pid(), binary);
    ASSERT_TRUE(shell) << run->diagnostics();
    // What the old program has: every child of the process, the WebKit ones among them.
    std::set<pid_t> old;
    for (const auto& c : children_of(*shell)) old.insert(c.pid);
    // A slow round ends the copy's network process before the side window opens: WebKit starts
    // a new one for the side window's page, slowly.
    if (slow_round(round))
      for (const auto& c : children_of(*shell))
        if (c.state != 'Z' && fs::path(exe_of(c.pid)).filename().string().starts_with("WebKitNetworkProcess"))
          ::kill(c.pid, SIGKILL);

    const ino_t before = run->log_inode();
    const int installed = run->install_count();
    // The side window's web process has begun to launch (the second this copy started), and
    // the question is up.
    std::optional<std::chrono::steady_clock::time_point> side_seen;
    ASSERT_TRUE(wait_until(
        [&] {
          if (!side_seen && launches_since(run->launches(), launched_before, *shell, "WebKitWebProcess") >= 2)
            side_seen = std::chrono::steady_clock::now();
          return side_seen && window_titled(run->display_, "Update available");
        },
        scaled(60s)))
        << run->diagnostics();
    const int network_launches = launches_since(run->launches(), launched_before, *shell, "WebKitNetworkProcess");
    ASSERT_TRUE(wait_until(
        [&] {
          if (window_titled(run->display_, "Update available")) press_key(run->display_, run->home_, "Return");
          return run->install_count() > installed;
        },
        scaled(60s)))
        << run->diagnostics();
    const auto at_install = std::chrono::steady_clock::now();
    const auto side_age = std::chrono::duration_cast<std::chrono::milliseconds>(at_install - *side_seen).count();
    ASSERT_TRUE(wait_until([&] { return run->log_inode() != before && run->log_inode() != 0; }, scaled(30s)))
        << run->diagnostics();
    const auto restart_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at_install).count();
    run->slow_launches(slow_round(round + 1));
    EXPECT_EQ(exe_of(*shell), binary);

    // Nothing of the old program is left: no process it had, running or ended, and no child of
    // the new program that it did not start.
    std::string left;
    for (pid_t p : old)
      if (fs::exists("/proc/" + std::to_string(p)))
        left += " " + slurp("/proc/" + std::to_string(p) + "/stat");
    for (const auto& c : children_of(*shell))
      if (c.state == 'Z') left += " zombie " + std::to_string(c.pid) + " (" + c.name + ")";
    EXPECT_EQ(left, "") << slurp(run->home_.config_dir() / "startup.previous.log");

    launched_before = slurp(run->launches()).size();
    const std::string previous = slurp(run->home_.config_dir() / "startup.previous.log");
    const std::string end_line = pages_end_of(previous);
    figures += "\n  round " + std::to_string(round) + (slow_round(round) ? " (slow)" : " (quick)") + ": restart " +
               std::to_string(restart_ms) + " ms after the install; the side window's web process had begun " +
               "to launch " + std::to_string(side_age) + " ms before it; network processes started this round: " +
               std::to_string(network_launches) + "; the end: " + end_line;
    // After a restart that ended a launching process, the end waits for nothing of the program
    // before: it ends within its bound, every process of its own gone.
    if (!slow_round(round)) {
      EXPECT_TRUE(end_line.starts_with("exit: pages closed, website data written")) << previous;
    }
    EXPECT_NE(previous.find("restart: starting"), std::string::npos) << previous;
  }
  // The last copy ends as any does, with nothing of the earlier ones to wait for.
  ASSERT_TRUE(wait_until([&] { return window_titled(run->display_, "Update available"); }, scaled(60s)))
      << run->diagnostics();
  run->shell_->stop(scaled(20s));
  std::printf("instance %d:%s\n", GetParam(), figures.c_str());
}

INSTANTIATE_TEST_SUITE_P(Tenths, RestartWithAProcessLaunching, ::testing::Range(0, 10));

}  // namespace restart_children
