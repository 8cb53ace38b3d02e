// The render-node state and the page commands over it, with the pump's end of each queue held
// by the test: what the page sees, in what batches, and what belongs to which window.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/render_connections.h"
#include "devices/render_nodes.h"
#include "devices/render_offer.h"
#include "live/page_records.h"

namespace vt::devices {
namespace {

using live::testing::records;

// A connection registered the way the pump registers one; the test holds the pump's ends.
struct FakeConn {
  // Stays 0 if registering failed; real ids start at 1, so 0 matches no connection.
  std::uint64_t id = 0;
  net::Sender<PageRecord> page;      // the pump's end toward the page
  net::Receiver<Bytes> outbound;     // the pump's end toward the peer
  // Bytes accepted by send and not yet written to the peer. The counter is shared with the
  // registered connection, and a test lowers it by hand to play the pump's writes.
  std::shared_ptr<std::atomic<std::size_t>> unsent;
  std::shared_ptr<PageBudget> budget;
};

// Makes both queues, hands the page command ends to the node state and keeps the opposite ends. A
// busy flag marks the connection as one a node accepted; without it the connection counts as one
// the window opened itself.
FakeConn add_conn(RenderNodes& nodes, const std::string& window, std::shared_ptr<std::atomic<bool>> busy = nullptr) {
  FakeConn c;
  auto [out_tx, out_rx] = net::make_channel<Bytes>();
  c.budget = std::make_shared<PageBudget>();
  auto [page_tx, inbox] = RenderInbox::make(c.budget);
  c.unsent = std::make_shared<std::atomic<std::size_t>>(0);
  // The sender and the inbox are moved, not copied. The state then holds the sole sender, so
  // outbound reads as ended once the connection is removed, which several tests below rely on.
  auto id = register_connection(nodes, window, std::move(out_tx), c.unsent, std::move(inbox), std::move(busy));
  // An EXPECT is used because the fatal ASSERT form returns without a value and does not compile
  // in a function with a result.
  EXPECT_TRUE(id) << id.error();
  c.id = id ? *id : 0;
  c.page = std::move(page_tx);
  c.outbound = std::move(out_rx);
  return c;
}

// One poll, answered or not yet.
struct Poll {
  // The outer optional tells whether the callback ran, the Result what it was given. The slot is
  // shared because a waiting poll is answered after poll() has returned its own copy.
  std::shared_ptr<std::optional<Result<Bytes>>> got = std::make_shared<std::optional<Result<Bytes>>>();
  bool answered() const { return got->has_value(); }
  // An unanswered poll fails the test here and gives an empty list; one answered with an error
  // gives an empty list without failing. Callers therefore check the size or use at(0) where a
  // record might be absent.
  std::vector<live::testing::Rec> recs() const {
    EXPECT_TRUE(answered());
    if (!answered() || !**got) return {};
    return records(***got);
  }
};

// The callback owns a share of the slot, so it can still be filled when a later step of the test
// ends the wait.
Poll poll(RenderNodes& nodes, const std::string& label, std::uint64_t id) {
  Poll p;
  vt_render_recv(nodes, label, id, [g = p.got](Result<Bytes> b) { *g = std::move(b); });
  return p;
}

// Kind 2 is a close record. The text is returned even on a mismatch, so the caller's comparison
// shows what came instead.
std::string close_text(const live::testing::Rec& r) {
  EXPECT_EQ(r.kind, 2);
  return r.text();
}

// The header is an owned string here and a view in the command. The view is valid for this call,
// and nullopt is passed on as nullopt so that a missing header stays distinct from an empty one.
Status send(RenderNodes& nodes, const std::string& label, std::optional<std::string> header, std::optional<Bytes> body) {
  return vt_render_send(nodes, label, header ? std::optional<std::string_view>(*header) : std::nullopt,
                        std::move(body));
}

// After 2 is removed the next id is 3, not 2 again, so a late poll or close with an old id cannot
// reach a newer connection.
TEST(RenderConnections, IdsCountFromOneAndNeverReturn) {
  RenderNodes nodes(true);
  auto a = add_conn(nodes, "app-oskelt-1");
  auto b = add_conn(nodes, "app-oskelt-1");
  EXPECT_EQ(a.id, 1u);
  EXPECT_EQ(b.id, 2u);
  remove_connection(nodes, b.id);
  EXPECT_EQ(add_conn(nodes, "app-oskelt-1").id, 3u);
}

// A close record ends its batch even when more is queued: the open, five messages and the close
// make seven records, and the message sent after the close has to wait for the next poll.
TEST(RenderConnections, APollTakesWhatIsQueuedInOneBatchUpToFourMiB) {
  RenderNodes nodes(true);
  auto c = add_conn(nodes, "app-oskelt-1");
  c.page.send(PageRecord::open());
  for (int i = 0; i < 5; ++i) c.page.send(PageRecord::message(Bytes(3, static_cast<std::uint8_t>(i))));
  c.page.send(PageRecord::close("bye", 1000));
  c.page.send(PageRecord::message(to_bytes("after the close")));
  auto first = poll(nodes, "app-oskelt-1", c.id).recs();
  ASSERT_EQ(first.size(), 7u);
  EXPECT_EQ(first[0].kind, 0);
  EXPECT_TRUE(first[0].payload.empty());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(first[1 + i].payload, Bytes(3, static_cast<std::uint8_t>(i)));
  EXPECT_EQ(close_text(first[6]), R"({"code":1000,"reason":"bye"})");
  EXPECT_EQ(poll(nodes, "app-oskelt-1", c.id).recs()[0].text(), "after the close");

  // 1 MiB messages: the batch stops at the first record that takes it to 4 MiB.
  for (int i = 0; i < 6; ++i) c.page.send(PageRecord::message(Bytes(1024 * 1024, 7)));
  // Four payloads of 1 MiB reach the 4 MiB mark, so the last two of the six stay queued.
  EXPECT_EQ(poll(nodes, "app-oskelt-1", c.id).recs().size(), 4u);
  // The remaining 2 MiB are answered at once; a poll does not wait for a batch to fill.
  EXPECT_EQ(poll(nodes, "app-oskelt-1", c.id).recs().size(), 2u);
}

// Dropping the sender does not discard what is queued: the message is delivered first. The close
// record of the second poll was never sent by the pump. It is made up for the ended queue, with
// code 0, and says closed rather than gone because the connection is still registered.
TEST(RenderConnections, AnEndedQueueAnswersClosedOnTheNextPoll) {
  RenderNodes nodes(true);
  auto c = add_conn(nodes, "app-oskelt-1");
  c.page.send(PageRecord::message(to_bytes("last")));
  c.page.reset();
  auto first = poll(nodes, "app-oskelt-1", c.id).recs();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].text(), "last");
  auto next = poll(nodes, "app-oskelt-1", c.id).recs();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(close_text(next[0]), R"({"code":0,"reason":"closed"})");
}

