// The device socket commands through the dispatcher: receives that wait hold no pool thread.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "common/thread_name.h"
#include "common/unique_fd.h"
#include "devices/commands.h"
#include "devices/live_net_sockets.h"
#include "shell/async_runtime.h"
#include "shell/dispatcher.h"
#include "shell/states.h"

using namespace vt;
using namespace std::chrono_literals;
using vt::platform::Invoke;
using vt::platform::InvokeReply;

namespace {

// Runs its setup once per process, so the tests here share one set of sockets and its limit: a
// test has to give back the places it took. The raw pointer outlives the local shared_ptr only
// because shell::states() keeps the object.
devices::LiveNetSockets& sockets_state() {
  static devices::LiveNetSockets* sockets = [] {
    auto s = std::make_shared<devices::LiveNetSockets>();
    shell::states().manage(s);
    devices::bind_commands();
    return s.get();
  }();
  return *sockets;
}

// One reply slot. The responder holds its own reference to the promise, so a reply that comes
// after a failed ASSERT has ended the test still finds it alive. It may be called once only: a
// second set_value throws. p must stay declared before f, which is made from it.
struct Answer {
  std::shared_ptr<std::promise<InvokeReply>> p = std::make_shared<std::promise<InvokeReply>>();
  std::future<InvokeReply> f = p->get_future();
  platform::InvokeResponder responder() {
    auto keep = p;
    return [keep](InvokeReply r) { keep->set_value(std::move(r)); };
  }
};

Invoke invoke(std::string command, std::string json) {
  Invoke inv;
  inv.command = std::move(command);
  inv.window = "main";
  inv.body = to_bytes(json);
  return inv;
}

}  // namespace

TEST(LiveNetCommands, WaitingReceivesHoldNoPoolThread) {
  mark_main_thread();
  devices::LiveNetSockets& s = sockets_state();
  // Eight device streams, as many as may be open; the test holds the devices' ends.
  std::vector<UniqueFd> devices;
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < devices::kMaxDeviceSockets; ++i) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    auto socket = std::make_shared<devices::DeviceSocket>();
    // The registered socket owns this end, and the test keeps the other in devices.
    socket->fd = UniqueFd(pair[0]);
    devices.emplace_back(pair[1]);
    auto id = devices::register_device_socket(s, socket);
    ASSERT_TRUE(id.ok()) << id.error();
    ids.push_back(*id);
  }
  constexpr int kPolls = 300;
  const auto threads_before = async_rt::task_threads();
  std::vector<Answer> polls(kPolls);
  for (int i = 0; i < kPolls; ++i) {
    // Spreads the polls round the sockets: 300 over 8 gives the first four 38 receives each and
    // the last four 37.
    auto id = ids[i % ids.size()];
    ASSERT_TRUE(shell::dispatch(
        invoke("vt_live_net_recv", "{\"id\":" + std::to_string(id) + ",\"waitMs\":5000}"), polls[i].responder()));
  }
  // Another async command answers at once, whatever the receives do.
  Answer other;
  // The capital M makes the name unknown, so nothing connects. Every place is taken by now, so the
  // expected text also shows that the name is judged before the limit.
  ASSERT_TRUE(shell::dispatch(invoke("vt_live_net_open", R"({"protocol":"Modbus","host":"127.0.0.1"})"),
                              other.responder()));
  ASSERT_EQ(other.f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(to_string(other.f.get().data()), "unknown protocol (modbus, mqtt or bacnet)");
  // A zero wait only looks. This has to be reached within 5 seconds of the first dispatch, before
  // the receives' own waitMs runs out.
  for (auto& p : polls) EXPECT_NE(p.f.wait_for(0ms), std::future_status::ready);
  // One thread per waiting receive would add about 300; the margin of 32 leaves room for ordinary
  // pool growth.
  EXPECT_LT(async_rt::task_threads(), threads_before + 32) << "waiting receives took pool threads";

  // Each device sends one byte: one receive of its socket has it, the others end empty.
  for (std::size_t d = 0; d < devices.size(); ++d) {
    // A different value per device, 0x40 to 0x47, so a byte answered on the wrong socket shows.
    std::uint8_t b = static_cast<std::uint8_t>(0x40 + d);
    ASSERT_EQ(::send(devices[d].get(), &b, 1, MSG_NOSIGNAL), 1);
  }
  std::vector<std::vector<std::uint8_t>> got(devices.size());
  for (int i = 0; i < kPolls; ++i) {
    ASSERT_EQ(polls[i].f.wait_for(20s), std::future_status::ready) << i;
    InvokeReply r = polls[i].f.get();
    ASSERT_NE(r.kind, InvokeReply::Kind::Error) << to_string(r.data());
    auto bytes = nlohmann::json::parse(to_string(r.data())).get<std::vector<std::uint8_t>>();
    // The same modulo as at dispatch, so each answer is filed under the device it polled.
    auto& mine = got[i % devices.size()];
    mine.insert(mine.end(), bytes.begin(), bytes.end());
  }
  for (std::size_t d = 0; d < devices.size(); ++d) {
    // Exactly one byte: a lost one leaves the list empty, and a repeated one makes it two long.
    EXPECT_EQ(got[d], std::vector<std::uint8_t>{static_cast<std::uint8_t>(0x40 + d)}) << d;
  }

  // A receive waiting when its device leaves answers that, and the id is gone.
  Answer leaving;
  ASSERT_TRUE(shell::dispatch(invoke("vt_live_net_recv", "{\"id\":" + std::to_string(ids[0]) + ",\"waitMs\":5000}"),
                              leaving.responder()));
  // Closes the only descriptor of that end, which the waiting receive sees as end of stream.
  devices[0].reset();
  ASSERT_EQ(leaving.f.wait_for(20s), std::future_status::ready);
  InvokeReply gone = leaving.f.get();
  EXPECT_EQ(gone.kind, InvokeReply::Kind::Error);
  EXPECT_EQ(to_string(gone.data()), "the device closed the connection");
  // The next test registers two sockets in the same state; seven left here would put it over the
  // limit of eight.
  for (auto id : ids) devices::drop_device_socket(s, id);
}

