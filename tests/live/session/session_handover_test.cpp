// Handing a session over: the offer and its refusals, tickets, the state in chunks, "moved",
// and the whole move from one session host to another.
#include <gtest/gtest.h>

#include <memory>

#include "session_fixture.h"

namespace vt::live {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

constexpr std::uint64_t kHost = SessionDriver::kHost, kAnnId = 2, kBobId = 3, kCid = 4;

Envelope edit_msg(std::uint64_t n, std::string key, Value ops = Value::array({})) {
  Envelope e = msg("edit", M({{"label", T("e")}, {"ops", std::move(ops)},
                              {"touched", Value::array({M({{"k", T(std::move(key))}, {"m", T("s")}})})}}));
  e.n = n;
  return e;
}

Value text_array(const std::vector<std::string>& items) {
  Value::Array a;
  for (const auto& s : items) a.push_back(T(s));
  return Value::array(std::move(a));
}

// The host page, Ann and Bob (editors) and Cid (a viewer), all paired but the page.
struct HandoverWorld : SessionDriver {
  explicit HandoverWorld(SessionConfig config = {}) : SessionDriver(std::move(config)) {
    open_host();
    code = invite();
    ann = admit_person(kAnnId, code, "Ann");
    bob = admit_person(kBobId, code, "Bob");
    cid = admit_person(kCid, code, "Cid");
    send(kHost, msg("role", M({{"c", U(cid)}, {"role", T("viewer")}})));
  }
  std::vector<Sent> offer(std::uint64_t to) { return send(kHost, msg("handover", M({{"to", U(to)}}))); }
  // The "handover" chunks sent to `conn`, and their data joined.
  static std::vector<const Sent*> chunks(const std::vector<Sent>& s, std::uint64_t conn) {
    std::vector<const Sent*> r;
    for (const auto& x : s)
      if (x.conn == conn && x.t() == "handover") r.push_back(&x);
    return r;
  }
  static Bytes joined(const std::vector<const Sent*>& cs) {
    Bytes b;
    for (const Sent* c : cs) {
      auto d = c->m.b.find("data")->as_bytes();
      b.insert(b.end(), d.begin(), d.end());
    }
    return b;
  }
  std::vector<Sent> moved(std::uint64_t conn, Value body) { return send(conn, msg("moved", std::move(body))); }
  CodeSecret code;
  std::uint32_t ann = 0, bob = 0, cid = 0;
};

class SessionHandover : public ::testing::Test, public HandoverWorld {};

TEST_F(SessionHandover, AnOfferToAnUnusableClientIsTurnedDown) {
  // A waiting joiner, an assistant of Ann's, the replica and a client that left.
  join_person(5, code, "Wes");
  const std::uint32_t waiting = *session().peer(5)->client;
  auto key = first_of(send(kAnnId, msg("assistant")), kAnnId, "assistant-key")->m.b;
  auto sec = key.find("secret")->as_bytes();
  pair(6, {std::string(key.find("kid")->as_text()), Bytes(sec.begin(), sec.end()),
           to_bytes(key.find("context")->as_text())});
  send(6, msg("hello", M({{"v", U(1)}, {"schema", U(1)}, {"name", T("helper")}})));
  const std::uint32_t helper = *session().peer(6)->client;
  send(kHost, msg("approve", M({{"c", U(helper)}})));
  ASSERT_EQ(session().client(helper)->role, Role::assistant);
  open(7, "local", true);
  send(7, msg("hello", M({{"v", U(1)}, {"schema", U(1)}, {"role", T("replica")}})));
  const std::uint32_t replica = *session().peer(7)->client;
  const std::uint32_t gone = admit_person(8, code, "Dot");
  close_conn(8);

  struct Case {
    std::string name;
    Value body;
    std::uint64_t to;  // as the answer names it
  } cases[] = {
      {"the host itself", M({{"to", U(1)}}), 1},
      {"a waiting joiner", M({{"to", U(waiting)}}), waiting},
      {"an assistant", M({{"to", U(helper)}}), helper},
      {"the replica", M({{"to", U(replica)}}), replica},
      {"a client that left", M({{"to", U(gone)}}), gone},
      {"nobody", M({{"to", U(99)}}), 99},
      {"no target", M({}), 0},
      {"a target that is not a number", M({{"to", T("2")}}), 0},
      {"an id past 32 bits", M({{"to", U((std::uint64_t{1} << 32) + ann)}}), (std::uint64_t{1} << 32) + ann},
  };
  for (const auto& c : cases) {
    auto out = send(kHost, msg("handover", c.body));
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].conn, kHost) << c.name;
    EXPECT_EQ(out[0].m.t, "handover-off") << c.name;
    EXPECT_EQ(out[0].m.b, M({{"to", U(c.to)}, {"reason", T("unknown")}})) << c.name;
    EXPECT_EQ(session().handover_state(), 0u) << c.name;
  }
  // Only a host offers.
  EXPECT_TRUE(send(kBobId, msg("handover", M({{"to", U(ann)}}))).empty());
  EXPECT_EQ(session().handover_state(), 0u);
}

