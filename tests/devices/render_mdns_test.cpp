// The render nodes over the shell's mDNS layer (its scripted form): what an offer becomes,
// what a browse makes of the layer's services, and the layer's failures in the nodes' words.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "devices/render_browse.h"
#include "devices/render_mdns.h"
#include "devices/render_offer.h"
#include "support/mdns_daemon.h"
#include "support/veth_pair.h"

namespace vt::devices {
namespace {

using namespace std::chrono_literals;
using platform::MdnsResolved;
using platform::ScriptedMdns;

MdnsResolved service(std::string full_name, std::vector<const char*> addrs, std::uint16_t port, bool loopback = false) {
  MdnsResolved s;
  s.full_name = std::move(full_name);
  s.port = port;
  for (auto* a : addrs) s.addresses.push_back(boost::asio::ip::make_address(a));
  s.on_loopback = loopback;
  return s;
}

struct RenderMdnsTest : ::testing::Test {
  std::shared_ptr<ScriptedMdns> layer = std::make_shared<ScriptedMdns>();
  int made = 0;
  bool fail_make = false;
  std::shared_ptr<RenderNodes> nodes = std::make_shared<RenderNodes>(
      true, render_hooks_with_mdns([this]() -> Result<std::shared_ptr<platform::Mdns>> {
        ++made;
        if (fail_make) return err("mdns: Daemon not running");
        return std::shared_ptr<platform::Mdns>(layer);
      }));
  RenderServiceOffer offer{kRenderServiceType, "7K", "vtrender-0a1b2c3d.local.", {"10.231.1.1", "192.168.5.2"}, 7100};
};

TEST_F(RenderMdnsTest, AnOfferGoesToTheLayerWithoutTxtAndASecondOfTheSameNameCollides) {
  ASSERT_TRUE(nodes->hooks.check_offer(offer));
  auto daemon = render_mdns_handle(*nodes);
  ASSERT_TRUE(daemon) << daemon.error();
  auto name = (*daemon)->register_service(offer);
  ASSERT_TRUE(name) << name.error();
  EXPECT_EQ(*name, "7K._vtrender._tcp.local.");
  auto offers = layer->offers();
  ASSERT_EQ(offers.count(*name), 1u);
  const auto& o = offers.at(*name);
  EXPECT_EQ(o.type, "_vtrender._tcp.local.");
  EXPECT_EQ(o.instance, "7K");
  EXPECT_EQ(o.host, "vtrender-0a1b2c3d.local.");
  EXPECT_EQ(o.addresses, (std::vector<std::string>{"10.231.1.1", "192.168.5.2"}));
  EXPECT_EQ(o.port, 7100);
  EXPECT_TRUE(o.txt.empty());

  EXPECT_EQ((*daemon)->register_service(offer).error().rfind("mdns: ", 0), 0u);
  (*daemon)->unregister(*name);
  EXPECT_EQ(layer->unregistered(), std::vector<std::string>{*name});
  EXPECT_TRUE((*daemon)->register_service(offer)) << "the name is free again";
}

TEST_F(RenderMdnsTest, TheLayersChecksAndFailuresReadAsMdnsErrors) {
  auto bad_host = offer;
  bad_host.host = "vtrender-..local.";
  auto bad_addr = offer;
  bad_addr.addresses = {"10.231.1.300"};
  for (const auto& o : {bad_host, bad_addr}) {
    auto checked = nodes->hooks.check_offer(o);
    ASSERT_FALSE(checked) << o.host;
    EXPECT_TRUE(mdns_error(checked.error()).starts_with("mdns: ")) << checked.error();
  }
  // No daemon: the handle says why, the next use tries again.
  fail_make = true;
  EXPECT_EQ(vt_render_browse(*nodes, "app-oskelt-1", 100).error(), "mdns: Daemon not running");
  fail_make = false;
  layer->fail_next_browse("Bad state");
  EXPECT_EQ(vt_render_browse(*nodes, "app-oskelt-1", 100).error(), "mdns: Bad state");
  EXPECT_EQ(made, 2);
}

TEST_F(RenderMdnsTest, ABrowseReadsTheLayersServicesUntilTheListeningTimeIsOver) {
  layer->announce(service("7K._vtrender._tcp.local.", {"fe80::1", "192.168.1.7"}, 7100));
  layer->announce(service("AA._vtrender._tcp.local.", {"127.0.0.1"}, 7101, true));   // shared over loopback here
  layer->announce(service("AB._vtrender._tcp.local.", {"127.0.0.1"}, 7102, false));  // a host naming this computer
  layer->announce(service("7k._vtrender._tcp.local.", {"10.0.0.2"}, 7103));
  auto rows = vt_render_browse(*nodes, "app-oskelt-1", 300);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->dump(),
            R"([{"tag":"7K","name":"7K","host":"192.168.1.7","port":7100},)"
            R"({"tag":"AA","name":"AA","host":"127.0.0.1","port":7101}])");
  EXPECT_EQ(layer->browses_running(), 0) << "the browse stops when it answers";
  EXPECT_LE(layer->waited(), 300ms);
}


// Real mDNS between two namespaces: the node offers in a (its avahi-daemon), python3-zeroconf
// in b resolves the offer and announces nodes of its own, which the browse in a reads.
TEST(RenderMdnsNet, ZeroconfSeesTheOfferAndTheBrowseKeepsOnlyUsableNodes) {
  auto lan = vt::testing::private_mdns_lan();
  if (!lan.daemon) GTEST_SKIP() << lan.why_not;
  auto& pair = lan.pair;
  auto& daemon = lan.daemon;
  auto nodes = std::make_shared<RenderNodes>(true);  // the process's own hooks: Avahi
  Result<std::uint16_t> port = err("not offered");
  {
    // This computer's LAN addresses are a's: the offer is made from a thread there.
    vt::testing::InNamespace in(pair->a());
    port = vt_render_advertise(nodes, "app-oskelt-1", "7k");
  }
  ASSERT_TRUE(port) << port.error() << daemon->log();

  vt::testing::ZeroconfPeer peer(pair->b(), pair->b_ip());
  auto seen = peer.ask({{"op", "resolve"}, {"type", kRenderServiceType}, {"name", "7K._vtrender._tcp.local."},
                        {"timeout", 5000}});
  ASSERT_EQ(seen["found"], true) << seen.dump() << peer.log();
  EXPECT_EQ(seen["port"], *port);
  EXPECT_EQ(seen["addresses"], nlohmann::json::array({pair->a_ip()}));
  EXPECT_EQ(seen["txt"], nlohmann::json::object()) << "an offer carries no TXT properties";
  const std::string server = seen["server"];
  EXPECT_TRUE(server.starts_with("vtrender-") && server.ends_with(".local.") && server.size() == 24) << server;

  // Nodes of another computer: usable ones, and ones the browse must leave out.
  struct Announce {
    const char* instance;
    std::vector<std::string> addresses;
  } announced[] = {
      {"AB", {pair->b_ip()}},
      {"zq", {"192.168.1.7"}},                   // a lower-case instance lists in upper case
      {"CD", {"8.8.8.8"}},                       // public addresses only
      {"ab1", {pair->b_ip()}},                   // not a tag
      {"Office node", {pair->b_ip()}},           // an ordinary name
  };
  std::uint16_t next_port = 7200;
  for (const auto& a : announced) {
    auto ok = peer.ask({{"op", "announce"},
                        {"type", kRenderServiceType},
                        {"name", std::string(a.instance) + "._vtrender._tcp.local."},
                        {"port", next_port++},
                        {"server", "node-b-" + std::to_string(next_port) + ".local."},
                        {"addresses", a.addresses}});
    ASSERT_EQ(ok["ok"], true) << a.instance << ": " << ok.dump();
  }
  auto rows = vt_render_browse(*nodes, "app-oskelt-1", 3000);
  ASSERT_TRUE(rows) << rows.error() << daemon->log();
  // Rows come in the order services resolve; the set is what counts here.
  std::vector<std::string> got;
  for (const auto& r : *rows) got.push_back(r.dump());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"tag":"AB","name":"AB","host":")" + pair->b_ip() + R"(","port":7200})",
                     R"({"tag":"ZQ","name":"ZQ","host":"192.168.1.7","port":7201})"}))
      << "this computer's own offer is not listed either";

  // Closing the offering window withdraws the offer from the network.
  ASSERT_EQ(peer.ask({{"op", "watch"}, {"type", kRenderServiceType}})["ok"], true);
  stop_advertising(*nodes, "app-oskelt-1");
  EXPECT_EQ(peer.ask({{"op", "wait_gone"}, {"name", "7K._vtrender._tcp.local."}, {"timeout", 5000}})["gone"], true);
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// A node whose only private address is IPv6, beside a public IPv4 one: every browse must wait
// for the AAAA records, which Avahi often reports after it has said all it knows of A.
TEST(RenderMdnsNet, TwentyBrowsesInARowEachSeeTheIpv6AddressOfAnIpv4AndIpv6Node) {
  auto lan = vt::testing::private_mdns_lan();
  if (!lan.daemon) GTEST_SKIP() << lan.why_not;
  auto nodes = std::make_shared<RenderNodes>(true);
  vt::testing::ZeroconfPeer peer(lan.pair->b(), lan.pair->b_ip());
  auto ok = peer.ask({{"op", "announce"},
                      {"type", kRenderServiceType},
                      {"name", "9Q._vtrender._tcp.local."},
                      {"port", 7300},
                      {"server", "node-dual.local."},
                      {"addresses", {"8.8.8.8", "fe80::9", "fd00::9"}}});
  ASSERT_EQ(ok["ok"], true) << ok.dump();
  for (int i = 0; i < 20; ++i) {
    // A lookup takes about a second: Avahi says it is done once its query has had time.
    auto rows = vt_render_browse(*nodes, "app-oskelt-1", i == 0 ? 3000 : 2000);
    ASSERT_TRUE(rows) << rows.error() << lan.daemon->log();
    EXPECT_EQ(rows->dump(), R"([{"tag":"9Q","name":"9Q","host":"fd00::9","port":7300}])") << "browse " << i;
  }
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace vt::devices
