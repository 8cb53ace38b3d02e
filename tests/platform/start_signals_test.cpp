// A start's signals are heard while the main thread is blocked in a call: the call is cut short
// at once, and the signal that came first is the one kept.
#include "platform/start_signals.h"

#include <gio/gunixinputstream.h>
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <unistd.h>

#include "support/test_scale.h"

using namespace std::chrono_literals;
using vt::platform::StartSignals;
using vt::testing::scaled;

TEST(StartSignals, ASignalCutsABlockedCallShortAndTheFirstIsKept) {
  struct Case {
    const char* name;
    int first;
    int then;
  };
  const Case cases[] = {{"SIGTERM", SIGTERM, SIGINT}, {"SIGINT", SIGINT, SIGHUP}, {"SIGHUP", SIGHUP, SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartSignals signals;
    EXPECT_EQ(signals.heard(), 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // A read that nothing will ever answer, as a call to a copy that does not answer.
    GInputStream* never = g_unix_input_stream_new(fds[0], TRUE);
    std::thread sender([&] {
      std::this_thread::sleep_for(100ms);
      ::kill(::getpid(), c.first);
    });
    char byte = 0;
    GError* error = nullptr;
    const auto began = std::chrono::steady_clock::now();
    const gssize got = g_input_stream_read(never, &byte, 1, signals.cancellable(), &error);
    const auto took = std::chrono::steady_clock::now() - began;
    sender.join();
    EXPECT_EQ(got, -1);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) << (error ? error->message : "no error");
    EXPECT_LT(took, scaled(1s));
    EXPECT_EQ(signals.heard(), c.first);
    // A later signal leaves the first one as it was.
    ::kill(::getpid(), c.then);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(signals.heard(), c.first);
    if (error) g_error_free(error);
    g_object_unref(never);
    ::close(fds[1]);
  }
}
