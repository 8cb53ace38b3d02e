/*
 * Checks which of a computer's IPv4 addresses are offered to others and in what order, first with
 * made-up lists given to order_lan_ipv4 and then with the real list of the machine running the
 * test.
 */
#include "net/offered_addresses.h"

#include <gtest/gtest.h>

using namespace vt::net;

namespace {
constexpr std::uint32_t ip(int a, int b, int c, int d) {
  return (static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(b) << 16) |
         (static_cast<std::uint32_t>(c) << 8) | static_cast<std::uint32_t>(d);
}
}  // namespace

TEST(LanAddrs, OrderAndFilter) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> listed;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"the example computer",
       {ip(127, 0, 0, 1), ip(169, 254, 3, 4), ip(192, 168, 0, 10), ip(10, 0, 0, 5), ip(100, 64, 1, 2),
        ip(192, 168, 0, 10)},
       {"10.0.0.5", "192.168.0.10", "100.64.1.2"}},
      {"nothing listed", {}, {}},
      {"only loopback, link-local and zero", {ip(127, 9, 9, 9), ip(169, 254, 0, 1), 0}, {}},
      {"the 172.16/12 edges",
       {ip(172, 32, 0, 1), ip(172, 31, 255, 255), ip(172, 15, 0, 1), ip(172, 16, 0, 0)},
       {"172.16.0.0", "172.31.255.255", "172.15.0.1", "172.32.0.1"}},
      {"private before public, ascending by value",
       {ip(8, 8, 8, 8), ip(192, 168, 1, 2), ip(11, 0, 0, 1), ip(10, 255, 0, 1)},
       {"10.255.0.1", "192.168.1.2", "8.8.8.8", "11.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(order_lan_ipv4(c.listed), c.want);
  }
}

TEST(LanAddrs, ThisComputersListHoldsNoLoopback) {
  // The addresses depend on the machine, so only the absence of loopback can be asserted; a
  // machine with no network passes with an empty list.
  for (const auto& a : lan_ipv4_addrs()) EXPECT_FALSE(a.starts_with("127.")) << a;
}
