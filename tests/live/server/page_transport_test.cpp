/*
 * Exercises the bytes and the waiting between the server and a page. Records are written as a
 * kind, a length and a payload, the page's own batches are split back into frames, and a
 * connection id is parsed from its header text. A queue links a sender, or a pump fed by a
 * connection's output, to polls: each poll takes a batch, and dropping the last sender lets the
 * queue end. The queue's flow count is shared with the producer, which adds a message's size
 * before sending it; the poll after an answer takes that answer's bytes off again.
 */
#include "live/server/page_transport.h"

#include "live/page_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

using namespace vt;
using namespace vt::live;
using namespace vt::net;

namespace {
using vt::live::testing::records;
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
// Turns the callback form of poll into a call that returns the answer. With a sender alive and
// nothing queued there is no answer yet, so tests poll only when a record is due or the queue will
// end.
Bytes poll_now(PageQueue& q) {
  return vt::live::testing::poll_answer([&q](PageQueue::Reply r) { q.poll(std::move(r)); });
}
}  // namespace

// A record is one kind byte, a four-byte length with the high byte first, then the payload: {7, 8,
// 9} becomes 1, 0 0 0 3, 7 8 9. The result is false only for the close here, which tells the
// caller that nothing may follow in the batch. The quotes in the reason must come out escaped, and
// the length counts the escaped JSON.
TEST(PageRecords, WrittenWithKindLengthAndPayload) {
  Bytes b;
  EXPECT_TRUE(encode_page_record(b, PageRecord::open()));
  EXPECT_TRUE(encode_page_record(b, PageRecord::message({7, 8, 9})));
  EXPECT_FALSE(encode_page_record(b, PageRecord::close("bye \"x\"", 1006)));
  const std::string close_json = R"({"code":1006,"reason":"bye \"x\""})";
  Bytes want = {0, 0, 0, 0, 0, 1, 0, 0, 0, 3, 7, 8, 9, 2, 0, 0, 0, static_cast<std::uint8_t>(close_json.size())};
  want.insert(want.end(), close_json.begin(), close_json.end());
  EXPECT_EQ(b, want);
}

TEST(PageRecords, LiveIdHeader) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::uint64_t> id;
  };
  // One leading plus is accepted, but a minus, spaces or trailing bytes make the whole header
  // invalid. The largest 64-bit value passes and the next one up gives no id instead of wrapping
  // to 0.
  const Case cases[] = {
      {"7", 7},
      {"+7", 7},
      {"18446744073709551615", UINT64_MAX},
      {"-7", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"7a", std::nullopt},
      {"+", std::nullopt},
      {"++7", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"7\x01", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("<none>"));
    std::optional<std::string_view> h;
    if (c.header) h = *c.header;
    EXPECT_EQ(parse_connection_id(h), c.id);
  }
}

TEST(PageRecords, SendBatches) {
  struct Case {
    const char* name;
    Bytes body;
    std::vector<Bytes> forwarded;
    bool ok;
  };
  // Each frame follows a four-byte length, high byte first. Fewer than four bytes left over are
  // ignored, so 0 0 after two whole records is still ok. A length larger than what remains is an
  // error, but frames before it have already been forwarded: {5} is delivered although the second
  // record claims 9 bytes and has 2.
  const Case cases[] = {
      {"empty", {}, {}, true},
      {"one byte", {0}, {}, true},
      {"three bytes", {0, 0, 0}, {}, true},
      {"two records and 2 bytes", {0, 0, 0, 1, 5, 0, 0, 0, 2, 6, 7, 0, 0}, {{5}, {6, 7}}, true},
      {"zero-length record", {0, 0, 0, 0}, {{}}, true},
      {"second record too long", {0, 0, 0, 1, 5, 0, 0, 0, 9, 6, 7}, {{5}}, false},
      {"length past the end", {0xFF, 0xFF, 0xFF, 0xFF, 1}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> got;
    auto s = split_send_batch(c.body, [&](std::span<const std::uint8_t> f) { got.emplace_back(f.begin(), f.end()); });
    EXPECT_EQ(s.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(s.error(), "error: truncated batch");
    }
    EXPECT_EQ(got, c.forwarded);
  }
}

TEST(PageQueues, TenMegabyteMessagesComeFourFourAndTwo) {
  auto [tx, q] = PageQueue::make();
  // Each message is filled with its own number, so the first payload byte shows that order holds
  // across the three answers and not just within one.
  for (int i = 0; i < 10; ++i) tx.send(PageRecord::message(Bytes(1024 * 1024, static_cast<std::uint8_t>(i))));
  std::vector<std::size_t> sizes;
  int next = 0;
  for (int batch = 0; batch < 3; ++batch) {
    auto recs = records(poll_now(*q));
    sizes.push_back(recs.size());
    for (const auto& r : recs) {
      EXPECT_EQ(r.kind, 1);
      ASSERT_EQ(r.payload.size(), 1024u * 1024u);
      EXPECT_EQ(r.payload[0], next++);
    }
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 4, 2}));
}

