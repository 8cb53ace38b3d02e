#include "shell/restart.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/bus_name.h"
#include "platform/shell_app.h"
#include "shell/start_log.h"

namespace vt::shell {
namespace {

std::mutex g_mu;
std::vector<std::string> g_args;
std::optional<std::filesystem::path> g_own_path;
std::atomic<bool> g_restart{false};
struct LateStart {
  std::vector<std::string> args;
  std::string cwd;
};
std::vector<LateStart> g_late;  // main thread only

// Starts `program` with `args` in `cwd`, detached: a session of its own, only the standard
// descriptors handed on, not waited for.
bool spawn_detached(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0;
}

}  // namespace

void remember_command_line(std::vector<std::string> args, std::optional<std::filesystem::path> own_path) {
  std::lock_guard lock(g_mu);
  g_args = std::move(args);
  g_own_path = std::move(own_path);
}

bool restart_requested() { return g_restart.load(); }

void restart_program() {
  g_restart.store(true);
  // The main thread replaces the process once the loop has ended; the asking thread goes back
  // to its work, since the exit stops and joins the threads it runs on.
  platform::App::post([] {
    if (platform::App::exists()) platform::App::get().quit();
  });
}

std::optional<std::filesystem::path> restart_target(const std::optional<std::string>& appimage,
                                                    const std::optional<std::filesystem::path>& own_path) {
  if (appimage && !appimage->empty()) return std::filesystem::path(*appimage);
  return own_path;
}

void start_after_end(std::vector<std::string> argv, std::string cwd) {
  if (!argv.empty()) argv.erase(argv.begin());
  g_late.push_back({std::move(argv), std::move(cwd)});
}

void late_starts_after_loop() {
  if (g_late.empty()) return;
  std::optional<std::filesystem::path> own;
  {
    std::lock_guard lock(g_mu);
    own = g_own_path;
  }
  for (const auto& start : std::exchange(g_late, {})) {
    // A working folder that went meanwhile: started in this copy's own, as the start's relative
    // paths would have found nothing there anyway.
    if (!own || (!spawn_detached(own->string(), start.args, start.cwd) && !spawn_detached(own->string(), start.args, "")))
      startlog::log_stage("a second start that reached this copy as it was ending could not be started anew");
  }
}

void restart_after_loop(const std::string& app_id) {
  if (!restart_requested()) return;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> own;
  {
    std::lock_guard lock(g_mu);
    args = g_args;
    own = g_own_path;
  }
  const char* image = std::getenv("APPIMAGE");
  auto target = restart_target(image ? std::optional<std::string>(image) : std::nullopt, own);
  if (!target) {
    startlog::log_stage("restart: the program's path is not known");
    return;
  }
  // Nothing of this program passes to the new one: a WebKit process left would be a stranger
  // there, never reaped, and counted by its end as one of its own.
  if (const int left = platform::App::end_webkit_processes(std::chrono::milliseconds(2000)); left > 0)
    startlog::log_stage("restart: " + std::to_string(left) + " WebKit process(es) did not end");
  // Else the new copy could find the name still held and hand its start to this ending one.
  if (!platform::release_bus_name(app_id)) startlog::log_stage("restart: the bus did not release the name");
  startlog::log_stage("restart: starting " + target->string());
  std::vector<char*> argv;
  std::string first = target->string();
  argv.push_back(first.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(first.c_str(), argv.data());
  startlog::log_stage("restart: the new program could not be started");
}

}  // namespace vt::shell
