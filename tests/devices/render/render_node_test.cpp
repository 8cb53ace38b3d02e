// The node and its connections against python3-websockets peers on loopback: what the page
// sees, what the peer sees, and the node's one-peer-at-a-time rules.
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <cctype>
#include <thread>

#include "render_rig.h"

namespace vt::devices::testing {
namespace {

using live::testing::Rec;

// Members are built in declaration order and each uses the one before it: the hooks capture
// `mdns`, and `page` shares `nodes`. Each test gets a new set, so no offer or connection carries
// over between tests.
struct NodeTest : ::testing::Test {
  // The macro may run GTEST_SKIP, which returns from SetUp. GoogleTest then leaves out the test
  // body but still calls TearDown, so TearDown has to cope with a page that never advertised.
  void SetUp() override { VT_NEEDS_NAMESPACE(); }
  void TearDown() override {
    if (nodes) stop_advertising(*nodes, page.label);
  }
  std::shared_ptr<ScriptedMdns> mdns = std::make_shared<ScriptedMdns>();
  // The hooks are the real network ones with just the mDNS factory replaced, so these tests use
  // real sockets and the real I/O thread. `mdns` stays shared with the fixture, which reads what
  // the node registered.
  std::shared_ptr<RenderNodes> nodes = std::make_shared<RenderNodes>(true, scripted_hooks(mdns));
  Page page{nodes, "app-oskelt-1"};

  // A peer of `mode` that the node accepted; the page has taken its open record.
  std::uint64_t accept_peer(Peer& peer) {
    // The peer must report its open handshake before the page asks for it. The checks here are
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(peer.line().value_or("(nothing)"), "open");
    const auto id = page.accepted();
    auto first = page.poll(id);
    EXPECT_FALSE(first.empty());
    if (!first.empty()) {
      // Record kinds as the tests use them: 0 is the open record, 1 a message, 2 a close with its
      // JSON. Taking the open record here lets callers expect messages or a close from their next
      // poll.
      EXPECT_EQ(first[0].kind, 0) << "the first record is not the open record";
    }
    return id;
  }
  // Probes with a real TCP connect, which is refused once nobody listens. A successful probe is
  // closed again without a WebSocket handshake, so a running node sees it as a peer that came and
  // left.
  bool node_listening(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }
};

TEST_F(NodeTest, TheOfferAndTheFirstRecordThenMessagesBothWaysIntactAndInOrder) {
  const auto port = page.advertise("7k");
  {
    // The daemon's own methods take this same non-recursive mutex, so the block must end before
    // anything that could register or unregister a service on this thread.
    std::lock_guard lock(mdns->mu);
    ASSERT_EQ(mdns->offers.size(), 1u);
    const auto& o = mdns->offers[0];
    EXPECT_EQ(o.type, "_vtrender._tcp.local.");
    // The tag went in as "7k": the offer carries it in upper case.
    EXPECT_EQ(o.instance, "7K");
    EXPECT_EQ(o.port, port);
    EXPECT_EQ(o.addresses, std::vector<std::string>{"10.231.7.1"});
    // The digits here only supply the length. This must be an ASSERT, because the `substr(9, 8)`
    // below throws if the name is shorter than the nine characters of "vtrender-".
    ASSERT_EQ(o.host.size(), std::string("vtrender-12345678.local.").size()) << o.host;
    EXPECT_TRUE(o.host.starts_with("vtrender-") && o.host.ends_with(".local.")) << o.host;
    for (char c : o.host.substr(9, 8)) EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c)) << o.host;
  }
  // A second offer, from this window or another, while the node runs.
  EXPECT_EQ(vt_render_advertise(nodes, "app-oskelt-1", "AB").error(), "busy: this computer is already offering to render");
  // The limit holds for the whole RenderNodes object and not per window: a different label gets
  // the same refusal.
  EXPECT_EQ(vt_render_advertise(nodes, "app-oskelt-2", "AB").error(), "busy: this computer is already offering to render");

