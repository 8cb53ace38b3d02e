// The address, URL and path rules of the requests carried to the local network.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/local_url.h"
#include "devices/machines.h"
#include "devices/mtconnect.h"
#include "net/address_rules.h"

namespace vt::devices {
namespace {

// Only for text that is known to parse, as the result is used unchecked. Refused literals are
// tested on parse_ip_literal itself.
net::IpAddr ip(const char* s) { return *net::parse_ip_literal(s); }

TEST(LanAddresses, LocalNetworkExcludesLoopbackAndMappedAddresses) {
  struct Case {
    const char* addr;
    bool local;
  } cases[] = {
      {"127.0.0.1", false},   {"::1", false},        {"::ffff:10.0.0.3", false}, {"::", false},
      {"169.254.1.1", true},  {"fd00::1", true},     {"febf::1", true},          {"fec0::1", false},
      {"10.0.0.3", true},     {"172.16.0.1", true},  {"172.31.255.255", true},   {"172.32.0.1", false},
      {"172.15.0.1", false},  {"192.168.1.1", true}, {"192.169.0.1", false},     {"8.8.8.8", false},
      {"fc00::1", true},      {"fe80::1", true},     {"2001:db8::1", false},     {"0.0.0.0", false},
      {"198.51.100.7", false},
  };
  for (const auto& c : cases) EXPECT_EQ(net::is_local_network_addr(ip(c.addr)), c.local) << c.addr;
}

TEST(LanAddresses, PrivateIncludesLoopbackAndJudgesMappedAsIpv4) {
  struct Case {
    const char* addr;
    bool is_private;
  } cases[] = {
      {"127.0.0.1", true},  {"::1", true},         {"::ffff:10.0.0.3", true}, {"::ffff:8.8.8.8", false},
      {"::", false},        {"fe80::5", true},     {"fd12::1", true},         {"2001:db8::1", false},
      {"10.1.2.3", true},   {"203.0.113.4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(net::is_private_addr(ip(c.addr)), c.is_private) << c.addr;
}

TEST(LanAddresses, LiteralsAndTheirTextForms) {
  EXPECT_FALSE(net::parse_ip_literal("mill.local"));
  // A literal with a zone is not accepted, even though the address before the % sign is.
  EXPECT_FALSE(net::parse_ip_literal("fe80::1%eth0"));
  EXPECT_FALSE(net::parse_ip_literal(""));
  EXPECT_EQ(net::addr_text(ip("fd00:0:0::0:1")), "fd00::1");
  EXPECT_EQ(net::url_host(ip("fd00::1")), "[fd00::1]");
  EXPECT_EQ(net::url_host(ip("10.0.0.1")), "10.0.0.1");
  EXPECT_TRUE(net::natural_less(ip("192.168.0.9"), ip("10.0.0.1")) == false);
  EXPECT_TRUE(net::natural_less(ip("10.0.0.9"), ip("10.0.0.10")));
  EXPECT_TRUE(net::natural_less(ip("192.168.0.1"), ip("fd00::1")));
}

// The scheme must be in small letters. The port is read as a number, so "+80" and "00080" are both
// 80, and a missing one is 80 too. 65536 does not fit and is a bad port, whereas 0 reads well but
// is refused as a bad address. The host comes back without its brackets, so whoever builds a URL
// from it has to put them on again.
TEST(SplitLocalUrl, ReadsHostPortAndTarget) {
  struct Case {
    const char* url;
    const char* error;  // empty: accepted
    const char* host = "";
    unsigned port = 0;
    const char* target = "";
  } cases[] = {
      {"http://10.0.0.5/current", "", "10.0.0.5", 80, "/current"},
      {"http://10.0.0.5:5000/mill/sample?from=3", "", "10.0.0.5", 5000, "/mill/sample?from=3"},
      {"http://[fd00::1]/current", "", "fd00::1", 80, "/current"},
      {"http://[fd00::1]:5000/current", "", "fd00::1", 5000, "/current"},
      {"http://mill.local:+80/probe", "", "mill.local", 80, "/probe"},
      {"http://h:00080/probe", "", "h", 80, "/probe"},
      {"http://h/", "", "h", 80, "/"},
      {"HTTP://10.0.0.5/current", "not_allowed: plain http to a local machine only"},
      {"https://10.0.0.5/current", "not_allowed: plain http to a local machine only"},
      {"ftp://10.0.0.5/current", "not_allowed: plain http to a local machine only"},
      {"http://10.0.0.5", "not_allowed: no path"},
      {"http://10.0.0.5:80", "not_allowed: no path"},
      {"http://h:65536/probe", "bad port"},
      {"http://h:/probe", "bad port"},
      {"http://h:+/probe", "bad port"},
      {"http://h:-1/probe", "bad port"},
      {"http://h:8a/probe", "bad port"},
      {"http://h:0/probe", "bad address"},
      {"http:///probe", "bad address"},
      {"http://[]/probe", "bad address"},
      {"http://[]:80/probe", "bad address"},
  };
  for (const auto& c : cases) {
    auto got = split_local_url(c.url);
    // Tests the first character of the text: an empty error means that the URL must be accepted.
    if (*c.error) {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error(), c.error) << c.url;
      continue;
    }
    ASSERT_TRUE(got) << c.url << ": " << got.error();
    EXPECT_EQ(got->host, c.host) << c.url;
    EXPECT_EQ(got->port, c.port) << c.url;
    EXPECT_EQ(got->target, c.target) << c.url;
  }
}

TEST(ResolveLocalTarget, EveryAddressMustBeLocalAndTheFirstIsUsed) {
  auto answering = [](std::vector<const char*> addrs) -> NameResolver {
    // The list is captured by value because the resolver outlives the call that made it.
    return [addrs](const std::string&, std::uint16_t) -> Result<std::vector<net::IpAddr>> {
      std::vector<net::IpAddr> out;
      for (auto a : addrs) out.push_back(*net::parse_ip_literal(a));
      return out;
    };
  };
  int lookups = 0;
  // Finds no address at all, which has to be refused like a foreign one: "every address is local"
  // would hold for an empty list.
  NameResolver counting = [&](const std::string&, std::uint16_t) -> Result<std::vector<net::IpAddr>> {
    ++lookups;
    return std::vector<net::IpAddr>{};
  };
  const LocalUrl named{"mill.lan", 8080, "/probe?x=1"};

  auto one = resolve_local_target(named, answering({"fd00::7", "10.0.0.2"}));
  ASSERT_TRUE(one) << one.error();
  // The URL carries the address that was checked and not the name, so connecting needs no second
  // lookup that could give another answer. Port and query are kept.
  EXPECT_EQ(one->url, "http://[fd00::7]:8080/probe?x=1");
  EXPECT_EQ(one->checked_host, "[fd00::7]");

  auto mixed = resolve_local_target(named, answering({"10.0.0.2", "198.51.100.2"}));
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error(), "not_allowed: that is not an address on your local network");
  auto none = resolve_local_target(named, counting);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "not_allowed: that is not an address on your local network");
  EXPECT_EQ(lookups, 1);

