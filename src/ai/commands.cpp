#include "ai/commands.h"

#include "shell/binding.h"

namespace vt::ai {

void bind_commands() {}

}  // namespace vt::ai
