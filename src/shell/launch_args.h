#pragma once
// Launch arguments of the first start and of later starts: join links, app shortcuts, files.
#include <string>
#include <vector>

namespace vt::shell {
// Sorts the arguments (without the program path) into join links, app slugs and files for
// the hub, relative paths taken against `cwd`.
void hand_over_arguments(const std::vector<std::string>& args, const std::string& cwd);
}  // namespace vt::shell
