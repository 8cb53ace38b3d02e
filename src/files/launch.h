#pragma once
// Files opened from outside the pages (command line, second start, dropped on the hub) and
// the paths an app window was opened with.
#include <mutex>
#include <string>
#include <vector>

#include "shell/command.h"

namespace vt::shell {
class WindowHost;
struct Suite;
}  // namespace vt::shell

namespace vt::files {

class Grants;

struct Launch {
  static constexpr const char* kStateName = "Launch";
  std::mutex mu;
  std::vector<std::string> pending;
  std::mutex ready_mu;
  bool hub_ready = false;
};

// Grants each path as opened by the person, then gives the list to the hub page: pushed when
// it has asked before, kept for its first vt_launch_files otherwise. Main thread.
void deliver_opened_files(shell::WindowHost& host, Grants& grants, Launch& launch,
                          const std::vector<std::string>& paths);

// The hub takes the opened files that waited (and is pushed later ones from then on); an app
// window takes the paths it was opened with. Each list is answered once.
shell::CommandResult vt_launch_files(Launch& launch, shell::Suite& suite, const std::string& caller);

}  // namespace vt::files
