// Render nodes between two real shells, each in its own namespace of a veth pair with its own
// display, bus, home and avahi-daemon: an app window in shell A offers a node, an app window in
// shell B finds it by browsing, connects to A's veth address and both pages exchange messages.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "two_shells.h"

using namespace vt::e2e;
using nlohmann::json;

namespace {

std::function<void(const fs::path&)> with_role(const json& role) {
  return [role](const fs::path& app) { write_file(app / "role.js", "window.VT_ROLE = " + role.dump() + ";\n"); };
}

}  // namespace

TEST(RenderTwoShells, AnAppWindowFindsTheOtherShellsNodeConnectsAndBothPagesExchangeMessages) {
  std::unique_ptr<TwoShells> two;
  try {
    two = std::make_unique<TwoShells>(vt::testing::VethOptions{}, true);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "namespaces or avahi-daemon cannot be set up here: " << e.what();
  }
  ShellBox& a = two->a();
  ShellBox& b = two->b();
  auto story = [&] {
    return "\n--- shell A, titles " + json(a.display.window_titles()).dump() + "\n" + a.logs() + "\n--- shell B, titles " +
           json(b.display.window_titles()).dump() + "\n" + b.logs();
  };
  // The tag is offered in lower case; it is announced, and found, in upper case.
  two->start(a, "render_two_shells", with_role({{"role", "offer"}, {"tag", "7k"}}));
  auto offering = a.title_words("OFFERING ", 1);
  ASSERT_TRUE(offering) << story() << a.mdns->log();
  const int port = std::atoi((*offering)[0].c_str());
  ASSERT_GT(port, 0) << "the offer answered " << (*offering)[0] << story();

  two->start(b, "render_two_shells", with_role({{"role", "use"}, {"want", "7K"}}));
  auto rb = b.report(150s);
  auto ra = a.report(30s);
  const std::string told = story();
  b.process->stop();
  a.process->stop();
  ASSERT_TRUE(rb) << told << b.mdns->log();
  SCOPED_TRACE("user " + rb->dump() + (ra ? "\noffer " + ra->dump() : std::string()));
  EXPECT_FALSE(rb->contains("error"));
  const json* found = nullptr;
  for (const auto& row : (*rb)["rows"])
    if (row["tag"] == "7K") found = &row;
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["host"], a.ip);
  EXPECT_EQ((*found)["port"], port);
  EXPECT_EQ((*rb)["replies"], json({"re:one", "re:two", "re:three"}));
  // The offering page saw the three messages, then the close of B's page.
  ASSERT_TRUE(ra) << told;
  EXPECT_FALSE(ra->contains("error"));
  EXPECT_EQ((*ra)["got"], json({"one", "two", "three"}));
}