  Peer peer({"echo", std::to_string(port)});
  const auto id = accept_peer(peer);
  std::vector<Bytes> sent;
  // The sizes run from empty to the largest allowed message. The 3-byte one after the largest
  // would show a small message overtaking a big one.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{65536},
                           std::size_t{1024 * 1024}, kRenderMessageMax, std::size_t{3}}) {
    // The index is the message's position, and peer_pattern writes it into the first four bytes.
    // Sizes below four cut it short: message 1 is the single byte 0.
    sent.push_back(peer_pattern(static_cast<std::uint32_t>(sent.size()), size));
  }
  // Forty more with indexes and sizes 100 to 139, 47 messages in all. No two of these are equal,
  // so a swap or a repeat fails the comparison below.
  for (int i = 0; i < 40; ++i) sent.push_back(peer_pattern(static_cast<std::uint32_t>(100 + i), 100 + i));
  std::vector<Bytes> got;
  std::size_t next = 0;
  while (got.size() < sent.size()) {
    // Keep a few sends ahead of the echoes, the way a page would.
    while (next < sent.size() && next < got.size() + 4) {
      // At most four messages are without an echo: 0 to 3 go out before the first poll, and with
      // two echoes back, 4 and 5 may follow. Sending and receiving therefore overlap.
      auto s = page.send(id, sent[next]);
      ASSERT_TRUE(s) << s.error();
      ++next;
    }
    auto recs = page.poll(id);
    ASSERT_FALSE(recs.empty());
    // One poll may answer with several records, so the count can grow by more than one per round.
    for (auto& r : recs) {
      ASSERT_EQ(r.kind, 1) << r.text();
      got.push_back(std::move(r.payload));
    }
  }
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(got[i] == sent[i]) << "message " << i;

  // The page closes: the peer sees a close frame without a status code.
  EXPECT_TRUE(vt_render_close(*nodes, page.label, id));
  // 1005 is the code WebSocket libraries report for a close frame that carried no status. It is
  // never sent on the wire.
  EXPECT_EQ(peer.line().value_or("(nothing)"), "closed rcvd=1005 reason=");
}

TEST_F(NodeTest, EightMiBArriveAndOneByteMoreEndsWith1009AndNoStatusCodeAtThePeer) {
  const auto port = page.advertise("7K");
  {
    Peer peer({"send", std::to_string(port), std::to_string(kRenderMessageMax)});
    const auto id = accept_peer(peer);
    // The poll is already waiting when `go` releases the peer, so the message has to complete a
    // pending request.
    auto waiting = page.recv(id);
    peer.go();
    auto recs = live::testing::records(await(waiting, "the message"));
    ASSERT_EQ(recs.size(), 1u);
    ASSERT_EQ(recs[0].kind, 1);
    EXPECT_TRUE(recs[0].payload == peer_pattern(0, kRenderMessageMax));
    // The node serves one peer at a time, so this connection has to end before the second peer
    // below can be accepted.
    EXPECT_TRUE(vt_render_close(*nodes, page.label, id));
    EXPECT_EQ(peer.line().value_or("(nothing)"), "sent");
  }
  Peer peer({"send", std::to_string(port), std::to_string(kRenderMessageMax + 1)});
  const auto id = accept_peer(peer);
  // A poll waits when the pump ends, so it gets the pump's last record.
  auto waiting = page.recv(id);
  peer.go();
  auto recs = live::testing::records(await(waiting, "the close"));
  ASSERT_EQ(recs.size(), 1u);
  // The two ends see different codes: the page is told 1009, while the peer gets a close frame
  // without a status and reports 1005.
  EXPECT_EQ(recs[0].text(), R"({"code":1009,"reason":"message too large"})");
  EXPECT_EQ(peer.line().value_or("(nothing)"), "sent");
  EXPECT_EQ(peer.line().value_or("(nothing)"), "closed rcvd=1005 reason=");
  // The pump removed its own connection: later polls find it gone.
  EXPECT_EQ(page.poll(id).at(0).text(), R"({"code":0,"reason":"gone"})");
}