TEST_F(SessionHandover, AnOfferFreezesEditsGivesTicketsAndSendsTheState) {
  send(kBobId, edit_msg(1, "a"));
  const std::uint32_t dot = admit_person(8, code, "Dot");
  const Bytes dot_ticket = session().client(dot)->ticket;
  close_conn(8);  // gone, with its token
  const Bytes bob_ticket = session().client(bob)->ticket;
  const Bytes ann_ticket = session().client(ann)->ticket;
  ASSERT_EQ(bob_ticket.size(), 32u);
  ASSERT_TRUE(session().client(1)->ticket.empty());  // the page never paired

  auto out = offer(cid);  // a viewer may take the session over
  EXPECT_EQ(session().handover_state(), 1u);
  EXPECT_EQ(session().handover_to(), cid);
  for (const auto& x : out) EXPECT_EQ(x.conn, kCid) << x.t();
  auto cs = chunks(out, kCid);
  ASSERT_EQ(cs.size(), 1u);
  Bytes state = joined(cs);
  EXPECT_EQ(cs[0]->m.b, M({{"from", U(1)}, {"i", U(0)}, {"of", U(1)}, {"data", B(state)},
                           {"bytes", U(state.size())}, {"relay", Value::boolean(false)}}));
  // The state is the hand-over export with the tickets as they now are.
  auto decoded = decode_value(state);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->value, session().export_state(cid));
  const auto& clients = decoded->value.find("clients")->as_array();
  EXPECT_EQ(*clients[0].find("role"), T("editor"));  // the old host
  EXPECT_EQ(*clients[3].find("role"), T("host"));    // Cid

  // Tickets: an encrypted client keeps its own, the page and a client without a connection get
  // new ones, the target keeps what it had.
  EXPECT_EQ(session().client(bob)->ticket, bob_ticket);
  EXPECT_EQ(session().client(ann)->ticket, ann_ticket);
  EXPECT_EQ(session().client(1)->ticket.size(), 32u);
  EXPECT_EQ(session().client(dot)->ticket.size(), 32u);
  EXPECT_NE(session().client(dot)->ticket, dot_ticket);
  EXPECT_TRUE(session().client(cid)->ticket.size() == 32u);

  // Frozen: edits wait, on messages and ticks alike; a second offer does nothing.
  const std::uint64_t seq = session().seq();
  out = send(kAnnId, edit_msg(1, "b"));
  EXPECT_FALSE(first_of(out, kAnnId, "commit"));
  out = tick_at(now_ + 50);
  EXPECT_FALSE(first_of(out, kAnnId, "commit"));
  EXPECT_EQ(session().seq(), seq);
  EXPECT_EQ(session().validation_queue().size(), 1u);
  EXPECT_TRUE(offer(ann).empty());
  EXPECT_EQ(session().handover_to(), cid);
}