// Another window's id and an unknown id get the same answer, so a page cannot tell them apart. The
// refused poll must also leave the queue alone, which the owner's poll shows by still finding its
// message.
TEST(RenderConnections, ForeignAndUnknownIdsAreGoneAndTheOwnerIsUndisturbed) {
  RenderNodes nodes(true);
  auto c = add_conn(nodes, "app-oskelt-1");
  c.page.send(PageRecord::message(to_bytes("for the owner")));
  for (auto [label, id] : {std::pair{"app-oskelt-2", c.id}, std::pair{"app-oskelt-1", c.id + 100}}) {
    auto r = poll(nodes, label, id).recs();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(close_text(r[0]), R"({"code":0,"reason":"gone"})");
  }
  EXPECT_EQ(poll(nodes, "app-oskelt-1", c.id).recs()[0].text(), "for the owner");
  EXPECT_EQ(render_conn_ids_of(nodes, "app-oskelt-1"), std::vector<std::uint64_t>{c.id});
}

// Two close texts are told apart here. The poll that was already waiting ends with closed, while
// one made after the id was removed says gone. Closing a foreign or unknown id succeeds and
// changes nothing.
TEST(RenderConnections, ClosingEndsAWaitingPollWithClosedAndLaterPollsAreGone) {
  RenderNodes nodes(true);
  auto c = add_conn(nodes, "app-oskelt-1");
  auto waiting = poll(nodes, "app-oskelt-1", c.id);
  EXPECT_FALSE(waiting.answered());
  EXPECT_TRUE(vt_render_close(nodes, "app-oskelt-2", c.id));  // another window's: ignored
  EXPECT_FALSE(waiting.answered());
  EXPECT_TRUE(vt_render_close(nodes, "app-oskelt-1", 999));   // unknown: null
  EXPECT_TRUE(vt_render_close(nodes, "app-oskelt-1", c.id));
  // The outbound queue ended: the pump closes its socket and drops the page queue.
  std::optional<Bytes> item;
  // Ended, not empty, is what counts: it means that the state has let go of its sender, which is
  // the pump's cue to finish.
  EXPECT_EQ(c.outbound.try_recv(item), net::Receiver<Bytes>::Got::ended);
  c.page.reset();
  ASSERT_TRUE(waiting.answered());
  EXPECT_EQ(close_text(waiting.recs().at(0)), R"({"code":0,"reason":"closed"})");
  EXPECT_EQ(close_text(poll(nodes, "app-oskelt-1", c.id).recs().at(0)), R"({"code":0,"reason":"gone"})");
  // The id is already gone, yet the window gate answers first.
  EXPECT_EQ(vt_render_close(nodes, "main", c.id).error(), "not_allowed: app windows only");
}

