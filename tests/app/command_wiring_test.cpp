#include "app/command_wiring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/command_table.h"
#include "shell/dispatcher.h"

namespace vt::shell {
namespace {

// Every command of the table is bound, once: a lost binding would answer "unsupported: not
// built yet" with no other sign, and a second one would be refused.
TEST(CommandWiring, EveryCommandOfTheTableIsBoundOnce) {
  dispatcher().forget_bindings();
  app::bind_all_commands();
  EXPECT_EQ(dispatcher().wiring_faults(), std::vector<std::string>{});
  EXPECT_EQ(commands::all().size(), commands::kCommandCount);
  for (const commands::Command& c : commands::all()) EXPECT_TRUE(dispatcher().bound(c.name)) << c.name << " is not bound";
}

}  // namespace
}  // namespace vt::shell
