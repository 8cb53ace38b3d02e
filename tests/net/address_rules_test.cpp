#include "net/address_rules.h"

#include <gtest/gtest.h>

namespace vt::net {
namespace {

IpAddr addr_of(const char* s) { return *parse_ip_literal(s); }

// Both browses skip these for a host a URL can carry, so the edges of fe80::/10 matter.
TEST(LinkLocalV6, OnlyFe80Slash10) {
  struct Case {
    const char* addr;
    bool link_local;
  } cases[] = {
      {"fe80::1", true},         {"febf:ffff::1", true},  {"FE80::abcd", true},
      {"fec0::1", false},        {"fe7f::1", false},      {"fd00::1", false},
      {"::1", false},            {"169.254.1.1", false},  {"::ffff:169.254.1.1", false},
      {"192.168.1.7", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_link_local_v6(addr_of(c.addr)), c.link_local) << c.addr;
}

}  // namespace
}  // namespace vt::net