// The order of checks is window, id header, body, size, then the lookup of the connection. Rows
// with two things wrong pin it down: with neither header nor body the answer is about the id, and
// an oversized body for an unknown id is about the size.
TEST(RenderConnections, SendChecksInOrderAndQueuesInOrder) {
  RenderNodes nodes(true);
  auto c = add_conn(nodes, "app-oskelt-1");
  const std::string id = std::to_string(c.id);
  // One byte over the limit. A body of exactly kRenderMessageMax is accepted further down, so both
  // sides of the edge are covered.
  const Bytes big(kRenderMessageMax + 1, 1);
  struct Case {
    const char* label;
    std::optional<std::string> header;
    std::optional<Bytes> body;
    const char* error;
  } cases[] = {
      {"main", id, Bytes{1}, "not_allowed: app windows only"},
      {"app-oskelt-1", std::nullopt, Bytes{1}, "missing id"},
      {"app-oskelt-1", "", Bytes{1}, "missing id"},
      {"app-oskelt-1", "-" + id, Bytes{1}, "missing id"},
      {"app-oskelt-1", id + " ", Bytes{1}, "missing id"},
      {"app-oskelt-1", "18446744073709551616", Bytes{1}, "missing id"},
      {"app-oskelt-1", std::nullopt, std::nullopt, "missing id"},
      {"app-oskelt-1", id, std::nullopt, "expected bytes"},
      // the size is judged before the id is looked up
      {"app-oskelt-1", "424242", big, "error: message too large"},
      {"app-oskelt-1", "424242", Bytes{1}, "closed: no such connection"},
      {"app-oskelt-2", id, Bytes{1}, "closed: no such connection"},
  };
  for (const auto& k : cases) {
    auto s = send(nodes, k.label, k.header, k.body);
    // Each row must be refused; a send that passed would show up as "null" against the expected
    // error.
    EXPECT_EQ(s ? std::string("null") : s.error(), k.error) << k.label << " " << k.header.value_or("(none)");
  }
  EXPECT_TRUE(send(nodes, "app-oskelt-1", "+" + id, to_bytes("one")));
  EXPECT_TRUE(send(nodes, "app-oskelt-1", id, Bytes(kRenderMessageMax, 2)));
  // An empty body is a message of its own and is queued; a missing body is the one refused with
  // "expected bytes".
  EXPECT_TRUE(send(nodes, "app-oskelt-1", id, Bytes()));
  std::optional<Bytes> got;
  ASSERT_EQ(c.outbound.try_recv(got), net::Receiver<Bytes>::Got::item);
  EXPECT_EQ(to_string(*got), "one");
  // The slot is cleared before each receive so that an earlier item cannot pass for a new one.
  got.reset();
  ASSERT_EQ(c.outbound.try_recv(got), net::Receiver<Bytes>::Got::item);
  EXPECT_EQ(got->size(), kRenderMessageMax);
  got.reset();
  ASSERT_EQ(c.outbound.try_recv(got), net::Receiver<Bytes>::Got::item);
  EXPECT_TRUE(got->empty());
  got.reset();
  EXPECT_EQ(c.outbound.try_recv(got), net::Receiver<Bytes>::Got::empty) << "a refused send was queued";

  // The pump went: its receiving end is gone.
  c.outbound.close();
  // Only 8 MiB and 3 bytes count as unsent here, so the 16 MiB bound does not answer first and
  // hide the lost receiver.
  EXPECT_EQ(send(nodes, "app-oskelt-1", id, Bytes{1}).error(), "closed: the other end left");
}

