// Local-network requests end to end across a veth: the real program runs in namespace a, the
// stand-ins (tests/devices/peers/lan_peer.py: an eSCL scanner and an MTConnect agent in one) in
// namespace b, with private addresses on the link and no route out. Scanning: a's own
// avahi-daemon hears python3-zeroconf in b announce the scanner; the fixture page browses, finds
// it and scans from it. Agents: names that a's hosts file answers, and an agent that never
// answers. What reached the stand-in is read from its request log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "harness.h"
#include "support/mdns_daemon.h"
#include "support/private_lan.h"
#include "support/veth_pair.h"

using namespace vt::e2e;
using nlohmann::json;

namespace {

constexpr const char* kUuid = "4509a320-00a0-008f-00b6-002507510eca";
constexpr std::size_t kImage = 6 * 1024 * 1024 + 5;
const char* const kEscl = "http://schemas.hp.com/imaging/escl/2011/05/03";

std::string header(const json& request, const std::string& name) {
  for (const auto& h : request["headers"])
    if (h[0] == name) return h[1];
  return {};
}

std::string replaced(std::string text, const std::string& marker, const std::string& value) {
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
    text.replace(at, marker.size(), value);
  return text;
}

class LanPeersE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      vt::testing::VethOptions o;
      // mill.lan gets a public address too (below): a name is refused when any address fails.
      o.hosts_a = {{"agent.lan", "10.231.1.2"}, {"mill.lan", "10.231.1.2"}};
      net_ = std::make_unique<vt::testing::VethPair>(o);
    } catch (const std::exception& e) {
      GTEST_SKIP() << "network namespaces cannot be made here: " << e.what();
    }
    std::ofstream("/etc/netns/" + net_->a().name() + "/hosts", std::ios::app) << "203.0.113.9 mill.lan\n";
    // The stand-in listens on b's address; it is started from a thread that is in b meanwhile.
    vt::testing::InNamespace in_b(net_->b());
    peer_ = std::make_unique<vt::testing::LanPeer>(net_->b_ip(),
                                                   std::vector<std::string>{"--image-bytes", std::to_string(kImage)});
  }

  std::optional<json> run_page(const std::string& part, const std::string& system_bus = {}) {
    fs::path site = copy_fixture("lan_peers", home_.dir() / "site");
    install_report_script(site / "app");
    std::string page = slurp(site / "app" / "index.html");
    write_file(site / "app" / "index.html",
               replaced(replaced(page, "@PART@", part), "@PORT@", std::to_string(peer_->port())));
    auto env = home_.env(display_, site / "app");
    if (!system_bus.empty()) env["DBUS_SYSTEM_BUS_ADDRESS"] = system_bus;
    auto argv = net_->a().wrap();
    argv.push_back(VT_BINARY);
    Process shell(argv, env, home_.dir(), home_.dir() / "out.txt", home_.dir() / "err.txt");
    auto r = wait_for_report(display_, 120s);
    shell.stop();
    return r;
  }
  std::string err() { return slurp(home_.dir() / "err.txt"); }
  std::string peer_at() const { return net_->b_ip() + ":" + std::to_string(peer_->port()); }

  std::unique_ptr<vt::testing::VethPair> net_;
  std::unique_ptr<vt::testing::LanPeer> peer_;
  Display display_;
  ShellHome home_;
};

