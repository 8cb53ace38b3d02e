// Live-session offers over real mDNS: namespace "a" runs a private avahi-daemon that the
// commands talk to, namespace "b" the python3-zeroconf peer, joined by a veth pair.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <regex>
#include <thread>
#include <utility>

#include "live/live_mdns.h"
#include "net/offered_addresses.h"
#include "support/mdns_daemon.h"
#include "support/veth_pair.h"

namespace vt::live {
namespace {

using namespace std::chrono_literals;
using vt::testing::InNamespace;
using vt::testing::MdnsDaemon;
using vt::testing::VethPair;
using vt::testing::ZeroconfPeer;

class LiveMdnsNet : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lan = vt::testing::private_mdns_lan();
    if (!lan.daemon) GTEST_SKIP() << lan.why_not;
    pair_ = std::move(lan.pair);
    daemon_ = std::move(lan.daemon);
    // The offer's addresses are those of the namespace the daemon serves.
    live.lan_addrs = [this] {
      InNamespace in(pair_->a());
      return net::lan_ipv4_addrs();
    };
    live.stop_delay = 0ms;
    WindowSession s;
    s.app = "cad";
    ServerHandle h;
    h.addr = {boost::asio::ip::address_v4::any(), 40123};
    s.server = h;
    live.window_sessions["app-cad-1"] = std::move(s);
  }
  void TearDown() override { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

  static AdArgs tag(std::string t, std::optional<std::uint64_t> ms = {}) {
    return AdArgs{std::move(t), std::nullopt, "", ms};
  }

  std::unique_ptr<VethPair> pair_;
  std::unique_ptr<MdnsDaemon> daemon_;
  LiveSessions live{"/srv/site", true};
};

TEST_F(LiveMdnsNet, ZeroconfResolvesTheOfferAndSeesItGo) {
  ZeroconfPeer peer(pair_->b(), pair_->b_ip());
  ASSERT_EQ(peer.ask({{"op", "watch"}, {"type", "_vtbrevan._tcp.local."}})["ok"], true);
  auto ad = vt_live_advertise(live, "app-cad-1", tag("ab"));
  ASSERT_TRUE(ad) << ad.error() << daemon_->log();

  auto got = peer.ask({{"op", "resolve"}, {"type", "_vtbrevan._tcp.local."}, {"name", "AB._vtbrevan._tcp.local."}});
  ASSERT_EQ(got["found"], true) << got.dump() << peer.log();
  EXPECT_EQ(got["port"], 40123);
  EXPECT_EQ(got["addresses"], nlohmann::json::array({pair_->a_ip()}));
  EXPECT_EQ(got["txt"], nlohmann::json({{"app", "cad"}}));
  EXPECT_TRUE(std::regex_match(got["server"].get<std::string>(), std::regex("vtbrevan-[0-9a-f]{8}\\.local\\.")))
      << got["server"];

  // A room is announced by its digest only.
  ASSERT_TRUE(vt_live_advertise(live, "app-cad-1", AdArgs{{}, "abcdefgh", "", {}}));
  auto digest = peer.ask({{"op", "resolve"}, {"type", "_vtbrevan._tcp.local."}, {"name", "YB8Q74P0._vtbrevan._tcp.local."}});
  EXPECT_EQ(digest["found"], true) << digest.dump();
  auto room = peer.ask(
      {{"op", "resolve"}, {"type", "_vtbrevan._tcp.local."}, {"name", "ABCDEFGH._vtbrevan._tcp.local."}, {"timeout", 500}});
  EXPECT_EQ(room["found"], false) << room.dump();

  // The window's own browse finds its own offer like any other.
  auto own = vt_live_browse(live, "main", tag("ab"));
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(own->dump(), R"([{"addr":")" + pair_->a_ip() + R"(","port":40123,"app":"cad"}])");

  ASSERT_TRUE(vt_live_unadvertise(live, "app-cad-1", tag("ab")));
  auto gone = peer.ask({{"op", "wait_gone"}, {"name", "AB._vtbrevan._tcp.local."}, {"timeout", 5000}});
  EXPECT_EQ(gone["gone"], true) << peer.log();

  // The session's end withdraws the rest.
  end_window_session(live, "app-cad-1");
  auto rest = peer.ask({{"op", "wait_gone"}, {"name", "YB8Q74P0._vtbrevan._tcp.local."}, {"timeout", 5000}});
  EXPECT_EQ(rest["gone"], true) << peer.log();
}

TEST_F(LiveMdnsNet, BrowsingAZeroconfOfferInAddressOrderAlsoWhenBrowsesOverlap) {
  ZeroconfPeer peer(pair_->b(), pair_->b_ip());
  auto ok = peer.ask({{"op", "announce"},
                      {"type", "_vtbrevan._tcp.local."},
                      {"name", "CD._vtbrevan._tcp.local."},
                      {"port", 5000},
                      {"server", "peer-cd.local."},
                      {"addresses", {"192.168.1.7", "fe80::1", "10.0.0.2", "8.8.8.8", "fd00::1"}},
                      {"txt", {{"app", "viewer"}}}});
  ASSERT_EQ(ok["ok"], true) << ok.dump();
  const std::string want =
      R"([{"addr":"10.0.0.2","port":5000,"app":"viewer"},{"addr":"192.168.1.7","port":5000,"app":"viewer"},)"
      R"({"addr":"8.8.8.8","port":5000,"app":"viewer"},{"addr":"fd00::1","port":5000,"app":"viewer"}])";
  auto rows = vt_live_browse(live, "app-cad-1", tag("cd", 5000));
  ASSERT_TRUE(rows) << rows.error() << daemon_->log();
  EXPECT_EQ(rows->dump(), want);

  // Two browses at once on the one daemon: each finds it.
  auto one = std::async(std::launch::async, [&] { return vt_live_browse(live, "main", tag("cd", 5000)); });
  auto two = std::async(std::launch::async, [&] { return vt_live_browse(live, "app-cad-1", tag("CD", 5000)); });
  auto r1 = one.get(), r2 = two.get();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->dump(), want);
  EXPECT_EQ(r2->dump(), want);

