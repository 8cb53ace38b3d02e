// The exported session state: writing, reading and its checks.
#include <gtest/gtest.h>

#include "session_fixture.h"

namespace vt::live {
namespace {

using namespace testing;

// `state` with `key` set to `v` (replaced where present, appended otherwise); nil removes it.
Value with(const Value& state, const std::string& key, std::optional<Value> v) {
  Value::Map m;
  bool done = false;
  for (const auto& [k, x] : state.as_map()) {
    // The type is checked before the text is read, so a key of another type is copied unchanged.
    if (k.type() == Value::Type::text && k.as_text() == key) {
      if (v) m.emplace_back(k, *v);
      // Marks the key as handled, so a replaced entry keeps its place in the map and is not
      // appended a second time.
      done = true;
    } else {
      m.emplace_back(k, x);
    }
  }
  // Removing a key that is not there leaves the state as it was.
  if (!done && v) m.emplace_back(T(key), *v);
  return Value::map(std::move(m));
}

// These four entries are enough for an import to succeed. Tests change one or two of them through
// `with`, which returns a new value and leaves its argument alone.
Value minimal() {
  return M({{"format", T("veltrane-live-state")}, {"v", U(1)}, {"app", T("")}, {"schema", U(1)}});
}

// The default config fits the empty app and schema 1 of minimal(), and the fixed seed makes runs
// repeat.
Result<Session> import(const Value& v) { return Session::import_state(v, SessionConfig{}, seeded_random(3)); }

// `n` is the sender's own edit number, counted for each client apart; it is not the session's q.
Envelope edit_msg(std::uint64_t n, Value::Array touched) {
  Envelope e = msg("edit", M({{"label", T("l")}, {"touched", Value::array(std::move(touched))}}));
  e.n = n;
  return e;
}

using SessionState = SessionFixture;
using Strings = std::vector<std::string>;

// Fills many parts of the state through ordinary messages, then compares the export with the
// export of its import.
TEST_F(SessionState, ExportImportExportKeepsTheState) {
  open_host();
  auto code = invite();
  const std::uint32_t ann = admit_person(2, code, "Ann");
  now_ = 50;
  // The host's edit 1 and Ann's edits 1 and 2 make three commits, hence the seq of 3 below.
  send(kHost, edit_msg(1, {M({{"k", T("a")}, {"m", T("c")}}), M({{"k", T("a")}, {"m", T("p")}, {"f", T("x")}})}));
  send(2, edit_msg(1, {M({{"k", T("b")}})}));
  send(2, edit_msg(2, {M({{"k", T("b")}, {"m", T("d")}})}));
  // The keys are sent as z, y and exported as y, z: locks come out sorted, whatever order they
  // were taken in.
  send(kHost, msg("lock", M({{"keys", Value::array({T("z"), T("y")})}})));
  send(kHost, msg("save", M({{"q", U(2)}, {"hash", T("h1")}})));
  send(kHost, msg("limit", M({{"max", U(7)}})));
  Value first = session().export_state();

  // The 15 entries in order, and what they hold.
  Strings keys;
  for (const auto& [k, x] : first.as_map()) keys.emplace_back(k.as_text());
  // The names are compared as a list, so a moved entry fails as well as a missing one.
  EXPECT_EQ(keys, (Strings{"format", "v", "session", "app", "schema", "seq", "next_client", "saved", "locks",
                           "clients", "log", "keys", "props", "invites", "people_limit"}));
  EXPECT_EQ(*first.find("seq"), U(3));
  EXPECT_EQ(*first.find("locks"), Value::array({T("y"), T("z")}));
  const auto& clients = first.find("clients")->as_array();
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(*clients[1].find("c"), U(ann));
  EXPECT_EQ(*clients[1].find("role"), T("editor"));
  EXPECT_EQ(clients[1].find("ticket")->as_bytes().size(), 32u);
  EXPECT_EQ(clients[0].find("ticket"), nullptr);  // the page has none
  EXPECT_EQ(first.find("invites")->as_array().size(), 1u);
  EXPECT_EQ(*first.find("invites")->as_array()[0].find("code"), T(session().codes().at(code.kid).text));

  auto again = import(first);
  ASSERT_TRUE(again) << again.error();
  Value second = again->export_state();
  // The values must be equal, and below their encodings must also match byte for byte, so a second
  // round changes nothing.
  EXPECT_EQ(second, first);
  Bytes a, b;
  encode_value(first, a);
  encode_value(second, b);
  EXPECT_EQ(a, b);
  // Every imported client is gone until it resumes; the ticket comes back as a rejoin code.
  EXPECT_EQ(again->client(ann)->state, ClientState::gone);
  // A client's rejoin code is filed under "h:" and its id. Its secret is the ticket itself, so the
  // ticket a client already holds still works after the import.
  const JoinCode& ticket = again->codes().at("h:" + std::to_string(ann));
  EXPECT_EQ(ticket.secret, session().client(ann)->ticket);
  // The expected context uses the first session's id, so this also shows that the import kept that
  // id.
  const std::string ctx = "rejoin:" + session().session_id();
  EXPECT_EQ(ticket.context, Bytes(ctx.begin(), ctx.end()));
  EXPECT_EQ(ticket.expires, kNeverExpires);
  EXPECT_TRUE(again->check_invariants()) << again->check_invariants().error();
}

// Moves a session into another host and resumes both clients there with what they held before.
TEST_F(SessionState, AnImportedSessionTakesBackItsClientsAndGoesOnFromSeq) {
  open_host();
  auto code = invite();
  const std::uint32_t ann = admit_person(2, code, "Ann");
  for (std::uint64_t n = 1; n <= 4; ++n) {
    now_ = n * 10;
    send(2, edit_msg(n, {M({{"k", T("k")}})}));
  }
  // The tokens come from the first session: they are what real clients would still hold, and they
  // must be accepted by the imported one.
  const std::string host_token = session().client(1)->token;
  const std::string ann_token = session().client(ann)->token;
  auto imported = Session::import_state(session().export_state(), SessionConfig{}, seeded_random(11));
  ASSERT_TRUE(imported) << imported.error();

  SessionDriver next;
  // Replaces the driver's own session with the imported one before a connection is opened, so the
  // messages below reach the imported state.
  next.host_ = SessionHost(std::move(*imported));
  next.open(1, "local", true);
  // The page resumes as client 1 with q 4, the current seq, and gets its host role back.
  auto s = next.send(1, msg("hello", M({{"v", U(1)}, {"schema", U(1)},
                                         {"resume", M({{"c", U(1)}, {"token", T(host_token)}, {"q", U(4)}})}})));
  ASSERT_TRUE(first_of(s, 1, "welcome"));
  EXPECT_EQ(*first_of(s, 1, "welcome")->m.b.find("role"), T("host"));
  // Ann pairs with her ticket and resumes as an editor; her next edit gets q 5.
  const JoinCode& ticket = next.session().codes().at("h:" + std::to_string(ann));
  // The ticket's code supplies id, secret and context for the pairing. Ann must pair before her
  // hello, and her token then proves which client she is.
  next.pair(2, CodeSecret{"h:" + std::to_string(ann), ticket.secret, ticket.context});
  s = next.send(2, msg("hello", M({{"v", U(1)}, {"schema", U(1)},
                                   {"resume", M({{"c", U(ann)}, {"token", T(ann_token)}, {"q", U(4)}})}})));
  ASSERT_TRUE(first_of(s, 2, "welcome"));
  EXPECT_EQ(*first_of(s, 2, "welcome")->m.b.find("role"), T("editor"));
  // Her edit count survives the move. Edits 1 to 4 are known, so her next one is number 5.
  EXPECT_EQ(*first_of(s, 2, "welcome")->m.b.find("last_n"), U(4));
  // "r" is 4 because the key was last committed at q 4.
  Envelope e = edit_msg(5, {M({{"k", T("k")}, {"r", U(4)}})});
  s = next.send(2, e);
  ASSERT_TRUE(first_of(s, 1, "commit"));
  EXPECT_EQ(first_of(s, 1, "commit")->m.q, 5u);
}

TEST_F(SessionState, PendingEditsLowerLastNAndAHandOverMakesTheTargetTheHost) {
  open_host();
  auto code = invite();
  const std::uint32_t ann = admit_person(2, code, "Ann");
  // Clients are exported in the order they came: the page, Ann, Bob. The indexes below rely on it.
  const std::uint32_t bob = admit_person(3, code, "Bob");
  send(kHost, msg("role", M({{"c", U(bob)}, {"role", T("viewer")}})));
  open(9, "local", true);
  // With a replica joined, edits go to it first and are not committed at once, so the two below
  // stay pending.
  send(9, msg("hello", M({{"v", U(1)}, {"schema", U(1)}, {"role", T("replica")}})));
  send(2, edit_msg(5, {M({{"k", T("a")}})}));  // out at the replica
  send(2, edit_msg(6, {M({{"k", T("b")}})}));  // queued
  // The live session already counts Ann's edit 6 as received, though neither edit is committed.
  ASSERT_EQ(session().client(ann)->last_n, 6u);
  Value plain = session().export_state();
  const auto& cs = plain.find("clients")->as_array();
  ASSERT_EQ(cs.size(), 3u);  // no replica
  // Pending edits are not part of the export, so last_n goes back to one below the oldest of them:
  // 5 - 1 = 4. Ann can then send 5 and 6 again without their being taken for repeats.
  EXPECT_EQ(*cs[1].find("last_n"), U(4));
  EXPECT_EQ(*cs[0].find("role"), T("host"));
  EXPECT_EQ(*cs[2].find("role"), T("viewer"));

  // Naming a client in the export swaps roles: the page becomes an editor and Ann the host. Bob,
  // who has no part in it, stays a viewer.
  Value over = session().export_state(ann);
  const auto& co = over.find("clients")->as_array();
  EXPECT_EQ(*co[0].find("role"), T("editor"));
  EXPECT_EQ(*co[1].find("role"), T("host"));
  EXPECT_EQ(*co[2].find("role"), T("viewer"));
}

// Several rows carry two faults at once, and the error must be that of the earlier check. The
// order is format and version, app and schema, clients, log, keys, props.
TEST(SessionStateImport, ErrorsInCheckOrder) {
  // Each of these is wrong in one way: a client without "c", a log item without "q", a key and a
  // prop that are not arrays.
  const Value bad_client = Value::array({M({{"name", T("x")}})});
  const Value bad_log = Value::array({M({{"c", U(1)}})});
  const Value bad_key = Value::array({T("k")});
  const Value bad_prop = Value::array({U(1)});
  struct Row {
    std::string name;
    Value state;
    std::string error;
  };
  Value m = minimal();
  // An item that is no array gives "key" or "prop"; an array that is empty or does not start with
  // text gives "key name" or "prop key".
  const std::vector<Row> rows = {
      {"not a map", Value::array({}), "not a session state"},
      {"wrong format, wrong app", with(with(m, "format", T("other")), "app", T("x")), "not a session state"},
      {"v 2", with(m, "v", U(2)), "not a session state"},
      {"v as text", with(m, "v", T("1")), "not a session state"},
      {"no format", with(m, "format", std::nullopt), "not a session state"},
      {"other app, bad client", with(with(m, "app", T("cam")), "clients", bad_client), "another app or schema"},
      {"other schema", with(m, "schema", U(2)), "another app or schema"},
      {"no schema", with(m, "schema", std::nullopt), "another app or schema"},
      {"client without c, bad log", with(with(m, "clients", bad_client), "log", bad_log), "client id"},
      {"client with a negative c", with(m, "clients", Value::array({M({{"c", Value::integer(-1)}})})), "client id"},
      {"log without q, bad key", with(with(m, "log", bad_log), "keys", bad_key), "log seq"},
      {"key not an array, bad prop", with(with(m, "keys", bad_key), "props", bad_prop), "key"},
      {"key empty", with(m, "keys", Value::array({Value::array({})})), "key name"},
      {"key not text", with(m, "keys", Value::array({Value::array({U(1), U(2)})})), "key name"},
      {"prop not an array", with(m, "props", bad_prop), "prop"},
      {"prop empty", with(m, "props", Value::array({Value::array({})})), "prop key"},
      {"prop not text", with(m, "props", Value::array({Value::array({Value::bytes({1})})})), "prop key"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = import(row.state);
    // Stops here if the import succeeds, as there would be no error to read in the next line.
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), row.error);
  }
  // The unchanged state still imports, so the failures above come from the changes made in the
  // rows.
  EXPECT_TRUE(import(m));
}

// Values that are odd but not fatal are cut, replaced by a default or skipped, and the import
// still succeeds.
TEST(SessionStateImport, ReadingEdgeCases) {
  Value m = minimal();
  // The session id is cut from 70 characters to 64, and the people limit from 2000000 to 1000000.
  m = with(m, "session", T(std::string(70, 'a')));
  m = with(m, "people_limit", U(2000000));
  Bytes ticket(32, 9);
  // Only the low 32 bits of "c" count, so 2^32 + 5 becomes client 5. The unknown role "pilot" is
  // read as editor. The two items for client 6 do not mix: the later one has no ticket, so none is
  // left and no "h:6" code exists.
  m = with(m, "clients",
           Value::array({M({{"c", U((std::uint64_t{1} << 32) + 5)}, {"role", T("pilot")}, {"ticket", B(ticket)}}),
                         M({{"c", U(6)}, {"role", T("replica")}, {"ticket", B(Bytes(31, 1))}, {"of", U(5)}}),
                         M({{"c", U(6)}, {"role", T("viewer")}, {"name", T("second")}})}));
  // A label that is not text becomes empty and missing ops become nil; the log item itself is
  // kept.
  m = with(m, "log", Value::array({M({{"q", U(4)}, {"label", U(3)}})}));
  // Each item holds name, revision, changer, deleted flag and, where given, a value revision. For
  // "k" the negative changer becomes 0 and the text "yes" does not count as true; having no fifth
  // part, it gets no value revision.
  m = with(m, "keys", Value::array({Value::array({T("k"), U(3), Value::integer(-2), T("yes")}),
                                    Value::array({T("v"), U(1), U(6), Value::boolean(true), U(1)})}));
  // The number among the locks is skipped and the text beside it kept.
  m = with(m, "locks", Value::array({T("l"), U(1)}));
  // An invite is kept when its code is well formed, its secret matches the part after the dash,
  // time is left and its tag is free. The tag is compared in upper case, so "7k" and "7K" are the
  // same and the first one stands.
  m = with(m, "invites",
           Value::array({
               M({{"code", T("7k-4mq2p")}, {"secret", B(Bytes{'4', 'M', 'Q', '2', 'P'})}, {"left", U(100000000)}}),
               M({{"code", T("7K-4MQ2P")}, {"secret", B(Bytes{'4', 'M', 'Q', '2', 'P'})}, {"left", U(5)}}),  // tag taken
               M({{"code", T("8K-4MQ2P")}, {"secret", B(Bytes{'4', 'M', 'Q', '2', 'Q'})}, {"left", U(5)}}),  // wrong secret
               M({{"code", T("9K-4MQ2P")}, {"secret", B(Bytes{'4', 'M', 'Q', '2', 'P'})}, {"left", U(0)}}),  // no time left
               M({{"code", T("9K-4M")}, {"secret", B(Bytes{'4', 'M'})}, {"left", U(5)}}),                   // not a code
               M({{"code", T("AK-4MQ2P")}, {"secret", B(Bytes{'4', 'M', 'Q', '2', 'P'})}, {"left", U(9)},
                  {"one_time", Value::boolean(true)}}),
           }));
  auto s = import(m);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->session_id(), std::string(64, 'a'));
  EXPECT_EQ(s->people_limit(), 1000000u);
  ASSERT_TRUE(s->client(5));
  EXPECT_EQ(s->client(5)->role, Role::editor);
  EXPECT_EQ(s->client(5)->ticket, ticket);
  EXPECT_TRUE(s->codes().contains("h:5"));
  EXPECT_EQ(s->client(6)->name, "second");  // a later item with the same id replaces
  EXPECT_EQ(s->client(6)->role, Role::viewer);
  EXPECT_TRUE(s->client(6)->ticket.empty());
  EXPECT_FALSE(s->codes().contains("h:6"));
  EXPECT_EQ(s->log().front().commit.b.find("label")->as_text(), "");
  EXPECT_TRUE(s->log().front().commit.b.find("ops")->is_nil());
  EXPECT_EQ(s->key_table().at("k").rev, 3u);
  EXPECT_EQ(s->key_table().at("k").changer, 0u);
  EXPECT_FALSE(s->key_table().at("k").deleted);
  EXPECT_FALSE(s->value_revs().contains("k"));
  EXPECT_TRUE(s->key_table().at("v").deleted);
  EXPECT_EQ(s->value_revs().at("v"), 1u);
  EXPECT_EQ(s->locks(), (std::set<std::string>{"l"}));
  std::set<std::string> invites;
  // Rejoin codes such as "h:5" share this table, so the kind has to be checked to count invites.
  for (const auto& [kid, c] : s->codes())
    if (c.kind == CodeKind::invite) invites.insert(kid);
  EXPECT_EQ(invites, (std::set<std::string>{"7K", "AK"}));
  // "left" is cut from 100000000 to 86400000 ms, which is 24 hours, and the expiry counts from
  // time 0. The text stays as it was written even though the tag is in upper case.
  EXPECT_EQ(s->codes().at("7K").expires, 86400000u);
  EXPECT_EQ(s->codes().at("7K").text, "7k-4mq2p");
  EXPECT_TRUE(s->codes().at("AK").one_time);
  // A state that names no people limit gets 20.
  EXPECT_EQ(import(minimal())->people_limit(), 20u);
}

