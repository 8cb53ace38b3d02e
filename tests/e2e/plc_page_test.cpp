// The PLC listener end to end: a fixture page in the real program serves holding registers
// through the listener's commands, and two independent Modbus clients, pymodbus and mbpoll, read
// them over loopback. All of it runs in a network namespace of the test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "harness.h"
#include "support/netns.h"

using namespace vt::e2e;
using vt::testing::NetNamespace;
using nlohmann::json;

namespace {

const std::string kPeers = VT_DEVICE_PEERS;

bool have(const std::string& check) { return std::system(("(" + check + ") >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

TEST(PlcPageE2e, PymodbusAndMbpollReadTheRegistersAPageServes) {
  if (!have("/usr/bin/python3 -c 'import pymodbus.client'") || !have("command -v mbpoll"))
    GTEST_SKIP() << "python3-pymodbus or mbpoll is missing";
  std::unique_ptr<NetNamespace> ns;
  try {
    ns = std::make_unique<NetNamespace>(std::map<std::string, std::string>{});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "network namespaces cannot be made here: " << e.what();
  }
  Display display;
  ShellHome home;
  fs::path site = copy_fixture("plc_page", home.dir() / "site") / "app";
  install_report_script(site);
  auto argv = ns->wrap();
  argv.push_back(VT_BINARY);
  Process shell(argv, home.env(display, site), home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");

  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& t : display.window_titles())
          if (t == "plc-serving") return true;
        return false;
      },
      60s))
      << slurp(home.dir() / "err.txt");
  EXPECT_EQ(ns->output("/usr/bin/python3 " + kPeers + "/modbus_read.py 1502 0 4"), "[1000, 1001, 1002, 1003]");
  const std::string polled = ns->output("mbpoll -m tcp -a 1 -t 4 -r 3 -c 2 -1 -o 5 -p 1502 127.0.0.1");
  EXPECT_NE(polled.find("[3]: \t1002"), std::string::npos) << polled;
  EXPECT_NE(polled.find("[4]: \t1003"), std::string::npos) << polled;

  auto r = wait_for_report(display, 90s);
  shell.stop();
  ASSERT_TRUE(r) << slurp(home.dir() / "err.txt");
  SCOPED_TRACE(r->dump());
  EXPECT_EQ((*r)["started"], json({{"port", 1502}}));
  EXPECT_EQ((*r)["again"]["error"], "already listening");
  ASSERT_EQ((*r)["served"].size(), 2u);
  // Each client's request reached the page as its exact frame (the transaction ids are theirs).
  for (const auto& [i, tail] : {std::pair{0, std::vector<int>{0, 0, 0, 6, 1, 3, 0, 0, 0, 4}},
                                std::pair{1, std::vector<int>{0, 0, 0, 6, 1, 3, 0, 2, 0, 2}}}) {
    auto q = (*r)["served"][i].get<std::vector<int>>();
    ASSERT_EQ(q.size(), 12u);
    EXPECT_EQ(std::vector<int>(q.begin() + 2, q.end()), tail);
  }
  EXPECT_EQ((*r)["stopped"], nullptr);
}
