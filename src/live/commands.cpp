#include "live/commands.h"

#include "shell/binding.h"

namespace vt::live {

void bind_commands() {}

}  // namespace vt::live