TEST(SessionStateImport, NextClientAndSeqAreMended) {
  struct Row {
    std::optional<std::uint64_t> next;
    std::vector<std::uint64_t> ids;
    std::uint32_t want;
  };
  // The result is the largest of the stored number, the highest client id plus one, and 1. So 1
  // with client 7 gives 8, 50 with client 7 stays 50, and 3 with clients 2 and 9 gives 10. This
  // keeps a new client from getting an id already in use.
  for (const Row& row : std::vector<Row>{{1, {7}, 8}, {std::nullopt, {}, 1}, {0, {}, 1}, {50, {7}, 50}, {3, {2, 9}, 10}}) {
    Value::Array clients;
    for (auto id : row.ids) clients.push_back(M({{"c", U(id)}, {"token", T("t")}}));
    Value m = with(minimal(), "clients", Value::array(std::move(clients)));
    if (row.next) m = with(m, "next_client", U(*row.next));
    auto s = import(m);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s->export_state().find("next_client"), U(row.want));
  }

  // A seq below the log's newest q: the next commit takes the q after that.
  Value m = with(minimal(), "seq", U(3));
  // The log is out of order on purpose: seq must become the highest q, 9, and not the q of the
  // last item, 5.
  m = with(m, "log", Value::array({M({{"q", U(9)}}), M({{"q", U(5)}})}));
  auto s = import(m);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->seq(), 9u);
  PendingEdit e;
  e.client = 1;
  Actions out;
  // The edit is committed directly, without connections, so that only the numbering is tested.
  s->commit_edit(e, out);
  EXPECT_EQ(s->seq(), 10u);
  EXPECT_EQ(s->log().back().q, 10u);
}

