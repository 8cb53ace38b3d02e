// Edits: the checks and their reasons, pacing and flooding, refusals kept for a resume, the
// replica round trip, the log, holds and locks.
#include <gtest/gtest.h>

#include <functional>

#include "session_fixture.h"

namespace vt::live {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

// One "touched" item.
Value tk(std::string k, std::string m = "s", std::optional<std::uint64_t> r = std::nullopt,
         std::optional<std::string> f = std::nullopt, std::optional<Value> g = std::nullopt) {
  std::vector<std::pair<std::string, Value>> b{{"k", T(std::move(k))}, {"m", T(std::move(m))}};
  if (r) b.emplace_back("r", U(*r));
  if (f) b.emplace_back("f", T(*f));
  if (g) b.emplace_back("g", *g);
  return M(std::move(b));
}

Envelope edit_msg(std::uint64_t n, Value::Array touched, std::string label = "e") {
  Envelope e = msg("edit", M({{"label", T(std::move(label))}, {"ops", Value::array({U(n)})},
                              {"touched", Value::array(std::move(touched))}}));
  e.n = n;
  return e;
}

constexpr std::uint64_t kAnn = 2, kBob = 3;

// The host's page with Ann and Bob joined over paired connections.
struct EditWorld : SessionDriver {
  EditWorld() {
    open_host();
    code_ = invite();
    ann_ = admit_person(kAnn, code_, "Ann");
    bob_ = admit_person(kBob, code_, "Bob");
  }
  // Ann and Bob speak at `t`, so the tick's silence limit leaves them be.
  void heard(std::uint64_t t) {
    now_ = t;
    for (auto c : {kAnn, kBob}) send(c, msg("pong"));
  }
  std::uint64_t conn_of(int who) { return who == 0 ? kHost : who == 1 ? kAnn : kBob; }
  // Sends an edit from `who` (0 host, 1 Ann, 2 Bob) with the next n of that sender.
  std::vector<Sent> edit(int who, Value::Array touched) {
    return send(conn_of(who), edit_msg(++n_[who], std::move(touched)));
  }
  CodeSecret code_;
  std::uint32_t ann_ = 0, bob_ = 0;
  std::uint64_t n_[3] = {0, 0, 0};
};

class SessionEdits : public ::testing::Test, public EditWorld {};

struct Step {
  int who;          // 0 host, 1 Ann, 2 Bob
  std::string t;    // "edit", "hold" (key in k), "lock" (by the host)
  Value::Array touched;
  std::string k = {};
};

struct EditRow {
  std::string name;
  std::vector<Step> before;
  Step edit;
  std::uint64_t q;         // the commit's q, 0 when refused
  std::string reason = {};
  int by = -1;             // who is named in "by"; -1: no by
};

TEST_F(SessionEdits, EditTable) {
  const std::vector<EditRow> rows = {
      {"set of a new key", {}, {1, "edit", {tk("k")}}, 1},
      {"set with r 0 of a new key", {}, {1, "edit", {tk("k", "s", 0)}}, 1},
      {"two sets at r 0: the second is refused",
       {{1, "edit", {tk("k", "s", 0)}}}, {2, "edit", {tk("k", "s", 0)}}, 0, "changed", 1},
      {"set at the current r", {{1, "edit", {tk("k")}}}, {2, "edit", {tk("k", "s", 1)}}, 2},
      {"set at r of an unknown key: changed without by", {}, {2, "edit", {tk("k", "s", 3)}}, 0, "changed"},
      {"create of a new key", {}, {1, "edit", {tk("k", "c")}}, 1},
      {"create of a live key", {{1, "edit", {tk("k", "c")}}}, {2, "edit", {tk("k", "c")}}, 0, "exists", 1},
      {"create after delete",
       {{1, "edit", {tk("k", "c")}}, {2, "edit", {tk("k", "d")}}}, {1, "edit", {tk("k", "c")}}, 3},
      {"set after delete", {{1, "edit", {tk("k")}}, {2, "edit", {tk("k", "d")}}}, {1, "edit", {tk("k")}},
       0, "deleted", 2},
      {"property of a deleted key", {{1, "edit", {tk("k")}}, {2, "edit", {tk("k", "d")}}},
       {1, "edit", {tk("k", "p", std::nullopt, "f")}}, 0, "deleted", 2},
      {"delete of a deleted key", {{1, "edit", {tk("k")}}, {2, "edit", {tk("k", "d")}}},
       {1, "edit", {tk("k", "d")}}, 0, "deleted", 2},
      {"read of a deleted key", {{1, "edit", {tk("k")}}, {2, "edit", {tk("k", "d")}}},
       {1, "edit", {tk("k", "r")}}, 0, "deleted", 2},
      {"property with f and no r after a change", {{1, "edit", {tk("k", "p", std::nullopt, "f")}}},
       {2, "edit", {tk("k", "p", std::nullopt, "f")}}, 2},
      {"property with r 0 that exists", {{1, "edit", {tk("k", "p", std::nullopt, "f")}}},
       {2, "edit", {tk("k", "p", 0, "f")}}, 0, "changed", 1},
      {"property with r 0 that is new", {{1, "edit", {tk("k", "p", std::nullopt, "f")}}},
       {2, "edit", {tk("k", "p", 0, "g")}}, 2},
      {"property with r and no f compares nothing", {{1, "edit", {tk("k", "p", std::nullopt, "f")}}},
       {2, "edit", {tk("k", "p", 9)}}, 2},
      {"delete with r below the last value change",
       {{1, "edit", {tk("k")}}, {1, "edit", {tk("k")}}}, {2, "edit", {tk("k", "d", 1)}}, 0, "changed", 1},
      {"delete after property-only changes",
       {{1, "edit", {tk("k")}}, {1, "edit", {tk("k", "p", std::nullopt, "f")}}},
       {2, "edit", {tk("k", "d", 1)}}, 3},
      {"set at r 1 after a property change", {{1, "edit", {tk("k")}}, {1, "edit", {tk("k", "p", std::nullopt, "f")}}},
       {2, "edit", {tk("k", "s", 1)}}, 0, "changed", 1},
      {"read at a stale r", {{1, "edit", {tk("k")}}}, {2, "edit", {tk("k", "r", 0)}}, 0, "changed", 1},
      {"other letter at a stale r", {{1, "edit", {tk("k")}}}, {2, "edit", {tk("k", "xyz", 0)}}, 0, "changed", 1},
      {"set on a key held by another", {{2, "hold", {}, "k"}}, {1, "edit", {tk("k")}}, 0, "held", 2},
      {"delete on a key held by another", {{1, "edit", {tk("k")}}, {2, "hold", {}, "k"}},
       {1, "edit", {tk("k", "d")}}, 0, "held", 2},
      {"set on an own hold", {{1, "hold", {}, "k"}}, {1, "edit", {tk("k")}}, 1},
      {"read not guarded is not stopped by a hold", {{2, "hold", {}, "k"}}, {1, "edit", {tk("k", "r")}}, 1},
      {"guarded read held", {{2, "hold", {}, "k"}}, {1, "edit", {tk("k", "r", std::nullopt, std::nullopt, Value::boolean(true))}},
       0, "held", 2},
      {"read guarded by an integer", {{2, "hold", {}, "k"}}, {1, "edit", {tk("k", "r", std::nullopt, std::nullopt, U(1))}},
       0, "held", 2},
      {"read with g 0 is not guarded", {{2, "hold", {}, "k"}}, {1, "edit", {tk("k", "r", std::nullopt, std::nullopt, U(0))}},
       1},
      {"create and property pass a hold", {{2, "hold", {}, "k"}},
       {1, "edit", {tk("k", "c"), tk("k", "p", std::nullopt, "f")}}, 1},
      {"locked read", {{0, "lock", {}, "k"}}, {1, "edit", {tk("k", "r")}}, 0, "locked"},
      {"locked before held", {{0, "lock", {}, "k"}, {2, "hold", {}, "k"}}, {1, "edit", {tk("k")}}, 0, "locked"},
      {"held before changed", {{1, "edit", {tk("a")}}, {2, "hold", {}, "b"}},
       {1, "edit", {tk("a", "s", 0), tk("b")}}, 0, "held", 2},
      {"entries checked in order", {{1, "edit", {tk("a", "c")}}, {2, "edit", {tk("b")}}, {2, "edit", {tk("b", "d")}}},
       {1, "edit", {tk("b"), tk("a", "c")}}, 0, "deleted", 2},
      {"the host edits too", {}, {0, "edit", {tk("k")}}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EditWorld t;
    for (const auto& s : row.before) {
      if (s.t == "edit") {
        auto out = t.edit(s.who, s.touched);
        ASSERT_TRUE(first_of(out, t.conn_of(s.who), "commit"));
      } else {
        t.send(t.conn_of(s.who), msg(s.t, M({{"keys", Value::array({T(s.k)})}})));
      }
    }
    auto out = t.edit(row.edit.who, row.edit.touched);
    const std::uint64_t author = t.conn_of(row.edit.who);
    const std::uint32_t by_id = row.by == 0 ? 1 : row.by == 1 ? t.ann_ : t.bob_;
    if (row.q) {
      const Sent* c = first_of(out, author, "commit");
      ASSERT_TRUE(c);
      EXPECT_EQ(c->m.q, row.q);
      EXPECT_EQ(t.session().seq(), row.q);
      // Everyone joined hears of it.
      for (auto conn : {kHost, kAnn, kBob}) EXPECT_TRUE(first_of(out, conn, "commit"));
    } else {
      const Sent* r = first_of(out, author, "refuse");
      ASSERT_TRUE(r);
      EXPECT_FALSE(first_of(out, author, "commit"));
      EXPECT_EQ(r->m.n, t.n_[row.edit.who]);
      std::vector<std::pair<std::string, Value>> body{{"n", U(t.n_[row.edit.who])}, {"reason", T(row.reason)}};
      if (row.by >= 0) {
        body.emplace_back("by", U(by_id));
        body.emplace_back("by_name", T(std::string(t.session().client(by_id)->name)));
      }
      EXPECT_EQ(r->m.b, M(std::move(body)));
    }
  }
}

TEST_F(SessionEdits, CommitMessageAndTables) {
  // Ann sets a property, then Bob re-creates the key after a delete: properties go.
  edit(1, {tk("k", "c")});
  edit(1, {tk("k", "p", std::nullopt, "f"), tk("k", "p", std::nullopt, "g")});
  edit(1, {tk("kk", "p", std::nullopt, "f")});  // another key sharing the prefix keeps its own
  edit(2, {tk("k", "d")});
  auto out = edit(2, {tk("k", "c"), tk("x", "r")});
  ASSERT_EQ(session().seq(), 5u);
  EXPECT_EQ(session().key_table().at("k").rev, 5u);
  EXPECT_EQ(session().key_table().at("k").changer, bob_);
  EXPECT_FALSE(session().key_table().at("k").deleted);
  EXPECT_FALSE(session().key_table().contains("x"));
  EXPECT_EQ(session().prop_table().size(), 1u);
  EXPECT_TRUE(session().prop_table().contains(std::string("kk\0f", 4)));
  EXPECT_EQ(session().value_revs().at("k"), 5u);
  EXPECT_EQ(session().value_revs().count("kk"), 0u);

  const Sent* c = first_of(out, kAnn, "commit");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->m.q, 5u);
  EXPECT_EQ(c->m.c, bob_);
  EXPECT_EQ(c->m.n, 2u);
  EXPECT_EQ(c->m.b, M({{"c", U(bob_)}, {"n", U(2)}, {"label", T("e")}, {"ops", Value::array({U(2)})},
                       {"touched", Value::array({M({{"k", T("k")}, {"m", T("c")}}), M({{"k", T("x")}, {"m", T("r")}})})}}));
  // A property entry keeps its field in the log.
  EXPECT_EQ(session().log()[1].commit.b.find("touched")->as_array()[0],
            M({{"k", T("k")}, {"m", T("p")}, {"f", T("f")}}));
}

TEST_F(SessionEdits, EditFieldsAsParsed) {
  // Labels keep 200 characters, never cut inside one; "ops" defaults to an empty array; items
  // that do not parse are skipped; a mode keeps only its first character.
  std::string label;
  for (int i = 0; i < 300; ++i) label += "\xc3\xa9";
  Envelope e = msg("edit", M({{"label", T(label)},
                              {"touched", Value::array({U(1), M({{"m", T("s")}}), M({{"k", U(1)}}),
                                                        M({{"k", T("a")}, {"m", T("dzz")}, {"r", Value::integer(-1)}}),
                                                        M({{"k", T("b")}, {"m", T("\xc3\xa9x")}})})}}));
  e.n = 1;
  PendingEdit p = pending_edit(e, 4);
  EXPECT_EQ(p.label, label.substr(0, 400));
  EXPECT_EQ(p.ops, Value::array({}));
  ASSERT_EQ(p.touched.size(), 2u);
  EXPECT_EQ(p.touched[0].m, "d");
  EXPECT_FALSE(p.touched[0].r);
  EXPECT_EQ(p.touched[1].m, "\xc3\xa9");

  // Only the first 100 000 items are looked at, skipped ones included.
  Value::Array items(99999, U(0));
  items.push_back(tk("in"));
  items.push_back(tk("out"));
  Envelope big = msg("edit", M({{"touched", Value::array(std::move(items))}}));
  PendingEdit q = pending_edit(big, 4);
  ASSERT_EQ(q.touched.size(), 1u);
  EXPECT_EQ(q.touched[0].k, "in");
}

TEST_F(SessionEdits, ViewerEditsAreRefusedAndReplicaEditsDropped) {
  send(kHost, msg("role", M({{"c", U(ann_)}, {"role", T("viewer")}})));
  auto out = edit(1, {tk("k")});
  ASSERT_TRUE(first_of(out, kAnn, "refuse"));
  EXPECT_EQ(first_of(out, kAnn, "refuse")->m.b, M({{"n", U(1)}, {"reason", T("role")}}));
  open(9, "local", true);
  send(9, msg("hello", M({{"v", U(1)}, {"schema", U(1)}, {"role", T("replica")}})));
  EXPECT_TRUE(send(9, edit_msg(1, {tk("k")})).empty());
  EXPECT_EQ(session().seq(), 0u);
}

TEST_F(SessionEdits, PacingTimeline) {
  // 400 edits within one millisecond.
  std::vector<Sent> all;
  std::size_t warns_at = 0;
  for (std::uint64_t n = 1; n <= 400; ++n) {
    auto out = send(kAnn, edit_msg(n, {tk("k" + std::to_string(n))}));
    if (first_of(out, kAnn, "warn")) {
      EXPECT_EQ(warns_at, 0u) << "a second warn";
      warns_at = n;
      EXPECT_EQ(first_of(out, kAnn, "warn")->m.b, M({{"reason", T("flood")}}));
    }
    EXPECT_EQ(first_of(out, kAnn, "commit") != nullptr, n <= 100) << n;
  }
  EXPECT_EQ(warns_at, 301u);
  EXPECT_EQ(session().seq(), 100u);
  EXPECT_EQ(session().client(ann_)->edits.size(), 300u);
  // Then one every 10 ms.
  for (std::uint64_t t = 10; t <= 100; t += 10) {
    tick_at(t);
    EXPECT_EQ(session().seq(), 100 + t / 10);
  }
  // The mark stays until fewer than 100 wait.
  for (std::uint64_t t = 110; session().client(ann_)->edits.size() >= 100; t += 10) {
    EXPECT_TRUE(session().client(ann_)->flood_warned);
    heard(t);
    tick_at(t);
  }
  EXPECT_EQ(session().client(ann_)->edits.size(), 99u);
  EXPECT_FALSE(session().client(ann_)->flood_warned);

  // An n not above the last accepted one is dropped at no cost: after a full refill, 100 stale
  // edits and 100 fresh ones all pass at once.
  for (int i = 0; i < 2; ++i) {  // drain, then refill
    heard(now_ + 10000);
    tick_at(now_);
  }
  ASSERT_TRUE(session().client(ann_)->edits.empty());
  const std::uint64_t seq = session().seq();
  const std::uint64_t last = session().client(ann_)->last_n;
  for (std::uint64_t i = 0; i < 100; ++i) send(kAnn, edit_msg(last - i, {tk("s")}));
  for (std::uint64_t i = 1; i <= 100; ++i) send(kAnn, edit_msg(last + i, {tk("f" + std::to_string(i))}));
  EXPECT_EQ(session().seq(), seq + 100);
  EXPECT_TRUE(session().client(ann_)->edits.empty());
}

TEST_F(SessionEdits, PastAThousandWaitingTheClientIsRemoved) {
  std::vector<Sent> last;
  for (std::uint64_t n = 1; n <= 1101; ++n) {
    last = send(kAnn, edit_msg(n, {tk("k")}));
    if (session().client(ann_)->state != ClientState::joined) break;
  }
  // 100 paced, 1 001 waiting at the 1 101st.
  EXPECT_EQ(session().client(ann_)->state, ClientState::gone);
  EXPECT_EQ(types_to(last, kAnn), (Strings{"removed", "close:removed"}));
  EXPECT_EQ(first_of(last, kAnn, "removed")->m.b, M({{"reason", T("flood")}}));
  EXPECT_TRUE(first_of(last, kHost, "peer"));
  EXPECT_EQ(types_to(last, kBob), (Strings{"peer", "rekey-frame", "rekey"}));
}

// A removed client's edits still waiting are dropped with it; those already accepted stand.
TEST(SessionEditsRemoval, ARemovedClientsWaitingEditsAreNotCommitted) {
  struct Case {
    std::string name;
    std::uint64_t sent;                        // edits from Ann at t 0, n 1 up
    bool host_removes;                         // else she floods herself out
  } cases[] = {
      {"flooded out", 1101, false},
      {"removed by the host", 150, true},
  };
  for (const auto& c : cases) {
    EditWorld w;
    for (std::uint64_t n = 1; n <= c.sent; ++n) {
      w.send(kAnn, edit_msg(n, {tk("k" + std::to_string(n))}));
      if (w.session().client(w.ann_)->state != ClientState::joined) break;
    }
    if (c.host_removes) w.send(SessionDriver::kHost, msg("remove", M({{"c", U(w.ann_)}})));
    ASSERT_EQ(w.session().client(w.ann_)->state, ClientState::gone) << c.name;
    EXPECT_EQ(w.session().seq(), 100u) << c.name;  // the first 100 went through at once
    EXPECT_TRUE(w.session().client(w.ann_)->edits.empty()) << c.name;
    std::vector<Sent> later;
    for (std::uint64_t t = 1000; t <= 20000; t += 1000) {
      w.heard(t);
      auto out = w.tick_at(t);
      later.insert(later.end(), out.begin(), out.end());
    }
    EXPECT_FALSE(first_of(later, kBob, "commit")) << c.name;
    EXPECT_EQ(w.session().seq(), 100u) << c.name;
  }
}

TEST_F(SessionEdits, RefusalsAreKeptAndSentAgainOnResume) {
  edit(2, {tk("k")});
  for (int i = 0; i < 3; ++i) edit(1, {tk("k", "c")});  // n 1..3, all "exists"
  edit(1, {tk("z")});                                    // n 4 commits
  ASSERT_EQ(session().client(ann_)->refusals.size(), 3u);
  std::string token = session().client(ann_)->token;
  close_conn(kAnn);
  edit(2, {tk("k", "d")});
  pair(20, code_);
  auto s = send(20, msg("hello", M({{"v", U(1)}, {"schema", U(1)},
                                    {"resume", M({{"c", U(ann_)}, {"token", T(token)}, {"n", U(2)}})}})));
  std::vector<std::uint64_t> again;
  for (const auto& x : s)
    if (x.conn == 20 && x.t() == "refuse") again.push_back(x.m.n);
  EXPECT_EQ(again, (std::vector<std::uint64_t>{2, 3}));
  // Only the last 1 000 are kept.
  for (int i = 0; i < 1005; ++i) {
    now_ += 20;
    send(20, edit_msg(100 + i, {tk("k", "s")}));
  }
  EXPECT_EQ(session().client(ann_)->refusals.size(), 1000u);
  EXPECT_EQ(session().client(ann_)->refusals.front().n, 105u);
}

TEST_F(SessionEdits, ReplicaRoundTrip) {
  open(9, "local", true);
  send(9, msg("hello", M({{"v", U(1)}, {"schema", U(1)}, {"role", T("replica")}})));
  edit(0, {tk("a")});  // out at the replica
  auto out = edit(1, {tk("k")});
  EXPECT_TRUE(out.empty());  // waits for the first
  ASSERT_TRUE(session().validating());
  auto valid = [&](std::uint64_t n, std::uint32_t c, std::vector<std::pair<std::string, Value>> more = {}) {
    std::vector<std::pair<std::string, Value>> b{{"n", U(n)}, {"c", U(c)}};
    for (auto& m : more) b.push_back(std::move(m));
    return send(9, msg("valid", M(std::move(b))));
  };
  // "ok" commits with q 1 and sends the next edit out with q 2.
  out = valid(1, 1, {{"ok", Value::boolean(true)}});
  ASSERT_TRUE(first_of(out, kHost, "commit"));
  EXPECT_EQ(first_of(out, kHost, "commit")->m.q, 1u);
  const Sent* v = first_of(out, 9, "validate");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->m.q, 2u);
  EXPECT_EQ(v->m.b, M({{"c", U(ann_)}, {"n", U(1)}, {"label", T("e")}, {"ops", Value::array({U(1)})}}));
  // A wrong n refuses "invalid".
  out = valid(7, ann_, {{"ok", Value::boolean(true)}});
  EXPECT_EQ(first_of(out, kAnn, "refuse")->m.b, M({{"n", U(1)}, {"reason", T("invalid")}}));
  // A no with a reason keeps 200 characters; a no without one is "invalid".
  edit(1, {tk("k2")});
  out = valid(2, ann_, {{"ok", Value::boolean(false)}, {"reason", T(std::string(300, 'x'))}});
  EXPECT_EQ(first_of(out, kAnn, "refuse")->m.b.find("reason")->as_text(), std::string(200, 'x'));
  edit(1, {tk("k3")});
  out = valid(3, ann_);
  EXPECT_EQ(first_of(out, kAnn, "refuse")->m.b.find("reason")->as_text(), "invalid");
  // Nothing out: a "valid" does nothing.
  EXPECT_TRUE(valid(3, ann_, {{"ok", Value::boolean(true)}}).empty());
  // Only the replica's "valid" counts.
  edit(1, {tk("k4")});
  EXPECT_TRUE(send(kAnn, msg("valid", M({{"n", U(4)}, {"c", U(ann_)}, {"ok", Value::boolean(true)}}))).empty());
  // The replica leaves mid-validation: the next step commits the edit without it.
  close_conn(9);
  out = tick_at(now_);
  ASSERT_TRUE(first_of(out, kAnn, "commit"));
  EXPECT_EQ(first_of(out, kAnn, "commit")->m.n, 4u);
  EXPECT_EQ(session().seq(), 2u);
  EXPECT_FALSE(session().validating());
}