TEST_F(NodeTest, PeerClosesWithoutACodeOrJustGoes) {
  const auto port = page.advertise("7K");
  {
    Peer peer({"close-nocode", std::to_string(port)});
    const auto id = accept_peer(peer);
    auto waiting = page.recv(id);
    peer.go();
    EXPECT_EQ(live::testing::records(await(waiting, "the close")).at(0).text(), R"({"code":1005,"reason":""})");
    EXPECT_EQ(peer.line().value_or("(nothing)"), "done");
  }
  // A peer whose TCP ends without a close frame.
  auto peer = std::make_unique<Peer>(std::vector<std::string>{"noread", std::to_string(port)});
  const auto id = accept_peer(*peer);
  auto waiting = page.recv(id);
  // Runs ~Peer, which closes the child's input, kills it with SIGKILL and reaps it. The kernel
  // then ends the TCP connection, and 1006 stands for an end without a close frame.
  peer.reset();
  EXPECT_EQ(live::testing::records(await(waiting, "the close")).at(0).text(), R"({"code":1006,"reason":"closed"})");
}

TEST_F(NodeTest, AnotherPathGets404NotFoundAndTheNodeStaysFree) {
  const auto port = page.advertise("7K");
  {
    Peer raw({"raw-path", std::to_string(port), "/other"});
    EXPECT_EQ(raw.line().value_or("(nothing)"), "status 404");
    EXPECT_EQ(raw.line().value_or("(nothing)"), "body not found");
  }
  Peer peer({"echo", std::to_string(port)});
  // The first accept on this node must yield the echo peer: the request for the other path must
  // neither take the single place nor queue an id for the page.
  const auto id = accept_peer(peer);
  EXPECT_TRUE(page.send(id, to_bytes("still here")));
  auto recs = page.poll(id);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].text(), "still here");
}

TEST_F(NodeTest, OnePeerAtATimeAndASilentOneIsDroppedAfterFiveSeconds) {
  const auto port = page.advertise("7K");
  auto first = std::make_unique<Peer>(std::vector<std::string>{"echo", std::to_string(port)});
  const auto id = accept_peer(*first);
  {
    Peer second({"second", std::to_string(port)});
    EXPECT_TRUE(second.line().value_or("(nothing)").starts_with("refused")) << "a second peer was served";
  }
  // Both the close and the end of the first peer come before the silent one connects, so that it
  // meets a free node and not a refusal.
  EXPECT_TRUE(vt_render_close(*nodes, page.label, id));
  first.reset();
  {
    Peer silent({"silent", std::to_string(port)});
    EXPECT_EQ(silent.line().value_or("(nothing)"), "connected");
    auto dropped = silent.line();
    ASSERT_TRUE(dropped && dropped->starts_with("dropped ")) << dropped.value_or("(nothing)");
    // "dropped " is eight characters, so the rest is the time in seconds. 4.5 leaves half a second
    // of slack below the five-second limit; the upper limit is the 30 seconds that `line` waits.
    EXPECT_GE(std::stod(dropped->substr(8)), 4.5) << "dropped before the handshake limit";
  }
  // Free again after the silent one.
  Peer next({"echo", std::to_string(port)});
  accept_peer(next);
}

