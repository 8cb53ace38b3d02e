// The two-namespace fixture: a reaches b over the pair, and nothing beyond it.
#include "support/veth_pair.h"

#include <gtest/gtest.h>

using vt::testing::VethOptions;
using vt::testing::VethPair;

TEST(VethPair, JoinsTwoNamespacesAndLeadsNowhereElse) {
  std::unique_ptr<VethPair> pair;
  try {
    VethOptions options;
    options.b_extra_addrs = {"198.51.100.2/24"};
    options.a_default_via_b = true;
    options.ipv6 = true;
    pair = std::make_unique<VethPair>(options);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "network namespaces cannot be made here: " << e.what();
  }
  // Nothing listens on port 9 in b: a refusal (exit 1 from the Python error) proves b answered,
  // while a timeout would mean the packet went nowhere. Both exit non-zero, so tell them apart.
  auto refused = [&](const std::string& host) {
    return pair->a().run({"python3", "-c",
                          "import socket,sys\n"
                          "s=socket.socket(socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET)\n"
                          "s.settimeout(2)\n"
                          "try:\n s.connect((sys.argv[1], 9))\nexcept ConnectionRefusedError:\n sys.exit(0)\n"
                          "sys.exit(3)\n",
                          host}) == 0;
  };
  EXPECT_TRUE(refused(pair->b_ip()));
  EXPECT_TRUE(refused("198.51.100.2"));
  EXPECT_TRUE(refused("fd00:231:1::2"));
  // b forwards nothing: an address only routed there gets no answer.
  EXPECT_FALSE(refused("203.0.113.7"));
}
