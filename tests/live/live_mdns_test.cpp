// Offering and finding live sessions by mDNS over the scripted daemon: names, gates, the
// offers a window holds, the browse's rows and its time.
#include <gtest/gtest.h>

#include <regex>

#include "live/live_mdns.h"

namespace vt::live {
namespace {

using namespace std::chrono_literals;
using net::IpAddr;
using platform::MdnsResolved;
using platform::ScriptedMdns;

// Throws on text that is no address, so a typo in a case fails the test instead of comparing a
// wrong value.
IpAddr ip(const char* text) { return boost::asio::ip::make_address(text); }

TEST(LiveTagName, TagsAndRooms) {
  struct Case {
    std::optional<std::string> tag, room;
    std::string expect;
  };
  // Names come out in upper case. Eight characters of five bits each hold the 40 bits of a room's
  // digest, and both spellings of the room give the same name, so case is levelled before hashing.
  // An empty room counts as present and fails, even beside a good tag.
  const Case cases[] = {
      {"ab", {}, "AB"},
      {"abcdefgh", {}, "ABCDEFGH"},
      {"Zz", {}, "ZZ"},
      {"abc", {}, "bad tag"},
      {"", {}, "bad tag"},
      {{}, {}, "bad tag"},
      {"IO", {}, "bad tag"},  // no look-alike folding
      {"AL", {}, "bad tag"},
      {"U1", {}, "bad tag"},
      {"a-", {}, "bad tag"},
      {"ab", "", "bad room"},  // a present room wins over the tag
      {{}, "abcdefg", "bad room"},
      {{}, "abcdefgi", "bad room"},
      {{}, "abcdefghj", "bad room"},
      // The digest's first 40 bits in the invite alphabet (worked out apart from this code).
      {{}, "ABCDEFGH", "YB8Q74P0"},
      {"ab", "abcdefgh", "YB8Q74P0"},
  };
  for (const auto& c : cases) {
    auto name = live_tag_name(c.tag, c.room);
    // Name and error text share one expected column, so a case that should fail cannot pass by
    // yielding some name.
    EXPECT_EQ(name ? *name : name.error(), c.expect) << c.tag.value_or("<none>") << " / " << c.room.value_or("<none>");
  }
}

TEST(BrowseAddrOrder, FamilyThenPrivateThenValue) {
  std::vector<IpAddr> addrs = {ip("192.168.1.7"), ip("fe80::1"), ip("10.0.0.2"), ip("8.8.8.8"), ip("fd00::1")};
  sort_browse_addrs(addrs);
  std::vector<std::string> got;
  for (auto& a : addrs) got.push_back(net::addr_text(a));
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.2", "192.168.1.7", "8.8.8.8", "fd00::1", "fe80::1"}));

  struct Case {
    const char *a, *b;
    bool before;
  };
  const Case cases[] = {
      {"10.0.0.5", "192.168.1.20", true},  {"192.168.1.20", "172.32.0.1", true}, {"172.31.0.1", "11.0.0.1", true},
      {"172.15.0.1", "172.16.0.1", false}, {"9.0.0.1", "fd00::1", true},         {"::1", "fd00::1", true},
      {"10.0.0.1", "10.0.0.1", false},     {"255.255.255.255", "::", true},
  };
  for (const auto& c : cases) EXPECT_EQ(browse_addr_order(ip(c.a), ip(c.b)), c.before) << c.a << " < " << c.b;
}

TEST(ReadAdArgs, NullsAndTypes) {
  // A null reads as an absent argument and an unknown key is ignored.
  auto a = read_ad_args(shell::Json{{"tag", nullptr}, {"room", nullptr}, {"ms", nullptr}, {"other", 1}}, "vt_live_browse");
  ASSERT_TRUE(a) << a.error();
  EXPECT_FALSE(a->tag || a->room || a->ms);
  EXPECT_EQ(a->app, "");
  auto b = read_ad_args(shell::Json{{"room", ""}, {"app", "cad"}, {"ms", 7}}, "vt_live_browse");
  ASSERT_TRUE(b);
  // An empty room must not be folded into an absent one: live_tag_name refuses it, whereas an
  // absent room would let the tag through.
  EXPECT_EQ(b->room, std::optional<std::string>(""));
  EXPECT_EQ(b->ms, std::optional<std::uint64_t>(7));
  auto c = read_ad_args(shell::Json{{"tag", 5}}, "vt_live_advertise");
  ASSERT_FALSE(c);
  // The error names the command it was given, so the caller can tell which call was malformed.
  EXPECT_NE(c.error().find("vt_live_advertise"), std::string::npos) << c.error();
  // The time is unsigned, so a negative number is refused rather than wrapped into a huge wait.
  EXPECT_FALSE(read_ad_args(shell::Json{{"ms", -1}}, "vt_live_browse"));
  EXPECT_FALSE(read_ad_args(shell::Json::array(), "vt_live_browse"));
}

// Runs the live commands against a scripted daemon by replacing the hooks of LiveSessions: the
// daemon factory, the browse clock, the network addresses and the stop delay. The hooks read the
// fixture's members when called, so a test can change addrs or no_daemon between two commands.
class LiveMdnsTest : public ::testing::Test {
 protected:
  LiveMdnsTest() {
    live.make_mdns = [this]() -> Result<std::shared_ptr<platform::Mdns>> {
      // Counted before the failure check, so made holds the attempts and not just the successes.
      ++made;
      if (no_daemon) return err("mdns: Daemon not running");
      return std::shared_ptr<platform::Mdns>(mdns);
    };
    // Browse time is the script's own time, which lets the tests check waits of seconds exactly
    // through waited().
    live.browse_clock = [this] { return mdns->now(); };
    live.lan_addrs = [this] { return addrs; };
    // With no delay, a test can check for the withdrawal right after it ends a session.
    live.stop_delay = 0ms;
  }
  // Gives a window a session whose server is only an address and port; nothing listens. The port
  // is what an offer must carry. A second call for the same window replaces its session, offers
  // included.
  void host(const std::string& window, std::uint16_t port = 40123) {
    WindowSession s;
    s.app = "cad";
    ServerHandle h;
    h.addr = {boost::asio::ip::address_v4::loopback(), port};
    s.server = h;
    live.window_sessions[window] = std::move(s);
  }
  // What the window itself records as offered, as opposed to mdns->offers(), which is what the
  // daemon holds. The tests compare both, since a refused offer must appear in neither. An unknown
  // window gives an empty list.
  std::vector<std::string> offers(const std::string& window) {
    std::lock_guard lock(live.window_sessions_mu);
    auto it = live.window_sessions.find(window);
    return it == live.window_sessions.end() ? std::vector<std::string>{} : it->second.offers;
  }
  static AdArgs tag(std::string t, std::string app = "") { return AdArgs{std::move(t), std::nullopt, std::move(app), {}}; }
  // Success reads as "null" and failure as its error text, so a single comparison covers either
  // outcome.
  std::string advertise(const std::string& window, const AdArgs& a) {
    auto s = vt_live_advertise(live, window, a);
    return s ? "null" : s.error();
  }