  // Nothing under another tag: the shortest browse time, then an empty answer.
  const auto start = std::chrono::steady_clock::now();
  auto none = vt_live_browse(live, "main", tag("zz", 0));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dump(), "[]");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  // A name another host holds already: the daemon's probe meets it and the offer is refused.
  auto clash = vt_live_advertise(live, "app-cad-1", tag("cd"));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().rfind("mdns: ", 0), 0u) << clash.error();
  EXPECT_TRUE(live.window_sessions["app-cad-1"].offers.empty());
}

// Avahi often reports every A record of a host, and that it has said all it knows of them,
// before any AAAA record: a browse must wait for each record type to be done.
TEST_F(LiveMdnsNet, TwentyBrowsesInARowEachAnswerEveryAddressOfAnIpv4AndIpv6Offer) {
  ZeroconfPeer peer(pair_->b(), pair_->b_ip());
  auto ok = peer.ask({{"op", "announce"},
                      {"type", "_vtbrevan._tcp.local."},
                      {"name", "EF._vtbrevan._tcp.local."},
                      {"port", 5001},
                      {"server", "peer-ef.local."},
                      {"addresses", {"192.168.1.7", "fd00::1", "10.0.0.2", "fe80::1", "8.8.8.8", "2001:db8::5"}},
                      {"txt", {{"app", "viewer"}}}});
  ASSERT_EQ(ok["ok"], true) << ok.dump();
  std::string want = "[";
  for (const char* a : {"10.0.0.2", "192.168.1.7", "8.8.8.8", "2001:db8::5", "fd00::1"})
    want += std::string(want.size() > 1 ? "," : "") + R"({"addr":")" + a + R"(","port":5001,"app":"viewer"})";
  want += "]";
  for (int i = 0; i < 20; ++i) {
    auto rows = vt_live_browse(live, "main", tag("ef", 5000));
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows->dump(), want) << "browse " << i;
  }
}