// Two messages of 8 MiB reach the bound exactly and are accepted; one byte more is refused. The
// bound is on bytes not yet written, so taking messages off the queue does not make room. Lowering
// the counter does.
TEST(RenderConnections, ASendThatWouldLeaveMoreThanSixteenMiBUnsentIsBusyAndQueuesNothing) {
  RenderNodes nodes(true);
  auto c = add_conn(nodes, "app-oskelt-1");
  const std::string id = std::to_string(c.id);
  EXPECT_TRUE(send(nodes, "app-oskelt-1", id, Bytes(kRenderMessageMax, 1)));
  EXPECT_TRUE(send(nodes, "app-oskelt-1", id, Bytes(kRenderMessageMax, 2)));  // exactly 16 MiB unsent
  EXPECT_EQ(send(nodes, "app-oskelt-1", id, Bytes(1, 3)).error(), "busy: the other end is not reading");
  // The refused byte must not be counted, or the counter would creep up with each retry.
  EXPECT_EQ(c.unsent->load(), kRenderUnsentBound);
  int queued = 0;
  for (std::optional<Bytes> m; c.outbound.try_recv(m) == net::Receiver<Bytes>::Got::item; m.reset()) ++queued;
  EXPECT_EQ(queued, 2);
  // Once the pump wrote them, there is room again.
  c.unsent->store(0);
  EXPECT_TRUE(send(nodes, "app-oskelt-1", id, Bytes(1, 3)));
}

// The limit is shared by all windows: the connections alternate between two labels, 32 each, and
// the next one is still refused. It is checked both when registering and before a connect, so no
// socket is opened for a connection that could not be kept.
TEST(RenderConnections, AtMostSixtyFourConnectionsPerProcess) {
  RenderHooks hooks = default_render_hooks();
  int connects = 0;
  hooks.connect = [&](const RenderTarget&, RenderConnected done) {
    ++connects;
    done(err("connect: not in this test"));
  };
  auto nodes = std::make_shared<RenderNodes>(true, hooks);
  std::vector<FakeConn> conns;
  for (std::size_t i = 0; i < kRenderMaxConnections; ++i)
    conns.push_back(add_conn(*nodes, i % 2 ? "app-oskelt-1" : "app-quenlin-1"));
  // The empty sender and null inbox are enough here because the limit refuses the call before they
  // matter.
  auto extra = register_connection(*nodes, "app-oskelt-1", {}, std::make_shared<std::atomic<std::size_t>>(0), nullptr,
                                   nullptr);
  EXPECT_EQ(extra.error(), "limit: too many render connections");
  std::string answer;
  vt_render_connect(nodes, "app-oskelt-1", "10.0.0.7", 7000, [&](Result<std::uint64_t> r) { answer = r.error(); });
  EXPECT_EQ(answer, "limit: too many render connections");
  EXPECT_EQ(connects, 0) << "a socket was opened beyond the limit";
  // Removing one connection frees its place, and the next connect gets as far as the hook, whose
  // own error is then the answer.
  remove_connection(*nodes, conns.back().id);
  vt_render_connect(nodes, "app-oskelt-1", "10.0.0.7", 7000, [&](Result<std::uint64_t> r) { answer = r.error(); });
  EXPECT_EQ(answer, "connect: not in this test");
}

// Removal has three effects that the rest depends on: the busy flag is cleared so the node can
// take another peer, the outbound queue ends for the pump, and the pump's sends toward the page
// start to fail. Removing the same id again, or one that never existed, does nothing.
TEST(RenderConnections, RemovalFreesTheNodeAndDropsBothQueueEnds) {
  RenderNodes nodes(true);
  auto busy = std::make_shared<std::atomic<bool>>(true);
  auto c = add_conn(nodes, "app-oskelt-1", busy);
  remove_connection(nodes, c.id);
  EXPECT_FALSE(busy->load());
  std::optional<Bytes> item;
  EXPECT_EQ(c.outbound.try_recv(item), net::Receiver<Bytes>::Got::ended);
  EXPECT_FALSE(c.page.send(PageRecord::message(to_bytes("nobody reads")))) << "the page end is still there";
  remove_connection(nodes, c.id);  // again: nothing
  remove_connection(nodes, 12345);
}

