// The browse for eSCL scanners: over the scripted mDNS daemon (the slot, the found map, the
// loopback rule), and over real mDNS, where python3-zeroconf in a second namespace announces a
// stand-in scanner that the browse finds and a scan then reaches.
#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>

#include "devices/scanners.h"
#include "support/mdns_daemon.h"
#include "support/private_lan.h"
#include "support/veth_pair.h"

namespace vt::devices {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using platform::MdnsResolved;
using platform::ScriptedMdns;

MdnsResolved scanner(std::string instance, const char* addr, std::string uuid, bool loopback = false) {
  MdnsResolved s;
  s.full_name = instance + "._uscan._tcp.local.";
  s.port = 8080;
  s.addresses = {boost::asio::ip::make_address(addr)};
  s.txt = {{"rs", "eSCL"}, {"uuid", std::move(uuid)}, {"ty", instance}};
  s.on_loopback = loopback;
  return s;
}

json rows_of(const shell::CommandResult& r) { return json::parse(r->json_text()); }

TEST(ScannersBrowse, ReplacesTheFoundMapWholeAndKeepsItWhenTheBrowseFails) {
  auto mdns = std::make_shared<ScriptedMdns>();
  Scanners sc;
  int made = 0;
  bool fail_make = true;
  sc.make_mdns = [&]() -> Result<std::shared_ptr<platform::Mdns>> {
    ++made;
    if (fail_make) return err("mdns: Daemon not running");
    return std::shared_ptr<platform::Mdns>(mdns);
  };
  auto first = vt_scanners_browse(sc, json::object());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "mdns: Daemon not running");
  fail_make = false;

  mdns->announce(scanner("Office", "10.0.0.9", "u-1"));
  mdns->announce(scanner("Local", "127.0.0.1", "u-2", true));      // shared over loopback here
  mdns->announce(scanner("Faraway", "127.0.0.1", "u-3", false));   // a host pointing at this computer
  mdns->announce(scanner("Public", "8.8.8.8", "u-4"));
  auto found = vt_scanners_browse(sc, json{{"ms", 0}});
  ASSERT_TRUE(found) << found.error();
  auto rows = rows_of(found);
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0]["id"], "u-1");
  EXPECT_EQ(rows[0]["host"], "10.0.0.9");
  EXPECT_EQ(rows[1]["id"], "u-2");
  EXPECT_EQ(rows[1]["host"], "127.0.0.1");
  // The browse counts down on the real clock, so its waits add up to the browse time at most
  // (the time table itself is checked alone).
  EXPECT_LE(mdns->waited(), 200ms) << "ms 0 browses for 200 ms";
  EXPECT_GT(mdns->waited(), 100ms);
  EXPECT_EQ(mdns->browses_running(), 0);
  EXPECT_TRUE(sc.find("u-1") && sc.find("u-2"));
  EXPECT_FALSE(sc.find("u-3"));

  // A failed browse keeps what the last one found.
  mdns->fail_next_browse("Bad state");
  EXPECT_EQ(vt_scanners_browse(sc, json::object()).error(), "mdns: Bad state");
  EXPECT_TRUE(sc.find("u-1"));
  EXPECT_EQ(made, 2) << "the slot keeps the daemon once made";

  // A mistyped time is refused before any browse, and what was found stays.
  const auto browsed = mdns->waited();
  for (const json& ms : {json("700"), json(-1), json(2.5)}) {
    auto refused = vt_scanners_browse(sc, json{{"ms", ms}});
    ASSERT_FALSE(refused) << ms;
    EXPECT_TRUE(refused.error().starts_with("invalid args `args` for command `vt_scanners_browse`: ")) << refused.error();
  }
  EXPECT_EQ(mdns->waited(), browsed);
  EXPECT_TRUE(sc.find("u-1"));

  // A browse that finds nothing empties the map.
  auto empty = std::make_shared<ScriptedMdns>();
  {
    std::lock_guard lock(sc.browser_mu);
    sc.browser = empty;
  }
  auto none = vt_scanners_browse(sc, json{{"ms", nullptr}});
  ASSERT_TRUE(none);
  EXPECT_EQ(rows_of(none), json::array());
  EXPECT_LE(empty->waited(), 2500ms);
  EXPECT_GT(empty->waited(), 2400ms);
  EXPECT_FALSE(sc.find("u-1"));
}

