// What a host does to one client, the people limit, assistant keys and the end.
#include <gtest/gtest.h>

#include "session_fixture.h"

namespace vt::live {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

// Each test starts from the same state: the host is open, Ann has joined as client `ann` on
// connection 2, and `code` is an invite that more people can still join with. The tests write 2
// for Ann's connection throughout, so a change to SetUp reaches all of them.
class SessionHostActs : public SessionFixture {
 protected:
  void SetUp() override {
    open_host();
    code = invite();
    ann = admit_person(2, code, "Ann");
  }
  // Ann's assistant on `conn`, waiting or (with `admit`) joined.
  std::uint32_t assistant(std::uint64_t conn, bool admit = true) {
    // The key is asked for on connection 2, so the assistant made with it belongs to Ann. Called
    // while Ann is a viewer, the answer would carry a reason and no "kid", and the lines below
    // would read through null.
    auto key = first_of(send(2, msg("assistant")), 2, "assistant-key")->m.b;
    auto sec = key.find("secret")->as_bytes();
    // An assistant key pairs just as an invite does: its kid, secret and context stand in the
    // three fields of a CodeSecret.
    pair(conn, {std::string(key.find("kid")->as_text()), Bytes(sec.begin(), sec.end()),
                to_bytes(key.find("context")->as_text())});
    send(conn, msg("hello", M({{"v", U(1)}, {"schema", U(1)}, {"name", T("helper")}})));
    // The peer has its client id only after the hello, so the id is read here and not right after
    // pairing.
    std::uint32_t c = *session().peer(conn)->client;
    if (admit) send(kHost, msg("approve", M({{"c", U(c)}})));
    return c;
  }
  CodeSecret code;
  std::uint32_t ann = 0;
};

// The rows share one session and run in order, so each starts from the roles the earlier ones
// left. Ann's "host" row expects editor because the "edit" row before it made her one. The
// helper's rows must stay ahead of Ann's first viewer row, which removes the helper.
TEST_F(SessionHostActs, RoleWords) {
  std::uint32_t helper = assistant(5);
  struct Case {
    std::uint32_t c;
    Value word;
    Role want;
    // Whether "peer" goes out does not depend on a change: the helper's first row leaves it an
    // assistant and is still announced.
    bool told;
  } cases[] = {
      {helper, T("editor"), Role::assistant, true},
      {helper, T("view"), Role::viewer, true},
      {helper, T("assistant"), Role::assistant, true},
      {ann, T("viewer"), Role::viewer, true},
      {ann, T("edit"), Role::editor, true},
      {ann, T("host"), Role::editor, false},
      {ann, T("replica"), Role::editor, false},
      {ann, T("nonsense"), Role::viewer, true},
      {ann, U(1), Role::viewer, true},  // not text: unknown, so Viewer
      {ann, T("assistant"), Role::assistant, true},
      {ann, T("editor"), Role::editor, true},
      {1, T("viewer"), Role::host, false},  // never on a host
      {99, T("viewer"), Role::unknown, false},
  };
  for (const auto& c : cases) {
    auto s = send(kHost, msg("role", M({{"c", U(c.c)}, {"role", c.word}})));
    // Role::unknown marks the row whose client does not exist; client(99) has no record to read a
    // role from.
    if (c.want != Role::unknown) {
      EXPECT_EQ(session().client(c.c)->role, c.want) << c.c;
    }
    if (!c.told) {
      EXPECT_TRUE(s.empty());
      continue;
    }
    // Everyone hears it first (making Ann a viewer then removes her assistant).
    EXPECT_EQ(types_to(s, kHost).at(0), "peer");
    EXPECT_EQ(types_to(s, 2).at(0), "peer");
    // The notice carries the word for the role that resulted, not the word the host sent: "view"
    // goes out as the viewer's word, and "editor" for the helper as the assistant's.
    EXPECT_EQ(first_of(s, kHost, "peer")->m.b,
              M({{"c", U(c.c)}, {"state", T("role")}, {"role", T(std::string(role_word(c.want)))}}));
  }
}

TEST_F(SessionHostActs, PersonMadeViewerLosesItsAssistants) {
  std::uint32_t helper = assistant(5);
  std::uint32_t waiting = assistant(6, false);
  auto s = send(kHost, msg("role", M({{"c", U(ann)}, {"role", T("viewer")}})));
  EXPECT_EQ(types_to(s, 5), (Strings{"peer", "removed", "close:removed"}));
  // Ann hears two "peer" messages, first her own new role and then the helper leaving, and after
  // them the rekey. The waiting assistant on connection 6 adds nothing here, since it had not
  // joined.
  EXPECT_EQ(types_to(s, 2), (Strings{"peer", "peer", "rekey-frame", "rekey"}));
  EXPECT_EQ(first_of(s, 5, "removed")->m.b, M({{"reason", T("person")}}));
  EXPECT_EQ(types_to(s, 6), (Strings{"removed", "close:removed"}));
  // A joined client keeps its record in the gone state after removal, so its id can still be
  // looked up.
  EXPECT_EQ(session().client(helper)->state, ClientState::gone);
  EXPECT_EQ(session().client(waiting), nullptr);  // a waiting one goes at once
  EXPECT_EQ(session().client(ann)->state, ClientState::joined);
}

// A deny reason is matched exactly: "full" passes through, while "Full", a number or no reason at
// all becomes "host".
TEST_F(SessionHostActs, DenyAndApprove) {
  struct Case {
    std::optional<Value> reason;
    const char* sent;
  } cases[] = {{T("full"), "full"}, {T("Full"), "host"}, {std::nullopt, "host"}, {U(1), "host"}};
  std::uint64_t conn = 10;
  for (const auto& c : cases) {
    // A denied connection loses its peer, so each case needs a new one, from 11 upwards.
    ++conn;
    join_person(conn, code, "Joe");
    // Read the id before the deny; afterwards the peer it comes from is gone.
    std::uint32_t id = *session().peer(conn)->client;
    std::vector<std::pair<std::string, Value>> b{{"c", U(id)}};
    if (c.reason) b.emplace_back("reason", *c.reason);
    auto s = send(kHost, msg("deny", M(std::move(b))));
    EXPECT_EQ(types_to(s, conn), (Strings{"deny", "close:denied"}));
    EXPECT_EQ(first_of(s, conn, "deny")->m.b, M({{"reason", T(c.sent)}}));
    EXPECT_TRUE(types_to(s, kHost).empty() && types_to(s, 2).empty());
    EXPECT_EQ(session().client(id), nullptr);
    EXPECT_EQ(session().peer(conn), nullptr);
  }
  // Deny or approve of a joined client does nothing.
  EXPECT_TRUE(send(kHost, msg("deny", M({{"c", U(ann)}}))).empty());
  EXPECT_TRUE(send(kHost, msg("approve", M({{"c", U(ann)}}))).empty());

  // "approve" with "host" admits an Editor; an assistant approved as editor is an Assistant,
  // as viewer a Viewer.
  join_person(20, code, "Hal");
  std::uint32_t hal = *session().peer(20)->client;
  auto s = send(kHost, msg("approve", M({{"c", U(hal)}, {"role", T("host")}})));
  EXPECT_EQ(session().client(hal)->role, Role::editor);
  EXPECT_EQ(types_to(s, 20), (Strings{"welcome"}));
  EXPECT_EQ(*first_of(s, 2, "peer")->m.b.find("state"), T("in"));
  std::uint32_t a1 = assistant(21, false);
  // The word "editor" is capped by what the client is: an assistant stays an assistant, while
  // "viewer" below does lower it.
  send(kHost, msg("approve", M({{"c", U(a1)}, {"role", T("editor")}})));
  EXPECT_EQ(session().client(a1)->role, Role::assistant);
  std::uint32_t a2 = assistant(22, false);
  auto v = send(kHost, msg("approve", M({{"c", U(a2)}, {"role", T("viewer")}})));
  EXPECT_EQ(session().client(a2)->role, Role::viewer);
  // "of" names the person an assistant belongs to, here Ann, whose connection asked for the key.
  EXPECT_EQ(*first_of(v, 2, "peer")->m.b.find("of"), U(ann));
  EXPECT_EQ(*first_of(v, 22, "welcome")->m.b.find("catchup"), T("none"));  // an assistant takes no snapshot
}

TEST_F(SessionHostActs, Remove) {
  std::uint32_t bob = admit_person(3, code, "Bob");
  auto s = send(kHost, msg("remove", M({{"c", U(bob)}})));
  EXPECT_EQ(types_to(s, 3), (Strings{"removed", "close:removed"}));
  EXPECT_EQ(first_of(s, 3, "removed")->m.b, M({{"reason", T("host")}}));
  EXPECT_EQ(types_to(s, 2), (Strings{"peer", "rekey-frame", "rekey"}));
  EXPECT_EQ(first_of(s, 2, "peer")->m.b, M({{"c", U(bob)}, {"state", T("removed")}}));
  // Removal empties the client's token and drops its ticket, the "h:" entry in the code table,
  // while the record itself stays.
  EXPECT_TRUE(session().client(bob)->token.empty());
  EXPECT_FALSE(session().codes().contains("h:" + std::to_string(bob)));
  // A gone client, the host and a missing one: nothing.
  EXPECT_TRUE(send(kHost, msg("remove", M({{"c", U(bob)}}))).empty());
  EXPECT_TRUE(send(kHost, msg("remove", M({{"c", U(1)}}))).empty());
  EXPECT_TRUE(send(kHost, msg("remove", M({{"c", U(99)}}))).empty());
  EXPECT_TRUE(send(kHost, msg("remove")).empty());
}

// Too high a number is cut to 1000000 and 0 is kept as a real limit. A missing or negative one
// gives the default 20, so -1 is not raised to 0.
TEST_F(SessionHostActs, Limit) {
  struct Case {
    std::optional<Value> max;
    std::uint64_t want;
  } cases[] = {{U(5000000), 1000000}, {U(0), 0}, {std::nullopt, 20}, {U(7), 7}, {Value::integer(-1), 20}};
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, Value>> b;
    if (c.max) b.emplace_back("max", *c.max);
    auto s = send(kHost, msg("limit", M(std::move(b))));
    EXPECT_EQ(session().people_limit(), c.want);
    ASSERT_EQ(types_to(s, kHost), (Strings{"limit"}));
    EXPECT_EQ(s[0].m.b, M({{"max", U(c.want)}, {"default", U(20)}}));
    EXPECT_TRUE(types_to(s, 2).empty());
  }
}

