// The rules outside input meets first at render nodes: addresses, connect hosts, tags, the
// connection id header, this computer's LAN addresses and what a browse lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/render_browse.h"
#include "net/page_queue.h"
#include "devices/render_connections.h"
#include "devices/render_rules.h"
#include "net/address_rules.h"
#include "net/offered_addresses.h"

namespace vt::devices {
namespace {

// The parse result is dereferenced without a check, so pass only literals that parse_ip_literal
// accepts.
net::IpAddr ip_of(const char* s) { return *net::parse_ip_literal(s); }

TEST(RenderRules, PrivateAddressesAtTheEdgesOfEveryRange) {
  struct Case {
    const char* addr;
    bool is_private;
  } cases[] = {
      // 10/8
      {"9.255.255.255", false}, {"10.0.0.0", true}, {"10.255.255.255", true}, {"11.0.0.0", false},
      // 127/8
      {"126.255.255.255", false}, {"127.0.0.0", true}, {"127.255.255.255", true}, {"128.0.0.0", false},
      // 172.16/12
      {"172.15.255.255", false}, {"172.16.0.0", true}, {"172.31.255.255", true}, {"172.32.0.0", false},
      // 192.168/16
      {"192.167.255.255", false}, {"192.168.0.0", true}, {"192.168.255.255", true}, {"192.169.0.0", false},
      // 169.254/16
      {"169.253.255.255", false}, {"169.254.0.0", true}, {"169.254.255.255", true}, {"169.255.0.0", false},
      {"0.0.0.0", false}, {"255.255.255.255", false}, {"8.8.8.8", false},
      // IPv6
      {"::", false}, {"::1", true}, {"::2", false},
      {"fbff:ffff::1", false}, {"fc00::", true}, {"fdff::1", true}, {"fe00::1", false},
      {"fe7f::1", false}, {"fe80::", true}, {"febf::", true}, {"fec0::", false},
      {"ff02::1", false}, {"2001:db8::1", false},
      // mapped addresses are judged as IPv4; compatible ones are not mapped
      {"::ffff:10.0.0.3", true}, {"::ffff:8.8.8.8", false}, {"::ffff:127.0.0.1", true}, {"::10.0.0.1", false},
  };
  // The loop goes on after a failed row, so the address is printed to tell which row it was.
  for (const auto& c : cases) EXPECT_EQ(net::is_private_addr(ip_of(c.addr)), c.is_private) << c.addr;
}

TEST(RenderRules, ConnectHostsAreCheckedUpToTheUrl) {
  struct Case {
    const char* host;
    std::uint16_t port;
    // Holds the URL for an accepted row and the whole error text for a refused one, so one
    // comparison covers both outcomes.
    const char* url_or_error;
  } cases[] = {
      {"[fd00::5]", 7000, "ws://[fd00::5]:7000/render"},
      {"fd00:0:0::5", 7000, "ws://[fd00::5]:7000/render"},
      {"[[fd00::5]]", 7000, "ws://[fd00::5]:7000/render"},
      {"192.168.1.20", 80, "ws://192.168.1.20:80/render"},
      {"::ffff:10.0.0.3", 9, "ws://[::ffff:10.0.0.3]:9/render"},
      {"127.0.0.1", 65535, "ws://127.0.0.1:65535/render"},
      {"printer.local", 7000, "not_allowed: an address, not a name"},
      {"fe80::1%eth0", 7000, "not_allowed: an address, not a name"},
      {"[fe80::1%25eth0]", 7000, "not_allowed: an address, not a name"},
      {"010.0.0.1", 7000, "not_allowed: an address, not a name"},
      {"10.0.0.1 ", 7000, "not_allowed: an address, not a name"},
      {"", 7000, "not_allowed: an address, not a name"},
      {"[]", 7000, "not_allowed: an address, not a name"},
      {"8.8.8.8", 7000, "not_allowed: this network's computers only"},
      {"::ffff:8.8.8.8", 7000, "not_allowed: this network's computers only"},
      {"[2001:db8::1]", 7000, "not_allowed: this network's computers only"},
      {"192.168.1.20", 0, "error: bad port"},
      // the address is judged before the port
      {"8.8.8.8", 0, "not_allowed: this network's computers only"},
  };
  for (const auto& c : cases) {
    auto t = render_connect_target(c.host, c.port);
    EXPECT_EQ(t ? t->url : t.error(), c.url_or_error) << c.host << " port " << c.port;
  }
}

// A connect hook that writes down each URL and then fails stands in for the network. What it
// recorded shows how far a request got, and its own error text shows that the request passed the
// checks.
TEST(RenderRules, ConnectRefusesBeforeItConnectsAndHandsTheUrlOn) {
  std::vector<std::string> asked;
  RenderHooks hooks = default_render_hooks();
  // The hook answers inside the call. The callbacks in this test hold references to local strings,
  // so an answer that came later would write to a string that is gone.
  hooks.connect = [&](const RenderTarget& t, RenderConnected done) {
    asked.push_back(t.url);
    done(err("connect: refused for the test"));
  };
  auto nodes = std::make_shared<RenderNodes>(true, hooks);
  auto answer = [&](const char* label, const char* host, std::uint16_t port) {
    // This text is what comes back if the command returns without having called its callback.
    std::string got = "no answer";
    vt_render_connect(nodes, label, host, port, [&](Result<std::uint64_t> r) { got = r ? "id" : r.error(); });
    return got;
  };
  EXPECT_EQ(answer("app-oskelt-1", "printer.local", 7000), "not_allowed: an address, not a name");
  EXPECT_EQ(answer("main", "192.168.1.20", 7000), "not_allowed: app windows only");
  EXPECT_TRUE(asked.empty()) << "a refused host reached the connect";
  EXPECT_EQ(answer("app-oskelt-1", "[fd00::5]", 7000), "connect: refused for the test");
  // One entry after three requests: the two refusals left nothing, and the accepted host arrived
  // as the finished URL with its brackets.
  EXPECT_EQ(asked, std::vector<std::string>{"ws://[fd00::5]:7000/render"});

  // With the suite off, the host is a name and the port is 0, so three refusals could apply. The
  // gate's text must win.
  auto off = std::make_shared<RenderNodes>(false, hooks);
  std::string got;
  vt_render_connect(off, "app-oskelt-1", "printer.local", 0, [&](Result<std::uint64_t> r) { got = r.error(); });
  EXPECT_EQ(got, "off: not the suite") << "the gate comes before the host";
}

// Letters are folded to upper case, and I, L, O and U are refused; i1 fails like I1, so folding
// does not let a refused letter in. Nothing is trimmed, which is why " 7K" fails. The last row is
// one accented letter of two UTF-8 bytes: a check of the length alone would take it for a tag.
TEST(RenderRules, TagsAreTwoCharactersOfTheAlphabet) {
  struct Case {
    const char* text;
    const char* tag;  // nullptr: refused
  } cases[] = {
      {"7k", "7K"},  {"7K", "7K"},   {"0z", "0Z"},    {"ab", "AB"},  {"zz", "ZZ"},    {"7KX", nullptr},
      {"I1", nullptr}, {"OO", nullptr}, {"L0", nullptr}, {"U9", nullptr}, {"i1", nullptr}, {"", nullptr},
      {"7", nullptr},  {" 7K", nullptr}, {"7K ", nullptr}, {"7 ", nullptr}, {"ab1", nullptr}, {"7-", nullptr},
      {"\xc3\xa9", nullptr},
  };
  for (const auto& c : cases) {
    auto tag = render_tag_ok(c.text);
    if (c.tag) {
      // value_or turns a wrong refusal into a readable mismatch instead of reading an empty
      // optional.
      EXPECT_EQ(tag.value_or("(refused)"), c.tag) << c.text;
    } else {
      EXPECT_FALSE(tag) << c.text;
    }
  }
}

// One leading plus is allowed, then decimal digits to the end, with no spaces or other signs. The
// value must fit 64 bits: 18446744073709551615 is the largest id, and one more has to be refused,
// since wrapping round would make it 0, which is itself a readable id.
TEST(RenderRules, ConnectionIdHeader) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::uint64_t> id;
  } cases[] = {
      {"+12", 12},
      {"12", 12},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"-12", std::nullopt},
      {"12 ", std::nullopt},
      {" 12", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"+", std::nullopt},
      {"++12", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"1\t2", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    // A missing header goes in as nullopt and an empty one as an empty view, so both paths are
    // tried. The view points into the row's own string, which outlives the call.
    auto got = net::parse_connection_id(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt);
    EXPECT_EQ(got, c.id) << c.header.value_or("(missing)");
  }
}