TEST(SessionHandoverChunks, StatesAreCutIn262144ByteChunks) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;
  } cases[] = {
      {1, {1}},
      {262144, {262144}},
      {262145, {262144, 1}},
      {600000, {262144, 262144, 75712}},
  };
  for (const auto& c : cases) {
    Bytes state(c.size);
    for (std::size_t i = 0; i < state.size(); ++i) state[i] = static_cast<std::uint8_t>(i * 7);
    auto ms = handover_chunks(4, state, true);
    ASSERT_EQ(ms.size(), c.chunks.size()) << c.size;
    Bytes back;
    for (std::size_t i = 0; i < ms.size(); ++i) {
      Strings keys;
      for (const auto& [k, v] : ms[i].b.as_map()) keys.emplace_back(k.as_text());
      const Strings want = i == 0 ? Strings{"from", "i", "of", "data", "bytes", "relay"} : Strings{"from", "i", "of", "data"};
      EXPECT_EQ(keys, want);
      EXPECT_EQ(*ms[i].b.find("from"), U(4));
      EXPECT_EQ(*ms[i].b.find("i"), U(i));
      EXPECT_EQ(*ms[i].b.find("of"), U(c.chunks.size()));
      auto d = ms[i].b.find("data")->as_bytes();
      EXPECT_EQ(d.size(), c.chunks[i]) << c.size << " chunk " << i;
      back.insert(back.end(), d.begin(), d.end());
    }
    EXPECT_EQ(*ms[0].b.find("bytes"), U(c.size));
    EXPECT_EQ(back, state) << c.size;
  }
}

// The real path: a session whose hand-over state is exactly 600 000 bytes, with a relay in use.
TEST(SessionHandoverChunks, ASixHundredThousandByteStateGoesInThreeChunksWithTheRelayFlag) {
  auto run = [](std::size_t ops_bytes) {
    auto w = std::make_unique<HandoverWorld>();
    w->send(kHost, msg("key", M({{"kid", T("room-1")}, {"secret", B(Bytes(16, 9))}, {"context", T("relay:room")}})));
    w->send(kBobId, edit_msg(1, "big", B(Bytes(ops_bytes, 1))));
    return w->offer(w->ann);
  };
  auto first = run(590000);
  const std::size_t size0 = HandoverWorld::joined(HandoverWorld::chunks(first, kAnnId)).size();
  auto out = run(590000 + 600000 - size0);
  auto cs = HandoverWorld::chunks(out, kAnnId);
  ASSERT_EQ(cs.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const Sent* c : cs) sizes.push_back(c->m.b.find("data")->as_bytes().size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{262144, 262144, 75712}));
  EXPECT_EQ(*cs[0]->m.b.find("bytes"), U(600000));
  EXPECT_EQ(*cs[0]->m.b.find("relay"), Value::boolean(true));
  for (const Sent* c : {cs[1], cs[2]}) {
    EXPECT_FALSE(c->m.b.find("bytes"));
    EXPECT_FALSE(c->m.b.find("relay"));
  }
  EXPECT_TRUE(decode_value(HandoverWorld::joined(cs)));
}

TEST(SessionHandoverChunks, AClientThroughTheRelaySetsTheRelayFlag) {
  HandoverWorld w;
  w.pair(9, w.code, "relay");
  w.send(9, msg("hello", M({{"v", U(1)}, {"schema", U(1)}, {"name", T("Far")}})));
  w.send(kHost, msg("approve", M({{"c", U(*w.session().peer(9)->client)}})));
  auto out = w.offer(w.ann);
  auto cs = HandoverWorld::chunks(out, kAnnId);
  ASSERT_FALSE(cs.empty());
  EXPECT_EQ(*cs[0]->m.b.find("relay"), Value::boolean(true));
}

