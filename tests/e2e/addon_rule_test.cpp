// The add-on rule through the program's own vt_engine_addon_find: the declarations add-ons
// pass every day go through, and code handed to a program on its command line, in the spellings
// that program reads, is refused.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engines/addon_everyday_cases.h"
#include "harness.h"

using namespace vt::e2e;
using nlohmann::json;

TEST(AddonRule, EverydayDeclarationsPassAndCodeOptionsAreRefusedThroughTheProgram) {
  Display display;
  ShellHome home;
  const fs::path site = copy_fixture("addon_rule", home.dir() / "site") / "app";
  install_report_script(site);
  const auto& cases = vt::testing::addon_args_cases();
  json list = json::array();
  for (const auto& c : cases) list.push_back({{"programs", c.programs}, {"args", c.args}});
  write_file(site / "cases.js", "window.CASES = " + list.dump() + ";\n");

  Process shell({VT_BINARY}, home.env(display, site), home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  auto report = wait_for_report(display, 60s);
  ASSERT_TRUE(report) << slurp(home.dir() / "err.txt");
  ASSERT_TRUE(report->is_array()) << report->dump();
  ASSERT_EQ(report->size(), cases.size()) << report->dump();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const json& got = (*report)[i];
    if (c.refused.empty()) {
      EXPECT_EQ(got, 1) << json(c.programs).dump() << " " << json(c.args).dump();
    } else {
      EXPECT_EQ(got, "invalid: the argument \"" + c.refused + "\" is not a placeholder or a plain word")
          << json(c.programs).dump() << " " << json(c.args).dump();
    }
  }
  EXPECT_EQ(shell.stop(), 0) << slurp(home.dir() / "err.txt");
}
