// The session host against a joiner written apart from our code (python3-spake2,
// python3-cryptography, python3-msgpack), trading frames through two pipes.
#include <gtest/gtest.h>

#include "session_fixture.h"
#include "support/child_pipes.h"

namespace vt::live {
namespace {

using namespace testing;

class PythonJoiner : public SessionFixture {
 protected:
  static constexpr std::uint64_t kJoiner = 2;

  // Runs the joiner on `code` until it exits; answers its exit status and the reason the host
  // closed its connection with (empty when it did not).
  std::pair<int, std::string> run(const std::string& code_text, const std::string& scenario) {
    vt::testing::ChildPipes child({VT_PYTHON, VT_LIVE_PEERS "/session_joiner.py", VT_LIVE_LABELS_FILE, code_text, scenario});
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

TEST_F(PythonJoiner, PairsJoinsPingsAndLeaves) {
  open_host();
  auto code = invite();
  auto [status, closed] = run(session().codes().at(code.kid).text, "join");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(closed, "gone");
  const Client* c = session().client(2);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->name, "Py");
  EXPECT_EQ(c->device, "pipe");
  EXPECT_EQ(c->state, ClientState::gone);
  EXPECT_EQ(c->kid, code.kid);
  EXPECT_EQ(c->aud.size(), 43u);
}

TEST_F(PythonJoiner, WrongConfirmationIsClosedAndCounted) {
  open_host();
  auto code = invite();
  auto [status, closed] = run(session().codes().at(code.kid).text, "wrong");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(closed, "wrong code");
  EXPECT_EQ(session().codes().at(code.kid).tries, 1u);
}

}  // namespace
}  // namespace vt::live