TEST_F(SessionHandover, MovedRows) {
  open(7, "local", true);
  send(7, msg("hello", M({{"v", U(1)}, {"schema", U(1)}, {"role", T("replica")}})));
  // Before any offer, even the right body does nothing.
  auto good = M({{"addrs", text_array({"10.0.0.1"})}, {"port", U(4100)}});
  EXPECT_TRUE(moved(kAnnId, good).empty());
  offer(ann);

  struct Bad {
    std::string name;
    std::uint64_t from;
    Value body;
  } bad[] = {
      {"from another client", kBobId, good},
      {"from the host", kHost, good},
      {"no addresses", kAnnId, M({{"addrs", text_array({})}, {"port", U(4100)}})},
      {"addresses not an array", kAnnId, M({{"addrs", T("10.0.0.1")}, {"port", U(4100)}})},
      {"only unusable addresses", kAnnId,
       M({{"addrs", Value::array({T(""), U(5), T(std::string(65, 'a'))})}, {"port", U(4100)}})},
      {"port 0", kAnnId, M({{"addrs", text_array({"10.0.0.1"})}, {"port", U(0)}})},
      {"no port", kAnnId, M({{"addrs", text_array({"10.0.0.1"})}})},
      {"port 65 536", kAnnId, M({{"addrs", text_array({"10.0.0.1"})}, {"port", U(65536)}})},
      {"port as text", kAnnId, M({{"addrs", text_array({"10.0.0.1"})}, {"port", T("4100")}})},
  };
  for (const auto& b : bad) {
    EXPECT_TRUE(moved(b.from, b.body).empty()) << b.name;
    EXPECT_EQ(session().handover_state(), 1u) << b.name;
  }

  // 20 addresses, four of them unusable: the first 16 usable ones go on.
  Value::Array addrs{T(""), U(1), T(std::string(65, 'x')), Value::boolean(true)};
  std::vector<std::string> usable;
  for (int i = 0; i < 16; ++i) {
    std::string a = i == 0 ? std::string(64, 'h') : "10.0.0." + std::to_string(i);
    addrs.push_back(T(a));
    usable.push_back(a);
  }
  addrs.push_back(T("10.0.1.1"));  // the 17th usable one
  auto out = moved(kAnnId, M({{"addrs", Value::array(addrs)}, {"port", U(65535)}, {"room", T("r1")}}));
  EXPECT_EQ(session().handover_state(), 2u);
  // Everyone joined and connected but the target and the replica, in id order.
  std::vector<std::uint64_t> to;
  for (const auto& x : out) to.push_back(x.conn);
  EXPECT_EQ(to, (std::vector<std::uint64_t>{kHost, kBobId, kCid}));
  for (const auto& x : out) EXPECT_EQ(x.t(), "moved");
  // The page's connection is not encrypted: its ticket comes with it. The paired ones get none.
  const Bytes page_ticket = session().client(1)->ticket;
  ASSERT_EQ(page_ticket.size(), 32u);
  EXPECT_EQ(first_of(out, kHost, "moved")->m.b,
            M({{"addrs", text_array(usable)}, {"port", U(65535)}, {"host", U(ann)}, {"room", T("r1")},
               {"ticket", B(page_ticket)}}));
  EXPECT_EQ(first_of(out, kBobId, "moved")->m.b,
            M({{"addrs", text_array(usable)}, {"port", U(65535)}, {"host", U(ann)}, {"room", T("r1")}}));
  // Moved is final.
  EXPECT_TRUE(moved(kAnnId, good).empty());
}

TEST(SessionHandoverMoved, ARoomOfMoreThan64BytesIsLeftOut) {
  struct Case {
    Value room;
    bool kept;
  } cases[] = {{T(std::string(64, 'r')), true}, {T(std::string(65, 'r')), false}, {U(3), false}};
  for (const auto& c : cases) {
    HandoverWorld w;
    w.offer(w.ann);
    auto out = w.moved(kAnnId, M({{"addrs", text_array({"10.0.0.1"})}, {"port", U(4100)}, {"room", c.room}}));
    const Sent* m = first_of(out, kBobId, "moved");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->m.b.find("room") != nullptr, c.kept);
    if (c.kept) {
      EXPECT_EQ(*m->m.b.find("room"), c.room);
    }
  }
}

