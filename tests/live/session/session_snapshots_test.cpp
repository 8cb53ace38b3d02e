// Save points and snapshots for joiners.
#include <gtest/gtest.h>

#include "session_fixture.h"

namespace vt::live {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

// Drives a session as its host and as joining people, and checks the messages each side gets for
// saves and snapshots. set_keys builds an edit that touches `count` keys, named by the prefix and
// an index; commits sends such edits from the host and admit lets a person in. A joiner's
// admission makes the session ask the host with "snapreq", and the host's "snap" reply is turned
// into revisions, data chunks and later commits for that joiner. Joiners wait their turn, so the
// order of admissions and replies matters.
Envelope set_keys(std::uint64_t n, std::size_t count, const std::string& prefix = "k") {
  Value::Array touched;
  touched.reserve(count);
  for (std::size_t i = 0; i < count; ++i) touched.push_back(M({{"k", T(prefix + std::to_string(i))}}));
  Envelope e = msg("edit", M({{"touched", Value::array(std::move(touched))}}));
  e.n = n;
  return e;
}

class SessionSnapshots : public SessionFixture {
 protected:
  // The host commits `count` edits, one key each.
  void commits(std::uint64_t count) {
    // host_n_ lives in the fixture, so a second call goes on with the next edit number. Edit 3
    // touches the key "c30": the prefix "c3" plus the index 0.
    for (std::uint64_t i = 0; i < count; ++i) {
      now_ += 10;
      ++host_n_;
      send(kHost, set_keys(host_n_, 1, "c" + std::to_string(host_n_)));
    }
  }
  // A person joins as a new client and is admitted; answers what the admission sent.
  std::vector<Sent> admit(std::uint64_t conn, const CodeSecret& code, std::string name) {
    join_person(conn, code, name);
    // The client id exists once the person has joined, and the approval must name it, so it is
    // read between the two steps.
    std::uint32_t c = *session().peer(conn)->client;
    return send(kHost, msg("approve", M({{"c", U(c)}})));
  }
  std::uint64_t host_n_ = 0;
};

TEST_F(SessionSnapshots, SaveRows) {
  open_host();
  auto code = invite();
  admit_person(2, code);
  commits(40);
  // Both values are too large on purpose: q 50 is cut to the current seq 40, and the 300
  // characters of the hash to 200.
  auto out = send(kHost, msg("save", M({{"q", U(50)}, {"hash", T(std::string(300, 'h'))}, {"at", M({{"x", U(1)}})}})));
  EXPECT_EQ(session().saved_q(), 40u);
  EXPECT_EQ(session().saved_hash(), std::string(200, 'h'));
  for (auto conn : {kHost, std::uint64_t{2}}) ASSERT_EQ(types_to(out, conn), (Strings{"saved"}));
  EXPECT_EQ(first_of(out, 2, "saved")->m.b,
            M({{"q", U(40)}, {"hash", T(std::string(200, 'h'))}, {"at", M({{"x", U(1)}})}}));
  // A save may go back from q 40 to 7. A hash that is not text is stored as empty, and a missing
  // "at" goes out as nil.
  out = send(kHost, msg("save", M({{"q", U(7)}, {"hash", U(3)}})));
  EXPECT_EQ(first_of(out, 2, "saved")->m.b, M({{"q", U(7)}, {"hash", T("")}, {"at", Value()}}));
  // Without a q the save takes the current seq, so 7 becomes 40 again.
  send(kHost, msg("save"));
  EXPECT_EQ(session().saved_q(), 40u);
  // Only a host saves.
  EXPECT_TRUE(send(2, msg("save", M({{"q", U(1)}}))).empty());
  EXPECT_EQ(session().saved_q(), 40u);
}

TEST_F(SessionSnapshots, TwoJoinersAreServedInTurnWithRevsDataAndLaterCommits) {
  open_host();
  auto code = invite();
  commits(9);
  auto out = admit(2, code, "Ann");
  const std::uint32_t ann = *session().peer(2)->client;
  EXPECT_EQ(first_of(out, 2, "welcome")->m.b.find("catchup")->as_text(), "snapshot");
  ASSERT_TRUE(first_of(out, kHost, "snapreq"));
  EXPECT_EQ(first_of(out, kHost, "snapreq")->m.b, M({{"for", U(ann)}}));
  out = admit(3, code, "Bob");
  const std::uint32_t bob = *session().peer(3)->client;
  EXPECT_FALSE(first_of(out, kHost, "snapreq"));  // one at a time
  // A "snap" for someone else changes nothing; a person may not send one.
  EXPECT_TRUE(send(kHost, msg("snap", M({{"for", U(bob)}}))).empty());
  EXPECT_TRUE(send(2, msg("snap", M({{"for", U(ann)}}))).empty());
  // A snapshot at q 7 in a session at seq 9: the revisions up to 7, the data, then 8 and 9.
  out = send(kHost, msg("snap", M({{"for", U(ann)}, {"q", U(7)}, {"data", B(Bytes(5, 1))}, {"enc", T("z")}})));
  EXPECT_EQ(types_to(out, 2), (Strings{"revs", "snap", "commit", "commit"}));
  const Sent* revs = first_of(out, 2, "revs");
  // The q on "revs" is the point the snapshot stands for; the receiver's state is complete up to
  // there and the commits carry on from 8.
  EXPECT_EQ(revs->m.q, 7u);
  Value::Map keys;
  // Commit i touched the one key "c<i>0", so its revision is i: "c10" has 1 and "c70" has 7. The
  // keys of commits 8 and 9 are left out.
  for (std::uint64_t i = 1; i <= 7; ++i) keys.emplace_back(T("c" + std::to_string(i) + "0"), U(i));
  EXPECT_EQ(revs->m.b, M({{"keys", Value::map(std::move(keys))}}));
  EXPECT_EQ(first_of(out, 2, "snap")->m.b,
            M({{"i", U(0)}, {"of", U(1)}, {"data", B(Bytes(5, 1))}, {"enc", T("z")}, {"bytes", U(5)}}));
  std::vector<std::uint64_t> qs;
  for (const auto& x : out)
    if (x.conn == 2 && x.t() == "commit") qs.push_back(x.m.q);
  EXPECT_EQ(qs, (std::vector<std::uint64_t>{8, 9}));
  // Then Bob's turn; a q past seq is cut to seq.
  EXPECT_EQ(first_of(out, kHost, "snapreq")->m.b, M({{"for", U(bob)}}));
  // With q cut from 99 to 9 no commit is left to send after the snapshot. Missing data still makes
  // one chunk, with zero bytes and an empty "enc".
  out = send(kHost, msg("snap", M({{"for", U(bob)}, {"q", U(99)}})));
  EXPECT_EQ(types_to(out, 3), (Strings{"revs", "snap"}));
  EXPECT_EQ(first_of(out, 3, "revs")->m.q, 9u);
  EXPECT_EQ(first_of(out, 3, "snap")->m.b,
            M({{"i", U(0)}, {"of", U(1)}, {"data", B({})}, {"enc", T("")}, {"bytes", U(0)}}));
  // With both joiners served, no snapshot is outstanding.
  EXPECT_FALSE(session().snapshot_for());
}

TEST_F(SessionSnapshots, DataChunksAndRevsBatches) {
  struct Row {
    std::size_t bytes;
    std::vector<std::size_t> chunks;
  };
  // A chunk holds at most 262144 bytes: 600000 gives two full ones and 600000 - 524288 = 75712. No
  // data at all still gives one empty chunk.
  for (const Row& row : std::vector<Row>{{262144, {262144}}, {262145, {262144, 1}}, {0, {0}}, {600000, {262144, 262144, 75712}}}) {
    SCOPED_TRACE(row.bytes);
    SessionDriver d;
    d.open_host();
    auto code = d.invite();
    d.join_person(2, code);
    const std::uint32_t ann = *d.session().peer(2)->client;
    d.send(kHost, msg("approve", M({{"c", U(ann)}})));
    Bytes data(row.bytes);
    // Neighbouring bytes differ (0, 7, 14 and so on, wrapping at 256), so a byte lost or repeated
    // at a chunk edge shows when the parts are joined again.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    auto out = d.send(kHost, msg("snap", M({{"for", U(ann)}, {"data", B(data)}})));
    std::vector<std::size_t> sizes;
    Bytes joined;
    for (const auto& x : out) {
      if (x.conn != 2 || x.t() != "snap") continue;
      // `sizes` holds the chunks seen so far, so its size before the push is the index this chunk
      // must carry. The total in "bytes" comes with the first chunk alone.
      EXPECT_EQ(x.m.b.find("i")->as_uint(), sizes.size());
      EXPECT_EQ(x.m.b.find("of")->as_uint(), row.chunks.size());
      EXPECT_EQ(x.m.b.find("bytes") != nullptr, sizes.empty());
      auto part = x.m.b.find("data")->as_bytes();
      sizes.push_back(part.size());
      joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_EQ(sizes, row.chunks);
    EXPECT_EQ(joined, data);
  }

  // 25 000 keys go as 10 000, 10 000 and 5 000, in byte order.
  SessionDriver d;
  d.open_host();
  auto code = d.invite();
  // One edit touches all the keys, which is why each of them has revision 1 below.
  Envelope e = set_keys(1, 25000);
  d.send(kHost, e);
  d.join_person(2, code);
  const std::uint32_t ann = *d.session().peer(2)->client;
  d.send(kHost, msg("approve", M({{"c", U(ann)}})));
  auto out = d.send(kHost, msg("snap", M({{"for", U(ann)}})));
  std::vector<std::size_t> sizes;
  std::string last;
  for (const auto& x : out) {
    if (x.conn != 2 || x.t() != "revs") continue;
    const auto& keys = x.m.b.find("keys")->as_map();
    sizes.push_back(keys.size());
    for (const auto& [k, v] : keys) {
      // `last` is kept across messages, so the order must also hold from one batch to the next.
      // Byte order puts "k10" before "k2".
      EXPECT_LT(last, std::string(k.as_text()));
      last = std::string(k.as_text());
      EXPECT_EQ(v.as_uint(), 1u);
    }
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10000, 10000, 5000}));
}