TEST(RenderRules, LanIpv4FilterKeepsOnlyOfferableAddresses) {
  constexpr auto v4 = [](int a, int b, int c, int d) {
    return (static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(b) << 16) |
           (static_cast<std::uint32_t>(c) << 8) | static_cast<std::uint32_t>(d);
  };
  struct Case {
    std::uint32_t addr;
    bool kept;
  } cases[] = {
      {v4(127, 0, 0, 1), false},  {v4(127, 255, 255, 255), false}, {v4(169, 254, 3, 4), false},
      {v4(0, 0, 0, 0), false},    {v4(192, 168, 0, 10), true},     {v4(10, 0, 0, 5), true},
      {v4(100, 64, 1, 2), true},  {v4(169, 253, 0, 1), true},      {v4(128, 0, 0, 1), true},
      {v4(0, 0, 0, 1), true},
  };
  for (const auto& c : cases) EXPECT_EQ(net::lan_ipv4_filter(c.addr), c.kept) << std::hex << c.addr;
  // The example computer: 127.0.0.1, 169.254.3.4, 192.168.0.10, 10.0.0.5, 100.64.1.2, 192.168.0.10.
  EXPECT_EQ(net::order_lan_ipv4({v4(127, 0, 0, 1), v4(169, 254, 3, 4), v4(192, 168, 0, 10), v4(10, 0, 0, 5),
                            v4(100, 64, 1, 2), v4(192, 168, 0, 10)}),
            (std::vector<std::string>{"10.0.0.5", "192.168.0.10", "100.64.1.2"}));
}

