/*
 * Tests both ends of a Modbus TCP link over real sockets: a listener that queues request frames
 * until a page polls them, and a client that sends a frame to a PLC and waits for the answer. In
 * the listener tests a request goes from `put` through the listener's threads to `requests`, which
 * yields its id; `vt_plc_respond` files an answer under that id and `read_exact` takes it off the
 * socket. Time limits in `hub.shared` are set before the hub starts. The client tests mostly talk
 * to `FakePlc`, which serves one connection on a thread of its own.
 */
#include "devices/plc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "devices/modbus_frame.h"
#include "support/read_exact.h"

namespace vt::devices {
namespace {

using B = std::vector<std::uint8_t>;

// A request of `size` bytes with a matching length field.
B frame(std::uint8_t t0, std::uint8_t t1, std::uint8_t function, std::size_t size = 12) {
  // `size` must be at least 8, since bytes 0 to 7 are written by index. The bytes after them stay
  // 0.
  B f(size, 0);
  f[0] = t0;
  f[1] = t1;
  // The length field counts the bytes after itself, high byte first: a 12-byte frame carries 6 and
  // a 260-byte frame carries 254.
  f[4] = static_cast<std::uint8_t>((size - 6) >> 8);
  f[5] = static_cast<std::uint8_t>(size - 6);
  f[6] = 1;
  f[7] = function;
  return f;
}

// Returns an empty descriptor when the connection is refused, which some tests expect, so the
// caller decides whether that is a failure.
UniqueFd connect_to(const char* ip, std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  timeval tv{10, 0};  // a failing test does not hang
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// A failed ASSERT leaves only this helper, so the calling test goes on with the failure recorded.
// `MSG_NOSIGNAL` turns a send to a closed peer into an error instead of a signal that would end
// the test program.
void put(int fd, const B& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

using vt::testing::read_exact;

// Whether the peer ended the stream (or reset it).
bool ended(int fd) {
  // Blocks until something happens. A data byte gives false, so this also shows that nothing was
  // sent before the close; the 10 s receive limit gives false too.
  std::uint8_t b = 0;
  ssize_t r = ::recv(fd, &b, 1, 0);
  return r == 0 || (r < 0 && errno == ECONNRESET);
}

// Port 0 lets the system choose, and the port really in use is returned. A failed start is
// recorded and gives 0.
std::uint16_t start(PlcHub& hub, std::uint16_t port = 0) {
  auto r = vt_plc_start(hub, port);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? r->json().at("port").get<std::uint16_t>() : 0;
}

// Polls until `n` requests arrived (the client's frames go through the listener's threads).
std::vector<std::pair<std::uint64_t, B>> requests(PlcHub& hub, std::size_t n) {
  // Polling removes rows from the hub, so they are gathered here across rounds. It gives up after
  // 2000 rounds of 5 ms, about 10 s, and may then return fewer than `n`; one poll can also bring
  // more. Callers therefore check the size.
  std::vector<std::pair<std::uint64_t, B>> out;
  for (int i = 0; i < 2000 && out.size() < n; ++i) {
    for (const auto& row : vt_plc_poll(hub)->json()) {
      out.emplace_back(row.at("id").get<std::uint64_t>(), row.at("bytes").get<B>());
    }
    if (out.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return out;
}

// Stops the listener however a test ends, also when an ASSERT returns early. Stopping a hub that
// is already stopped is harmless, so tests may stop it themselves as well.
struct Hub : PlcHub {
  ~Hub() { (void)vt_plc_stop(*this); }
};

// ---------------------------------------------------------------------------------------------
// Frame reader

TEST(ModbusFrame, Reads) {
  // The sizes sit on the limits: 8 and 260 bytes are read whole, while length fields of 1 and 255
  // fall just outside the 2 to 254 that such frames carry.
  struct Case {
    const char* name;
    B sent;
    ModbusRead::Kind kind;
    const char* error;
  } cases[] = {
      {"whole", frame(1, 2, 3), ModbusRead::Kind::Frame, ""},
      {"smallest", frame(1, 2, 3, 8), ModbusRead::Kind::Frame, ""},
      {"largest", frame(1, 2, 3, 260), ModbusRead::Kind::Frame, ""},
      {"nothing", {}, ModbusRead::Kind::End, ""},
      {"cut header", {0, 1, 0, 0}, ModbusRead::Kind::Error, "cut-off header"},
      {"protocol 1", {0, 1, 0, 1, 0, 6, 1, 3, 0, 0, 0, 1}, ModbusRead::Kind::Error, "protocol id is not 0"},
      {"length 0", {0, 1, 0, 0, 0, 0, 1}, ModbusRead::Kind::Error, "length does not fit a Modbus frame"},
      {"length 1", {0, 1, 0, 0, 0, 1, 1}, ModbusRead::Kind::Error, "length does not fit a Modbus frame"},
      {"length 255", {0, 1, 0, 0, 0, 255, 1}, ModbusRead::Kind::Error, "length does not fit a Modbus frame"},
      {"cut body", {0, 1, 0, 0, 0, 6, 1, 3}, ModbusRead::Kind::Error, "cut-off frame"},
  };
  for (const auto& c : cases) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd reader(pair[0]), writer(pair[1]);
    if (!c.sent.empty()) put(writer.get(), c.sent);
    // Closing the writer lets the reader meet the end of the stream instead of waiting. Bytes
    // already sent stay readable, so no bytes give `End` and a partial frame gives a cut-off
    // error.
    writer.reset();
    auto r = read_modbus_frame(reader.get());
    EXPECT_EQ(r.kind, c.kind) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    if (c.kind == ModbusRead::Kind::Frame) {
      EXPECT_EQ(r.frame, c.sent) << c.name;
    }
  }
}

// The writer stays open and silent, so the 20 ms receive limit is what ends the read. That must
// not look like `End`, which means the peer closed between frames.
TEST(ModbusFrame, ATimeOutIsAnError) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd reader(pair[0]), writer(pair[1]);
  timeval tv{0, 20000};
  ::setsockopt(reader.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto r = read_modbus_frame(reader.get());
  EXPECT_EQ(r.kind, ModbusRead::Kind::Error);
  EXPECT_FALSE(r.error.empty());
}

// ---------------------------------------------------------------------------------------------
// Listener

TEST(PlcListener, Ports) {
  Hub hub;
  for (int port : {1, 80, 502, 1023}) {
    auto r = vt_plc_start(hub, static_cast<std::uint16_t>(port));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "use a port from 1024 up (a port below needs administrator rights)");
  }
  // The refused ports left the hub stopped, so it can still start here.
  std::uint16_t port = start(hub);
  EXPECT_GE(port, 1024);
  EXPECT_EQ(vt_plc_start(hub, 0).error(), "already listening");
  Hub other;
  // A second hub asks for a port the first one holds. The text after the colon comes from the
  // system, so only the start of the message is compared.
  auto taken = vt_plc_start(other, port);
  ASSERT_FALSE(taken.ok());
  EXPECT_TRUE(taken.error().starts_with("cannot listen on port " + std::to_string(port) + ": ")) << taken.error();
  EXPECT_TRUE(vt_plc_stop(hub)->json().is_null());
  EXPECT_TRUE(vt_plc_stop(hub)->json().is_null());
}

TEST(PlcListener, ThePageAnswersTheClient) {
  Hub hub;
  auto client = connect_to("127.0.0.1", start(hub));
  ASSERT_TRUE(client);
  const B request = frame(0xAB, 0xCD, 3);
  put(client.get(), request);
  auto got = requests(hub, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, request);
  // The poll inside `requests` took the row, so a request is handed out once; an empty queue is an
  // empty array and not null.
  EXPECT_TRUE(vt_plc_poll(hub)->json().empty());
  EXPECT_EQ(vt_plc_poll(hub)->json().dump(), "[]");
  const B answer = {0xAB, 0xCD, 0, 0, 0, 5, 1, 3, 2, 0x12, 0x34};
  vt_plc_respond(hub, got[0].first, answer).value();
  EXPECT_EQ(read_exact(client.get(), answer.size()), answer);
  // Row keys in their order.
  put(client.get(), request);
  // The result is kept in `row` because a poll that finds the request also removes it. The raw
  // text is compared since parsed JSON would not show the order of the keys.
  auto row = vt_plc_poll(hub);
  for (int i = 0; i < 2000 && row->json().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    row = vt_plc_poll(hub);
  }
  EXPECT_TRUE(row->json_text().starts_with("[{\"id\":")) << row->json_text();
}

TEST(PlcListener, DeclinedAndLateAnswersSendNothing) {
  Hub hub;
  hub.shared->reply_wait_ms = 300;
  auto client = connect_to("127.0.0.1", start(hub));
  // Three ways to decline: no answer, 7 bytes (one below the smallest frame) and 261 bytes (one
  // above the largest). The connection survives each, since the next request arrives on it.
  std::vector<std::optional<B>> declines = {std::nullopt, B(7, 1), B(261, 1)};
  for (const auto& decline : declines) {
    put(client.get(), frame(0, 1, 3));
    auto got = requests(hub, 1);
    ASSERT_EQ(got.size(), 1u);
    vt_plc_respond(hub, got[0].first, decline).value();
  }
  // Given up: the page answers after the wait; the client gets nothing for it.
  put(client.get(), frame(0, 2, 3));
  auto late = requests(hub, 1);
  ASSERT_EQ(late.size(), 1u);
  // 400 ms outlasts the 300 ms reply wait, so the connection has given up before the answer is
  // filed.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  vt_plc_respond(hub, late[0].first, frame(0, 2, 3)).value();
  // The next request is answered, and its answer is the first thing the client reads.
  put(client.get(), frame(0, 3, 4));
  auto next = requests(hub, 1);
  ASSERT_EQ(next.size(), 1u);
  const B answer = {0, 3, 0, 0, 0, 3, 1, 4, 0};
  vt_plc_respond(hub, next[0].first, answer).value();
  // Anything sent for the earlier requests would be read first and differ in the transaction id,
  // so this match also proves their silence.
  EXPECT_EQ(read_exact(client.get(), answer.size()), answer);
}

TEST(PlcListener, BadFramesCloseTheirConnection) {
  Hub hub;
  std::uint16_t port = start(hub);
  for (const B& bad : {B{0, 1, 0, 1, 0, 6, 1, 3, 0, 0, 0, 1}, B{0, 1, 0, 0, 0, 0, 1}, B{0, 1, 0, 0, 0, 1, 1},
                       B{0, 1, 0, 0, 0, 255, 1}}) {
    auto client = connect_to("127.0.0.1", port);
    put(client.get(), bad);
    EXPECT_TRUE(ended(client.get()));
  }
  // None of the bad frames may have reached the page's queue before its connection closed.
  EXPECT_TRUE(vt_plc_poll(hub)->json().empty());
}

TEST(PlcListener, AFifthClientIsClosed) {
  Hub hub;
  std::uint16_t port = start(hub);
  std::vector<UniqueFd> clients;
  // Each round waits for the client's request to come through before the next one connects, so all
  // four slots are surely taken when the fifth arrives.
  for (std::uint8_t i = 0; i < 4; ++i) {
    clients.push_back(connect_to("127.0.0.1", port));
    put(clients.back().get(), frame(0, i, 3));
    auto got = requests(hub, 1);  // it is live
    ASSERT_EQ(got.size(), 1u);
    vt_plc_respond(hub, got[0].first, frame(0, i, 3)).value();
    EXPECT_EQ(read_exact(clients.back().get(), 12), frame(0, i, 3));
  }
  auto fifth = connect_to("127.0.0.1", port);
  EXPECT_TRUE(ended(fifth.get()));
  clients.pop_back();  // one leaves: a new one is served
  // `live` is changed by the listener's threads, so it is read under the run's mutex.
  auto live = [&] {
    std::lock_guard lock(hub.run->mu);
    return hub.run->live;
  };
  // The listener notices the departure on its own thread. Connecting before the count drops would
  // get the new client closed like the fifth.
  for (int i = 0; i < 200 && live() == 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto again = connect_to("127.0.0.1", port);
  put(again.get(), frame(0, 9, 3));
  EXPECT_EQ(requests(hub, 1).size(), 1u);
}

TEST(PlcListener, An65thUnpolledRequestClosesItsConnection) {
  Hub hub;
  // With a wait of 1 ms the connection gives up each request and reads the next one, so requests
  // pile up while nobody polls.
  hub.shared->reply_wait_ms = 1;
  auto client = connect_to("127.0.0.1", start(hub));
  for (std::uint8_t i = 0; i < 65; ++i) put(client.get(), frame(0, i, 3));
  EXPECT_TRUE(ended(client.get()));
  // Of the tags 0 to 64, the first 64 stay queued though their connection is closed; the last one
  // kept has tag 63.
  auto queued = vt_plc_poll(hub)->json();
  ASSERT_EQ(queued.size(), 64u);
  EXPECT_EQ(queued[63].at("bytes").get<B>(), frame(0, 63, 3));
}

TEST(PlcListener, AnIdleClientIsDisconnected) {
  Hub hub;
  // The client sends nothing, so only this limit can end the connection; it is far below the 10 s
  // that `ended` waits.
  hub.shared->read_timeout_ms = 100;
  auto client = connect_to("127.0.0.1", start(hub));
  EXPECT_TRUE(ended(client.get()));
}

TEST(PlcListener, AStartRightAfterAStopLeavesOnlyTheNewPort) {
  Hub hub;
  std::uint16_t old_port = start(hub);
  auto old_client = connect_to("127.0.0.1", old_port);
  put(old_client.get(), frame(0, 1, 3));
  // The request is polled and left unanswered, so the stop meets a connection that is waiting for
  // its reply.
  auto waiting = requests(hub, 1);
  ASSERT_EQ(waiting.size(), 1u);
  vt_plc_stop(hub).value();
  std::uint16_t new_port = start(hub);
  ASSERT_NE(new_port, 0);
  // The old connection ended on the stop, though the hub runs again.
  EXPECT_TRUE(ended(old_client.get()));
  // The old port takes no one: refused, or closed without a request reaching the page.
  for (int i = 0; i < 20; ++i) {
    auto late = connect_to("127.0.0.1", old_port);
    if (!late) continue;
    // A connect the closing listener still queued is reset: the send itself may fail then.
    const B probe = frame(0, 2, 3);
    // A refused connect and a failed send both count as success here. Only a probe that was sent
    // has to see its connection end.
    if (::send(late.get(), probe.data(), probe.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(probe.size())) continue;
    EXPECT_TRUE(ended(late.get()));
  }
  auto fresh = connect_to("127.0.0.1", new_port);
  put(fresh.get(), frame(0, 3, 3));
  // A probe that slipped through from the old port would show up here as an extra or a different
  // row.
  auto got = requests(hub, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, frame(0, 3, 3));
  EXPECT_TRUE(vt_plc_poll(hub)->json().empty());
}

TEST(PlcListener, AStopFreesThePortBeforeItAnswers) {
  Hub hub;
  const std::uint16_t port = start(hub);
  for (int round = 0; round < 3; ++round) {
    // A connection waiting for the page's answer does not keep the port either.
    auto client = connect_to("127.0.0.1", port);
    put(client.get(), frame(0, 1, 3));
    ASSERT_EQ(requests(hub, 1).size(), 1u);
    EXPECT_TRUE(vt_plc_stop(hub)->json().is_null());
    EXPECT_TRUE(ended(client.get()));
    // Starting on the same port at once works only if the stop released it before returning; each
    // later round stops the listener started here.
    auto again = vt_plc_start(hub, port);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->json_text(), "{\"port\":" + std::to_string(port) + "}");
  }
}

// A page that answers and stops at once (its last client served) still has its answer sent:
// the stop ends the reads, not the write of what the page filed before it.
TEST(PlcListener, AnAnswerFiledJustBeforeTheStopReachesItsClient) {
  Hub hub;
  // The connection's thread races with the stop, so the sequence is repeated. The round number in
  // the transaction id keeps one round's answer from passing for another's.
  for (int round = 0; round < 20; ++round) {
    auto client = connect_to("127.0.0.1", start(hub));
    ASSERT_TRUE(client);
    put(client.get(), frame(0, static_cast<std::uint8_t>(round), 3));
    auto got = requests(hub, 1);
    ASSERT_EQ(got.size(), 1u);
    const B answer = {0, static_cast<std::uint8_t>(round), 0, 0, 0, 5, 1, 3, 2, 0x12, 0x34};
    vt_plc_respond(hub, got[0].first, answer).value();
    EXPECT_TRUE(vt_plc_stop(hub)->json().is_null());
    EXPECT_EQ(read_exact(client.get(), answer.size()), answer) << "round " << round;
    EXPECT_TRUE(ended(client.get()));
  }
}

// Re-filed answers for requests answered long ago flood the map; the answer a connection
// waits for still reaches its client.
TEST(PlcListener, ALateFloodKeepsTheNewestAnswer) {
  Hub hub;
  auto client = connect_to("127.0.0.1", start(hub));
  // The ids are used again below, up to index `kPlcMaxReplies` - 2, so the loop must gather at
  // least `kPlcMaxReplies` - 1 of them.
  std::vector<std::uint64_t> old_ids;
  for (int i = 0; i < 300; ++i) {
    // 300 rounds do not fit in one byte, so the number fills both transaction bytes: round 299
    // becomes 1 and 43.
    const B request = frame(static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 3);
    put(client.get(), request);
    auto got = requests(hub, 1);
    ASSERT_EQ(got.size(), 1u);
    vt_plc_respond(hub, got[0].first, request).value();
    ASSERT_EQ(read_exact(client.get(), request.size()), request);
    old_ids.push_back(got[0].first);
  }
  for (auto id : old_ids) vt_plc_respond(hub, id, frame(9, 9, 3)).value();  // nobody waits for these
  const B request = frame(0xEE, 0xEE, 4);
  put(client.get(), request);
  auto got = requests(hub, 1);
  ASSERT_EQ(got.size(), 1u);
  const B answer = {0xEE, 0xEE, 0, 0, 0, 5, 1, 4, 2, 0xBE, 0xEF};
  // The awaited answer is filed once, and then one filing fewer than the map holds follows it, so
  // together they can just fill the map without pushing it out.
  vt_plc_respond(hub, got[0].first, answer).value();
  // Filings after it push out the older ones first: fewer than the map holds cannot reach it,
  // however late its connection takes it.
  for (std::size_t i = 0; i + 1 < kPlcMaxReplies; ++i) vt_plc_respond(hub, old_ids[i], frame(9, 9, 3)).value();
  EXPECT_EQ(read_exact(client.get(), answer.size()), answer);
  // Connection threads use the map as well. The lock is declared last and so released first,
  // before `hub` is destroyed and stops its listener.
  std::lock_guard lock(hub.shared->replies_mu);
  EXPECT_LE(hub.shared->replies.size(), kPlcMaxReplies);
}

TEST(PlcListener, AnswersForIdsNoRequestHadAreNotFiled) {
  Hub hub;
  (void)start(hub);
  // No request has arrived, so none of these ids was handed out. Filing for them still answers
  // null, but must leave nothing in the map.
  for (std::uint64_t id : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1} << 40}) {
    EXPECT_TRUE(vt_plc_respond(hub, id, frame(0, 1, 3))->json().is_null());
  }
  std::lock_guard lock(hub.shared->replies_mu);
  EXPECT_TRUE(hub.shared->replies.empty());
}

// Clients that send one byte now and then, never finishing a frame.
class Tricklers {
 public:
  // The connections are made before the thread starts, so `fds_` no longer changes once both
  // threads use it.
  Tricklers(std::uint16_t port, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) fds_.push_back(connect_to("127.0.0.1", port));
    thread_ = std::thread([this] {
      // A header that announces the longest frame: 260 bytes, one every 50 ms.
      const B header = {0, 1, 0, 0, 0, 254, 1};
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // A full run is 260 bytes at 50 ms, about 13 s; the 30 s limit covers a slow machine.
      for (std::size_t at = 0; !done_ && at < 260 && std::chrono::steady_clock::now() < until; ++at) {
        const std::uint8_t b = at < header.size() ? header[at] : 3;
        // Failed sends are ignored: the listener may have closed some of these connections, and
        // the others must go on trickling.
        for (auto& fd : fds_) (void)::send(fd.get(), &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~Tricklers() {
    // Set before the join, which would otherwise wait for the rest of the bytes.
    done_ = true;
    thread_.join();
  }
  // Whether the listener closed every one of them.
  bool all_ended() {
    // Reads each connection to its end and drops any bytes on the way. It may run while the thread
    // is still sending.
    for (auto& fd : fds_) {
      for (;;) {
        std::uint8_t b = 0;
        ssize_t r = ::recv(fd.get(), &b, 1, 0);
        if (r == 0 || (r < 0 && errno == ECONNRESET)) break;
        if (r < 0) return false;  // the 10 s receive limit of connect_to
      }
    }
    return true;
  }

 private:
  std::vector<UniqueFd> fds_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A client sends one request; whether it reached the page.
bool served(PlcHub& hub, std::uint16_t port, std::uint8_t tag) {
  // Sends directly instead of through `put`, because being turned away is an expected outcome here
  // and not a test failure.
  auto client = connect_to("127.0.0.1", port);
  if (!client) return false;
  const B request = frame(0xC0, tag, 3);
  if (::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return false;
  }
  // Waits about 1 s at most. Rows that do not match are dropped; the tag tells this request from
  // those of earlier tries.
  for (int i = 0; i < 100; ++i) {
    for (const auto& row : vt_plc_poll(hub)->json()) {
      if (row.at("bytes").get<B>() == request) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(PlcListener, TricklingClientsDoNotKeepAFifthOutPastOneDeadline) {
  Hub hub;
  // A byte arrives every 50 ms, so a 300 ms limit on each read would never run out. Only a
  // deadline for the whole frame frees the slots.
  hub.shared->read_timeout_ms = 300;
  const std::uint16_t port = start(hub);
  Tricklers tricklers(port, kPlcMaxLive);
  // Each trickler has one deadline for its frame, so its slot frees however it trickles.
  bool in = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Early tries may find every slot taken, so it tries again with a new tag for up to 10 s.
  for (std::uint8_t tag = 0; !in && std::chrono::steady_clock::now() < until; ++tag) in = served(hub, port, tag);
  EXPECT_TRUE(in);
  EXPECT_TRUE(tricklers.all_ended());
}

TEST(PlcListener, ARestartedListenerTakesItsFirstClient) {
  Hub hub;
  const std::uint16_t port = start(hub);  // the default 60 s: the tricklers would hold every slot
  Tricklers tricklers(port, kPlcMaxLive);
  auto live = [&] {
    std::lock_guard lock(hub.run->mu);
    return hub.run->live;
  };
  // The stop has to meet a full listener, so this waits until every trickler holds a slot.
  for (int i = 0; i < 1000 && live() < kPlcMaxLive; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(live(), kPlcMaxLive);
  vt_plc_stop(hub).value();
  EXPECT_TRUE(tricklers.all_ended());  // closed with their listener
  const std::uint16_t again = start(hub, port);
  ASSERT_EQ(again, port);
  // A single try has to succeed, unlike the loop in the test before: slots held under the old run
  // must not count against the new one.
  EXPECT_TRUE(served(hub, port, 1));
}

// ---------------------------------------------------------------------------------------------
// Client

// A PLC on loopback that answers each request by `reply`.
class FakePlc {
 public:
  explicit FakePlc(std::function<std::optional<B>(const B&)> reply) : reply_(std::move(reply)) {
    // The port is left 0, so the system picks a free one and `getsockname` reads it back. The
    // socket listens before the constructor returns, so a client can connect at once.
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_.get(), 4);
    socklen_t len = sizeof a;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      UniqueFd conn(::accept(listener_.get(), nullptr, nullptr));
      for (;;) {
        auto r = read_modbus_frame(conn.get());
        if (r.kind != ModbusRead::Kind::Frame) return;
        // Recorded before the answer is sent, so a test that holds the answer finds the request in
        // `seen`.
        seen_.push_back(r.frame);
        auto answer = reply_(r.frame);
        if (!answer) return;  // closes the connection
        ::send(conn.get(), answer->data(), answer->size(), MSG_NOSIGNAL);
      }
    });
  }
  // The shutdown wakes a thread still waiting in `accept`. It does not touch an accepted
  // connection, so the client must have closed its link by now or the join would wait for another
  // frame.
  ~FakePlc() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  const std::vector<B>& seen() const { return seen_; }

 private:
  std::function<std::optional<B>(const B&)> reply_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::vector<B> seen_;
  std::thread thread_;
};

TEST(PlcClientLink, Hosts) {
  struct Case {
    const char* host;
    const char* answer;
  } cases[] = {
      {"plc.local", "type the PLC's IPv4 address (numbers, like 192.168.1.20), not a name"},
      {"192.168.1", "type the PLC's IPv4 address (numbers, like 192.168.1.20), not a name"},
      {"::1", "type the PLC's IPv4 address (numbers, like 192.168.1.20), not a name"},
      {"172.32.0.1", "only this computer and private networks (10.x, 172.16-31.x, 192.168.x, 169.254.x) are allowed"},
      {"203.0.113.7", "only this computer and private networks (10.x, 172.16-31.x, 192.168.x, 169.254.x) are allowed"},
      {"172.15.0.1", "only this computer and private networks (10.x, 172.16-31.x, 192.168.x, 169.254.x) are allowed"},
  };
  PlcClient client;
  for (const auto& c : cases) EXPECT_EQ(vt_plc_connect(client, c.host, 502).error(), c.answer) << c.host;
  EXPECT_EQ(vt_plc_connect(client, "127.0.0.1", 0).error(), "port 0 is not a port");
  EXPECT_FALSE(client.link);
  EXPECT_TRUE(vt_plc_disconnect(client)->json().is_null());
  EXPECT_EQ(vt_plc_exchange(client, frame(0, 1, 3)).error(), "not connected");
}

TEST(PlcClientLink, FrameChecksComeBeforeTheLink) {
  struct Case {
    B bytes;
    const char* answer;
  } cases[] = {
      {B(7, 0), "not a Modbus TCP frame (size)"},
      {frame(0, 1, 3, 261), "not a Modbus TCP frame (size)"},
      {{0, 1, 0, 1, 0, 6, 1, 3, 0, 0, 0, 1}, "protocol id is not 0"},
      {{0, 1, 0, 0, 0, 1, 1, 3}, "length does not fit a Modbus frame"},
      {{0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1, 0}, "the length field does not match the frame"},
      {frame(0, 1, 23), "function code not allowed (reads and plain writes only)"},
      {frame(0, 1, 8), "function code not allowed (reads and plain writes only)"},
      {frame(0, 1, 7), "function code not allowed (reads and plain writes only)"},
  };
  // This client never connects, so any answer other than "not connected" shows that the frame was
  // checked first. The 13-byte case announces 6 bytes after the field, which makes 12, and is
  // refused for the mismatch.
  PlcClient client;
  for (const auto& c : cases) EXPECT_EQ(vt_plc_exchange(client, c.bytes).error(), c.answer);
}

TEST(PlcClientLink, ExchangesWritesAndReads) {
  FakePlc plc([](const B& request) { return request; });  // echoes: the same transaction id
  PlcClient client;
  // Spaces around the address are accepted.
  ASSERT_TRUE(vt_plc_connect(client, "  127.0.0.1 ", plc.port()).ok());
  EXPECT_EQ(vt_plc_connect(client, "127.0.0.1", plc.port()).error(), "already connected (disconnect first)");
  for (std::uint8_t f : B{1, 2, 3, 4, 5, 6, 15, 16}) {
    auto r = vt_plc_exchange(client, frame(7, f, f));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->json().get<B>(), frame(7, f, f));
  }
  // The PLC saw one frame for each exchange; the refused second connect added none.
  EXPECT_EQ(plc.seen().size(), 8u);
  EXPECT_TRUE(vt_plc_disconnect(client)->json().is_null());
  EXPECT_EQ(vt_plc_exchange(client, frame(0, 1, 3)).error(), "not connected");
}

TEST(PlcClientLink, FailuresCloseTheLink) {
  struct Case {
    const char* name;
    std::function<std::optional<B>(const B&)> reply;
    // The cut header ends in a time-out and not in a close, because `FakePlc` keeps the connection
    // open after sending its three bytes. Its text therefore comes from the system, as for the
    // silent PLC.
    const char* answer;  // nullptr: the system's text
  } cases[] = {
      {"other transaction", [](const B&) { return std::optional<B>(frame(9, 9, 3)); },
       "answer to a different request"},
      {"cut header", [](const B&) { return std::optional<B>(B{0, 1, 0}); }, nullptr},
      {"bad answer", [](const B& r) { return std::optional<B>(B{r[0], r[1], 0, 1, 0, 3, 1, 3, 0}); },
       "protocol id is not 0"},
      {"closes", [](const B&) { return std::optional<B>(); }, "the PLC closed the connection"},
      {"silent past the time limit",
       [](const B&) {
         std::this_thread::sleep_for(std::chrono::milliseconds(2500));
         return std::optional<B>();
       },
       nullptr},
  };
  for (const auto& c : cases) {
    PlcClient client;
    {
      // The inner block ends the PLC before the client. Its join returns because the failed
      // exchange has already closed the link.
      FakePlc plc(c.reply);
      ASSERT_TRUE(vt_plc_connect(client, "127.0.0.1", plc.port()).ok()) << c.name;
      auto r = vt_plc_exchange(client, frame(0, 1, 3));
      ASSERT_FALSE(r.ok()) << c.name;
      if (c.answer) {
        EXPECT_EQ(r.error(), c.answer) << c.name;
      }
      // An answer that came late on a kept link could be taken for the answer to the next request.
      EXPECT_FALSE(client.link) << c.name;
      EXPECT_EQ(vt_plc_exchange(client, frame(0, 1, 3)).error(), "not connected") << c.name;
    }
  }
}

// A PLC that answers every request, one byte every 300 ms: each read gets something well
// within 2 s, the whole answer takes 3.6 s.
TEST(PlcClientLink, ATricklingAnswerEndsWithinTheExchangeLimit) {
  // Set up by hand because `FakePlc` sends its answers in one piece.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
  std::atomic<bool> done{false};
  std::thread plc([&] {
    UniqueFd conn(::accept(listener.get(), nullptr, nullptr));
    auto r = read_modbus_frame(conn.get());
    if (r.kind != ModbusRead::Kind::Frame) return;
    for (std::uint8_t b : r.frame) {
      if (done || ::send(conn.get(), &b, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  PlcClient client;
  ASSERT_TRUE(vt_plc_connect(client, "127.0.0.1", ntohs(a.sin_port)).ok());
  auto r = vt_plc_exchange(client, frame(0, 1, 3));
  // Ends the trickle at its next byte. The thread is joined before the checks below, since an
  // ASSERT that returned with it still joinable would end the whole program.
  done = true;
  plc.join();
  ASSERT_FALSE(r.ok());
  // The 12 bytes would need 3.6 s, so the limit must cover the whole exchange; one renewed by each
  // byte would let this answer through.
  EXPECT_EQ(r.error(), std::strerror(ETIMEDOUT));
  EXPECT_FALSE(client.link);
}

TEST(PlcClientLink, ConnectFailureNamesTheAddress) {
  // Holding the port with a socket that never listens makes the refusal certain: nobody else can
  // take the port during the test.
  UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&a), &len);
  std::uint16_t port = ntohs(a.sin_port);  // bound, never listening
  PlcClient client;
  auto r = vt_plc_connect(client, "127.0.0.1", port);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("cannot connect to 127.0.0.1:" + std::to_string(port) + ": ")) << r.error();
  EXPECT_FALSE(client.link);
}

}  // namespace
}  // namespace vt::devices
