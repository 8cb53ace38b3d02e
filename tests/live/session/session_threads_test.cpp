// Sessions on several threads at once, each confined to its own thread: nothing is shared
// between them (the ThreadSanitizer build runs this).
#include <gtest/gtest.h>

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
#endif

}  // namespace
}  // namespace vt::live
