// The render tests run in a network namespace of their own: the node listens on every IPv4
// interface, and these are only this namespace's loopback, with one private address on it so
// that the computer has a LAN address to offer. Threads started later inherit the namespace.
#include <sched.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace vt::devices::testing {
namespace {
bool g_own_namespace = false;
}
bool in_own_namespace() { return g_own_namespace; }
}  // namespace vt::devices::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::unshare(CLONE_NEWNET) == 0) {
    vt::devices::testing::g_own_namespace =
        std::system("ip link set lo up && ip addr add 10.231.7.1/32 dev lo") == 0;
  }
  return RUN_ALL_TESTS();
}