  std::shared_ptr<ScriptedMdns> mdns = std::make_shared<ScriptedMdns>();
  LiveSessions live{"/srv/site", true};
  std::vector<std::string> addrs{"10.231.1.1", "192.168.5.9"};
  int made = 0;
  bool no_daemon = false;
};

// Each step removes one reason for refusal and meets the next: suite, kind of window, tag,
// session, app, address, daemon, and last the registration itself.
TEST_F(LiveMdnsTest, RefusalsComeInOrderAndLeaveNoOffer) {
  host("app-cad-1");
  LiveSessions off{"/srv/site", false};
  EXPECT_EQ(vt_live_advertise(off, "app-cad-1", tag("ab")).error(), "off: not the suite");
  EXPECT_EQ(vt_live_browse(off, "main", tag("ab")).error(), "off: not the suite");
  EXPECT_EQ(advertise("main", tag("ab")), "not_allowed: app windows only");
  EXPECT_EQ(vt_live_unadvertise(live, "main", tag("ab")).error(), "not_allowed: app windows only");
  // The main window may browse but not advertise; the account window may do neither.
  EXPECT_EQ(vt_live_browse(live, "account", tag("ab")).error(), "not_allowed: app windows only");
  EXPECT_EQ(advertise("app-cad-1", tag("abc")), "bad tag");
  EXPECT_EQ(vt_live_browse(live, "main", tag("IO")).error(), "bad tag");
  EXPECT_EQ(vt_live_unadvertise(live, "app-cad-1", AdArgs{"ab", "", "", {}}).error(), "bad room");
  EXPECT_EQ(advertise("app-cad-2", tag("ab")), "error: no session in this window");
  // The app argument is checked against the session's own app, "cad"; left empty, as in the other
  // calls, it is not compared.
  EXPECT_EQ(advertise("app-cad-1", tag("ab", "viewer")), "not_allowed: another app");
  addrs.clear();
  EXPECT_EQ(advertise("app-cad-1", tag("ab")), "offline: no network address");
  // Must stay ahead of the no_daemon steps, which do reach the factory.
  EXPECT_EQ(made, 0) << "no daemon is made for a refused command";
  addrs = {"10.231.1.1"};
  no_daemon = true;
  EXPECT_EQ(advertise("app-cad-1", tag("ab", "cad")), "mdns: Daemon not running");
  EXPECT_EQ(vt_live_browse(live, "main", tag("ab")).error(), "mdns: Daemon not running");
  EXPECT_TRUE(offers("app-cad-1").empty());
  no_daemon = false;
  mdns->fail_next_register("Not permitted");
  EXPECT_EQ(advertise("app-cad-1", tag("ab")), "mdns: Not permitted");
  mdns->fail_next_browse("Bad state");
  EXPECT_EQ(vt_live_browse(live, "main", tag("ab")).error(), "mdns: Bad state");
  EXPECT_TRUE(offers("app-cad-1").empty());
  // The count is one for the advertise and one for the browse while no_daemon was set, then one
  // for the advertise that got a daemon but failed to register. The last browse used that same
  // daemon.
  EXPECT_EQ(made, 3) << "a failed creation is tried again, a made daemon kept";
}

TEST_F(LiveMdnsTest, AnOfferCarriesTheSessionAndIsHeldOnce) {
  host("app-cad-1");
  ASSERT_EQ(advertise("app-cad-1", tag("ab")), "null");
  // A copy of the daemon's offers, so the reference taken into it stays valid while later commands
  // change the daemon.
  auto all = mdns->offers();
  ASSERT_EQ(all.size(), 1u);
  const auto& offer = all.begin()->second;
  EXPECT_EQ(all.begin()->first, "AB._vtbrevan._tcp.local.");
  EXPECT_EQ(offer.port, 40123);
  EXPECT_EQ(offer.addresses, addrs);
  EXPECT_EQ(offer.txt, (std::vector<std::pair<std::string, std::string>>{{"app", "cad"}}));
  EXPECT_TRUE(std::regex_match(offer.host, std::regex("vtbrevan-[0-9a-f]{8}\\.local\\.")));
  const std::string first_host = offer.host;

  // Again from the same window: replaced under a new host name, still one entry.
  ASSERT_EQ(advertise("app-cad-1", tag("AB", "cad")), "null");
  // The tag was given as "AB" this time and still replaced the offer made as "ab": offers are
  // matched by the finished name, not by the text passed in.
  EXPECT_NE(mdns->offers().at("AB._vtbrevan._tcp.local.").host, first_host);
  EXPECT_EQ(offers("app-cad-1"), std::vector<std::string>{"AB._vtbrevan._tcp.local."});

  // A room is offered under its digest, never itself.
  ASSERT_EQ(advertise("app-cad-1", AdArgs{{}, "abcdefgh", "", {}}), "null");
  EXPECT_EQ(offers("app-cad-1"), (std::vector<std::string>{"AB._vtbrevan._tcp.local.", "YB8Q74P0._vtbrevan._tcp.local."}));
  for (const auto& [name, o] : mdns->offers()) EXPECT_EQ(name.find("ABCDEFGH"), std::string::npos);

  // Another window's offer of the same name collides.
  host("app-cad-2");
  // The daemon refuses this one, not the window's own list, and a refusal must leave that list
  // empty.
  EXPECT_EQ(advertise("app-cad-2", tag("ab")), "mdns: Local name collision");
  EXPECT_TRUE(offers("app-cad-2").empty());

  ASSERT_TRUE(vt_live_unadvertise(live, "app-cad-1", tag("ab")));
  ASSERT_TRUE(vt_live_unadvertise(live, "app-cad-1", tag("ab")));  // answered null, daemon untouched
  // The log grows only when the daemon is really asked, so a single entry after two calls shows
  // that the second stopped at the window's own list.
  EXPECT_EQ(mdns->unregistered(), std::vector<std::string>{"AB._vtbrevan._tcp.local."});
  // Another window cannot withdraw an offer it does not hold, and asking is still a success.
  ASSERT_TRUE(vt_live_unadvertise(live, "app-cad-2", tag("ab")));  // never offered there
  EXPECT_EQ(mdns->unregistered().size(), 1u);

  // The end of the session withdraws what is left, at once.
  end_window_session(live, "app-cad-1");
  // The log is cumulative: the first name is from the explicit withdrawal above, and only the
  // second comes from the session's end.
  EXPECT_EQ(mdns->unregistered(),
            (std::vector<std::string>{"AB._vtbrevan._tcp.local.", "YB8Q74P0._vtbrevan._tcp.local."}));
  EXPECT_TRUE(mdns->offers().empty());
}

// Withdrawing never needs a daemon when nothing was offered, so neither command may create one. A
// window without a session also succeeds here, where advertising from it would be an error.
TEST_F(LiveMdnsTest, UnadvertiseBeforeAnyDaemonIsNull) {
  host("app-cad-1");
  EXPECT_TRUE(vt_live_unadvertise(live, "app-cad-1", tag("ab")));
  EXPECT_TRUE(vt_live_unadvertise(live, "app-cad-9", tag("ab")));
  end_window_session(live, "app-cad-1");
  EXPECT_EQ(made, 0);
}

// A resolved service as a peer would announce it, always on port 5000 so that the expected rows
// differ only in address and app.
MdnsResolved service(std::string name, std::vector<const char*> addrs, std::string app = "cad") {
  MdnsResolved s;
  s.full_name = std::move(name);
  s.port = 5000;
  for (auto* a : addrs) s.addresses.push_back(ip(a));
  s.txt = {{"app", std::move(app)}};
  return s;
}

// All four services are announced before the browse starts, and it takes them in that order. The
// second matches the tag despite its mixed case but has no usable address, so the browse goes on
// instead of answering with an empty list.
TEST_F(LiveMdnsTest, BrowseAnswersTheFirstUsableMatchInAddressOrder) {
  mdns->announce(service("XY._vtbrevan._tcp.local.", {"10.9.9.9"}));                // another tag
  mdns->announce(service("cd._VTBREVAN._tcp.local.", {"fe80::7"}));                 // link-local only
  mdns->announce(service("CD._vtbrevan._tcp.local.", {"192.168.1.7", "fe80::1", "10.0.0.2", "8.8.8.8", "fd00::1"}));
  mdns->announce(service("CD._vtbrevan._tcp.local.", {"10.1.1.1"}, "late"));       // after the answer
  auto rows = vt_live_browse(live, "main", tag("cd"));
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->dump(), R"([{"addr":"10.0.0.2","port":5000,"app":"cad"},{"addr":"192.168.1.7","port":5000,"app":"cad"},)"
                          R"({"addr":"8.8.8.8","port":5000,"app":"cad"},{"addr":"fd00::1","port":5000,"app":"cad"}])");
  EXPECT_EQ(mdns->waited(), 0ms) << "answered without waiting out the time";
  EXPECT_EQ(mdns->browses_running(), 0) << "the browse stops before the answer";