TEST_F(SessionSnapshots, TheSourceItselfGetsTheEmptySnapshotAndTheLogWhileItReachesQ1) {
  // The first host page of a new session is its own source: an empty snapshot, no log.
  SessionDriver fresh;
  auto first = fresh.open_host();
  EXPECT_EQ(types_to(first, kHost), (Strings{"welcome", "snap"}));
  // "of" is 0 here, unlike the single empty chunk a joiner gets when the host sends no data.
  EXPECT_EQ(first_of(first, kHost, "snap")->m.b, M({{"i", U(0)}, {"of", U(0)}}));
  EXPECT_EQ(first_of(first, kHost, "snap")->m.q, 0u);

  // The page resumes on a new connection with a q the session never reached.
  struct Row {
    std::uint64_t log_limit;
    Strings want;
  };
  // Three commits are made. A log limit of 10 keeps them all, so they follow the empty snapshot; a
  // limit of 2 cannot hold the first, and the log is then not sent.
  for (const Row& row : {Row{10, {"welcome", "snap", "commit", "commit", "commit"}}, Row{2, {"welcome", "snap"}}}) {
    SCOPED_TRACE(row.log_limit);
    SessionConfig config;
    config.log_limit = row.log_limit;
    SessionDriver d(config);
    d.open_host();
    for (std::uint64_t n = 1; n <= 3; ++n) {
      d.now_ += 10;
      d.send(kHost, set_keys(n, 1, "k" + std::to_string(n)));
    }
    std::string token = d.session().client(1)->token;
    d.open(5, "local", true);
    // q 999 is past the session's seq of 3, so the page cannot simply continue from there and
    // starts again from the empty snapshot.
    auto out = d.send(5, msg("hello", M({{"v", U(1)}, {"schema", U(1)},
                                         {"resume", M({{"c", U(1)}, {"token", T(token)}, {"q", U(999)}})}})));
    EXPECT_EQ(types_to(out, 5), row.want);
  }
}

}  // namespace
}  // namespace vt::live