// A join socket hands its messages over already in their record's form; the poll answers a
// large one with that buffer alone, takes small ones into a batch like any other, and counts
// each by its payload, so the producer's count comes back to nothing.
TEST(PageQueues, MessagesInTheirRecordsFormKeepOrderAndAreCountedByTheirPayload) {
  struct Msg {
    std::size_t size;
    bool encoded;
  };
  struct Case {
    const char* name;
    std::vector<Msg> msgs;
    std::vector<std::size_t> batches;  // records per answer
  };
  const std::size_t mib = std::size_t{1} << 20;
  // Only a message in record form, of at least kPageAloneMessage bytes and at the front of the
  // queue, is answered alone. Behind a 10-byte message the same 1 MiB buffer joins the batch, and
  // one byte under the threshold it is batched even at the front.
  const Case cases[] = {
      {"large ones alone", {{mib, true}, {mib, true}, {mib, true}}, {1, 1, 1}},
      {"a large one after a small one joins its batch", {{10, false}, {mib, true}, {10, false}}, {3}},
      {"small ones in record form share a batch", {{100, true}, {100, true}, {mib, false}}, {3}},
      {"a large one alone, then the rest together", {{mib, true}, {10, false}, {kPageAloneMessage, true}}, {1, 2}},
      {"just under the size stays in a batch", {{kPageAloneMessage - 1, true}, {5, true}}, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, q] = PageQueue::make();
    for (std::size_t i = 0; i < c.msgs.size(); ++i) {
      const auto fill = static_cast<std::uint8_t>(i + 1);
      const auto& m = c.msgs[i];
      q->flow()->add(m.size, [] {});
      if (m.encoded) {
        // The room in front of the payload is for the record's head, which the queue's side fills
        // in. Only m.size was added to the flow count, so counting the head as well would keep the
        // final count from matching zero.
        Bytes room(kPageRecordHead + m.size, fill);
        tx.send(PageRecord::encoded_message_in_place(std::move(room)));
      } else {
        tx.send(PageRecord::message(Bytes(m.size, fill)));
      }
    }
    std::vector<std::size_t> batches;
    std::size_t next = 0;
    // Stops once the last message is seen, because another poll on the empty queue would wait for
    // a record.
    while (next < c.msgs.size()) {
      auto recs = records(poll_now(*q));
      ASSERT_FALSE(recs.empty());
      std::size_t messages = 0;
      for (const auto& r : recs) {
        if (r.kind != 1) continue;
        ASSERT_LT(next, c.msgs.size());
        EXPECT_EQ(r.payload.size(), c.msgs[next].size) << "message " << next;
        EXPECT_TRUE(std::all_of(r.payload.begin(), r.payload.end(), [&](std::uint8_t b) { return b == static_cast<std::uint8_t>(next + 1); }))
            << "message " << next;
        ++next;
        ++messages;
      }
      batches.push_back(messages);
    }
    EXPECT_EQ(batches, c.batches);
    // A poll after the last answer lets go of it.
    tx.send(PageRecord::open());
    auto last = records(poll_now(*q));
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.back().kind, 0);
    EXPECT_EQ(q->flow()->queued(), 0u);
  }
}

