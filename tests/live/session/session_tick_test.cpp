// The loop's tick on a test clock, and how the host carries out actions.
#include <gtest/gtest.h>

#include <algorithm>

#include "session_fixture.h"

namespace vt::live {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

using SessionTick = SessionFixture;

// Moves a test clock with tick_at and checks what the session sends or drops at that moment, often
// one millisecond before a limit and again at it. The ticks drive pings, presence, the removal of
// silent and gone clients, the expiry of codes and the handshake limit. The last two tests leave
// the clock alone: they hand lists of actions to the host's execute_actions and read what comes
// out for each connection. In those lists the order counts, as an action can change how later ones
// are carried out.
TEST_F(SessionTick, PingEveryTwoSecondsToWaitingAndJoinedClients) {
  open_host();
  auto code = invite();
  std::uint32_t ann = admit_person(2, code);
  join_person(3, code, "Wai");
  open(4);  // no client: no ping
  EXPECT_TRUE(tick_at(1999).empty());
  auto s = tick_at(2000);
  EXPECT_EQ(types_to(s, kHost), (Strings{"ping"}));
  EXPECT_EQ(types_to(s, 2), (Strings{"ping"}));
  EXPECT_EQ(types_to(s, 3), (Strings{"ping"}));
  EXPECT_TRUE(types_to(s, 4).empty());
  for (const auto& x : s) {
    // The ping's n is the time of the tick that sent it, and it has no body.
    EXPECT_EQ(x.m.n, 2000u);
    EXPECT_TRUE(x.m.b.is_nil());
  }
  EXPECT_TRUE(first_of(s, 2, "ping")->sealed);
  EXPECT_TRUE(tick_at(3999).empty());
  // A tick that comes late, at 4007 and not 4000, still sends the ping that is due.
  EXPECT_EQ(types_to(tick_at(4007), 2), (Strings{"ping"}));
  (void)ann;
}

TEST_F(SessionTick, PresenceAtMostEvery16MsWithoutTheOwnEntry) {
  open_host();
  auto code = invite();
  std::uint32_t ann = admit_person(2, code);
  std::uint32_t bob = admit_person(3, code, "Bob");
  open(4, "local", true);
  send(4, msg("hello", M({{"v", U(1)}, {"schema", U(1)}, {"role", T("replica")}})));
  // This tick sets the time the 16 ms are counted from, so 31 is too early and 32 is just right.
  tick_at(16);
  send(2, msg("presence", M({{"x", U(1)}})));
  send(3, msg("presence", M({{"x", U(2)}})));
  EXPECT_TRUE(tick_at(31).empty());  // 15 ms after the last flush
  auto s = tick_at(32);
  ASSERT_EQ(types_to(s, 2), (Strings{"presence"}));
  ASSERT_EQ(types_to(s, 3), (Strings{"presence"}));
  EXPECT_TRUE(types_to(s, 4).empty());  // never to the replica
  EXPECT_EQ(first_of(s, 2, "presence")->m.b, M({{"peers", Value::map({{U(bob), M({{"x", U(2)}})}})}}));
  EXPECT_EQ(first_of(s, 3, "presence")->m.b, M({{"peers", Value::map({{U(ann), M({{"x", U(1)}})}})}}));
  // The host sent no presence of its own, so it gets both entries, while Ann and Bob each get just
  // the other's.
  EXPECT_EQ(first_of(s, kHost, "presence")->m.b,
            M({{"peers", Value::map({{U(ann), M({{"x", U(1)}})}, {U(bob), M({{"x", U(2)}})}})}}));
  // Only Ann changed: she gets nothing, the others get her entry.
  now_ = 40;
  // A presence without a body clears the entry, which the others see as nil.
  send(2, msg("presence"));
  s = tick_at(48);
  EXPECT_TRUE(types_to(s, 2).empty());
  EXPECT_EQ(first_of(s, 3, "presence")->m.b, M({{"peers", Value::map({{U(ann), Value()}})}}));
  EXPECT_TRUE(tick_at(100).empty());  // nothing changed since
}

TEST_F(SessionTick, SilenceRemovesAfter6000MsButNeverThePage) {
  open_host();
  auto code = invite();
  std::uint32_t ann = admit_person(2, code);
  now_ = 1000;
  // The pong is the last sign of life, at 1000. At 7000 exactly 6000 ms have passed and Ann stays;
  // one more millisecond removes her.
  send(2, msg("pong"));
  tick_at(7000);
  EXPECT_EQ(session().client(ann)->state, ClientState::joined);
  auto s = tick_at(7001);
  EXPECT_EQ(types_to(s, 2), (Strings{"close:gone"}));
  EXPECT_EQ(types_to(s, kHost), (Strings{"peer"}));
  EXPECT_EQ(first_of(s, kHost, "peer")->m.b, M({{"c", U(ann)}, {"state", T("gone")}}));
  EXPECT_EQ(session().client(ann)->state, ClientState::gone);
  EXPECT_FALSE(session().client(ann)->token.empty());  // may come back
  EXPECT_EQ(session().client(1)->state, ClientState::joined);
  // The page has been silent far longer than the limit, yet it stays joined and the session goes
  // on.
  tick_at(100000);
  EXPECT_EQ(session().client(1)->state, ClientState::joined);
  EXPECT_FALSE(session().ended());
}

TEST_F(SessionTick, GoneClientsGoAfter600000MsWithTheirTicket) {
  open_host();
  // The code lives for 24 hours, so it is still there at the end and only the ticket can have gone
  // with the client.
  auto code = invite(false, 86400000);
  std::uint32_t ann = admit_person(2, code);
  const std::string ticket = "h:" + std::to_string(ann);
  ASSERT_TRUE(session().codes().contains(ticket));
  now_ = 1000;
  close_conn(2);
  ASSERT_EQ(session().client(ann)->gone_at, 1000u);
  // Counted from gone_at 1000, exactly 600000 ms are still allowed; the client and its ticket go
  // at 601001.
  tick_at(601000);
  EXPECT_NE(session().client(ann), nullptr);
  EXPECT_TRUE(session().codes().contains(ticket));
  tick_at(601001);
  EXPECT_EQ(session().client(ann), nullptr);
  EXPECT_FALSE(session().codes().contains(ticket));
  EXPECT_TRUE(session().codes().contains(code.kid));
}

// A code replaced or withdrawn expires at the time of the code that stands, once.
TEST(SessionTickCodes, ACodeExpiresOnceAtTheTimeOfItsLastVersion) {
  struct Store {
    std::uint64_t at;
    std::optional<std::uint64_t> ttl;  // none: withdrawn
  };
  // gone_at is the time of the last store plus its ttl: 500 + 10000 = 10500, or 200 + 5000 = 5200
  // after a withdrawal.
  struct Case {
    std::string name;
    std::vector<Store> steps;
    std::uint64_t gone_at;
  } cases[] = {
      {"replaced by a later one", {{0, 1000}, {500, 10000}}, 10500},
      {"replaced by an earlier one", {{0, 10000}, {500, 100}}, 600},
      {"withdrawn and made again", {{0, 1000}, {100, std::nullopt}, {200, 5000}}, 5200},
      {"the same time twice", {{0, 1000}, {0, 1000}}, 1000},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Many replacements, enough to rebuild the index on the way.
  Case many{"replaced 500 times", {}, 1499};
  for (std::uint64_t i = 0; i < 500; ++i) many.steps.push_back({0, 1000 + i});
  all.push_back(many);

  for (const auto& c : all) {
    SessionDriver d;
    d.open_host();
    // Ticks just before, at and long after the expected time; the last would show a second expiry.
    std::vector<std::uint64_t> probes{c.gone_at - 1, c.gone_at, c.gone_at + 20000};
    for (const Store& st : c.steps) {
      probes.push_back(st.at + 1);
      // Also ticks when each replaced version would have expired, where nothing may be reported
      // unless it is the expected time.
      if (st.ttl) probes.push_back(st.at + *st.ttl);
    }
    // tick_until walks the probes once from front to back, so they must be sorted; without
    // duplicates no moment is ticked twice.
    std::sort(probes.begin(), probes.end());
    probes.erase(std::unique(probes.begin(), probes.end()), probes.end());
    std::size_t next = 0;
    std::vector<std::uint64_t> gone;
    auto tick_until = [&](std::uint64_t t) {
      for (; next < probes.size() && probes[next] <= t; ++next) {
        // Skips a probe that lies behind the clock, so time never runs backwards.
        if (probes[next] < d.now_) continue;
        for (const auto& x : d.tick_at(probes[next]))
          if (x.t() == "code-gone" && x.m.b.find("reason")->as_text() == "expired") gone.push_back(probes[next]);
      }
    };
    for (const Store& st : c.steps) {
      // Runs the probes due before this step while the old code still stands. The check for 0
      // keeps the unsigned subtraction from wrapping.
      tick_until(st.at > 0 ? st.at - 1 : 0);
      d.now_ = std::max(d.now_, st.at);
      if (st.ttl)
        d.send(SessionDriver::kHost, msg("key", M({{"kid", T("room")}, {"secret", B(Bytes(16, 1))},
                                                  {"context", T("relay:r")}, {"ttl", U(*st.ttl)}})));
      else
        d.send(SessionDriver::kHost, msg("uninvite", M({{"kid", T("room")}})));
    }
    tick_until(UINT64_MAX);
    // Comparing the whole list demands one expiry, neither early nor repeated.
    EXPECT_EQ(gone, (std::vector<std::uint64_t>{c.gone_at})) << c.name;
    EXPECT_FALSE(d.session().codes().contains("room")) << c.name;
  }
}

TEST_F(SessionTick, HandshakeLimitCountsAWrongTry) {
  open_host();
  auto code = invite();
  open(2);
  // Starts the handshake and leaves it unfinished. When the limit closes the connection, this
  // counts as one try against the code.
  pake_first(2, code);
  open(3, "local", true);  // the page's connections never time out
  EXPECT_TRUE(types_to(tick_at(10000), 2).empty());
  auto s = tick_at(10001);
  EXPECT_EQ(types_to(s, 2), (Strings{"close:timeout"}));
  EXPECT_TRUE(types_to(s, 3).empty());
  EXPECT_EQ(session().codes().at(code.kid).tries, 1u);
  EXPECT_NE(session().peer(3), nullptr);
}

TEST_F(SessionTick, MessagesBeforeInstallKeysGoPlainAndAfterItSealed) {
  open(2);
  open(3, "local", true);
  // Host and joiner states come from the same keys, so the joiner's side can open what the host
  // seals.
  PairingKeys keys = pairing_keys(Key32{9});
  Actions list;
  auto message = [&](std::uint64_t conn, std::string t) {
    SessionAction a;
    a.conn = conn;
    a.message = msg(std::move(t));
    list.push_back(std::move(a));
  };
  auto install = [&](std::uint64_t conn) {
    SessionAction a;
    a.kind = SessionAction::Kind::install_keys;
    a.conn = conn;
    a.keys = host_key_state(keys);
    list.push_back(std::move(a));
  };
  message(2, "before");
  install(2);
  message(2, "after");
  install(3);
  message(3, "local");
  // Connection 9 was never opened, so its message is dropped: four messages give three outputs.
  message(9, "nobody");
  HostOutputs out;
  host_.execute_actions(list, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].item.bytes, encode_envelope(msg("before")));
  KeyState joiner = joiner_key_state(keys);
  auto opened = open_frame(joiner, out[1].item.bytes);
  ASSERT_TRUE(opened && opened->has_value());
  EXPECT_EQ(decode_envelope(**opened)->envelope, msg("after"));
  EXPECT_EQ(out[2].item.bytes, encode_envelope(msg("local")));  // keys on the page's connection are ignored
  EXPECT_TRUE(host_.keyed(2));
  EXPECT_FALSE(host_.keyed(3));

  // A rekey is skipped without keys; a close forgets the record, and later actions drop.
  list.clear();
  SessionAction rk;
  rk.kind = SessionAction::Kind::rekey;
  rk.conn = 3;
  list.push_back(rk);
  SessionAction cl;
  cl.kind = SessionAction::Kind::close_conn;
  cl.conn = 2;
  cl.reason = "bye";
  list.push_back(cl);
  message(2, "late");
  out.clear();
  host_.execute_actions(list, out);
  // Only the close comes out. The rekey had no keys to work on, and "late" came after its
  // connection's record was gone.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].item, ConnOut::close("bye"));
  EXPECT_FALSE(host_.has_record(2));
}

TEST_F(SessionTick, ExhaustedSendCounterClosesButKeepsTheRecord) {
  open(2);
  Actions list(1);
  list[0].kind = SessionAction::Kind::install_keys;
  list[0].conn = 2;
  list[0].keys = host_key_state(pairing_keys(Key32{1}));
  // Puts the counter at 2^63, where the host no longer seals, so the ping below becomes a close.
  list[0].keys.send.counter = std::uint64_t{1} << 63;
  HostOutputs out;
  host_.execute_actions(list, out);
  Actions m(1);
  m[0].conn = 2;
  m[0].message = msg("ping");
  host_.execute_actions(m, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].item, ConnOut::close("exhausted"));
  // Unlike the close_conn action in the test above, this close leaves the record in place.
  EXPECT_TRUE(host_.has_record(2));
}

}  // namespace
}  // namespace vt::live
