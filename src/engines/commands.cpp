#include "engines/commands.h"

#include "shell/binding.h"

namespace vt::engines {

void bind_commands() {}

}  // namespace vt::engines