// The first answer stops at the close even though a message was already queued behind it.
TEST(PageQueues, ACloseEndsItsBatchAndLaterPollsAnswerClosed) {
  auto [tx, q] = PageQueue::make();
  tx.send(PageRecord::open());
  tx.send(PageRecord::close("order"));
  tx.send(PageRecord::message({1}));  // after the close: never read
  tx.reset();
  auto first = records(poll_now(*q));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1].kind, 2);
  EXPECT_EQ(text(first[1].payload), R"({"code":0,"reason":"order"})");
  auto second = records(poll_now(*q));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].kind, 1);
  // Nobody sent this close: with the sender gone and the records used up, the queue answers with
  // code 0 and "closed" by itself.
  auto third = records(poll_now(*q));
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(text(third[0].payload), R"({"code":0,"reason":"closed"})");
}

TEST(PageQueues, AWaitingPollAnswersWhenARecordComesOrTheQueueEnds) {
  auto [tx, q] = PageQueue::make();
  std::promise<Bytes> first, second;
  // Both polls wait at once and are served in the order they came: the message goes to the first
  // alone, and the end of the queue answers the second.
  q->poll([&](Bytes b) { first.set_value(std::move(b)); });
  q->poll([&](Bytes b) { second.set_value(std::move(b)); });
  auto f1 = first.get_future();
  auto f2 = second.get_future();
  EXPECT_NE(f1.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  // The sender is moved in, so the reset drops the last one; a copy left outside would keep the
  // second poll waiting.
  std::thread([tx = std::move(tx)]() mutable {
    tx.send(PageRecord::message({42}));
    tx.reset();
  }).join();
  auto r1 = records(f1.get());
  ASSERT_EQ(r1.size(), 1u);
  EXPECT_EQ(r1[0].payload, Bytes{42});
  auto r2 = records(f2.get());
  ASSERT_EQ(r2.size(), 1u);
  EXPECT_EQ(text(r2[0].payload), R"({"code":0,"reason":"closed"})");
}

TEST(PageQueues, ThePumpTurnsOutputIntoRecordsAndEndsWithIt) {
  struct Case {
    const char* name;
    bool close;  // the server closes with a reason, else drops the sender
  };
  for (const Case c : {Case{"close", true}, Case{"dropped", false}}) {
    SCOPED_TRACE(c.name);
    auto [page_tx, q] = PageQueue::make();
    auto [out_tx, out_rx] = make_channel<ConnOut>();
    // This frame is queued before the pump takes the receiver and the close is sent after, so both
    // earlier and later output must get through. When the output ends, the pump lets go of the
    // page's sender, which is what produces the final "closed".
    out_tx.send(ConnOut::frame({1, 2}));
    local_conn_pump(std::move(out_rx), std::move(page_tx));
    if (c.close) out_tx.send(ConnOut::close("timeout"));
    out_tx.reset();
    auto r = records(poll_now(*q));
    ASSERT_EQ(r.size(), c.close ? 2u : 1u);
    EXPECT_EQ(r[0].payload, (Bytes{1, 2}));
    if (c.close) {
      EXPECT_EQ(text(r[1].payload), R"({"code":0,"reason":"timeout"})");
    }
    auto last = records(poll_now(*q));
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(text(last[0].payload), R"({"code":0,"reason":"closed"})");
  }
}

TEST(PageQueues, ManySendersAndPollersKeepEachSendersOrder) {
  auto [tx, q] = PageQueue::make();
  constexpr int kSenders = 8, kEach = 500;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([s, tx = tx] {
      for (int i = 0; i < kEach; ++i)
        tx.send(PageRecord::message({static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(i >> 8),
                                     static_cast<std::uint8_t>(i)}));
    });
  // Each thread holds its own copy of the sender. Dropping this one lets the queue end when the
  // last thread finishes; otherwise the loop below would never see a close.
  tx.reset();
  std::vector<int> last(kSenders, -1);
  bool ended = false;
  while (!ended) {
    for (const auto& r : records(poll_now(*q))) {
      if (r.kind == 2) {
        ended = true;
        break;
      }
      // Puts the sequence number back together from two bytes: 300 was sent as 1 and 44, and 1 *
      // 256 + 44 is 300. Order is checked per sender, since the senders may interleave freely.
      int s = r.payload[0], i = (r.payload[1] << 8) | r.payload[2];
      EXPECT_EQ(i, last[s] + 1);
      last[s] = i;
    }
  }
  for (auto& t : senders) t.join();
  for (int s = 0; s < kSenders; ++s) EXPECT_EQ(last[s], kEach - 1);
}

// The counts of records per poll below hold only for a limit of 16 MiB: four answers of four 1 MiB
// messages, then the 4 MiB one. Changing kPageQueueLimit means working them out again.
TEST(PageQueues, AFullQueueHoldsItsProducerUntilAPollTakesItBelowTheLimit) {
  auto [tx, q] = PageQueue::make();
  int resumed = 0;
  const std::size_t mib = std::size_t{1} << 20;
  // Counted as the producer queues: below the limit it goes on; at it, it waits.
  for (std::size_t i = 0; i + 1 < kPageQueueLimit / mib; ++i) {
    ASSERT_FALSE(q->flow()->add(mib, [&] { ++resumed; }));
    tx.send(PageRecord::message(Bytes(mib, 1)));
  }
  // True means the producer must wait, and reaching the limit exactly is enough. The message is
  // counted and sent all the same; only later ones are to be held back.
  ASSERT_TRUE(q->flow()->add(mib, [&] { ++resumed; }));
  tx.send(PageRecord::message(Bytes(mib, 1)));
  EXPECT_EQ(q->flow()->queued(), kPageQueueLimit);
  // A producer past the limit stays held while a poll leaves the queue at it or above.
  ASSERT_TRUE(q->flow()->add(4 * mib, [&] { ++resumed; }));
  tx.send(PageRecord::message(Bytes(4 * mib, 2)));
  EXPECT_EQ(records(poll_now(*q)).size(), 4u);
  EXPECT_EQ(resumed, 0);
  // An answer's bytes stay counted until the page polls again: only then has it taken them.
  EXPECT_EQ(q->flow()->queued(), kPageQueueLimit + 4 * mib);
  // Queued behind the 4 MiB message, this gives the last poll something to answer with, and that
  // poll is what takes the final 4 MiB off the count.
  tx.send(PageRecord::open());
  EXPECT_EQ(records(poll_now(*q)).size(), 4u);
  EXPECT_EQ(resumed, 0);  // back at the limit, not below it
  EXPECT_EQ(q->flow()->queued(), kPageQueueLimit);
  // The poll that takes it below the limit wakes the producer, once.
  EXPECT_EQ(records(poll_now(*q)).size(), 4u);
  // Two adds were told to wait, each with a callback, yet only one call is expected.
  EXPECT_EQ(resumed, 1);
  EXPECT_EQ(q->flow()->queued(), kPageQueueLimit - 4 * mib);
  EXPECT_EQ(records(poll_now(*q)).size(), 4u);
  EXPECT_EQ(records(poll_now(*q)).size(), 1u);  // the 4 MiB message
  EXPECT_EQ(q->flow()->queued(), 4 * mib);      // on its way to the page
  // Opens and closes count nothing.
  auto recs = records(poll_now(*q));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].kind, 0);
  EXPECT_EQ(q->flow()->queued(), 0u);
  EXPECT_EQ(resumed, 1);
}
