#pragma once
// The single-running-copy name on the session bus.
#include <string_view>

namespace vt::platform {

// Gives up this process's ownership of `name` on the session bus and waits for the bus's
// answer. True when the name is no longer ours (released, or never owned); false without a bus
// or when the bus did not answer.
bool release_bus_name(std::string_view name);

}  // namespace vt::platform
