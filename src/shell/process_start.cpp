#include "shell/process_start.h"

#include "shell/restart.h"

#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/strict_json.h"
#include "common/thread_name.h"
#include "files/atomic_write.h"
#include "platform/folders.h"
#include "platform/page_channel.h"
#include "platform/process.h"
#include "platform/shell_app.h"
#include "shell/app_config.h"
#include "shell/app_hooks.h"
#include "shell/async_runtime.h"
#include "shell/end_lock.h"
#include "shell/setup.h"
#include "shell/shell_threads.h"
#include "shell/start_log.h"
#include "shell/states.h"

namespace vt::shell {
namespace {
std::optional<std::filesystem::path> g_portable;

// How long the exit waits for each thing it stops to finish its work in hand.
constexpr std::chrono::milliseconds kExitBound{2000};
// How long the exit waits for the pages to close and their website data to be written: a hung
// web process must not hold the end.
constexpr std::chrono::milliseconds kPagesBound{4000};
// How long a start waits for a copy that is ending to go: well past that copy's own bounds, so
// that only a copy that hangs is not waited for.
constexpr std::chrono::milliseconds kEndingCopyBound{30000};

std::string pages_end_stage(const platform::PagesEnd& end) {
  std::string stage = "exit: pages closed, website data written";
  if (!end.pages_closed) stage = "exit: a page did not close in time";
  else if (!end.web_ended) stage = "exit: a web process did not end in time";
  else if (!end.data_written) stage = "exit: the website data was not written in time";
  return stage + " (" + std::to_string(end.took.count()) + " ms)";
}

std::string thread_comm(const std::filesystem::path& task) {
  std::ifstream comm(task / "comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// The names of the process's threads but the calling (main) one.
std::vector<std::string> other_threads() {
  std::vector<std::string> names;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec))
    if (task.path().filename() != self) names.push_back(thread_comm(task.path()));
  return names;
}
}  // namespace

std::optional<std::filesystem::path> portable_check(const std::optional<std::filesystem::path>& exe_dir) {
  if (!exe_dir) return std::nullopt;
  auto doc = json::read_strict_file(*exe_dir / "shell.json");
  if (!doc || !doc->value.is_object() || doc->is_repeated("/portable")) return std::nullopt;
  auto it = doc->value.find("portable");
  if (it == doc->value.end() || !it->is_boolean() || !it->get<bool>()) return std::nullopt;
  std::filesystem::path data = *exe_dir / "data";
  (void)files::make_private_folders(data);  // a failure keeps the copy portable
  return data;
}

const std::optional<std::filesystem::path>& portable_data_dir() { return g_portable; }
void set_portable_data_dir_for_tests(std::optional<std::filesystem::path> dir) { g_portable = std::move(dir); }

std::optional<std::filesystem::path> app_data_path(std::string_view name) {
  if (g_portable) return *g_portable / name;
  auto base = platform::config_home();
  if (!base) return std::nullopt;
  return *base / config::kAppId / name;
}

namespace {
// A copy that was ending when this one started may still be writing what its pages stored:
// this copy's pages read it only once that copy has gone. It is waited for before this start
// asks for the name on the bus, so that no later start is handed to one that is still waiting.
bool g_waited_out = false;  // the ending copy was not waited for past the bound: not again

void wait_for_ending_copy(const std::function<bool()>& stop) {
  auto lock = app_data_path("end.lock");
  if (!lock || g_waited_out) return;
  if (wait_for_end_lock(*lock, std::chrono::milliseconds{0})) return;
  std::cerr << "Veltrane desktop shell: waiting for the copy that is closing to finish" << std::endl;
  auto waited = wait_for_end_lock(*lock, kEndingCopyBound, stop);
  if (stop && stop())
    startlog::log_stage("start: ended by a signal while it waited for the copy that was ending");
  else if (!waited) {
    g_waited_out = true;
    startlog::log_stage("start: the copy that was ending had not gone after " +
                        std::to_string(kEndingCopyBound.count() / 1000) + " s; this start goes on");
  } else
    startlog::log_stage("start: waited " + std::to_string(waited->count()) + " ms for the copy that was ending");
}

const char* step_text(platform::StartStep step) {
  switch (step) {
    case platform::StartStep::WaitingForEndingCopy: return "waiting for the copy that is closing to finish";
    case platform::StartStep::Registering: return "registering on the session bus";
    case platform::StartStep::HandingOver: return "handing this start over to the running copy";
  }
  return "starting";
}

// The one line on standard error of a start that ended without a window of its own.
std::string start_end_line(const platform::StartEnd& end) {
  std::string line = "Veltrane desktop shell: ";
  if (end.signal != 0) {
    const char* abbrev = ::sigabbrev_np(end.signal);
    line += "ended by " + (abbrev ? "SIG" + std::string(abbrev) : "signal " + std::to_string(end.signal)) +
            " while " + step_text(end.step);
  } else {
    line += std::string("this start failed while ") + step_text(end.step) + ": " +
            (end.error.empty() ? std::string("no reason was given") : end.error);
  }
  return line;
}

// The end has begun: this copy takes no more starts. The lock comes first, so that a start
// that finds the name free finds the lock held.
void end_begun() {
  auto lock = app_data_path("end.lock");
  if (!lock || !hold_end_lock(*lock)) startlog::log_stage("exit: the end lock could not be taken");
  if (!platform::App::get().give_up_bus_name()) startlog::log_stage("exit: the bus did not release the name");
}
}  // namespace

void note_unwritable_app_data(std::error_code log_error) {
  const auto lock = app_data_path("end.lock");
  if (!lock) {
    std::cerr << "Veltrane desktop shell: no app-data folder is known: no start log is kept, and a start made "
                 "while this copy closes will not wait for it"
              << std::endl;
    return;
  }
  const std::error_code lock_error = end_lock_writable(*lock);
  if (!log_error && !lock_error) return;
  std::string what;
  if (log_error) what = "no start log is kept";
  if (lock_error) what += std::string(what.empty() ? "" : ", and ") + "a start made while this copy closes will not wait for it";
  std::cerr << "Veltrane desktop shell: cannot write in " << lock->parent_path().string() << " ("
            << (log_error ? log_error : lock_error).message() << "): " << what << std::endl;
}

std::optional<std::filesystem::path> webview_data_dir() {
  if (g_portable) return *g_portable / "webview2";
  auto base = platform::data_home();
  if (!base) return std::nullopt;
  return *base / config::kAppId / "webview";
}

[[noreturn]] void run(int argc, char** argv, AppHooks hooks) {
  mark_main_thread();
  // First, before anything of this program starts a process: what the program this process ran
  // before left behind (a restart replaces the program in the same process).
  const auto inherited = platform::take_on_inherited_children();
  startlog::log_stage("run: begin");
  if (inherited.reaped > 0 || inherited.running > 0)
    startlog::log_stage("run: children left by the program before: " + std::to_string(inherited.reaped) +
                        " ended (reaped), " + std::to_string(inherited.running) + " running (reaped once they end)");
  install_panic_hooks();

  auto exe = platform::exe_path();
  std::optional<std::filesystem::path> exe_dir;
  if (exe && exe->has_parent_path()) exe_dir = exe->parent_path();
  remember_command_line(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), exe);
  g_portable = portable_check(exe_dir);
  startlog::log_stage(g_portable ? "portable copy found" : "installed copy (no portable data folder)");
  // The shell's own folders hold what a person opened and the pages' storage: theirs alone.
  if (auto own = app_data_path("startup.log")) (void)files::make_private_folders(own->parent_path());
  if (auto web = webview_data_dir()) (void)files::make_private_folders(*web);
  startlog::log_stage(
      "builder: plugins next (single-instance first on desktop: a second start hands over and exits)");

