// The session host's gate and dispatch: what each kind of connection may send, and how frames
// that do not open or decode end their connection.
#include <gtest/gtest.h>

#include "session_fixture.h"

namespace vt::live {

// Runs a session host by hand through SessionFixture: each test opens numbered connections, sends
// frames on them and compares the outputs per connection with the state left in the session. Most
// tests call open_host first, because invites, approvals and other host messages go out on kHost.
// A refused message shows up in one of two ways, either as silence or as a close with a reason,
// and the tests pin down which one applies. SessionProbe erases a client behind the session's
// back, so that a peer is left naming an id that no longer exists.
struct SessionProbe {
  static void drop_client(Session& s, std::uint32_t c) { s.clients_.erase(c); }
};

namespace {

using namespace testing;
using Strings = std::vector<std::string>;

using SessionGate = SessionFixture;

TEST_F(SessionGate, NewSessionHasAHexIdAndEmptyTables) {
  const std::string& id = session().session_id();
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The fixture's driver is seeded with 7 by default, so a different seed here must yield a
  // different id.
  SessionHost other({}, seeded_random(8));
  EXPECT_NE(other.session().session_id(), id);
  EXPECT_TRUE(session().clients().empty());
  EXPECT_TRUE(session().codes().empty());
  EXPECT_EQ(session().people_limit(), 20u);
}

TEST_F(SessionGate, AfterTheEndEveryMessageOnlyClosesEnded) {
  open_host();
  auto code = invite();
  open(2);
  open(3, "local", true);
  auto ended = send(kHost, msg("end"));
  EXPECT_EQ(types_to(ended, kHost), (Strings{"end", "close:ended"}));
  EXPECT_EQ(types_to(ended, 2), (Strings{"close:ended"}));  // a peer without client
  EXPECT_EQ(types_to(ended, 3), (Strings{"close:ended"}));
  EXPECT_TRUE(session().ended());
  EXPECT_TRUE(session().codes().empty());
  // Even a hello or a pake on a new connection only closes it.
  open(4);
  EXPECT_EQ(types_to(send(4, msg("hello", M({{"v", U(1)}, {"schema", U(1)}}))), 4), (Strings{"close:ended"}));
  open(5);
  // The kid was valid until the end and this body lacks "m", yet the reason is still "ended": that
  // check comes before any judgement of the message.
  EXPECT_EQ(types_to(send(5, msg("pake", M({{"kid", T(code.kid)}}))), 5), (Strings{"close:ended"}));
  EXPECT_TRUE(tick_at(5000).empty());
}

TEST_F(SessionGate, UnpairedConnectionMustPairFirst) {
  open_host();
  open(2);
  auto s = send(2, msg("hello", M({{"v", U(1)}, {"schema", U(1)}, {"name", T("Eve")}})));
  EXPECT_EQ(types_to(s, 2), (Strings{"close:handshake expected"}));
  EXPECT_EQ(session().peer(2), nullptr);
  EXPECT_FALSE(host_.has_record(2));
  // The one client left is the page itself, so the refused hello created none.
  EXPECT_EQ(session().clients().size(), 1u);
  // Frames on that connection, or on one never opened, are dropped without an answer.
  EXPECT_TRUE(send(2, msg("ping")).empty());
  EXPECT_TRUE(send(99, msg("hello", M({{"v", U(1)}, {"schema", U(1)}}))).empty());
}

TEST_F(SessionGate, TrustedConnectionWithoutClientMustSayHello) {
  open(3, "local", true);
  // A local connection may skip pairing but not the hello, hence a different reason than for an
  // unpaired one.
  EXPECT_EQ(types_to(send(3, msg("ping")), 3), (Strings{"close:hello expected"}));
  EXPECT_EQ(session().peer(3), nullptr);
}

TEST_F(SessionGate, WaitingClientMaySayOnlyBye) {
  open_host();
  auto code = invite();
  auto s = join_person(2, code);
  EXPECT_EQ(types_to(s, 2), (Strings{"waiting"}));
  std::uint32_t c = *session().peer(2)->client;
  // Unlike a connection without a client, a waiting one is not closed for speaking too early; its
  // message is just dropped.
  EXPECT_TRUE(send(2, msg("edit")).empty());
  EXPECT_TRUE(send(2, msg("ping")).empty());
  auto bye = send(2, msg("bye"));
  EXPECT_EQ(types_to(bye, 2), (Strings{"close:bye"}));
  EXPECT_TRUE(types_to(bye, kHost).empty());  // the hosts are not told
  // A waiting client that leaves is erased, whereas a joined one stays in the table as gone.
  EXPECT_EQ(session().client(c), nullptr);
  EXPECT_EQ(session().peer(2), nullptr);
}

TEST_F(SessionGate, TypesForbiddenToTheRoleGiveNoOutput) {
  open_host();
  auto code = invite();
  std::uint32_t ann = admit_person(2, code);
  open(3, "local", true);
  send(3, msg("hello", M({{"v", U(1)}, {"schema", U(1)}, {"role", T("replica")}})));
  struct Case {
    std::uint64_t conn;
    const char* type;
  } cases[] = {
      // An editor may not steer the session.
      {2, "lock"}, {2, "unlock"}, {2, "save"}, {2, "handover"}, {2, "limit"}, {2, "invite"}, {2, "uninvite"},
      {2, "key"}, {2, "role"}, {2, "deny"}, {2, "approve"}, {2, "remove"}, {2, "end"}, {2, "valid"}, {2, "snap"},
      // Only-outgoing and unknown types.
      {2, "welcome"}, {2, "commit"}, {2, "snapreq"}, {2, "no-such-type"}, {kHost, "refuse"}, {kHost, "valid"},
      // A replica's edit.
      {3, "edit"}, {3, "end"},
  };
  // Counted before the loop, since an "invite" that slipped through would add a code.
  std::size_t codes = session().codes().size();
  for (const auto& c : cases) {
    // One body carries fields for several types, so a message that got past the gate would leave a
    // trace: "limit" would turn 20 into 3, and "role" would turn Ann into a viewer.
    EXPECT_TRUE(send(c.conn, msg(c.type, M({{"c", U(ann)}, {"role", T("viewer")}, {"max", U(3)}}))).empty())
        << c.type << " from " << c.conn;
  }
  EXPECT_FALSE(session().ended());
  EXPECT_EQ(session().client(ann)->role, Role::editor);
  EXPECT_EQ(session().people_limit(), 20u);
  EXPECT_EQ(session().codes().size(), codes);
  // Ann's connection survives all the refused messages, including the "remove" and "deny" that
  // name her.
  EXPECT_TRUE(host_.has_record(2));
}

TEST_F(SessionGate, PingPongAndPresence) {
  open_host();
  auto code = invite();
  std::uint32_t ann = admit_person(2, code);
  // Setting now_ directly moves the clock without running a tick, so no tick output mixes with the
  // answers.
  now_ = 500;
  Envelope ping("ping");
  ping.n = 4242;
  auto s = send(2, ping);
  ASSERT_EQ(types_to(s, 2), (Strings{"pong"}));
  // The pong carries the ping's number back, which lets a sender match the two.
  EXPECT_EQ(s[0].m.n, 4242u);
  EXPECT_TRUE(s[0].sealed);
  EXPECT_TRUE(s[0].m.b.is_nil());
  EXPECT_EQ(session().client(ann)->last_heard, 500u);
  now_ = 700;
  EXPECT_TRUE(send(2, msg("pong")).empty());
  EXPECT_EQ(session().client(ann)->last_heard, 700u);
  EXPECT_TRUE(send(2, msg("presence", M({{"x", U(1)}}))).empty());
  EXPECT_TRUE(session().client(ann)->presence_dirty);
}

TEST_F(SessionGate, FramesThatDoNotOpenOrDecodeCloseTheConnection) {
  open_host();
  auto code = invite();
  std::uint32_t ann = admit_person(2, code);
  // A keyed connection that repeats a counter.
  KeyState replay = joiner_keys_.at(2);
  // The sealed frame is kept and handed to the host directly, because send would seal a new one
  // each time and never repeat a counter.
  auto f = seal_frame(replay, FrameKind::data, encode_envelope(msg("ping")));
  ASSERT_TRUE(f);
  HostOutputs out;
  host_.handle_frame(2, *f, now_, out);
  // take also empties out, so the outputs checked next come from the second delivery alone.
  take(out);  // the first one is fine
  host_.handle_frame(2, *f, now_, out);
  auto s = take(out);
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s[0].t(), "close:order");
  EXPECT_EQ(session().client(ann)->state, ClientState::gone);  // as if it had left
  EXPECT_EQ(types_to(s, kHost), (Strings{"peer"}));