TEST(ScannersBrowse, AZeroconfScannerInAnotherNamespaceIsFoundAndScanned) {
  auto lan = vt::testing::private_mdns_lan();
  if (!lan.daemon) GTEST_SKIP() << lan.why_not;
  auto& pair = lan.pair;
  auto& daemon = lan.daemon;
  // The stand-in scanner listens in b; the peer and the requests start from threads there.
  std::unique_ptr<vt::testing::LanPeer> stand_in;
  {
    vt::testing::InNamespace in(pair->b());
    stand_in = std::make_unique<vt::testing::LanPeer>(pair->b_ip());
  }
  ASSERT_GT(stand_in->port(), 0);
  vt::testing::ZeroconfPeer peer(pair->b(), pair->b_ip());
  auto ok = peer.ask({{"op", "announce"},
                      {"type", "_uscan._tcp.local."},
                      {"name", "Stand-in Scanner._uscan._tcp.local."},
                      {"port", stand_in->port()},
                      {"server", "scanner-b.local."},
                      {"addresses", {pair->b_ip()}},
                      {"txt",
                       {{"rs", "/eSCL/"},
                        {"uuid", "4509a320-00a0-008f-00b6-002507510eca"},
                        {"ty", "Stand-in Scanner"},
                        {"is", "platen,adf"},
                        {"cs", "color,grayscale"},
                        {"pdl", "application/pdf,image/jpeg"}}}});
  ASSERT_EQ(ok["ok"], true) << ok.dump();

  Scanners sc;
  auto found = vt_scanners_browse(sc, json{{"ms", 3000}});
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_TRUE(found) << found.error() << daemon->log();
  auto rows = rows_of(found);
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0].dump(), json::parse(R"({"id":"4509a320-00a0-008f-00b6-002507510eca","name":"Stand-in Scanner","host":")" +
                                        pair->b_ip() + R"(","port":)" + std::to_string(stand_in->port()) +
                                        R"(,"rs":"eSCL","sources":"platen,adf","colors":"color,grayscale",)"
                                        R"("formats":"application/pdf,image/jpeg"})")
                                .dump());

  // The page then scans with what the browse found.
  vt::testing::InNamespace in(pair->a());
  const std::string id = rows[0]["id"];
  auto caps = vt_scanner_request(sc, {{"id", id}, {"method", "GET"}, {"path", "/eSCL/ScannerCapabilities"}});
  ASSERT_TRUE(caps) << caps.error();
  auto bytes = caps->bytes();
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ((bytes[0] << 8) | bytes[1], 200);
  EXPECT_NE(std::string(bytes.begin(), bytes.end()).find("ScannerCapabilities"), std::string::npos);
  auto job = vt_scanner_request(sc, {{"id", id}, {"method", "POST"}, {"path", "/eSCL/ScanJobs"}, {"body", "<x/>"}});
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ((job->bytes()[0] << 8) | job->bytes()[1], 201);
  EXPECT_EQ(stand_in->requests().size(), 2u);
}

// A scanner whose only private address is IPv6, beside a public IPv4 one: every browse must
// wait for the AAAA records, which Avahi often reports after it has said all it knows of A.
TEST(ScannersBrowse, TwentyBrowsesInARowEachSeeTheIpv6AddressOfAnIpv4AndIpv6Scanner) {
  auto lan = vt::testing::private_mdns_lan();
  if (!lan.daemon) GTEST_SKIP() << lan.why_not;
  vt::testing::ZeroconfPeer peer(lan.pair->b(), lan.pair->b_ip());
  auto ok = peer.ask({{"op", "announce"},
                      {"type", "_uscan._tcp.local."},
                      {"name", "Dual Scanner._uscan._tcp.local."},
                      {"port", 8080},
                      {"server", "scanner-dual.local."},
                      {"addresses", {"8.8.8.8", "fd00::7"}},
                      {"txt", {{"rs", "eSCL"}, {"uuid", "dual-1"}, {"ty", "Dual Scanner"}}}});
  ASSERT_EQ(ok["ok"], true) << ok.dump();
  Scanners sc;
  for (int i = 0; i < 20; ++i) {
    // A lookup takes about a second: Avahi says it is done once its query has had time.
    auto found = vt_scanners_browse(sc, json{{"ms", i == 0 ? 3000 : 2000}});
    ASSERT_TRUE(found) << found.error() << lan.daemon->log();
    auto rows = rows_of(found);
    ASSERT_EQ(rows.size(), 1u) << "browse " << i << ": " << rows.dump();
    EXPECT_EQ(rows[0]["host"], "fd00::7") << "browse " << i;
  }
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace vt::devices