TEST_F(SessionEdits, AHandOverFreezesCommitsAndPutsALateValidBack) {
  open(9, "local", true);
  send(9, msg("hello", M({{"v", U(1)}, {"schema", U(1)}, {"role", T("replica")}})));
  edit(1, {tk("a")});  // Ann's n 1, out at the replica
  ASSERT_TRUE(session().validating());
  auto out = send(kHost, msg("handover", M({{"to", U(bob_)}})));
  ASSERT_TRUE(first_of(out, kBob, "handover"));
  // The edit out at the replica makes Ann's written last_n 0, so she sends it again there.
  auto state = decode_value(first_of(out, kBob, "handover")->m.b.find("data")->as_bytes());
  ASSERT_TRUE(state);
  EXPECT_EQ(*state->value.find("clients")->as_array()[1].find("last_n"), U(0));

  // The replica's late yes commits nothing and puts the edit back first in line.
  out = send(9, msg("valid", M({{"n", U(1)}, {"c", U(ann_)}, {"ok", Value::boolean(true)}})));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(session().validating());
  ASSERT_EQ(session().validation_queue().size(), 1u);
  EXPECT_EQ(session().validation_queue().front().n, 1u);
  // Nothing is checked or sent out while the offer stands, not even a refusal.
  std::vector<Sent> during = edit(0, {tk("b")});         // would go to the replica
  auto more = edit(2, {tk("a", "s", 99)});                // would be refused "changed"
  during.insert(during.end(), more.begin(), more.end());
  heard(now_ + 100);
  more = tick_at(now_);
  during.insert(during.end(), more.begin(), more.end());
  for (const auto& x : during) {
    EXPECT_NE(x.t(), "refuse");
    EXPECT_NE(x.t(), "validate");
    EXPECT_NE(x.t(), "commit");
  }
  EXPECT_EQ(session().seq(), 0u);
  EXPECT_EQ(session().validation_queue().size(), 3u);

  // The target leaves: the offer ends and the queue goes on in order, Ann's edit first.
  out = close_conn(kBob);
  EXPECT_EQ(first_of(out, kHost, "handover-off")->m.b, M({{"to", U(bob_)}, {"reason", T("gone")}}));
  out = tick_at(now_);
  const Sent* v = first_of(out, 9, "validate");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->m.q, 1u);
  EXPECT_EQ(*v->m.b.find("c"), U(ann_));
  EXPECT_EQ(*v->m.b.find("n"), U(1));
  out = send(9, msg("valid", M({{"n", U(1)}, {"c", U(ann_)}, {"ok", Value::boolean(true)}})));
  ASSERT_TRUE(first_of(out, kAnn, "commit"));
  EXPECT_EQ(first_of(out, kAnn, "commit")->m.n, 1u);
}

