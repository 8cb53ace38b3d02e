#include "shell/restart.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/bus_name.h"
#include "platform/shell_app.h"
#include "shell/start_log.h"

namespace vt::shell {
namespace {

std::mutex g_mu;
std::vector<std::string> g_args;
std::optional<std::filesystem::path> g_own_path;
std::atomic<bool> g_restart{false};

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