TEST_F(SessionHostActs, AssistantKeys) {
  // Four at most, counting present assistants and live keys.
  assistant(5);
  for (int i = 0; i < 3; ++i) {
    auto s = send(2, msg("assistant"));
    const Value& k = first_of(s, 2, "assistant-key")->m.b;
    std::string kid(k.find("kid")->as_text());
    EXPECT_TRUE(kid.starts_with("a:" + std::to_string(ann) + ":")) << kid;
    // The kid is "a:", the id, ":" and 8 more characters. For a one-digit id that is 2 + 1 + 1 + 8
    // = 12, which the sum here also gives: 4 + 1 + 8 - 1.
    EXPECT_EQ(kid.size(), 4 + std::to_string(ann).size() + 8 - 1);
    EXPECT_EQ(k.find("secret")->as_bytes().size(), 32u);
    EXPECT_EQ(*k.find("context"), T("assistant:" + session().session_id()));
    EXPECT_EQ(session().codes().at(kid).expires, now_ + 60000);
  }
  auto fifth = send(2, msg("assistant"));
  // One joined assistant and three unused keys make four, so this request fails. The refusal has
  // the same message type as a key but holds a "reason" and no "kid".
  EXPECT_EQ(first_of(fifth, 2, "assistant-key")->m.b, M({{"reason", T("limit")}}));
  // Once the keys are past their time they no longer count.
  now_ = 60001;
  send(2, msg("ping"));
  send(5, msg("ping"));
  auto later = send(2, msg("assistant"));
  EXPECT_NE(first_of(later, 2, "assistant-key")->m.b.find("kid"), nullptr);

  // A viewer and an assistant may not ask.
  send(kHost, msg("role", M({{"c", U(ann)}, {"role", T("viewer")}})));
  EXPECT_EQ(first_of(send(2, msg("assistant")), 2, "assistant-key")->m.b, M({{"reason", T("role")}}));
}

