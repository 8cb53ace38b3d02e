#include "shell/launch_args.h"

namespace vt::shell {
void hand_over_arguments(const std::vector<std::string>& /*args*/, const std::string& /*cwd*/) {}
}  // namespace vt::shell