TEST_F(SessionEdits, LogKeepsTheNewestEntries) {
  for (std::uint64_t i = 1; i <= 10001; ++i) {
    now_ = i * 10;
    send(kHost, edit_msg(i, {tk("k")}));
  }
  ASSERT_EQ(session().seq(), 10001u);
  ASSERT_EQ(session().log().size(), 10000u);
  EXPECT_EQ(session().log().front().q, 2u);
  EXPECT_EQ(session().log().back().q, 10001u);
}

TEST_F(SessionEdits, HoldRows) {
  auto keys = [](std::vector<std::string> ks) {
    Value::Array a;
    for (auto& k : ks) a.push_back(T(k));
    return M({{"keys", Value::array(std::move(a))}});
  };
  now_ = 1000;
  auto out = send(kAnn, msg("hold", M({{"keys", Value::array({T("a"), U(5), T("b")})}})));
  for (auto conn : {kHost, kAnn, kBob}) ASSERT_EQ(types_to(out, conn), (Strings{"holds"})) << conn;
  EXPECT_EQ(first_of(out, kAnn, "holds")->m.b,
            M({{"set", Value::map({{T("a"), U(ann_)}, {T("b"), U(ann_)}})}, {"clear", Value::array({})}}));
  // Held by another: nothing. Held by the holder: renewed without a word.
  EXPECT_TRUE(send(kBob, msg("hold", keys({"a"}))).empty());
  now_ = 20000;
  EXPECT_TRUE(send(kAnn, msg("hold", keys({"a"}))).empty());
  EXPECT_EQ(session().holds().at("a"), (std::pair<std::uint32_t, std::uint64_t>{ann_, 50000}));
  // "b" ends 30 000 ms after 1 000, "a" after 20 000; each goes at the first tick after.
  heard(31000);
  EXPECT_FALSE(first_of(tick_at(31000), kHost, "holds"));
  heard(31001);
  out = tick_at(31001);
  EXPECT_EQ(first_of(out, kBob, "holds")->m.b, M({{"set", Value::map({})}, {"clear", Value::array({T("b")})}}));
  EXPECT_EQ(session().holds().size(), 1u);
  heard(50000);
  EXPECT_FALSE(first_of(tick_at(50000), kHost, "holds"));
  heard(50001);
  out = tick_at(50001);
  EXPECT_EQ(first_of(out, kHost, "holds")->m.b, M({{"set", Value::map({})}, {"clear", Value::array({T("a")})}}));
  // Release: only own keys; "all" with nothing held sends nothing.
  send(kAnn, msg("hold", keys({"x", "y"})));
  EXPECT_TRUE(send(kBob, msg("release", keys({"x"}))).empty());
  EXPECT_TRUE(send(kBob, msg("release", M({{"all", Value::boolean(true)}}))).empty());
  out = send(kAnn, msg("release", keys({"y", "nope"})));
  EXPECT_EQ(first_of(out, kBob, "holds")->m.b, M({{"set", Value::map({})}, {"clear", Value::array({T("y")})}}));
  send(kAnn, msg("hold", keys({"z"})));
  out = send(kAnn, msg("release", M({{"all", Value::boolean(true)}})));
  EXPECT_EQ(first_of(out, kBob, "holds")->m.b,
            M({{"set", Value::map({})}, {"clear", Value::array({T("x"), T("z")})}}));
  EXPECT_TRUE(session().holds().empty());
  // Only the first 10 000 keys of one "hold".
  Value::Array many;
  for (int i = 0; i < 10001; ++i) many.push_back(T("h" + std::to_string(i)));
  send(kBob, msg("hold", M({{"keys", Value::array(std::move(many))}})));
  EXPECT_EQ(session().holds().size(), 10000u);
  EXPECT_FALSE(session().holds().contains("h10000"));
}