// Three connections differ in one respect each: accepted has a busy flag, opened has none, and
// other belongs to a second window. Stopping the node may remove the first and must leave the
// other two.
TEST(RenderConnections, StoppingTheOfferClosesOnlyTheConnectionsTheNodeAccepted) {
  RenderNodes nodes(true);
  auto busy = std::make_shared<std::atomic<bool>>(true);
  auto accepted = add_conn(nodes, "app-oskelt-1", busy);
  auto opened = add_conn(nodes, "app-oskelt-1");
  auto other = add_conn(nodes, "app-oskelt-2");
  auto stop = std::make_shared<StopSignal>();
  auto [accept_tx, inbox] = AcceptInbox::make();
  // The sender accept_tx lives to the end of the test, so the waiting accept cannot be answered by
  // the queue running out of senders. Its null has to come from the stop. The lambda holds its own
  // share of the inbox.
  stop->watch([inbox = inbox] { inbox->stop(); });
  {
    std::lock_guard lock(nodes.node_mu);
    // The second value is the registered service name; nullopt leaves nothing to withdraw from
    // mDNS. The block ends the lock before the next command, since a command that takes node_mu
    // itself would block on it.
    nodes.node = RenderNode{"app-oskelt-1", std::nullopt, stop, inbox};
  }
  // Three layers: whether the callback ran, whether the command failed, and the id or null. A null
  // answer is therefore a set optional holding a success that holds nothing.
  std::optional<Result<std::optional<std::uint64_t>>> waiting;
  vt_render_accept(nodes, "app-oskelt-1", [&](Result<std::optional<std::uint64_t>> r) { waiting = std::move(r); });
  EXPECT_FALSE(waiting);

  // From a window without a node: nothing of it closes, the node runs on.
  EXPECT_TRUE(vt_render_unadvertise(nodes, "app-oskelt-2"));
  EXPECT_EQ(render_conn_ids_of(nodes, "app-oskelt-2"), std::vector<std::uint64_t>{other.id});
  EXPECT_FALSE(stop->is_set());
  EXPECT_FALSE(waiting);
  EXPECT_EQ(render_conn_ids_of(nodes, "app-oskelt-1"), (std::vector<std::uint64_t>{accepted.id, opened.id}));

  EXPECT_TRUE(vt_render_unadvertise(nodes, "app-oskelt-1"));
  EXPECT_TRUE(stop->is_set());
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(*waiting);
  EXPECT_FALSE(**waiting) << "a waiting accept did not answer null";
  // The window's connection out to another node stays.
  EXPECT_EQ(render_conn_ids_of(nodes, "app-oskelt-1"), std::vector<std::uint64_t>{opened.id});
  EXPECT_FALSE(busy->load());
  {
    std::lock_guard lock(nodes.node_mu);
    EXPECT_FALSE(nodes.node);
  }
  // An accept after the node went answers null at once.
  waiting.reset();
  vt_render_accept(nodes, "app-oskelt-1", [&](Result<std::optional<std::uint64_t>> r) { waiting = std::move(r); });
  ASSERT_TRUE(waiting && *waiting);
  EXPECT_FALSE(**waiting);
}

// Waiting accepts are served in the order they were made. Of 41, 42 and 43 the first two go to the
// accepts already waiting, and 43 stays queued for the next one. When the sender goes, an accept
// still waiting gets null.
TEST(RenderConnections, AcceptsOfTheNodesWindowTakeIdsOneAtATime) {
  RenderNodes nodes(true);
  auto stop = std::make_shared<StopSignal>();
  auto [accept_tx, inbox] = AcceptInbox::make();
  {
    std::lock_guard lock(nodes.node_mu);
    nodes.node = RenderNode{"app-oskelt-1", std::nullopt, stop, inbox};
  }
  std::vector<std::optional<std::uint64_t>> got;
  auto accept = [&](const char* label) {
    // The result is read without a check, so this helper suits labels that pass the gate; the
    // refused one below uses its own callback.
    vt_render_accept(nodes, label, [&](Result<std::optional<std::uint64_t>> r) { got.push_back(*r); });
  };
  accept("app-oskelt-2");  // not the node's window: null at once
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0]);
  accept("app-oskelt-1");
  accept("app-oskelt-1");
  EXPECT_EQ(got.size(), 1u);
  accept_tx.send(41);
  accept_tx.send(42);
  accept_tx.send(43);
  // The null from the wrong window plus two ids: the third id had no accept to go to yet.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], 41u);
  EXPECT_EQ(got[2], 42u);
  accept("app-oskelt-1");
  EXPECT_EQ(got.back(), 43u);
  accept("app-oskelt-1");
  accept_tx.reset();  // the loop ended: the queue ends
  EXPECT_EQ(got.size(), 5u);
  EXPECT_FALSE(got.back());

  std::string gate;
  vt_render_accept(nodes, "main", [&](Result<std::optional<std::uint64_t>> r) { gate = r.error(); });
  EXPECT_EQ(gate, "not_allowed: app windows only");
}