// IPv4 comes before IPv6. Within IPv4, loopback and then link-local follow the LAN ranges, so the
// address a browse prefers is one that other computers can use.
TEST(RenderRules, BrowseAddressOrder) {
  std::vector<net::IpAddr> addrs = {ip_of("fd00::1"), ip_of("169.254.1.1"), ip_of("192.168.1.7"), ip_of("127.0.0.1"),
                               ip_of("10.0.0.9"), ip_of("172.16.0.1"), ip_of("fe80::1")};
  // A stable sort leaves tied addresses in the order given, so the expected list is fixed even
  // where the comparator does not separate two of them.
  std::stable_sort(addrs.begin(), addrs.end(), net::browse_addr_order);
  std::vector<std::string> texts;
  for (const auto& a : addrs) texts.push_back(net::addr_text(a));
  EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.9", "172.16.0.1", "192.168.1.7", "127.0.0.1", "169.254.1.1",
                                             "fd00::1", "fe80::1"}));
}

// Addresses keep the order given, which lets a row put an unusable address first. The default port
// serves rows that are meant to be left out.
ResolvedService resolved_service(std::string name, std::vector<const char*> addrs, std::uint16_t port = 7000) {
  ResolvedService s;
  s.full_name = std::move(name);
  s.port = port;
  for (const char* a : addrs) s.addresses.push_back(ip_of(a));
  return s;
}