// However a hold ends, its old lease end must not end the key's next hold.
TEST(SessionHolds, AHoldEndedEarlyDoesNotExpireTheNextOne) {
  auto keys = [](std::string k) { return M({{"keys", Value::array({T(std::move(k))})}}); };
  struct Case {
    std::string name;
    std::function<void(EditWorld&)> end;  // ends Ann's hold on "x" at 10 000
    bool bob_takes;                        // else Ann takes it again by resuming
  } cases[] = {
      {"release", [&](EditWorld& w) { w.send(kAnn, msg("release", keys("x"))); }, true},
      {"release all", [](EditWorld& w) { w.send(kAnn, msg("release", M({{"all", Value::boolean(true)}}))); }, true},
      {"committed delete", [](EditWorld& w) { w.edit(1, {tk("x"), tk("x", "d")}); }, true},
      {"holder leaves", [](EditWorld& w) { w.close_conn(kAnn); }, true},
      {"holder leaves and resumes", [](EditWorld& w) { w.close_conn(kAnn); }, false},
  };
  for (const auto& c : cases) {
    EditWorld w;
    w.now_ = 1000;
    w.send(kAnn, msg("hold", keys("x")));  // lease to 31 000
    w.now_ = 10000;
    const std::string token = w.session().client(w.ann_)->token;
    c.end(w);
    ASSERT_FALSE(w.session().holds().contains("x")) << c.name;
    w.now_ = 20000;  // the next lease runs to 50 000
    std::uint64_t holder_conn = kBob;
    if (c.bob_takes) {
      w.send(kBob, msg("hold", keys("x")));
    } else {
      holder_conn = 20;
      w.pair(20, w.code_);
      w.send(20, msg("hello", M({{"v", U(1)}, {"schema", U(1)},
                                 {"resume", M({{"c", U(w.ann_)}, {"token", T(token)}, {"holds", Value::array({T("x")})}})}})));
    }
    const std::uint32_t holder = c.bob_takes ? w.bob_ : w.ann_;
    ASSERT_EQ(w.session().holds().at("x"), (std::pair<std::uint32_t, std::uint64_t>{holder, 50000})) << c.name;
    EXPECT_TRUE(w.session().check_invariants()) << c.name << ": " << w.session().check_invariants().error();
    for (std::uint64_t t : {31000, 31001, 40000, 50000}) {
      w.now_ = t;
      w.send(holder_conn, msg("pong"));
      auto out = w.tick_at(t);
      EXPECT_FALSE(first_of(out, SessionDriver::kHost, "holds")) << c.name << " at " << t;
    }
    w.now_ = 50001;
    w.send(holder_conn, msg("pong"));
    auto out = w.tick_at(50001);
    ASSERT_TRUE(first_of(out, SessionDriver::kHost, "holds")) << c.name;
    EXPECT_EQ(first_of(out, SessionDriver::kHost, "holds")->m.b, M({{"set", Value::map({})}, {"clear", Value::array({T("x")})}}));
    EXPECT_TRUE(w.session().holds().empty()) << c.name;
  }
}

