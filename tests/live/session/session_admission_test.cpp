// Hello, the waiting room, admission, resume and leaving.
#include <gtest/gtest.h>

#include "session_fixture.h"

namespace vt::live {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

class SessionAdmission : public SessionFixture {
 protected:
  // The app and schema must agree with what hello() sends, and the 20 comes back as the people
  // limit in the welcome.
  SessionAdmission() : SessionFixture(SessionConfig{"cad", 20, 10000, 3}) {}

  // Extra fields are appended and do not replace the three given here, so a test that needs a
  // wrong v, app or schema builds its own map.
  static Value hello(std::vector<std::pair<std::string, Value>> extra = {}) {
    std::vector<std::pair<std::string, Value>> b{{"v", U(1)}, {"app", T("cad")}, {"schema", U(3)}};
    for (auto& e : extra) b.push_back(std::move(e));
    return M(std::move(b));
  }
  // The host is the first client in these tests and so gets id 1, which later checks rely on.
  std::vector<Sent> host_hello() {
    open(kHost, "local", true);
    return send(kHost, msg("hello", hello({{"role", T("host")}})));
  }
  // A person on a paired connection; answers its client id.
  std::uint32_t person(std::uint64_t conn, const CodeSecret& code, std::string name, bool admit = true) {
    // The id is read between hello and approve because the host approves by client id. The hello
    // must have been accepted, or there is no client to read; with admit false the person is left
    // in the waiting room.
    pair(conn, code);
    send(conn, msg("hello", hello({{"name", T(std::move(name))}})));
    std::uint32_t c = *session().peer(conn)->client;
    if (admit) send(kHost, msg("approve", M({{"c", U(c)}})));
    return c;
  }
};

TEST_F(SessionAdmission, DenyReasonsInCheckOrder) {
  host_hello();
  auto code = invite();
  // The kind of connection decides how far a hello gets: asking for the host role is refused as
  // "role" on a paired connection, but on a local one it reaches the later "host-taken" check. A
  // missing or wrongly typed field counts as a mismatch, as with v sent as text or no app at all.
  struct Case {
    const char* reason;
    bool local;
    Value body;
  } cases[] = {
      // Each row also fails every later check, so only the order picks the reason.
      {"protocol", false, M({{"v", U(2)}, {"app", T("cam")}, {"schema", U(9)}, {"role", T("host")}})},
      {"protocol", true, M({{"v", T("1")}})},
      {"app", false, M({{"v", U(1)}, {"app", T("cam")}, {"schema", U(9)}, {"role", T("host")}})},
      {"app", true, M({{"v", U(1)}, {"schema", U(3)}})},
      {"schema", false, M({{"v", U(1)}, {"app", T("cad")}, {"role", T("host")}})},
      {"schema", true, M({{"v", U(1)}, {"app", T("cad")}, {"schema", Value::integer(-3)}})},
      {"role", false, hello({{"role", T("host")}, {"resume", M({})}})},
      {"role", false, hello({{"role", T("replica")}})},
      {"role", false, hello({{"assistant", M({{"kid", T("a:1:00")}, {"secret", B(Bytes(32))}})}})},
      {"role", true, hello({{"assistant", M({{"kid", T("a:1:00")}, {"secret", B(Bytes(32))}})}})},
      {"host-taken", true, hello({{"role", T("host")}, {"resume", M({})}})},
      {"resume", true, hello({{"resume", M({{"c", U(1)}, {"token", T("wrong")}})}})},
      {"resume", true, hello({{"resume", M({{"c", U(77)}})}})},
  };
  std::uint64_t conn = 10;
  for (const auto& c : cases) {
    // A deny closes the connection, so each row needs a new one.
    ++conn;
    if (c.local)
      open(conn, "local", true);
    else
      pair(conn, code);
    auto s = send(conn, msg("hello", c.body));
    ASSERT_EQ(types_to(s, conn), (Strings{"deny", "close:" + std::string(c.reason)})) << c.reason;
    EXPECT_EQ(s[0].m.b, M({{"reason", T(c.reason)}}));
    EXPECT_EQ(s[0].sealed, !c.local) << "a paired joiner gets its deny sealed";
    EXPECT_EQ(session().peer(conn), nullptr);
  }
  // Only the host is left: a refused hello leaves no client record behind.
  EXPECT_EQ(session().clients().size(), 1u);
}

TEST_F(SessionAdmission, NewPersonWaitsAsAnEditorAndTheHostsHearOfIt) {
  host_hello();
  auto code = invite();
  pair(2, code);
  std::string long_name;
  for (int i = 0; i < 81; ++i) long_name += "\xC3\xA9";  // 81 two-byte characters
  // The role asked for is not granted, since the person comes in as an editor. The 2049-byte
  // assertion reaches the host as empty text and is not cut to fit, unlike the name.
  auto s = send(2, msg("hello", hello({{"role", T("viewer")}, {"name", T(long_name)}, {"device", T("pad")},
                                       {"assertion", T(std::string(2049, 'x'))}, {"picture", B(Bytes(10, 1))},
                                       {"proof", U(5)}})));
  EXPECT_EQ(types_to(s, 2), (Strings{"waiting"}));
  ASSERT_EQ(types_to(s, kHost), (Strings{"join"}));
  std::uint32_t c = *session().peer(2)->client;
  const Client& cl = *session().client(c);
  EXPECT_EQ(cl.role, Role::editor);
  EXPECT_EQ(cl.state, ClientState::waiting);
  EXPECT_EQ(cl.name, long_name.substr(0, 160));  // 80 characters, none cut in half
  // The host holds id 1, so this person is client 2, whose base 23 prefix is "c".
  EXPECT_EQ(cl.prefix, "c");
  EXPECT_EQ(cl.token.size(), 32u);
  EXPECT_EQ(cl.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  const Value& j = first_of(s, kHost, "join")->m.b;
  EXPECT_EQ(j, M({{"c", U(c)},
                  {"name", T(cl.name)},
                  {"device", T("pad")},
                  {"via", T("lan")},
                  {"kid", T(code.kid)},
                  {"proof", U(5)},
                  {"assertion", T("")},
                  {"picture", B(Bytes(10, 1))},
                  {"aud", T(session().peer(2)->aud)}}));
}

TEST_F(SessionAdmission, OverTheLimitThePersonStillWaitsAndTheJoinSaysSo) {
  host_hello();
  // Ann and Bob fill this limit of two exactly, so the next person is the first one over it.
  send(kHost, msg("limit", M({{"max", U(2)}})));
  auto code = invite();
  std::uint32_t ann = person(2, code, "Ann");
  person(3, code, "Bob");
  // Ann's assistant does not count.
  auto key = first_of(send(2, msg("assistant")), 2, "assistant-key")->m.b;
  // An assistant key has the same three parts as an invite code: a kid, a secret and a context.
  // Ann's helper can therefore pair with it like any joiner, and the key ties the helper to her.
  auto sec = key.find("secret")->as_bytes();
  CodeSecret ak{std::string(key.find("kid")->as_text()), Bytes(sec.begin(), sec.end()),
                to_bytes(key.find("context")->as_text())};
  pair(4, ak, "relay");
  auto a = send(4, msg("hello", hello({{"name", T("helper")}})));
  const Value& aj = first_of(a, kHost, "join")->m.b;
  EXPECT_EQ(*aj.find("assistant"), M({{"of", U(ann)}, {"of_name", T("Ann")}}));
  EXPECT_EQ(aj.find("over"), nullptr);
  // Four clients exist by now, but the host and the helper are not counted, which leaves Ann and
  // Bob.
  EXPECT_EQ(session().people_count(), 2u);

  pair(5, code);
  auto s = send(5, msg("hello", hello({{"name", T("Cy")}})));
  EXPECT_EQ(types_to(s, 5), (Strings{"waiting"}));
  // The count includes the person who is asking: Ann, Bob and Cy make three against a limit of
  // two.
  EXPECT_EQ(*first_of(s, kHost, "join")->m.b.find("over"), M({{"limit", U(2)}, {"people", U(3)}}));
}

TEST_F(SessionAdmission, HostAndReplicaFromTheLocalPage) {
  auto h = host_hello();
  // The page is its own snapshot source: it gets the empty snapshot.
  ASSERT_EQ(types_to(h, kHost), (Strings{"welcome", "snap"}));
  const Envelope& w = h[0].m;
  EXPECT_EQ(w.s, session().session_id());
  // The token differs from run to run, so the expected welcome takes it from the session's own
  // record.
  const Client& host = *session().client(1);
  EXPECT_EQ(w.b, M({{"c", U(1)},
                    {"prefix", T("b")},
                    {"role", T("host")},
                    {"token", T(host.token)},
                    {"session", T(session().session_id())},
                    {"app", T("cad")},
                    {"schema", U(3)},
                    {"peers", Value::array({})},
                    {"holds", Value::map({})},
                    {"locks", Value::array({})},
                    {"saved", M({{"q", U(0)}, {"hash", T("")}})},
                    {"catchup", T("snapshot")},
                    {"last_n", U(0)},
                    {"limit", M({{"max", U(20)}, {"default", U(20)}})}}));
  // Queued and served at once.
  EXPECT_EQ(first_of(h, kHost, "snap")->m.b, M({{"i", U(0)}, {"of", U(0)}}));
  // An empty queue shows that the host's own request was answered within its hello and does not
  // hold up the snapshots of later joiners.
  EXPECT_TRUE(session().snapshot_queue().empty());
  EXPECT_FALSE(session().codes().contains("h:1"));  // no ticket for the unpaired page

  auto code = invite();
  person(2, code, "Ann");
  open(3, "local", true);
  auto r = send(3, msg("hello", hello({{"role", T("replica")}})));
  EXPECT_EQ(types_to(r, 3), (Strings{"welcome"}));
  EXPECT_EQ(*r[0].m.b.find("catchup"), T("none"));
  // Neither the host nor Ann is told of a replica, though it counts as joined without an approval.
  EXPECT_TRUE(types_to(r, kHost).empty());
  EXPECT_TRUE(types_to(r, 2).empty());
  // This 3 is a client id that happens to equal the connection number: the host took 1 and Ann 2.
  EXPECT_EQ(session().client(3)->state, ClientState::joined);
  // A second host while the first is there.
  open(4, "local", true);
  EXPECT_EQ(types_to(send(4, msg("hello", hello({{"role", T("host")}}))), 4), (Strings{"deny", "close:host-taken"}));
}

TEST_F(SessionAdmission, HostsAssistantOnTheLocalPageIsAdmittedAtOnce) {
  host_hello();
  auto code = invite();
  std::uint32_t ann = person(2, code, "Ann");
  auto key = first_of(send(kHost, msg("assistant")), kHost, "assistant-key")->m.b;
  std::string kid(key.find("kid")->as_text());
  Bytes secret(key.find("secret")->as_bytes().begin(), key.find("secret")->as_bytes().end());
  // A wrong secret is refused and keeps the key; the right one uses it up.
  open(3, "local", true);
  Bytes wrong = secret;
  // One flipped bit in the last byte keeps the length right, so only a comparison of the whole
  // secret refuses it.
  wrong[31] ^= 1;
  auto bad = send(3, msg("hello", hello({{"assistant", M({{"kid", T(kid)}, {"secret", B(wrong)}})}})));
  EXPECT_EQ(types_to(bad, 3), (Strings{"deny", "close:role"}));
  // The key must outlive a failed try, or a wrong guess would use up the assistant's only way in.
  EXPECT_TRUE(session().codes().contains(kid));
  open(4, "local", true);
  // No approve follows: on the local page the right kid and secret are enough, and the welcome
  // comes in answer to the hello.
  auto s = send(4, msg("hello", hello({{"name", T("bot")}, {"assistant", M({{"kid", T(kid)}, {"secret", B(secret)}})}})));
  ASSERT_EQ(types_to(s, 4), (Strings{"welcome"}));
  EXPECT_EQ(*first_of(s, 4, "welcome")->m.b.find("role"), T("assistant"));
  EXPECT_EQ(*first_of(s, 4, "welcome")->m.b.find("catchup"), T("none"));
  EXPECT_FALSE(session().codes().contains(kid));
  std::uint32_t bot = *session().peer(4)->client;
  // The key was asked for by the host, so the assistant belongs to client 1.
  EXPECT_EQ(session().client(bot)->of, 1u);
  EXPECT_EQ(first_of(s, 2, "peer")->m.b, M({{"c", U(bot)}, {"state", T("in")}, {"name", T("bot")},
                                            {"role", T("assistant")}, {"via", T("local")}, {"of", U(1)}}));
  (void)ann;
}

TEST_F(SessionAdmission, CatchupByLogWhenTheHashIsTheLastSave) {
  host_hello();
  // This records "doc-1" as the hash of the save at log position 0. Only a joiner that names the
  // same hash can start from the log; another hash, none at all or an empty one leads to a
  // snapshot.
  session().set_saved(0, "doc-1");
  auto code = invite();
  struct Case {
    std::optional<std::string> hash;
    const char* catchup;
  } cases[] = {{"doc-1", "log"}, {"doc-2", "snapshot"}, {std::nullopt, "snapshot"}, {"", "snapshot"}};
  std::uint64_t conn = 10;
  for (const auto& c : cases) {
    ++conn;
    pair(conn, code);
    std::vector<std::pair<std::string, Value>> b{{"name", T("X")}};
    if (c.hash) b.emplace_back("hash", T(*c.hash));
    send(conn, msg("hello", hello(std::move(b))));
    // The catchup is read from the welcome, which is sent on approval, so the id is needed first.
    std::uint32_t id = *session().peer(conn)->client;
    auto s = send(kHost, msg("approve", M({{"c", U(id)}})));
    EXPECT_EQ(*first_of(s, conn, "welcome")->m.b.find("catchup"), T(c.catchup)) << c.catchup;
    // Asked for at once, or queued behind the one being made.
    const bool waits = session().snapshot_for() == id ||
                       std::count(session().snapshot_queue().begin(), session().snapshot_queue().end(), id) == 1;
    EXPECT_EQ(waits, std::string_view(c.catchup) == "snapshot");
  }
}

TEST_F(SessionAdmission, ResumeRows) {
  host_hello();
  auto code = invite();
  std::uint32_t ann = person(2, code, "Ann");
  std::uint32_t bob = person(3, code, "Bob");
  // Pairs a new connection with the same invite code, then claims client c by its token. Pairing
  // alone does not make it that client; the token does.
  auto resume = [&](std::uint64_t conn, std::uint32_t c, std::string token, std::vector<std::pair<std::string, Value>> more = {}) {
    pair(conn, code);
    std::vector<std::pair<std::string, Value>> r{{"c", U(c)}, {"token", T(std::move(token))}};
    for (auto& m : more) r.push_back(std::move(m));
    return send(conn, msg("hello", hello({{"resume", M(std::move(r))}})));
  };
  // The first try drops the token's first character and adds "0", so it is wrong but has the right
  // length. The true token is then used on connections 11, 12 and 13, as a resume does not replace
  // it.
  std::string ann_token = session().client(ann)->token;

  // A wrong token.
  EXPECT_EQ(types_to(resume(10, ann, ann_token.substr(1) + "0"), 10), (Strings{"deny", "close:resume"}));

  // While the old connection is open: it is replaced, nobody hears "back", the holds stay.
  auto s = resume(11, ann, ann_token, {{"holds", Value::array({T("k1"), T("k2"), U(3)})}});
  EXPECT_EQ(types_to(s, 2), (Strings{"close:replaced"}));
  ASSERT_EQ(types_to(s, 11), (Strings{"welcome", "holds"}));
  EXPECT_EQ(*first_of(s, 11, "welcome")->m.b.find("catchup"), T("log"));
  EXPECT_EQ(types_to(s, 3), (Strings{"holds"}));  // no "peer" "back"
  // Three holds were claimed, but U(3) is not text and is skipped without failing the resume.
  EXPECT_EQ(session().holds().size(), 2u);
  s = resume(12, ann, ann_token, {{"holds", Value::array({T("k1")})}});
  EXPECT_EQ(types_to(s, 11), (Strings{"close:replaced"}));
  // Ann already held k1, so claiming it again changes nothing that Bob would need to hear.
  EXPECT_EQ(types_to(s, 3), Strings{});
  EXPECT_EQ(session().holds().at("k1").first, ann);
  // The client keeps its id and only moves to the newest connection.
  EXPECT_EQ(session().client(ann)->conn, std::optional<std::uint64_t>(12));

  // After silence it comes back; the others hear "back".
  now_ = 1500;
  // Bob's ping at 1500 leaves him silent for 5500 at the tick, which is still allowed. Ann has not
  // spoken since before the clock was set to 1500, so she is over the limit.
  send(3, msg("ping"));
  tick_at(7000);
  ASSERT_EQ(session().client(bob)->state, ClientState::joined);
  ASSERT_EQ(session().client(ann)->state, ClientState::gone);
  // Going silent releases the holds, unlike being replaced by a newer connection.
  EXPECT_TRUE(session().holds().empty());
  s = resume(13, ann, ann_token);
  EXPECT_EQ(types_to(s, 13), (Strings{"welcome"}));
  ASSERT_EQ(types_to(s, 3), (Strings{"peer"}));
  EXPECT_EQ(first_of(s, 3, "peer")->m.b, M({{"c", U(ann)}, {"state", T("back")}}));

  // After "bye" the token never works again.
  std::string bob_token = session().client(bob)->token;
  send(3, msg("bye"));
  EXPECT_EQ(types_to(resume(14, bob, bob_token), 14), (Strings{"deny", "close:resume"}));
}

TEST_F(SessionAdmission, PrefixesAreBase23) {
  // The digits run from "a" for 0 to "z" for 22, with no leading zeros. So 23 = 1*23 + 0 is "ba",
  // 528 = 22*23 + 22 is "zz", and 529 = 23*23 is the first with three letters.
  struct Case {
    std::uint32_t id;
    const char* prefix;
  } cases[] = {{1, "b"}, {22, "z"}, {23, "ba"}, {24, "bb"}, {529, "baa"}, {528, "zz"}};
  for (const auto& c : cases) EXPECT_EQ(client_prefix(c.id), c.prefix) << c.id;
}

TEST_F(SessionAdmission, HostsByeEndsTheSession) {
  host_hello();
  auto code = invite();
  std::uint32_t ann = person(2, code, "Ann");
  auto s = send(kHost, msg("bye"));
  EXPECT_EQ(types_to(s, kHost), (Strings{"close:gone"}));
  // Ann hears that the host is gone, then why the session ends, and only then is her connection
  // closed; the close has to come last for the others to reach her.
  EXPECT_EQ(types_to(s, 2), (Strings{"peer", "end", "close:ended"}));
  EXPECT_EQ(first_of(s, 2, "peer")->m.b, M({{"c", U(1)}, {"state", T("gone")}}));
  EXPECT_EQ(first_of(s, 2, "end")->m.b, M({{"reason", T("host-left")}, {"q", U(0)}}));
  EXPECT_TRUE(session().ended());
  EXPECT_EQ(session().client(ann)->state, ClientState::gone);
}

TEST_F(SessionAdmission, PersonsByeTakesItsAssistantsAndRekeysEveryone) {
  host_hello();
  auto code = invite();
  std::uint32_t ann = person(2, code, "Ann");
  std::uint32_t bob = person(3, code, "Bob");
  auto key = first_of(send(2, msg("assistant")), 2, "assistant-key")->m.b;
  auto sec = key.find("secret")->as_bytes();
  CodeSecret ak{std::string(key.find("kid")->as_text()), Bytes(sec.begin(), sec.end()),
                to_bytes(key.find("context")->as_text())};
  pair(4, ak);
  send(4, msg("hello", hello({{"name", T("helper")}})));
  std::uint32_t helper = *session().peer(4)->client;
  EXPECT_FALSE(session().codes().contains(ak.kid));  // one use
  // The role in this approve has no effect: a client that came in by an assistant key stays an
  // assistant.
  send(kHost, msg("approve", M({{"c", U(helper)}, {"role", T("editor")}})));
  EXPECT_EQ(session().client(helper)->role, Role::assistant);
  EXPECT_EQ(session().client(helper)->of, ann);

  auto s = send(2, msg("bye"));
  // The helper is removed because its person left, and it gets no rekey as its connection is
  // closed.
  EXPECT_EQ(types_to(s, 4), (Strings{"removed", "close:removed"}));
  EXPECT_EQ(first_of(s, 4, "removed")->m.b, M({{"reason", T("person")}}));
  // Two "peer" messages but a single rekey: one new generation covers both departures. Ann's own
  // connection is rekeyed as well before it closes.
  EXPECT_EQ(types_to(s, 3), (Strings{"peer", "rekey-frame", "rekey", "peer"}));
  EXPECT_EQ(types_to(s, 2), (Strings{"rekey-frame", "rekey", "close:gone"}));
  // The rekeys go out in connection order.
  std::vector<std::uint64_t> rekeyed;
  for (const auto& x : s)
    if (x.rekey) rekeyed.push_back(x.conn);
  // The host is not in the list, since its connection is local and was never paired.
  EXPECT_EQ(rekeyed, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(session().client(helper)->state, ClientState::gone);
  // Empty tokens mean that neither Ann nor her helper can resume later.
  EXPECT_TRUE(session().client(helper)->token.empty());
  EXPECT_TRUE(session().client(ann)->token.empty());
  EXPECT_FALSE(session().ended());
  // Bob still talks on the next generation.
  EXPECT_EQ(types_to(send(3, msg("ping")), 3), (Strings{"pong"}));
  (void)bob;
}

}  // namespace
}  // namespace vt::live