TEST_F(LanPeersE2e, APageBrowsesAZeroconfScannerAndScansFromIt) {
  std::unique_ptr<vt::testing::MdnsDaemon> mdns;
  try {
    mdns = std::make_unique<vt::testing::MdnsDaemon>(net_->a());
  } catch (const std::exception& e) {
    GTEST_SKIP() << "avahi-daemon cannot run here: " << e.what();
  }
  ASSERT_GT(peer_->port(), 0);
  vt::testing::ZeroconfPeer zeroconf(net_->b(), net_->b_ip());
  auto announced = zeroconf.ask({{"op", "announce"},
                                 {"type", "_uscan._tcp.local."},
                                 {"name", "Stand-in Scanner._uscan._tcp.local."},
                                 {"port", peer_->port()},
                                 {"server", "scanner-b.local."},
                                 {"addresses", {net_->b_ip()}},
                                 {"txt",
                                  {{"rs", " /eSCL/ "},
                                   {"uuid", kUuid},
                                   {"ty", "Stand-in Scanner"},
                                   {"is", "platen,adf"},
                                   {"cs", "color,grayscale,binary"},
                                   {"pdl", "application/pdf,image/jpeg"}}}});
  ASSERT_EQ(announced["ok"], true) << announced.dump() << zeroconf.log();

  auto r = run_page("scan", mdns->bus_address());
  ASSERT_TRUE(r) << err() << mdns->log();
  SCOPED_TRACE(r->dump(1));

  ASSERT_EQ((*r)["hasScanners"], true);
  const json row = {{"id", kUuid},
                    {"name", "Stand-in Scanner"},
                    {"host", net_->b_ip()},
                    {"port", peer_->port()},
                    {"rs", "eSCL"},
                    {"sources", "platen,adf"},
                    {"colors", "color,grayscale,binary"},
                    {"formats", "application/pdf,image/jpeg"}};
  ASSERT_EQ((*r)["rows"], json::array({row})) << "the one announced scanner";

  EXPECT_EQ((*r)["caps"], json({{"status", 200},
                                {"type", "text/xml"},
                                {"root", "ScannerCapabilities"},
                                {"ns", kEscl},
                                {"model", "Stand-in Scanner"},
                                {"format", "image/jpeg"}}));
  EXPECT_EQ((*r)["idle"], json({{"status", 200}, {"root", "ScannerStatus"}, {"state", "Idle"}, {"job", nullptr},
                                {"jobState", nullptr}}));
  const std::string location = "http://" + peer_at() + "/eSCL/ScanJobs/7";
  EXPECT_EQ((*r)["job"], json({{"status", 201}, {"headers", {{"content-type", ""}, {"location", location}}}, {"size", 0}}));
  EXPECT_EQ((*r)["scanning"], json({{"status", 200}, {"root", "ScannerStatus"}, {"state", "Processing"},
                                    {"job", "/eSCL/ScanJobs/7"}, {"jobState", "Processing"}}));
  EXPECT_EQ((*r)["image"], json({{"status", 200}, {"type", "image/jpeg"}, {"size", kImage}, {"pattern", true}}));
  EXPECT_EQ((*r)["done"]["jobState"], "Completed");
  EXPECT_EQ((*r)["deleted"], 200);
  EXPECT_EQ((*r)["gone"], json({{"status", 404}, {"text", "not here"}}));

  const std::string path = "not_allowed: path", method = "not_allowed: method";
  EXPECT_EQ((*r)["refused"], json({method, method, method, path, path, path, path, path, path}));
  EXPECT_EQ((*r)["bigSettings"]["error"], "size: settings over 64 KiB");
  EXPECT_EQ((*r)["unknown"]["error"], "not_found: that scanner was not found on this network; look again");
  EXPECT_EQ((*r)["root"], 404);
  EXPECT_EQ((*r)["settings64k"], 404);
  EXPECT_EQ((*r)["again"], json::array({row}));
  EXPECT_EQ((*r)["againStatus"], 200);

  // The scanner saw the scan and nothing that was refused.
  auto log = peer_->requests();
  std::vector<std::string> seen;
  for (const auto& q : log) seen.push_back(q["method"].get<std::string>() + " " + q["target"].get<std::string>());
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /eSCL/ScannerCapabilities", "GET /eSCL/ScannerStatus",
                                            "POST /eSCL/ScanJobs", "GET /eSCL/ScannerStatus",
                                            "GET /eSCL/ScanJobs/7/NextDocument", "GET /eSCL/ScannerStatus",
                                            "DELETE /eSCL/ScanJobs/7", "GET /eSCL/ScanJobs/7/NextDocument",
                                            "GET /eSCL", "POST /eSCL/Settings", "GET /eSCL/ScannerStatus"}));
  ASSERT_EQ(log.size(), 11u);
  EXPECT_EQ(header(log[2], "Content-Type"), "text/xml");
  EXPECT_TRUE(log[2]["body"].get<std::string>().starts_with(R"(<?xml version="1.0" encoding="UTF-8"?><scan:ScanSettings )"))
      << log[2]["body"];
  EXPECT_EQ(log[9]["body_len"], 65536);
  for (const auto& q : log) {
    EXPECT_EQ(header(q, "Host"), peer_at());
    EXPECT_EQ(header(q, "User-Agent"), "Veltrane-desktop/0.11.0");
  }
}

TEST_F(LanPeersE2e, AgentNamesResolveThroughTheHostsFileAndASilentAgentEnds) {
  ASSERT_GT(peer_->port(), 0);
  auto r = run_page("agent");
  ASSERT_TRUE(r) << err();
  SCOPED_TRACE(r->dump(1));

  // A name that the hosts file gives only a local address is read from that address, by name.
  EXPECT_EQ((*r)["named"], json({{"status", 200}, {"devices", true}}));
  // One local and one public address: refused, and nothing was sent to the local one.
  EXPECT_EQ((*r)["mixed"]["error"], "not_allowed: that is not an address on your local network");
  // An agent that never answers ends at the request's time limit of 15 s.
  EXPECT_TRUE((*r)["silent"]["error"].get<std::string>().starts_with("network: "));
  EXPECT_GE((*r)["silent"]["ms"].get<double>(), 14900);

  std::set<std::string> seen;
  for (const auto& q : peer_->requests()) seen.insert(q["target"].get<std::string>() + " " + header(q, "Host"));
  EXPECT_EQ(seen, (std::set<std::string>{"/probe agent.lan", "/silent/current 10.231.1.2"}));
}

}  // namespace