  // A literal is not looked up.
  auto literal = resolve_local_target(LocalUrl{"127.0.0.1", 80, "/current"}, counting);
  ASSERT_FALSE(literal);
  EXPECT_EQ(literal.error(), "not_allowed: that is not an address on your local network");
  // The count is still 1 from the lookup before, so the literal was judged without the resolver.
  EXPECT_EQ(lookups, 1);

  auto failing = [](const std::string&, std::uint16_t) -> Result<std::vector<net::IpAddr>> {
    return err("Name or service not known");
  };
  auto missing = resolve_local_target(named, failing);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "network: cannot find mill.lan: Name or service not known");
}

// Without a second argument the system's own resolver is used. The error also proves that the
// lookup worked, since a failed one would read "network: cannot find localhost".
TEST(ResolveLocalTarget, TheSystemResolverReadsLocalhostAsLoopback) {
  auto got = resolve_local_target(LocalUrl{"localhost", 80, "/current"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "not_allowed: that is not an address on your local network");
}

TEST(HostHeader, BracketsIpv6AndAddsAPortOtherThan80) {
  EXPECT_EQ(host_header_value({"10.0.0.2", 80, "/"}), "10.0.0.2");
  EXPECT_EQ(host_header_value({"10.0.0.2", 7125, "/"}), "10.0.0.2:7125");
  EXPECT_EQ(host_header_value({"fd00::1", 80, "/"}), "[fd00::1]");
  EXPECT_EQ(host_header_value({"fd00::1", 81, "/"}), "[fd00::1]:81");
  // host_header_name leaves the port out even when it is not 80, while host_header_value adds it.
  EXPECT_EQ(host_header_name({"fd00::1", 81, "/"}), "[fd00::1]");
  EXPECT_EQ(host_header_name({"mill.lan", 81, "/"}), "mill.lan");
}

// At most one device name may stand before the request word. Dots are fine inside a name, as in
// "a.b_c~d", but "." and ".." alone are refused.
TEST(MtconnectTarget, AgentPathsAndQueries) {
  // The 2000 counts only what follows the question mark, and the 80 below only the device name
  // without its slashes. Each pair has the longest text accepted and one a character longer.
  const std::string q2000 = "/current?" + std::string(2000, 'a');
  const std::string q2001 = "/current?" + std::string(2001, 'a');
  const std::string dev80 = "/" + std::string(80, 'd') + "/probe";
  const std::string dev81 = "/" + std::string(81, 'd') + "/probe";
  struct Case {
    std::string target;
    bool ok;
  } cases[] = {
      {"/probe", true},          {"/current", true},          {"/sample?from=1&count=100", true},
      {"/assets", true},         {"/mill-1/current", true},   {"/a.b_c~d/sample", true},
      {q2000, true},             {q2001, false},              {dev80, true},
      {dev81, false},            {"/", false},                {"/current/", false},
      {"/mill/current/", false}, {"/a/b/current", false},     {"/Current", false},
      {"/../current", false},    {"/./current", false},       {"//current", false},
      {"/current?a b", false},   {"/current?a#b", false},     {"/current?a\\b", false},
      {"/current?", true},       {"/mi ll/current", false},   {"/current?\x7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mtconnect_target_ok(c.target), c.ok) << c.target;
}

// The test compares beginnings, so "/api/versionx" passes, while "/api/v1/files/usb" fails because
// that prefix needs the slash after it. Escapes are judged by what they stand for: %2e%2e is
// refused like ".." and %5c like a backslash. "%zz" is no escape and passes as plain text.
TEST(MachineTarget, UploadPrefixesAsAPlainPrefixTest) {
  struct Case {
    const char* target;
    bool ok;
  } cases[] = {
      {"/api/version", true},
      {"/api/versionx", true},
      {"/api/files/local?select=true", true},
      {"/api/v1/files/usb/part.gcode", true},
      {"/server/info", true},
      {"/server/files/upload", true},
      {"/machine/status", true},
      {"/machine/file/gcodes/a.gcode", true},
      {"/api/files/local/../../etc", false},
      {"/api/files/local/%2e%2e/x", false},
      {"/api/files/local/%2E%2e/x", false},
      {"/api/files/local/%5cx", false},
      {"/api/files/local/%zz", true},
      {"/api/files/local#x", false},
      {"/api/files/local/a b", false},
      {"/api/files/local/\xc3\xa9", false},
      {"/api/files/local\\x", false},
      {"/api/v1/files/usb", false},
      {"/admin", false},
      {"/API/version", false},
  };
  for (const auto& c : cases) EXPECT_EQ(machine_path_allowed(c.target), c.ok) << c.target;
}

TEST(MachineKeys, IdsAndKeys) {
  // An id has 3 to 41 characters, small letters, digits and hyphens, and does not start with a
  // hyphen.
  struct IdCase {
    std::string id;
    bool ok;
  } ids[] = {{"ab", false},        {"abc", true},           {"mk3-2", true},  {"-ab", false}, {"Abc", false},
             {"a_b", false},       {std::string(41, 'a'), true}, {std::string(42, 'a'), false}, {"", false}};
  for (const auto& c : ids) {
    EXPECT_EQ(machine_id_ok(c.id), c.ok) << c.id;
    // The entry is made only for an id that passes the same rule, so a bad id never gets as far as
    // a store lookup.
    auto entry = machine_key_entry(c.id);
    EXPECT_EQ(static_cast<bool>(entry), c.ok) << c.id;
    if (entry) {
      EXPECT_EQ(entry->service, "Veltrane Brevan machines");
      EXPECT_EQ(entry->user, c.id);
    } else {
      EXPECT_EQ(entry.error(), "bad machine id");
    }
  }
  // A key has 1 to 200 characters from "!" to "~", the printable ASCII range without the blank.
  // This also keeps tabs and line feeds out of the header the key is later put into.
  struct KeyCase {
    std::string key;
    bool ok;
  } keys[] = {{"", false},          {"k", true},       {std::string(200, '~'), true}, {std::string(201, 'a'), false},
              {"a b", false},       {"a\tb", false},   {"\xc3\xa9", false},            {"!x~", true}};
  for (const auto& c : keys) EXPECT_EQ(machine_key_ok(c.key), c.ok) << c.key;
}

}  // namespace
}  // namespace vt::devices