// An mDNS daemon that records what it is asked.
struct RecordingMdns : RenderMdns {
  // Of the three calls, this is the one recorded; registering returns a name, and browsing finds
  // nothing and succeeds at once.
  std::vector<std::string> unregistered;
  Result<std::string> register_service(const RenderServiceOffer& o) override { return o.instance + "." + o.type; }
  void unregister(const std::string& name) override { unregistered.push_back(name); }
  Status browse(const std::string&, std::chrono::milliseconds,
                const std::function<void(const ResolvedService&)>&) override {
    return {};
  }
};

// A failure is not remembered and a success is: three requests for the handle call make_mdns
// twice, once to fail and once to make the daemon that both later requests share.
TEST(RenderConnections, TheDaemonIsMadeOnFirstUseAndTriedAgainAfterAFailure) {
  RenderHooks hooks = default_render_hooks();
  int made = 0;
  auto daemon = std::make_shared<RecordingMdns>();
  hooks.make_mdns = [&]() -> Result<std::shared_ptr<RenderMdns>> {
    if (++made == 1) return err("Daemon not running");
    return std::shared_ptr<RenderMdns>(daemon);
  };
  RenderNodes nodes(true, hooks);
  // The hook's own text has no prefix; the handle adds "mdns: " to it.
  EXPECT_EQ(render_mdns_handle(nodes).error(), "mdns: Daemon not running");
  auto a = render_mdns_handle(nodes);
  auto b = render_mdns_handle(nodes);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), daemon.get());
  EXPECT_EQ(b->get(), daemon.get());
  EXPECT_EQ(made, 2);

  // Withdrawing a node that was registered unregisters its name.
  {
    std::lock_guard lock(nodes.node_mu);
    // The name is set as if registering had succeeded. The inbox is null because no accept is made
    // on this node.
    nodes.node = RenderNode{"app-oskelt-1", "7K._vtrender._tcp.local.", std::make_shared<StopSignal>(), nullptr};
  }
  stop_advertising(nodes, "app-oskelt-1");
  EXPECT_EQ(daemon->unregistered, std::vector<std::string>{"7K._vtrender._tcp.local."});
}

// The remaining arguments are wrong as well, such as an unknown id, no header or a bad tag, so
// these texts appear only if the gate is judged before anything else.
TEST(RenderConnections, GateTextsOfEveryCommand) {
  RenderNodes off(false);
  RenderNodes on(true);
  for (auto* nodes : {&off, &on}) {
    const std::string want = nodes == &off ? "off: not the suite" : "not_allowed: app windows only";
    // The off state is paired with a label that would pass, so that its refusal comes from the
    // suite flag alone.
    const char* label = nodes == &off ? "app-oskelt-1" : "main";
    EXPECT_EQ(vt_render_close(*nodes, label, 1).error(), want);
    EXPECT_EQ(vt_render_unadvertise(*nodes, label).error(), want);
    EXPECT_EQ(vt_render_send(*nodes, label, std::nullopt, std::nullopt).error(), want);
    std::string recv;
    vt_render_recv(*nodes, label, 1, [&](Result<Bytes> r) { recv = r.error(); });
    EXPECT_EQ(recv, want);
  }
  auto shared_off = std::make_shared<RenderNodes>(false);
  EXPECT_EQ(vt_render_advertise(shared_off, "app-oskelt-1", "no good tag").error(), "off: not the suite");
  auto shared_on = std::make_shared<RenderNodes>(true);
  EXPECT_EQ(vt_render_advertise(shared_on, "main", "7K").error(), "not_allowed: app windows only");
  for (const char* tag : {"7KX", "I1", "OO", "", " 7K"})
    EXPECT_EQ(vt_render_advertise(shared_on, "app-oskelt-1", tag).error(), "error: bad tag") << tag;
}

// The path must be exactly /render once a query, even an empty one, is cut off. Case counts, and
// /render/../render is not resolved into a match. A target in the absolute form that HTTP allows
// is judged by its path.
TEST(RenderConnections, CheckRenderPath) {
  struct Case {
    const char* target;
    bool ok;
  } cases[] = {{"/render", true},       {"/render?x=1", true},  {"/render?", true},    {"/other", false},
               {"/render/", false},     {"/Render", false},     {"/", false},          {"", false},
               {"/render/../render", false}, {"http://10.0.0.1:7000/render", true}, {"/renderx", false}};
  for (const auto& c : cases) EXPECT_EQ(check_render_path(c.target), c.ok) << c.target;
}

}  // namespace
}  // namespace vt::devices
