/*
 * Passes files opened from outside to the hub page, by a script call once the hub has asked for
 * them and through `pending` before that. The hub's own request sets hub_ready and empties
 * `pending`; other windows are served from the suite's lists by their caller name. ready_mu and mu
 * are taken one after the other, never nested.
 */
#include "files/launch.h"

#include "files/grants.h"
#include "shell/window_state.h"
#include "shell/windows.h"

namespace vt::files {

void deliver_opened_files(shell::WindowHost& host, Grants& grants, Launch& launch,
                          const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  // Granting comes first, so the page can use a path as soon as it learns of it.
  for (const auto& p : paths) grant_opened_file(grants, p);
  bool ready = false;
  {
    std::lock_guard lock(launch.ready_mu);
    ready = launch.hub_ready;
  }
  if (!ready) {
    std::lock_guard lock(launch.mu);
    launch.pending.insert(launch.pending.end(), paths.begin(), paths.end());
    return;
  }
  // A hub that is gone loses the list; the grants stay.
  if (!host.exists("main")) return;
  shell::Json list = paths;
  host.eval("main", "window.__vtDesktopOpen&&window.__vtDesktopOpen(" +
                        list.dump(-1, ' ', false, shell::Json::error_handler_t::replace) + ")");
}

shell::CommandResult vt_launch_files(Launch& launch, shell::Suite& suite, const std::string& caller) {
  std::vector<std::string> taken;
  if (caller == "main") {
    {
      std::lock_guard lock(launch.ready_mu);
      launch.hub_ready = true;
    }
    std::lock_guard lock(launch.mu);
    taken.swap(launch.pending);
  } else {
    std::lock_guard lock(suite.pending_mu);
    auto it = suite.pending_files.find(caller);
    if (it != suite.pending_files.end()) {
      taken = std::move(it->second);
      suite.pending_files.erase(it);
    }
  }
  return shell::Answer(shell::Json(taken));
}

}  // namespace vt::files
