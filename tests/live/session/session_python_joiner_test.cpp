// The session host against joiners written apart from our code, trading frames through two
// pipes: one on python3-spake2, python3-cryptography and python3-msgpack, and the script joiner
// of the fixture pages on node (@noble/curves, @noble/ciphers, @noble/hashes, @msgpack/msgpack).
#include <gtest/gtest.h>

#include "session_fixture.h"
#include "support/child_pipes.h"

namespace vt::live {
namespace {

using namespace testing;

struct JoinerProgram {
  const char* label;
  std::vector<std::string> argv;
  const char* name;  // the name its hello gives
};

void PrintTo(const JoinerProgram& p, std::ostream* os) { *os << p.label; }

class IndependentJoiner : public SessionFixture, public ::testing::WithParamInterface<JoinerProgram> {
 protected:
  void SetUp() override {
    if (GetParam().argv[0].empty()) GTEST_SKIP() << "no node";
  }
  static constexpr std::uint64_t kJoiner = 2;

  // Runs the joiner on `code` until it exits; answers its exit status and the reason the host
  // closed its connection with (empty when it did not).
  std::pair<int, std::string> run(const std::string& code_text, const std::string& scenario) {
    std::vector<std::string> argv = GetParam().argv;
    for (const std::string& a : {std::string(VT_LIVE_LABELS_FILE), code_text, scenario}) argv.push_back(a);
    vt::testing::ChildPipes child(argv);
    EXPECT_TRUE(child.running());
    open(kJoiner);
    std::string closed;
    bool approved = false;
    auto route = [&](HostOutputs& out) {
      for (auto& o : out) {
        if (o.conn != kJoiner) continue;
        if (o.item.kind == ConnOut::Kind::close) {
          closed = o.item.reason;
          child.close_input();
        } else {
          child.write_frame(o.item.bytes);
        }
      }
      out.clear();
    };
    while (auto frame = child.read_frame()) {
      HostOutputs out;
      host_.handle_frame(kJoiner, *frame, now_, out);
      route(out);
      const Peer* p = session().peer(kJoiner);
      if (!approved && p && p->client && session().client(*p->client)->state == ClientState::waiting) {
        approved = true;
        host_.handle_frame(kHost, encode_envelope(msg("approve", M({{"c", U(*p->client)}}))), now_, out);
        route(out);
      }
    }
    return {child.wait(), closed};
  }
};

TEST_P(IndependentJoiner, PairsJoinsPingsAndLeaves) {
  open_host();
  auto code = invite();
  auto [status, closed] = run(session().codes().at(code.kid).text, "join");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(closed, "gone");
  const Client* c = session().client(2);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->name, GetParam().name);
  EXPECT_EQ(c->device, "pipe");
  EXPECT_EQ(c->state, ClientState::gone);
  EXPECT_EQ(c->kid, code.kid);
  EXPECT_EQ(c->aud.size(), 43u);
}

TEST_P(IndependentJoiner, WrongConfirmationIsClosedAndCounted) {
  open_host();
  auto code = invite();
  auto [status, closed] = run(session().codes().at(code.kid).text, "wrong");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(closed, "wrong code");
  EXPECT_EQ(session().codes().at(code.kid).tries, 1u);
}

// A relay room key the host page registered, in the joiners' text form: the secret goes as hex
// (bytes 0x00 and 0xff among them) and the context holds a colon.
TEST_P(IndependentJoiner, PairsWithTheHostsRoomKey) {
  open_host();
  const Bytes secret{0x00, 0xff, 0x10, 0xe2, 0xa9, 0xb8, 0xc7, 0xd6, 0xe5, 0xf4, 0x03, 0x02, 0x01, 0xfe, 0xdc, 0xba};
  send(kHost, msg("key", M({{"kid", T("rk")}, {"secret", B(secret)}, {"context", T("relay:ABCDEFGH")}})));
  ASSERT_TRUE(session().codes().contains("rk"));
  auto [status, closed] = run("key:rk:00ff10e2a9b8c7d6e5f4030201fedcba:relay:ABCDEFGH", "join");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(closed, "gone");
  const Client* c = session().client(2);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->name, GetParam().name);
  EXPECT_EQ(c->kid, "rk");
}

INSTANTIATE_TEST_SUITE_P(
    Joiners, IndependentJoiner,
    ::testing::Values(JoinerProgram{"python", {VT_PYTHON, VT_LIVE_PEERS "/session_joiner.py"}, "Py"},
           JoinerProgram{"script", {VT_NODE, VT_LIVE_PEERS "/session_joiner.mjs"}, "Js"}),
    [](const ::testing::TestParamInfo<JoinerProgram>& p) { return std::string(p.param.label); });

}  // namespace
}  // namespace vt::live
