#pragma once
// The one-line script that tells a page what this shell offers; built once at setup.
#include <string>

#include "shell/shell_config.h"

namespace vt::shell {

struct ShellFlags {
  static constexpr const char* kStateName = "ShellFlags";
  std::string script;
};

std::string shell_flags_script(const ShellConfig& config);

}  // namespace vt::shell
