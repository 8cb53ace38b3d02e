// The relay client against the relay stand-in: the link, its notices, the channels both ways,
// the back-off, the close codes and stopping.
#include <dirent.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "live/relay/relay_rig.h"
#include "support/scratch_dir.h"

using namespace vt::live;
using namespace vt::net;
using namespace vt::live::testing;
using namespace std::chrono_literals;
using vt::Bytes;

namespace {

int count_entries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// SSL_CERT_FILE for one test.
class CertFile {
 public:
  explicit CertFile(const std::filesystem::path& ca) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  }
  ~CertFile() {
    if (old_)
      ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
    else
      ::unsetenv("SSL_CERT_FILE");
  }

 private:
  std::optional<std::string> old_;
};

// The server's output queue of a connection the client opened.
Sender<vt::live::ConnOut> out_of(LiveEvent e) {
  EXPECT_EQ(e.kind, LiveEvent::Kind::open);
  EXPECT_EQ(e.via, "relay");
  EXPECT_FALSE(e.local);
  return std::move(e.out);
}

}  // namespace

// Over a plain socket and over TLS with the test CA: the hello byte for byte, the relay's
// text messages, and the link staying up after "closed".
class RelayLinkTest : public ::testing::TestWithParam<bool> {};

TEST_P(RelayLinkTest, HelloAndTheRelaysTextMessages) {
  const bool tls = GetParam();
  vt::testing::ScratchDir dir("vt-relay-");
  std::optional<vt::testing::TestCa> ca;
  std::optional<vt::testing::TestCa::Leaf> leaf;
  std::optional<CertFile> trust;
  if (tls) {
    ca.emplace(dir.path() / "ca");
    leaf = ca->issue("relay", "localhost");
    trust.emplace(ca->cert());
  }
  RelayStandIn relay(leaf ? &*leaf : nullptr);
  ClientRig rig;
  const std::string ticket = "tk\"q\\b\nend";
  rig.start(host_url(relay.port(), tls, tls ? "localhost" : "127.0.0.1"), ticket);

  auto upgrade = relay.take("upgrade");
  // A plain upgrade request: no headers beyond the WebSocket handshake's own.
  EXPECT_EQ(upgrade.at("headers"), Json({"connection", "host", "sec-websocket-key", "sec-websocket-version", "upgrade"}));
  auto hello = relay.take("hello");
  EXPECT_EQ(hello.at("hex"), hex_of(std::string(R"({"t":"host","ticket":"tk\"q\\b\u000aend"})")));
  EXPECT_EQ(hello.at("ticket"), ticket);
  EXPECT_EQ(rig.next(), "relay state=ready room=ABCDEFGH");

  relay.op({{"op", "text"}, {"data", R"({"t":"ready"})"}});
  EXPECT_EQ(rig.next(), "relay state=ready room=");
  // Unknown kinds, messages without "t" and text that is not JSON are passed over.
  relay.op({{"op", "text"}, {"data", R"({"t":"welcome","room":"X"})"}});
  relay.op({{"op", "text"}, {"data", R"({"room":"X"})"}});
  relay.op({{"op", "text"}, {"data", "not json"}});
  relay.op({{"op", "text"}, {"data", R"({"t":"closed","reason":"maintenance at 9"})"}});
  EXPECT_EQ(rig.next(), "relay state=closing reason=maintenance at 9");
  relay.op({{"op", "text"}, {"data", R"({"t":"closed"})"}});
  EXPECT_EQ(rig.next(), "relay state=closing reason=");
  // The link is still up and carries channels.
  relay.op({{"op", "open"}, {"channel", 7}});
  EXPECT_EQ(rig.next(), "open 1");
  EXPECT_TRUE(relay.untaken("host_closed").empty());
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, RelayLinkTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Tls" : "Plain"; });

TEST(RelayClient, AnUntrustedCertificateIsAFailedAttempt) {
  vt::testing::ScratchDir dir("vt-relay-");
  vt::testing::TestCa ca(dir.path() / "ca");
  vt::testing::TestCa other(dir.path() / "other");
  auto leaf = ca.issue("relay", "127.0.0.1");
  CertFile trust(other.cert());
  RelayStandIn relay(&leaf);
  ClientRig rig;
  rig.start(host_url(relay.port(), true), "ticket");
  auto first = rig.next();
  EXPECT_TRUE(first.starts_with("relay state=reconnecting error=")) << first;
  EXPECT_NE(first.find("certificate"), std::string::npos) << first;
  EXPECT_EQ(rig.next(), "relay state=reconnecting");
}

TEST(RelayClient, ChannelKindsBothWays) {
  RelayStandIn relay;
  ClientRig rig;
  rig.start(host_url(relay.port()), "ticket");
  EXPECT_EQ(rig.next(), "relay state=ready room=ABCDEFGH");

  relay.op({{"op", "open"}, {"channel", 7}});
  auto out = out_of(rig.next_event());
  relay.op({{"op", "data"}, {"channel", 7}, {"hex", "616263"}});
  EXPECT_EQ(rig.next(), "frame 1 616263");
  // Ignored: data for a channel never opened, a short message, an unknown kind.
  relay.op({{"op", "data"}, {"channel", 8}, {"hex", "ff"}});
  relay.op({{"op", "binary"}, {"hex", "00000007"}});
  relay.op({{"op", "binary"}, {"hex", "090000000761"}});
  relay.op({{"op", "data"}, {"channel", 7}, {"hex", ""}});
  EXPECT_EQ(rig.next(), "frame 1 ");

  // The server's frames go out on channel 7, in order.
  out.send(ConnOut::frame({1, 2}));
  out.send(ConnOut::frame({3}));
  EXPECT_EQ(relay.take("binary").at("hex"), "00000000070102");
  EXPECT_EQ(relay.take("binary").at("hex"), "000000000703");

  relay.op({{"op", "gone"}, {"channel", 7}});
  EXPECT_EQ(rig.next(), "closed 1");
  relay.op({{"op", "gone"}, {"channel", 7}});
  relay.op({{"op", "open"}, {"channel", 9}});
  EXPECT_EQ(rig.next(), "open 2");  // nothing came between: the second kind 2 was ignored
  // The gone channel's queue takes nothing more.
  EXPECT_FALSE(out.send(ConnOut::frame({4})));
}

TEST(RelayClient, AReusedChannelClosesItsOldConnectionFirstAndKeepsItsFramesApart) {
  RelayStandIn relay;
  ClientRig rig;
  rig.start(host_url(relay.port()), "ticket");
  EXPECT_EQ(rig.next(), "relay state=ready room=ABCDEFGH");

  relay.op({{"op", "open"}, {"channel", 7}});
  auto old_out = out_of(rig.next_event());
  relay.op({{"op", "open"}, {"channel", 7}});
  EXPECT_EQ(rig.next(), "closed 1");
  auto new_out = out_of(rig.next_event());

  // The old joiner's frames and close no longer reach the channel, now the new joiner's.
  EXPECT_FALSE(old_out.send(ConnOut::frame({0xDE, 0xAD})));
  EXPECT_FALSE(old_out.send(ConnOut::close("old")));
  new_out.send(ConnOut::frame({0x0B}));
  EXPECT_EQ(relay.take("binary").at("hex"), "00000000070b");
  relay.op({{"op", "data"}, {"channel", 7}, {"hex", "0c"}});
  EXPECT_EQ(rig.next(), "frame 2 0c");
  // The new joiner keeps its channel: the relay saw nothing else from the host.
  relay.op({{"op", "drop"}});
  EXPECT_EQ(rig.next(), "closed 2");
  EXPECT_EQ(rig.next(), "relay state=reconnecting");
  EXPECT_TRUE(relay.untaken("binary").empty());
}

TEST(RelayClient, TheServersCloseSendsGoneOnceAndAnEndedQueueSendsNothing) {
  RelayStandIn relay;
  ClientRig rig;
  rig.start(host_url(relay.port()), "ticket");
  EXPECT_EQ(rig.next(), "relay state=ready room=ABCDEFGH");

  relay.op({{"op", "open"}, {"channel", 7}});
  auto out7 = out_of(rig.next_event());
  relay.op({{"op", "open"}, {"channel", 8}});
  auto out8 = out_of(rig.next_event());
  out7.send(ConnOut::close("timeout"));
  EXPECT_EQ(relay.take("binary").at("hex"), "0200000007");
  EXPECT_FALSE(out7.send(ConnOut::close("again")));
  out8.reset();  // the server dropped the connection without a close
  out7.reset();
  // The host's own kind 2 leaves the entry: the relay's kind 2 still tells the server.
  relay.op({{"op", "gone"}, {"channel", 7}});
  EXPECT_EQ(rig.next(), "closed 1");
  relay.op({{"op", "gone"}, {"channel", 8}});
  EXPECT_EQ(rig.next(), "closed 2");
  relay.op({{"op", "drop"}});
  EXPECT_EQ(rig.next(), "relay state=reconnecting");
  EXPECT_TRUE(relay.untaken("binary").empty());
}

TEST(RelayClient, AtMost256ChannelsPerLink) {
  RelayStandIn relay;
  ClientRig rig;
  rig.start(host_url(relay.port()), "ticket");
  EXPECT_EQ(rig.next(), "relay state=ready room=ABCDEFGH");
  std::vector<Sender<ConnOut>> outs;
  for (int ch = 1; ch <= 256; ++ch) {
    relay.op({{"op", "open"}, {"channel", ch}});
    auto e = rig.next_event();
    ASSERT_EQ(describe(e), "open " + std::to_string(ch));
    outs.push_back(std::move(e.out));
  }
  relay.op({{"op", "open"}, {"channel", 1000}});
  EXPECT_EQ(relay.take("binary").at("hex"), "02000003e8");
  // A full table still takes a reused channel.
  relay.op({{"op", "open"}, {"channel", 5}});
  EXPECT_EQ(rig.next(), "closed 5");
  EXPECT_EQ(rig.next(), "open 257");
}

TEST(RelayClient, RefusalsBackOffOnTheTableAndADroppedLinkStartsOver) {
  RelayStandIn relay;
  ClientRig rig;
  auto log = std::make_shared<DelayLog>();
  const std::string ticket = "secret-ticket-7Q";
  relay.op({{"op", "refuse"}, {"n", 8}});
  rig.start(host_url(relay.port()), ticket, test_clock(log));
  for (int i = 0; i < 8; ++i) {
    auto failed = rig.next();
    EXPECT_TRUE(failed.starts_with("relay state=reconnecting error=") && failed.size() > 31) << failed;
    EXPECT_EQ(failed.find(ticket), std::string::npos);
    EXPECT_EQ(rig.next(), "relay state=reconnecting");
  }
  EXPECT_EQ(rig.next(), "relay state=ready room=ABCDEFGH");
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(log->get(), (std::vector<ms>{500ms, 1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 30000ms, 30000ms}));
  relay.op({{"op", "drop"}});
  EXPECT_EQ(rig.next(), "relay state=reconnecting");
  EXPECT_EQ(rig.next(), "relay state=ready room=ABCDEFGH");
  EXPECT_EQ(log->get().back(), 500ms);
}

TEST(RelayClient, TheFirstWaitIsHalfASecondOfRealTime) {
  RelayStandIn relay;
  ClientRig rig;
  relay.op({{"op", "refuse"}, {"n", 1}});
  rig.start(host_url(relay.port()), "ticket");
  const double refused = relay.take("refused").at("at").get<double>();
  const double next = relay.take("upgrade").at("at").get<double>();
  // The stand-in's clock: the refusal went out before the wait began, the next attempt came after it.
  EXPECT_GE(next - refused, 0.5);
  EXPECT_EQ(rig.next(), "relay state=reconnecting error=connect: The WebSocket handshake was declined by the remote peer");
}

TEST(RelayClient, CloseCodesThatTurnTheClientAwayEndTheTask) {
  for (int code : {4004, 4005, 4401}) {
    RelayStandIn relay;
    ClientRig rig;
    rig.start(host_url(relay.port()), "ticket");
    EXPECT_EQ(rig.next(), "relay state=ready room=ABCDEFGH");
    relay.op({{"op", "open"}, {"channel", 3}});
    EXPECT_EQ(rig.next(), "open 1");
    relay.op({{"op", "close"}, {"code", code}, {"reason", "not yours"}});
    EXPECT_EQ(rig.next(), "closed 1");
    EXPECT_EQ(rig.next(), "relay state=closed code=" + std::to_string(code) + " reason=not yours");
    rig.join();  // the task ended without being stopped
    relay.take("upgrade");
    EXPECT_TRUE(relay.untaken("upgrade").empty()) << code;
    std::optional<LiveEvent> rest;
    EXPECT_EQ(rig.events.try_recv(rest), Receiver<LiveEvent>::Got::ended);
  }
}

TEST(RelayClient, OtherCloseCodesReconnectAfterHalfASecond) {
  RelayStandIn relay;
  ClientRig rig;
  auto log = std::make_shared<DelayLog>();
  rig.start(host_url(relay.port()), "ticket", test_clock(log));
  EXPECT_EQ(rig.next(), "relay state=ready room=ABCDEFGH");
  relay.op({{"op", "close"}, {"code", 1000}, {"reason", "bye"}});
  EXPECT_EQ(rig.next(), "relay state=reconnecting");
  EXPECT_EQ(rig.next(), "relay state=ready room=ABCDEFGH");
  EXPECT_EQ(log->get(), (std::vector<std::chrono::milliseconds>{500ms}));
}

TEST(RelayClient, StoppingWhileConnectedSaysEndAndClosesWithoutACode) {
  RelayStandIn relay;
  ClientRig rig;
  rig.start(host_url(relay.port()), "ticket");
  EXPECT_EQ(rig.next(), "relay state=ready room=ABCDEFGH");
  relay.op({{"op", "open"}, {"channel", 4}});
  EXPECT_EQ(rig.next(), "open 1");
  rig.stop->store(true);
  EXPECT_EQ(rig.next(), "closed 1");
  EXPECT_EQ(rig.next(), "relay state=stopped");
  EXPECT_EQ(relay.take("text").at("hex"), hex_of(std::string(R"({"t":"end"})")));
  auto closed = relay.take("host_closed");
  EXPECT_EQ(closed.at("code"), 1005);  // a close message without a code
  rig.join();
}

TEST(RelayClient, StoppingWhileWaitingEndsAtOnceAndSendsNothing) {
  RelayStandIn relay;
  ClientRig rig;
  RelayDelays long_waits;
  long_waits.first = 3600s;
  relay.op({{"op", "refuse"}, {"n", 1}});
  rig.start(host_url(relay.port()), "ticket", long_waits);
  EXPECT_TRUE(rig.next().starts_with("relay state=reconnecting error="));
  EXPECT_EQ(rig.next(), "relay state=reconnecting");
  rig.stop->store(true);
  EXPECT_EQ(rig.next(), "relay state=stopped");
  rig.join();
  relay.take("refused");
  EXPECT_TRUE(relay.untaken("upgrade").empty());
  EXPECT_TRUE(relay.untaken("refused").empty());
}

// Descriptors and threads once the task has stopped, its runtime still there.
struct Held {
  int fds = 0;
  int threads = 0;
  bool operator==(const Held&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Held& h) { return o << h.fds << " fds, " << h.threads << " threads"; }
Held held_now() { return {count_entries("/proc/self/fd"), count_entries("/proc/self/task")}; }

Held after_dropped_links(RelayStandIn& relay, int links) {
  ClientRig rig;
  rig.start(host_url(relay.port(), false, "localhost"), "ticket", test_clock(std::make_shared<DelayLog>()));
  for (int i = 0; i < links; ++i) {
    EXPECT_EQ(rig.next(), "relay state=reconnecting") << i;
    relay.take("dropped");
  }
  rig.stop->store(true);
  rig.join();
  return held_now();
}

TEST(RelayClient, AHundredDroppedLinksLeaveNoDescriptorOrThread) {
  RelayStandIn relay;
  relay.op({{"op", "auto"}, {"drop", true}});
  const Held before = held_now();
  const Held after_one = after_dropped_links(relay, 1);
  const Held after_hundred = after_dropped_links(relay, 100);
  EXPECT_EQ(after_hundred, after_one);
  EXPECT_EQ(held_now(), before);
}

TEST(RelayClient, AChannelWhoseBacklogPassesTheLimitIsTurnedAwayAndWhatWaitsIsDropped) {
  RelayStandIn relay;
  ClientRig rig;
  rig.start(host_url(relay.port()), "ticket");
  EXPECT_EQ(rig.next(), "relay state=ready room=ABCDEFGH");
  relay.op({{"op", "brief"}});
  relay.op({{"op", "open"}, {"channel", 7}});
  auto out7 = out_of(rig.next_event());
  relay.op({{"op", "open"}, {"channel", 8}});
  auto out8 = out_of(rig.next_event());
  // The relay stops reading the link; the server goes on sending to channel 7.
  relay.op({{"op", "pause"}});
  // Pieces under the stand-in's 1 MiB message limit.
  const Bytes piece(std::size_t{64} << 10, 0x77);
  std::size_t sent = 0;
  std::optional<LiveEvent> e;
  while (sent < 4 * (kRelayOutgoingLimit / piece.size())) {
    out7.send(ConnOut::frame(piece));
    ++sent;
    if (rig.events.try_recv(e) == Receiver<LiveEvent>::Got::item) break;
  }
  if (!e) rig.events.recv_for(e, std::chrono::seconds(30));
  ASSERT_TRUE(e);
  EXPECT_EQ(describe(*e), "closed 1");
  EXPECT_GT(sent, kRelayOutgoingLimit / piece.size());
  // The other channel is untouched.
  out8.send(ConnOut::frame({8}));
  relay.op({{"op", "resume"}});
  // What was already on its way arrives, then channel 7's end; the rest of its backlog never.
  std::size_t data7 = 0;
  for (;;) {
    auto b = relay.take_any({"binary", "host_closed"});
    ASSERT_EQ(b.at("ev"), "binary") << b.dump();
    const std::string hex = b.at("hex");
    if (hex == "0200000007") break;
    ASSERT_EQ(hex, "0000000007");
    ++data7;
  }
  EXPECT_LT(data7, sent / 2);
  EXPECT_EQ(relay.take("binary").at("hex"), "000000000808");
  relay.op({{"op", "drop"}});
  EXPECT_EQ(rig.next(), "closed 2");
}