TEST_F(SessionHandover, TheTargetLeavingWithdrawsTheOffer) {
  offer(ann);
  auto out = close_conn(kAnnId);
  EXPECT_EQ(first_of(out, kHost, "handover-off")->m.b, M({{"to", U(ann)}, {"reason", T("gone")}}));
  EXPECT_FALSE(first_of(out, kBobId, "handover-off"));
  EXPECT_EQ(session().handover_state(), 0u);
  // Edits go on again, and a new offer can be made.
  out = send(kBobId, edit_msg(1, "a"));
  EXPECT_TRUE(first_of(out, kBobId, "commit"));
  EXPECT_FALSE(chunks(offer(cid), kCid).empty());
  EXPECT_EQ(session().handover_state(), 1u);
}

// The whole move: the target starts a session from the chunks and reports where it runs; the
// others pair again there with their tickets and resume with their roles.
TEST(SessionHandoverEndToEnd, TheClientsMoveToTheTargetsSessionAndGoOnFromSeq) {
  HandoverWorld old;
  for (std::uint64_t n = 1; n <= 3; ++n) {
    old.now_ = n * 10;
    old.send(kBobId, edit_msg(n, "k" + std::to_string(n)));
  }
  const std::uint64_t seq = old.session().seq();
  ASSERT_EQ(seq, 3u);
  auto token = [&](std::uint32_t c) { return old.session().client(c)->token; };
  const std::string session_id = old.session().session_id();

  auto offered = old.offer(old.ann);
  auto cs = HandoverWorld::chunks(offered, kAnnId);
  ASSERT_FALSE(cs.empty());
  auto start = read_start_state(HandoverWorld::joined(cs), "");
  ASSERT_TRUE(start) << start.error();
  auto imported = Session::import_state(start->state, SessionConfig{}, seeded_random(21));
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(imported->session_id(), session_id);

  SessionDriver next;
  next.host_ = SessionHost(std::move(*imported));
  auto resume = [&](std::uint64_t conn, std::uint32_t c) {
    return next.send(conn, msg("hello", M({{"v", U(1)}, {"schema", U(1)},
                                           {"resume", M({{"c", U(c)}, {"token", T(token(c))}, {"q", U(seq)}})}})));
  };
  auto role_of = [&](const std::vector<Sent>& s, std::uint64_t conn) -> std::string {
    const Sent* w = first_of(s, conn, "welcome");
    return w ? std::string(w->m.b.find("role")->as_text()) : "no welcome";
  };
  // Ann's page takes its own session as its host.
  next.open(1, "local", true);
  EXPECT_EQ(role_of(resume(1, old.ann), 1), "host");

  // Ann reports where it runs; the others hear it.
  auto out = old.moved(kAnnId, M({{"addrs", text_array({"127.0.0.1"})}, {"port", U(4100)}}));
  ASSERT_EQ(old.session().handover_state(), 2u);
  const Sent* page_moved = first_of(out, kHost, "moved");
  ASSERT_TRUE(page_moved);
  auto page_ticket = page_moved->m.b.find("ticket")->as_bytes();
  EXPECT_FALSE(first_of(out, kBobId, "moved")->m.b.find("ticket"));

  // Each pairs with "h:" and its id: the page with the ticket it was sent, Bob and Cid with the
  // ticket their own pairing gives.
  const Bytes rejoin = to_bytes("rejoin:" + session_id);
  auto own_ticket = [&](std::uint64_t conn) {
    Key32 t = pairing_ticket(pairing_keys(old.pairings_.at(conn).shared_key).resume);
    return Bytes(t.begin(), t.end());
  };
  struct Mover {
    std::uint64_t new_conn;
    std::uint32_t c;
    Bytes ticket;
    std::string role;
  } movers[] = {
      {2, 1, Bytes(page_ticket.begin(), page_ticket.end()), "editor"},
      {3, old.bob, own_ticket(kBobId), "editor"},
      {4, old.cid, own_ticket(kCid), "viewer"},
  };
  for (const auto& m : movers) {
    auto p = next.pair(m.new_conn, CodeSecret{"h:" + std::to_string(m.c), m.ticket, rejoin});
    ASSERT_TRUE(next.keyed_.contains(m.new_conn)) << m.c;
    EXPECT_EQ(role_of(resume(m.new_conn, m.c), m.new_conn), m.role) << m.c;
  }

  // The next commit follows the old session's last, and reaches everyone.
  out = next.send(3, edit_msg(4, "k4"));
  for (std::uint64_t conn : {1, 2, 3, 4}) {
    const Sent* c = first_of(out, conn, "commit");
    ASSERT_TRUE(c) << conn;
    EXPECT_EQ(c->m.q, seq + 1);
  }
  // The old session stays frozen.
  EXPECT_FALSE(first_of(old.send(kBobId, edit_msg(4, "k4")), kBobId, "commit"));
  EXPECT_EQ(old.session().seq(), seq);
}