// A send that waits (here for a broker's CONNACK that never comes) answers later and holds up
// no other command meanwhile.
TEST(LiveNetCommands, AWaitingSendHoldsUpNoOtherCommand) {
  mark_main_thread();
  devices::LiveNetSockets& s = sockets_state();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // Stays open and silent to the end: closing it early would end the send by a hang-up instead of
  // its deadline.
  UniqueFd device(pair[1]);
  auto socket = std::make_shared<devices::DeviceSocket>();
  socket->fd = UniqueFd(pair[0]);
  socket->protocol = devices::DeviceProtocol::Mqtt;
  auto id = devices::register_device_socket(s, socket);
  ASSERT_TRUE(id.ok()) << id.error();
  // Has no descriptor; it only supplies an id to close.
  auto other = devices::register_device_socket(s, std::make_shared<devices::DeviceSocket>());
  ASSERT_TRUE(other.ok()) << other.error();

  // CONNECT, then a SUBSCRIBE that waits for the CONNACK.
  const std::string run = "[16,14,0,4,77,81,84,84,4,2,0,60,0,2,118,116,130,6,0,1,0,1,35,0]";
  Answer send;
  const auto start = std::chrono::steady_clock::now();
  // The run is 24 bytes: 16 of CONNECT (2 of header and the 14 it announces), then 8 of SUBSCRIBE.
  ASSERT_TRUE(shell::dispatch(invoke("vt_live_net_send", "{\"id\":" + std::to_string(*id) + ",\"bytes\":" + run + "}"),
                              send.responder()));
  EXPECT_NE(send.f.wait_for(0ms), std::future_status::ready);
  Answer close;
  ASSERT_TRUE(shell::dispatch(invoke("vt_live_net_close", "{\"id\":" + std::to_string(*other) + "}"), close.responder()));
  // With a zero wait this passes only if the close had answered by the time dispatch returned.
  ASSERT_EQ(close.f.wait_for(0ms), std::future_status::ready) << "the close waited for the send";
  EXPECT_EQ(to_string(close.f.get().data()), "true");
  EXPECT_NE(send.f.wait_for(0ms), std::future_status::ready);

  ASSERT_EQ(send.f.wait_for(20s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - start;
  InvokeReply r = send.f.get();
  EXPECT_EQ(r.kind, InvokeReply::Kind::Error);
  EXPECT_EQ(to_string(r.data()), "send failed, connection closed: no CONNACK from an MQTT broker in time");
  EXPECT_LT(took, devices::kSendTime + 1s);
  // The lower bound shows that the send waited out its deadline and did not fail early.
  EXPECT_GE(took, devices::kSendTime - 50ms);
}