TEST_F(NodeTest, AFloodingPeerStaysWithinTheBoundAndEveryMessageArrivesOncePolled) {
  const auto port = page.advertise("7K");
  // 40 messages of 1 MiB make 40 MiB, which must be more than the page bound or the queue would
  // never fill.
  constexpr int kCount = 40;
  constexpr std::size_t kSize = 1024 * 1024;
  Peer peer({"flood", std::to_string(port), std::to_string(kCount), std::to_string(kSize)});
  const auto id = accept_peer(peer);
  std::shared_ptr<RenderInbox> inbox;
  {
    // `conns` is guarded by `conns_mu`. The shared pointer keeps the inbox alive after the lock is
    // released, so the test can watch its size without holding up the pump.
    std::lock_guard lock(nodes->conns_mu);
    inbox = nodes->conns.at(id).page;
  }
  // The page does not poll: the queue fills to its bound and stays there.
  const auto until = std::chrono::steady_clock::now() + kWait;
  // The deadline ends the loop if the queue never fills; the ASSERT after it tells that case from
  // success.
  while (inbox->queued_bytes() < kRenderPageBound && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GE(inbox->queued_bytes(), kRenderPageBound);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // One message of overshoot is allowed: a queue just below the bound may still take in a whole
  // message of 1 MiB. The half second before gives a pump that ignores the bound time to show it.
  EXPECT_LE(inbox->queued_bytes(), kRenderPageBound + kSize) << "the pump read on past the bound";
  // The peer prints "sent" when it is through. Silence here means its writes are stuck, because
  // the node has stopped reading from the socket.
  EXPECT_FALSE(peer.line(std::chrono::milliseconds(100))) << "the peer was not held back";

  std::vector<Bytes> got;
  while (got.size() < kCount) {
    for (auto& r : page.poll(id)) {
      ASSERT_EQ(r.kind, 1) << r.text();
      got.push_back(std::move(r.payload));
    }
  }
  for (int i = 0; i < kCount; ++i) EXPECT_TRUE(got[i] == peer_pattern(i, kSize)) << "message " << i;
  EXPECT_EQ(peer.line().value_or("(nothing)"), "sent");
}

TEST_F(NodeTest, APeerThatNeverReadsBringsBusyPastSixteenMiB) {
  const auto port = page.advertise("7K");
  Peer peer({"noread", std::to_string(port)});
  const auto id = accept_peer(peer);
  const Bytes mib(1024 * 1024, 5);
  std::size_t accepted = 0;
  std::string refusal;
  // The cap of 400 MiB ends the loop if no refusal ever comes. The pause in each round gives the
  // I/O thread time to write.
  for (int i = 0; i < 400 && refusal.empty(); ++i) {
    auto s = page.send(id, mib);
    if (s) {
      accepted += mib.size();
    } else {
      refusal = s.error();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(refusal, "busy: the other end is not reading");
  // Just a lower limit is checked, since the socket buffers at both ends also swallow part of what
  // was accepted.
  EXPECT_GE(accepted, kRenderUnsentBound) << "busy came before 16 MiB were unsent";
}

TEST_F(NodeTest, ClosingTheOfferingWindowEndsNodeConnectionsAndWaitingAccept) {
  const auto port = page.advertise("7K");
  Peer peer({"echo", std::to_string(port)});
  const auto id = accept_peer(peer);
  auto waiting_poll = page.recv(id);
  // The poll and the accept are both pending before the stop, so it is the stop that has to answer
  // them. A request left unanswered would leave the page waiting for good.
  auto waiting_accept = page.accept();
  // What the window-destroyed handler does for render nodes.
  stop_advertising(*nodes, page.label);
  for (auto left : render_conn_ids_of(*nodes, page.label)) remove_connection(*nodes, left);

  // Page::accept turns an error into null as well, so this check covers both. A timeout also gives
  // null, but `await` has then already failed the test.
  EXPECT_FALSE(await(waiting_accept, "the waiting accept")) << "a waiting accept did not answer null";
  auto last = live::testing::records(await(waiting_poll, "the waiting poll"));
  ASSERT_EQ(last.size(), 1u);
  // Code 0 is no WebSocket code: it marks an end made on this side. A poll that was waiting gets
  // "closed"; one that comes after the removal gets "gone".
  EXPECT_EQ(last[0].text(), R"({"code":0,"reason":"closed"})");
  EXPECT_EQ(peer.line().value_or("(nothing)"), "closed rcvd=1005 reason=");
  {
    std::lock_guard lock(mdns->mu);
    // The name to withdraw is the one register_service returned: instance, a dot, then the type.
    EXPECT_EQ(mdns->unregistered, std::vector<std::string>{"7K._vtrender._tcp.local."});
  }
  {
    std::lock_guard lock(nodes->node_mu);
    EXPECT_FALSE(nodes->node);
  }
  // The listener closes as the accept loop ends.
  const auto until = std::chrono::steady_clock::now() + kWait;
  // The listener closes on another thread some time after the stop returns, so the port is probed
  // until it refuses or the deadline passes.
  while (node_listening(port) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(node_listening(port));
  // A new offer can start.
  page.advertise("8K");
}

TEST_F(NodeTest, UnadvertiseEndsTheNodesOwnConnectionsAndNoneOfTheWindowsOutgoingOnes) {
  const auto port = page.advertise("7K");
  Peer server({"serve-echo"});
  auto port_line = server.line();
  ASSERT_TRUE(port_line && port_line->starts_with("port ")) << port_line.value_or("(nothing)");
  // "port " is five characters; the server's port number follows.
  const auto server_port = static_cast<std::uint16_t>(std::stoi(port_line->substr(5)));
  // The offering window's own connection out, and another window's.
  auto mine = page.connect("127.0.0.1", server_port);
  ASSERT_TRUE(mine) << mine.error();
  EXPECT_EQ(server.line().value_or("(nothing)"), "path /render");
  EXPECT_EQ(page.poll(*mine).at(0).kind, 0);
  // A second page on the same RenderNodes differs in its label alone, and that label decides which
  // connections are its own.
  Page other{nodes, "app-quenlin-1"};
  auto theirs = other.connect("127.0.0.1", server_port);
  ASSERT_TRUE(theirs) << theirs.error();
  EXPECT_EQ(server.line().value_or("(nothing)"), "path /render");
  EXPECT_EQ(other.poll(*theirs).at(0).kind, 0);
  Peer peer({"echo", std::to_string(port)});
  const auto accepted = accept_peer(peer);

  // A window without a node has nothing to withdraw.
  EXPECT_TRUE(vt_render_unadvertise(*nodes, other.label));
  EXPECT_TRUE(other.send(*theirs, to_bytes("over and back")));
  EXPECT_EQ(other.poll(*theirs).at(0).text(), "over and back");

  // The node's window: its accepted peer goes, its connection out stays.
  EXPECT_TRUE(vt_render_unadvertise(*nodes, page.label));
  EXPECT_EQ(peer.line().value_or("(nothing)"), "closed rcvd=1005 reason=");
  // Comparing the whole list proves two things: the accepted peer's id is gone, and the window's
  // outgoing connection is still there.
  EXPECT_EQ(render_conn_ids_of(*nodes, page.label), std::vector<std::uint64_t>{*mine});
  // No poll was waiting when the connection was removed, so the page finds "gone" and not
  // "closed".
  EXPECT_EQ(page.poll(accepted).at(0).text(), R"({"code":0,"reason":"gone"})");
  EXPECT_TRUE(page.send(*mine, to_bytes("still here")));
  EXPECT_EQ(page.poll(*mine).at(0).text(), "still here");
}

TEST_F(NodeTest, AFailedAdvertiseLeavesTheWindowsOutgoingConnectionOpen) {
  Peer server({"serve-echo"});
  auto port_line = server.line();
  ASSERT_TRUE(port_line && port_line->starts_with("port ")) << port_line.value_or("(nothing)");
  auto out = page.connect("127.0.0.1", static_cast<std::uint16_t>(std::stoi(port_line->substr(5))));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(server.line().value_or("(nothing)"), "path /render");
  EXPECT_EQ(page.poll(*out).at(0).kind, 0);
  // The scripted daemon clears this as it refuses, so it fails one registration and the next would
  // succeed.
  mdns->refuse = "Local name collision";
  EXPECT_EQ(vt_render_advertise(nodes, page.label, "7K").error(), "mdns: Local name collision");
  EXPECT_TRUE(page.send(*out, to_bytes("still here")));
  EXPECT_EQ(page.poll(*out).at(0).text(), "still here");
  EXPECT_FALSE(server.line(std::chrono::milliseconds(200))) << "the server saw its peer go";
}

// The peer sends three messages and closes while the page is between two polls: the page
// still gets every message, then the close, and only then "gone".
TEST_F(NodeTest, MessagesAndTheCloseOutliveThePeerUntilThePagePolls) {
  const auto port = page.advertise("7K");
  Peer peer({"send-close", std::to_string(port), "3", "100"});
  const auto id = accept_peer(peer);
  peer.go();
  EXPECT_EQ(peer.line().value_or("(nothing)"), "done");
  // The pump has ended once a send finds the peer's end gone.
  const auto until = std::chrono::steady_clock::now() + kWait;
  // Sends keep succeeding until the pump has noticed the end, so the loop runs until the first
  // refusal. Without this wait the checks below could run while the pump is still alive.
  while (page.send(id, to_bytes("x")) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(page.send(id, to_bytes("x")).error(), "closed: the other end left");
  // The node is free for its next peer while the page has yet to poll the last one.
  Peer next({"echo", std::to_string(port)});
  accept_peer(next);
  // The id still works although the connection is over and another peer has been accepted: the
  // unread records stay until the page takes them.
  auto [messages, close] = page.until_close(id);
  EXPECT_EQ(messages, (std::vector<Bytes>{peer_pattern(0, 100), peer_pattern(1, 100), peer_pattern(2, 100)}));
  EXPECT_EQ(close, R"({"code":1000,"reason":"done"})");
  EXPECT_EQ(page.poll(id).at(0).text(), R"({"code":0,"reason":"gone"})");
  EXPECT_EQ(render_conn_ids_of(*nodes, page.label).size(), 1u);  // the next peer's
}

TEST_F(NodeTest, APeerThatLeftBeforeTheAcceptStillYieldsItsIdWithItsClose) {
  const auto port = page.advertise("7K");
  {
    Peer peer({"close-nocode", std::to_string(port)});
    EXPECT_EQ(peer.line().value_or("(nothing)"), "open");
    peer.go();
    EXPECT_EQ(peer.line().value_or("(nothing)"), "done");
  }
  // accept_peer does not fit here, as the peer's "open" line has already been read. until_close
  // passes over the open record.
  const auto id = page.accepted();
  auto [messages, close] = page.until_close(id);
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(close, R"({"code":1005,"reason":""})");
  EXPECT_EQ(page.poll(id).at(0).text(), R"({"code":0,"reason":"gone"})");
}

TEST_F(NodeTest, FailuresAfterTheListenerStartedLeaveNoNode) {
  mdns->refuse = "Local name collision";
  EXPECT_EQ(vt_render_advertise(nodes, page.label, "7K").error(), "mdns: Local name collision");
  {
    std::lock_guard lock(nodes->node_mu);
    EXPECT_FALSE(nodes->node);
  }
  // Without a LAN address (a namespace with loopback only, on this thread alone).
  std::string offline;
  // unshare moves just the calling thread to the new namespace, so the fixture's other threads
  // keep their network. `join` makes it safe to read `offline` afterwards.
  std::thread([&] {
    // If this fails, `offline` stays empty and the comparison below reports it.
    if (::unshare(CLONE_NEWNET) != 0) return;
    offline = vt_render_advertise(nodes, page.label, "7K").error();
  }).join();
  EXPECT_EQ(offline, "offline: no network address");
  {
    std::lock_guard lock(nodes->node_mu);
    EXPECT_FALSE(nodes->node);
  }
  // The same window can offer again, so neither failure left a node behind that would answer busy.
  page.advertise("7K");
}

TEST_F(NodeTest, ConnectFailuresAreConnectErrors) {
  // Nothing listens on this port of loopback.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the kernel picks a free one, which getsockname reads back. The
  // socket never listens, and closing it leaves a port where a connect is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  auto r = page.connect("127.0.0.1", ntohs(a.sin_port));
  ASSERT_FALSE(r);
  // Just the prefix is compared, because the text after it depends on the error that the system
  // reports.
  EXPECT_TRUE(r.error().starts_with("connect: ")) << r.error();
}

}  // namespace
}  // namespace vt::devices::testing