TEST(SessionStateImport, StartBytes) {
  // Encodes a value and puts raw bytes after it, to show that reading stops at the end of the
  // first value.
  auto bytes = [](const Value& v, Bytes tail = {}) {
    Bytes b;
    encode_value(v, b);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  struct Row {
    std::string name;
    Bytes in;
    std::string app;
    std::string error;     // empty: read
    std::uint32_t schema;  // when read
  };
  // The app is compared only when the window has one: with an empty app even a plain number is
  // read, with schema 1 as the default. For a window with an app, a state that names none is
  // refused like one of another app.
  const std::vector<Row> rows = {
      {"empty", {}, "", "error: not a session state", 0},
      {"cut short", {0x82, 0xa3}, "", "error: not a session state", 0},
      {"later bytes ignored", bytes(M({{"app", T("cad")}, {"schema", U(7)}}), {0xc1, 0xff}), "cad", "", 7},
      {"other app", bytes(M({{"app", T("cam")}})), "cad", "not_allowed: another app's session", 0},
      {"no app for an app window", bytes(M({{"schema", U(2)}})), "cad", "not_allowed: another app's session", 0},
      {"not a map, no app", bytes(U(5)), "", "", 1},
      {"schema low 32 bits", bytes(M({{"schema", U((std::uint64_t{1} << 32) + 3)}})), "", "", 3},
      {"schema not an integer", bytes(M({{"schema", T("2")}})), "", "", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = read_start_state(row.in, row.app);
    // An empty error in the row means the bytes must be read, and only then is the schema
    // compared.
    if (!row.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), row.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->schema, row.schema);
    }
  }
}

}  // namespace
}  // namespace vt::live
