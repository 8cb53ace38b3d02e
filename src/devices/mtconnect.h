#pragma once
// MTConnect reads: a page's GET of an agent's probe, current, sample or assets document on a
// machine of the local network, handed back whole.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "devices/lan_request.h"
#include "devices/local_url.h"
#include "shell/command.h"

namespace vt::devices {

struct HostFetchOptions {
  std::chrono::milliseconds timeout = kHostFetchTimeout;
  NameResolver resolve = system_resolve;
  std::function<void(std::uint64_t)> size_ahead;
};

shell::CommandResult vt_host_fetch(bool suite, const std::string& url, const HostFetchOptions& options = {});

}  // namespace vt::devices