// Operations nested as deep as a message may carry them: the envelope is level 1, its body 2,
// the operations begin at 3 and their innermost array is level 1023. The state keeps them one
// level deeper (in a log entry of the log), at 1024, which a start reads.
Value deepest_ops() {
  Value v = Value::array({U(7)});
  for (int level = 1023; level > 3; --level) v = Value::array({v});
  return v;
}

TEST(SessionHandoverEndToEnd, AnEditAtTheEnvelopesFullDepthIsExportedStartedFromAndHandedOver) {
  HandoverWorld old;
  const Value ops = deepest_ops();
  auto edit = edit_msg(1, "deep", ops);
  ASSERT_TRUE(decode_envelope(encode_envelope(edit))) << "the edit is at the envelope's limit";
  Envelope deeper = edit;
  deeper.b = M({{"label", T("e")}, {"ops", Value::array({ops})}});
  ASSERT_FALSE(decode_envelope(encode_envelope(deeper))) << "one more level is not a message";

  auto out = old.send(kBobId, edit);
  const Sent* commit = first_of(out, kAnnId, "commit");
  ASSERT_TRUE(commit);
  EXPECT_EQ(*commit->m.b.find("ops"), ops);

  // Exported and started from, in another window of the same app.
  Bytes plain;
  encode_value(old.session().export_state(std::nullopt), plain);
  auto start = read_start_state(plain, "");
  ASSERT_TRUE(start) << start.error();
  auto copy = Session::import_state(start->state, SessionConfig{}, seeded_random(22));
  ASSERT_TRUE(copy) << copy.error();
  ASSERT_EQ(copy->log().size(), 1u);
  ASSERT_TRUE(copy->log()[0].commit.b.find("ops"));
  EXPECT_EQ(*copy->log()[0].commit.b.find("ops"), ops);

  // Handed over: the target starts from the chunks and the old session moves.
  auto offered = old.offer(old.ann);
  auto handed = read_start_state(HandoverWorld::joined(HandoverWorld::chunks(offered, kAnnId)), "");
  ASSERT_TRUE(handed) << handed.error();
  auto imported = Session::import_state(handed->state, SessionConfig{}, seeded_random(23));
  ASSERT_TRUE(imported) << imported.error();
  ASSERT_TRUE(imported->log()[0].commit.b.find("ops"));
  EXPECT_EQ(*imported->log()[0].commit.b.find("ops"), ops);
  old.moved(kAnnId, M({{"addrs", text_array({"127.0.0.1"})}, {"port", U(4100)}}));
  EXPECT_EQ(old.session().handover_state(), 2u);
}

TEST(SessionStartState, ReadsStatesUpTo1024LevelsDeep) {
  auto nested = [](int levels) {
    Bytes b;
    for (int i = 0; i < levels - 1; ++i) b.push_back(0x91);
    b.push_back(0x90);
    return b;
  };
  EXPECT_TRUE(read_start_state(nested(1024), ""));
  auto deeper = read_start_state(nested(1025), "");
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error(), "error: not a session state");
  // A map at the top with the deepest value under "log".
  Bytes in = {0x81, 0xa3, 'l', 'o', 'g'};
  auto tail = nested(1023);
  in.insert(in.end(), tail.begin(), tail.end());
  EXPECT_TRUE(read_start_state(in, ""));
  in.insert(in.begin() + 5, 0x91);
  EXPECT_FALSE(read_start_state(in, ""));
}

}  // namespace
}  // namespace vt::live
