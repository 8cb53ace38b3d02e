// Sessions on several threads at once, each confined to its own thread: nothing is shared
// between them (the ThreadSanitizer build runs this).
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "session_fixture.h"

namespace vt::live {
namespace {

using namespace testing;

void run_session(std::uint64_t seed, std::vector<std::string>& ids) {
  SessionDriver d({}, seed);
  d.open_host();
  auto code = d.invite();
  for (std::uint64_t conn = 2; conn < 6; ++conn) d.admit_person(conn, code, "P" + std::to_string(conn));
  for (std::uint64_t t = 8; t <= 4000; t += 8) {
    d.now_ = t;
    d.send(2 + t % 4, msg("presence", M({{"t", U(t)}})));
    d.tick_at(t);
  }
  d.send(3, msg("bye"));
  d.send(SessionDriver::kHost, msg("end"));
  EXPECT_TRUE(d.session().ended());
  EXPECT_TRUE(d.session().check_invariants()) << d.session().check_invariants().error();
  ids[seed] = d.session().session_id();
}

TEST(SessionThreads, SessionsRunOnSeveralThreadsAtOnce) {
  constexpr std::size_t kThreads = 4;
  std::vector<std::string> ids(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kThreads; ++i) threads.emplace_back(run_session, i, std::ref(ids));
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < kThreads; ++i) {
    EXPECT_EQ(ids[i].size(), 16u);
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(ids[i], ids[j]);
  }
}

// An exported value shares its parts with the session's log; it is encoded on another thread
// while the session goes on committing (the ThreadSanitizer build checks that nothing races).
TEST(SessionThreads, ExportEncodedOnAnotherThreadWhileTheSessionCommits) {
  SessionDriver d;
  d.open_host();
  auto edit = [&](std::uint64_t n) {
    Envelope e = msg("edit", M({{"label", T("l")}, {"ops", Value::array({U(n), T("op")})},
                                {"touched", Value::array({M({{"k", T("k" + std::to_string(n % 7))}})})}}));
    e.n = n;
    d.now_ = n * 10;
    d.send(SessionDriver::kHost, e);
  };
  for (std::uint64_t n = 1; n <= 50; ++n) edit(n);
  Value state = d.session().export_state();
  Bytes first;
  encode_value(state, first);
  std::thread encoder([&state, &first] {
    for (int i = 0; i < 200; ++i) {
      Bytes b;
      encode_value(state, b);
      EXPECT_EQ(b, first);
    }
  });
  for (std::uint64_t n = 51; n <= 250; ++n) edit(n);
  encoder.join();
  EXPECT_EQ(d.session().seq(), 250u);
}

#ifndef NDEBUG
TEST(SessionThreadsDeathTest, HostUsedFromASecondThreadAsserts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SessionHost host({}, seeded_random(1));
        host.open(1, "local", true, 0);
        std::thread other([&] {
          HostOutputs out;
          host.tick(8, out);
        });
        other.join();
      },
      "one thread");
}

// A lease lends the host to another thread (the loop's lock keeps the owner off meanwhile); once
// it ends, the owner uses the host again and a thread without a lease still asserts.
TEST(SessionThreadsDeathTest, ALeaseLendsTheHostForItsTimeOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SessionHost host({}, seeded_random(1));
        host.open(1, "local", true, 0);
        std::thread lent([&] {
          SessionHost::Lease lease(host);
          HostOutputs out;
          host.tick(8, out);
        });
        lent.join();
        HostOutputs out;
        host.tick(16, out);
        std::fprintf(stderr, "owner ok\n");
        std::thread other([&] {
          HostOutputs more;
          host.tick(24, more);
        });
        other.join();
      },
      "owner ok.*one thread");
}
#endif

}  // namespace
}  // namespace vt::live