// The connections cover four stages: the host, a joined person, one waiting for approval and one
// that has only opened. Only the first two get "end" before the close.
TEST_F(SessionHostActs, EndClosesEverything) {
  join_person(3, code, "Wai");
  open(4);
  auto s = send(kHost, msg("end"));
  EXPECT_EQ(types_to(s, kHost), (Strings{"end", "close:ended"}));
  EXPECT_EQ(types_to(s, 2), (Strings{"end", "close:ended"}));
  EXPECT_EQ(types_to(s, 3), (Strings{"close:ended"}));  // waiting: no "end"
  EXPECT_EQ(types_to(s, 4), (Strings{"close:ended"}));
  EXPECT_EQ(first_of(s, 2, "end")->m.b, M({{"reason", T("host-ended")}, {"q", U(0)}}));
  // The client records outlive the session as gone, while peers and codes are emptied.
  for (const auto& [id, c] : session().clients()) EXPECT_EQ(c.state, ClientState::gone) << id;
  EXPECT_TRUE(session().peers().empty());
  EXPECT_TRUE(session().codes().empty());
  // After "end" a ping only closes.
  open(5, "local", true);
  EXPECT_EQ(types_to(send(5, msg("ping")), 5), (Strings{"close:ended"}));
}

}  // namespace
}  // namespace vt::live
