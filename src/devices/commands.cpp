#include "devices/commands.h"

#include "shell/binding.h"

namespace vt::devices {

void bind_commands() {}

}  // namespace vt::devices