  // Window places need X11 positions.
  setenv("GDK_BACKEND", "x11", 0);

  platform::AppOptions options;
  options.app_id = std::string(config::kAppId);
  if (auto web = webview_data_dir()) options.web_data_dir = web->string();
  platform::App app(std::move(options));
  if (!app.single_instance_available())
    startlog::log_stage("no session bus: this start is its own copy");
  register_app_handlers(app, hooks);

  platform::AppCallbacks callbacks;
  callbacks.before_start = [](int attempt, const std::function<bool()>& stop) {
    if (attempt > 1)
      startlog::log_stage("start: the running copy went before it took this start; this start tries again to be "
                          "the running copy");
    wait_for_ending_copy(stop);
  };
  // A copy whose end began between this start's wait and its taking the name: rare and short.
  callbacks.before_setup = [](const std::function<bool()>& stop) { wait_for_ending_copy(stop); };
  callbacks.start_ended = [](const platform::StartEnd& end) { std::cerr << start_end_line(end) << std::endl; };
  callbacks.setup = [&hooks](std::vector<std::string> args, std::string cwd) {
    return setup(std::move(args), std::move(cwd), hooks);
  };
  callbacks.second_start = [](std::vector<std::string> argv_list, std::string cwd) {
    second_start(std::move(argv_list), std::move(cwd));
  };
  callbacks.end_begun = end_begun;
  callbacks.late_start = [](std::vector<std::string> argv_list, std::string cwd) {
    startlog::log_stage("a second start reached this copy as it was ending; it starts anew once this copy has gone");
    start_after_end(std::move(argv_list), std::move(cwd));
  };
  callbacks.loop_ready = [] { startlog::log_stage("event loop ready"); };
  callbacks.exit_requested = [exit_step = hooks.exit_requested] {
    startlog::log_stage("exit requested");
    // The pages end first, while everything they may still call is there: each is closed as its
    // window's close would, its unload handlers run, and what it stored reaches the disk.
    if (platform::App::exists()) startlog::log_stage(pages_end_stage(platform::App::get().end_pages(kPagesBound)));
    // The concerns stop next (their hook), then what they ran on: the shell's own threads, the
    // async pools (work already queued finishes, so its answers go out) and the page channels.
    if (exit_step) exit_step();
    platform::App::run_off_main([] {
      shell_threads().stop();
      if (!async_rt::stop(kExitBound)) startlog::log_stage("exit: a task still held its thread");
      platform::stop_page_channels();
      platform::stop_child_reapers();
    });
  };
  callbacks.start_failed = [](const std::string& why) {
    std::string text = "Veltrane desktop shell failed to start: " + why;
    startlog::log_panic(text.c_str(), false);
    std::cerr << text << std::endl;
    std::_Exit(1);
  };
  int status = app.run(argc, argv, std::move(callbacks));
  late_starts_after_loop();
  restart_after_loop(std::string(config::kAppId));
  // The last stage: which threads are still there. When one of ours is, the process ends
  // without the exit handlers, which must not run beside it.
  // Every thread of ours is named "vt-…", but the start log's watchdog; the toolkit's and the
  // libraries' threads (some unnamed, carrying the program's name) are not ours to end.
  std::string names;
  bool ours = false;
  for (const auto& n : other_threads()) {
    names += (names.empty() ? "" : ", ") + n;
    ours = ours || n.starts_with("vt-") || n == "startlog-watchdog";
  }
  startlog::log_stage("exit: threads left: " + (names.empty() ? std::string("none") : names));
  if (ours) std::_Exit(status);
  std::exit(status);
}

}  // namespace vt::shell