// Holds that end on the same tick are cleared in one notice, in key order.
TEST_F(SessionEdits, HoldsExpiringTogetherGoInKeyOrder) {
  now_ = 100;
  send(kBob, msg("hold", M({{"keys", Value::array({T("m"), T("b")})}})));
  now_ = 50;
  send(kAnn, msg("hold", M({{"keys", Value::array({T("z"), T("a")})}})));
  heard(30101);
  auto out = tick_at(30101);
  EXPECT_EQ(first_of(out, kHost, "holds")->m.b,
            M({{"set", Value::map({})}, {"clear", Value::array({T("a"), T("b"), T("m"), T("z")})}}));
}

TEST_F(SessionEdits, CommittedDeleteEndsItsHoldBeforeTheCommit) {
  edit(1, {tk("k")});
  send(kAnn, msg("hold", M({{"keys", Value::array({T("k")})}})));
  auto out = edit(1, {tk("k", "d")});
  EXPECT_EQ(types_to(out, kBob), (Strings{"holds", "commit"}));
  EXPECT_EQ(first_of(out, kBob, "holds")->m.b, M({{"set", Value::map({})}, {"clear", Value::array({T("k")})}}));
  EXPECT_TRUE(session().holds().empty());
}

TEST_F(SessionEdits, LockRows) {
  auto keys = [](std::vector<std::string> ks) {
    Value::Array a;
    for (auto& k : ks) a.push_back(T(k));
    return M({{"keys", Value::array(std::move(a))}});
  };
  send(kHost, msg("lock", keys({"a"})));
  auto out = send(kHost, msg("lock", keys({"a", "b"})));
  for (auto conn : {kHost, kAnn, kBob}) ASSERT_EQ(types_to(out, conn), (Strings{"locks"})) << conn;
  EXPECT_EQ(first_of(out, kAnn, "locks")->m.b, M({{"add", Value::array({T("b")})}, {"del", Value::array({})}}));
  EXPECT_TRUE(send(kHost, msg("lock", keys({"a"}))).empty());
  EXPECT_TRUE(send(kAnn, msg("lock", keys({"c"}))).empty());  // hosts only
  EXPECT_TRUE(send(kAnn, msg("unlock", keys({"a"}))).empty());
  out = send(kHost, msg("unlock", keys({"a", "zz"})));
  EXPECT_EQ(first_of(out, kAnn, "locks")->m.b, M({{"add", Value::array({})}, {"del", Value::array({T("a")})}}));
  EXPECT_EQ(session().locks(), (std::set<std::string>{"b"}));
  Value::Array many;
  for (int i = 0; i < 100001; ++i) many.push_back(T("l" + std::to_string(i)));
  send(kHost, msg("lock", M({{"keys", Value::array(std::move(many))}})));
  EXPECT_EQ(session().locks().size(), 100001u);  // "b" and the first 100 000
  EXPECT_FALSE(session().locks().contains("l100000"));
}

}  // namespace
}  // namespace vt::live
