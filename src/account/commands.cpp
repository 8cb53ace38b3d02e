#include "account/commands.h"

#include "shell/binding.h"

namespace vt::account {

void bind_commands() {}

}  // namespace vt::account
