#pragma once
// Launch arguments of the first start and of later starts: join links, app shortcuts, files.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "shell/command.h"
#include "shell/window_state.h"

namespace vt::files {
class Grants;
struct Launch;
}  // namespace vt::files

namespace vt::shell {

class WindowHost;

inline constexpr std::string_view kJoinPrefix = "vtbrevan://join/";
// The suite's apps that a "--app=" shortcut may name.
inline constexpr std::string_view kShortcutApps[] = {"veltrane", "oskelt",  "pardume", "quenlin",
                                                     "ressavo",  "sombrel", "tirvand", "ulmaro"};

// A live session's invitation: the prefix, an 8-character room code in upper-case Crockford
// Base32, an optional "/", "#", and a key of 22 to 43 URL-safe Base64 characters.
bool is_join_link(std::string_view text);
// The slug of a "--app=" argument naming one of the suite's apps.
std::optional<std::string> app_shortcut(std::string_view arg);
// The arguments naming existing regular files (paths or file: URLs), relative ones taken
// against `cwd`, in argument order.
std::vector<std::string> file_arguments(const std::vector<std::string>& args, const std::string& cwd);

// Gives a list to the hub page: pushed through the queue's hook once the page took its list,
// kept until then; dropped outside the suite or when the hub is gone. Main thread.
void deliver_to_hub(WindowHost& host, HubQueue& queue, bool suite, const std::vector<std::string>& items);
// The hub takes what waited, once; from then on lists are pushed.
Result<std::vector<std::string>> links_gate(HubQueue& queue, const std::string& caller);

struct LaunchTargets {
  WindowHost& host;
  bool suite;
  Links& links;
  LaunchApps& apps;
  files::Launch& launch;
  files::Grants& grants;
};
// Sorts the arguments (without the program path) into join links, app slugs and files for
// the hub, relative paths taken against `cwd`.
void hand_over_arguments(const LaunchTargets& to, const std::vector<std::string>& args, const std::string& cwd);
// The same for the process's states and windows.
void hand_over_arguments(const std::vector<std::string>& args, const std::string& cwd);

CommandResult vt_links_launch(Links& links, const std::string& caller);
CommandResult vt_launch_apps(LaunchApps& apps, const std::string& caller);

}  // namespace vt::shell
