/*
 * Checks that vt::OwnThreads ends and joins its threads in stop(), and that start and sleep_for
 * answer false from then on. Since stop() returns only after the joins, each test reads its
 * threads' results after it without further waiting.
 */
#include "common/own_threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>

using namespace std::chrono_literals;

namespace {

TEST(OwnThreads, StopCutsEveryWaitShortAndJoinsBeforeItReturns) {
  vt::OwnThreads threads("vt-test");
  std::atomic<int> ended{0}, slept_through{0};
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(threads.start([&] {
      // True means the full hour passed, so a sleep cut short by stop() leaves the counter alone.
      if (threads.sleep_for(1h)) ++slept_through;
      ++ended;
    }));
  const auto began = std::chrono::steady_clock::now();
  threads.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(ended.load(), 8);  // every one had finished when stop returned
  EXPECT_EQ(slept_through.load(), 0);
  EXPECT_TRUE(threads.stopping());
  EXPECT_FALSE(threads.start([] {}));
  EXPECT_FALSE(threads.sleep_for(1h));  // a stopped set never sleeps
}

TEST(OwnThreads, AWaitNotCutShortRunsItsWholeTimeOnAThreadNamedForTheSet) {
  vt::OwnThreads threads("vt-test");
  std::atomic<bool> whole{false};
  // Needs no atomic: the thread that writes it has been joined by stop() before it is read.
  std::string name;
  ASSERT_TRUE(threads.start([&] {
    // Linux limits a thread name to 16 bytes with its terminator.
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    whole = threads.sleep_for(30ms);
  }));
  // Leaves the 30 ms sleep ample time to end by itself before stop() could cut it short.
  std::this_thread::sleep_for(300ms);
  threads.stop();
  EXPECT_TRUE(whole.load());
  EXPECT_EQ(name, "vt-test");
}

TEST(OwnThreads, ManyShortThreadsOneAfterAnotherAreJoinedAsTheyGo) {
  vt::OwnThreads threads("vt-test");
  std::atomic<int> ran{0};
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(threads.start([&] { ++ran; }));
  threads.stop();
  EXPECT_EQ(ran.load(), 2000);
}

TEST(OwnThreads, AnExceptionEndsItsThreadOnly) {
  vt::OwnThreads threads("vt-test");
  std::atomic<bool> after{false};
  // An exception leaving a plain std::thread would terminate the whole process; here the second
  // thread must still run.
  ASSERT_TRUE(threads.start([] { throw std::runtime_error("x"); }));
  ASSERT_TRUE(threads.start([&] { after = true; }));
  threads.stop();
  EXPECT_TRUE(after.load());
}

}  // namespace