// The constructor is given this computer's own service name as 7q, and 7Q is still left out, so
// that match ignores the case of the tag. Rows keep the order in which services were added, not
// tag order: ZZ stays ahead of Y1.
TEST(RenderRules, BrowseRows) {
  RenderBrowse browse(std::string("7q._vtrender._tcp.local."));
  // The usable address wins over the one announced first: fe80::1 is passed over for 192.168.1.7.
  browse.add(resolved_service("7K._vtrender._tcp.local.", {"fe80::1", "192.168.1.7"}, 7100));
  browse.add(resolved_service("7k._vtrender._tcp.local.", {"10.0.0.2"}));                    // the tag again: first wins
  browse.add(resolved_service("AA._vtrender._tcp.local.", {"fe80::1", "fe80::2"}));           // link-local only
  browse.add(resolved_service("AB._vtrender._tcp.local.", {"8.8.8.8", "2001:db8::1"}));        // public only
  browse.add(resolved_service("ab1._vtrender._tcp.local.", {"10.0.0.3"}));                    // not a tag
  browse.add(resolved_service("Office printer._vtrender._tcp.local.", {"10.0.0.3"}));         // an ordinary name
  browse.add(resolved_service("7Q._vtrender._tcp.local.", {"10.0.0.4"}));                     // this computer's own
  browse.add(resolved_service("AC._vtrender._tcp.local", {"10.0.0.5"}));                      // not the exact type
  // The type is compared with its case, unlike the tag: _VTRENDER drops this service.
  browse.add(resolved_service("AD._VTRENDER._tcp.local.", {"10.0.0.5"}));
  browse.add(resolved_service("AE._other._tcp.local.", {"10.0.0.5"}));
  // The bare type has no instance label in front of it, so there is no tag to read.
  browse.add(resolved_service("_vtrender._tcp.local.", {"10.0.0.5"}));
  browse.add(resolved_service("zz._vtrender._tcp.local.", {"fd00::9", "fe80::3", "172.20.0.1"}, 9));
  // Without an IPv4 address the fd00:: one is taken, again ahead of the link-local address
  // announced before it.
  browse.add(resolved_service("Y1._vtrender._tcp.local.", {"fe80::3", "fd00::9"}, 10));
  EXPECT_EQ(browse.rows().dump(),
            R"([{"tag":"7K","name":"7K","host":"192.168.1.7","port":7100},)"
            R"({"tag":"ZZ","name":"ZZ","host":"172.20.0.1","port":9},)"
            R"({"tag":"Y1","name":"Y1","host":"fd00::9","port":10}])");
}

// The wish is held between 100 and 5000 ms, and a missing one means 1500. UINT64_MAX checks that
// the limit is applied before the value becomes a signed count, where it would turn into -1 and
// come out as 100.
TEST(RenderRules, BrowseListeningTime) {
  struct Case {
    std::optional<std::uint64_t> ms;
    long long want;
  } cases[] = {{0, 100}, {50, 100}, {100, 100}, {2500, 2500}, {5000, 5000}, {20000, 5000},
               {UINT64_MAX, 5000}, {std::nullopt, 1500}};
  for (const auto& c : cases) EXPECT_EQ(render_browse_time(c.ms).count(), c.want);
}

// The suite flag is judged before the label: with it off, even main gets the off text. The label
// needs the exact lower-case prefix app-, and the prefix alone is enough.
TEST(RenderRules, WindowGate) {
  struct Case {
    bool suite;
    const char* label;
    const char* error;  // empty: passes
  } cases[] = {
      {true, "app-oskelt-1", ""},
      {true, "app-", ""},
      {true, "main", "not_allowed: app windows only"},
      {true, "popup-1", "not_allowed: app windows only"},
      {true, "App-oskelt-1", "not_allowed: app windows only"},
      {false, "app-oskelt-1", "off: not the suite"},
      {false, "main", "off: not the suite"},
  };
  for (const auto& c : cases) {
    auto s = render_window_gate(c.suite, c.label);
    EXPECT_EQ(s ? std::string() : s.error(), c.error) << c.label;
  }
}

}  // namespace
}  // namespace vt::devices
