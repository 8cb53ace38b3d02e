#pragma once
// The argument records of the render-node commands, read member by member and refused the way
// the dispatcher refuses a named argument.
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "shell/command.h"

namespace vt::devices {

struct ConnectArgs {
  std::string host;
  std::uint16_t port = 0;
};

// `tag` of AdArgs.
Result<std::string> read_ad_args(const shell::Json& args);
Result<ConnectArgs> read_connect_args(const shell::Json& args);
// `ms` of BrowseArgs; absent or null is none.
Result<std::optional<std::uint64_t>> read_browse_args(const shell::Json& args);

}  // namespace vt::devices