  // No "app", or one that is not text, reads as "".
  ScriptedMdns& m = *mdns;
  MdnsResolved bare = service("EF._vtbrevan._tcp.local.", {"10.2.2.2"});
  // These bytes are not valid UTF-8 and so cannot stand in JSON text; the row keeps its address
  // and only the app is blanked.
  bare.txt = {{"app", std::string("\xff\xfe")}};
  m.announce(bare);
  auto ef = vt_live_browse(live, "app-cad-1", tag("ef"));
  ASSERT_TRUE(ef);
  EXPECT_EQ(ef->dump(), R"([{"addr":"10.2.2.2","port":5000,"app":""}])");
}

TEST_F(LiveMdnsTest, BrowseTimeWhenNothingIsFound) {
  struct Case {
    std::optional<std::uint64_t> ms;
    std::chrono::milliseconds waited;
  };
  // An absent time means 1500 ms, and a given one is held between 100 and 5000 ms: 0 becomes 100,
  // 101 stays as it is, and 60000 becomes 5000.
  const Case cases[] = {{{}, 1500ms}, {0, 100ms}, {100, 100ms}, {101, 101ms}, {4999, 4999ms}, {60000, 5000ms}};
  for (const auto& c : cases) {
    // The waited time adds up over all browses of the daemon, so each case measures the
    // difference.
    auto before = mdns->waited();
    auto rows = vt_live_browse(live, "main", AdArgs{"zz", {}, "", c.ms});
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows->dump(), "[]");
    EXPECT_EQ(mdns->waited() - before, c.waited) << (c.ms ? std::to_string(*c.ms) : "absent");
  }
  // A browse that runs out of time must be stopped too, not just one that finds a match.
  EXPECT_EQ(mdns->browses_running(), 0);
}

}  // namespace
}  // namespace vt::live