  // A rekey frame from a joiner.
  auto bob = admit_person(3, code, "Bob");
  auto rk = seal_frame(joiner_keys_.at(3), FrameKind::rekey, {});
  ASSERT_TRUE(rk);
  host_.handle_frame(3, *rk, now_, out);
  EXPECT_EQ(take(out)[0].t(), "close:role");
  EXPECT_EQ(session().client(bob)->state, ClientState::gone);

  // Plain connections: trailing bytes and bytes that are no envelope.
  open(4, "local", true);
  Bytes extra = encode_envelope(msg("hello", M({{"v", U(1)}, {"schema", U(1)}})));
  // 0xC0 is a complete MessagePack nil, so the envelope before it is intact and only the leftover
  // byte is at fault.
  extra.push_back(0xC0);
  EXPECT_EQ(types_to(send_bytes(4, extra), 4), (Strings{"close:bad frame: trailing bytes"}));
  EXPECT_EQ(session().peer(4), nullptr);
  open(5, "local", true);
  // 0xC1 is the one byte MessagePack never assigns, so no value can begin with it.
  auto bad = send_bytes(5, Bytes{0xC1});
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_TRUE(bad[0].reason.starts_with("bad frame: ")) << bad[0].reason;
}

TEST_F(SessionGate, PeerNamingAMissingClientIsTreatedAsNoPeer) {
  open_host();
  auto code = invite();
  std::uint32_t ann = admit_person(2, code);
  // Connection 2 keeps its peer record, which now points at an erased client.
  SessionProbe::drop_client(session(), ann);
  // For a joined client a ping brings a pong and a bye would end the connection; here both must
  // pass without output.
  EXPECT_TRUE(send(2, msg("ping")).empty());
  EXPECT_TRUE(send(2, msg("bye")).empty());
  EXPECT_TRUE(types_to(tick_at(2000), 2).empty());  // no ping for it either
  EXPECT_TRUE(send(kHost, msg("remove", M({{"c", U(ann)}}))).empty());
  auto s = send(kHost, msg("role", M({{"c", U(ann)}, {"role", T("viewer")}})));
  EXPECT_TRUE(s.empty());
  // Closing must still remove the peer record although there is no client to mark as gone.
  EXPECT_TRUE(close_conn(2).empty());
  EXPECT_EQ(session().peer(2), nullptr);
}

TEST_F(SessionGate, InjectReachesOnlyJoinedHosts) {
  open_host();
  auto code = invite();
  admit_person(2, code);
  HostOutputs out;
  // inject takes no connection: the message goes straight to the hosts, and Ann, though joined,
  // gets nothing because she is an editor.
  host_.inject(msg("relay-notice", M({{"x", U(1)}})), out);
  auto s = take(out);
  EXPECT_EQ(types_to(s, kHost), (Strings{"relay-notice"}));
  EXPECT_TRUE(types_to(s, 2).empty());
}

TEST_F(SessionGate, ClosingAResumedClientsOldConnectionKeepsItJoined) {
  open_host();
  auto code = invite();
  std::uint32_t ann = admit_person(2, code);
  std::string token = session().client(ann)->token;
  // The same code pairs a second connection because invite makes reusable codes unless one_time is
  // set.
  pair(3, code);
  auto s = send(3, msg("hello", M({{"v", U(1)}, {"schema", U(1)}, {"resume", M({{"c", U(ann)}, {"token", T(token)}})}})));
  EXPECT_EQ(types_to(s, 2), (Strings{"close:replaced"}));
  // The host has already closed connection 2 itself, so this late report must not touch Ann, who
  // now lives on 3; treating it as her leaving would mark her gone.
  EXPECT_TRUE(close_conn(2).empty());
  EXPECT_EQ(session().client(ann)->state, ClientState::joined);
  EXPECT_EQ(session().client(ann)->conn, std::optional<std::uint64_t>(3));
}

}  // namespace
}  // namespace vt::live