// The daemon restarts under a window that advertises: while it is away offers and browses
// answer "mdns: ", and when it returns the window's offer is back on the network and a browse
// that was running before lists peers again, all on the client the window had.
TEST_F(LiveMdnsNet, TheOfferAndARunningBrowseComeBackWhenTheDaemonRestarts) {
  ZeroconfPeer peer(pair_->b(), pair_->b_ip());
  ASSERT_EQ(peer.ask({{"op", "watch"}, {"type", "_vtbrevan._tcp.local."}})["ok"], true);
  ASSERT_TRUE(vt_live_advertise(live, "app-cad-1", tag("ab")));
  auto seen = peer.ask({{"op", "resolve"}, {"type", "_vtbrevan._tcp.local."}, {"name", "AB._vtbrevan._tcp.local."}});
  ASSERT_EQ(seen["found"], true) << seen.dump() << peer.log();
  ASSERT_EQ(peer.ask({{"op", "announce"},
                      {"type", "_vtbrevan._tcp.local."},
                      {"name", "GH._vtbrevan._tcp.local."},
                      {"port", 5002},
                      {"server", "peer-gh.local."},
                      {"addresses", {pair_->b_ip()}}})["ok"],
            true);

  auto mdns = live_mdns(live);
  ASSERT_TRUE(mdns) << mdns.error();
  auto browse = (*mdns)->browse("_vtbrevan._tcp.local.");
  ASSERT_TRUE(browse) << browse.error();
  auto finds_peer = [&](std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      auto s = (*browse)->next(std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (s && s->full_name == "GH._vtbrevan._tcp.local.") return true;
    }
    return false;
  };
  ASSERT_TRUE(finds_peer(10s));

  daemon_->stop_daemon();
  EXPECT_EQ(peer.ask({{"op", "wait_gone"}, {"name", "AB._vtbrevan._tcp.local."}, {"timeout", 5000}})["gone"], true)
      << "the daemon withdrew the offer as it stopped";
  // The client notices the daemon's going through the bus, which takes a moment.
  Status away = {};
  for (int i = 0; i < 100 && away; ++i) {
    std::this_thread::sleep_for(50ms);
    away = vt_live_advertise(live, "app-cad-1", tag("cd"));
  }
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().rfind("mdns: ", 0), 0u) << away.error();
  auto rows = vt_live_browse(live, "main", tag("gh"));
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().rfind("mdns: ", 0), 0u) << rows.error();
  EXPECT_EQ(live.window_sessions["app-cad-1"].offers, std::vector<std::string>{"AB._vtbrevan._tcp.local."});

  daemon_->start_daemon();
  const auto back = std::chrono::steady_clock::now();
  auto again = peer.ask(
      {{"op", "resolve"}, {"type", "_vtbrevan._tcp.local."}, {"name", "AB._vtbrevan._tcp.local."}, {"timeout", 10000}});
  EXPECT_EQ(again["found"], true) << again.dump() << daemon_->log();
  EXPECT_LT(std::chrono::steady_clock::now() - back, 10s);
  EXPECT_EQ(again["port"], 40123);
  EXPECT_TRUE(finds_peer(10s)) << "the browse from before the restart lists the peer again";
  browse->reset();

  // The same client serves new offers and browses.
  ASSERT_TRUE(vt_live_advertise(live, "app-cad-1", tag("cd"))) << daemon_->log();
  auto found = vt_live_browse(live, "main", tag("gh", 5000));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->dump(), R"([{"addr":")" + pair_->b_ip() + R"(","port":5002,"app":""}])");
  EXPECT_EQ(*mdns, live_mdns_if_any(live));
}

TEST_F(LiveMdnsNet, WithoutTheDaemonOffersAndBrowsesAnswerMdns) {
  daemon_->stop_daemon();
  auto ad = vt_live_advertise(live, "app-cad-1", tag("ab"));
  ASSERT_FALSE(ad);
  EXPECT_EQ(ad.error().rfind("mdns: ", 0), 0u) << ad.error();
  auto rows = vt_live_browse(live, "main", tag("ab"));
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().rfind("mdns: ", 0), 0u) << rows.error();
  // No bus at all reads the same way.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vt-bus", 1);
  auto none = platform::avahi_mdns();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().rfind("mdns: ", 0), 0u) << none.error();
  EXPECT_TRUE(live_mdns_if_any(live) == nullptr);
}

}  // namespace
}  // namespace vt::live
