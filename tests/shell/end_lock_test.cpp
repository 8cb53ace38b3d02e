// The lock of a copy that is ending, between real processes: a start waits while another
// process holds it, not past that process's end or its replacing itself, and not past its bound.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "shell/end_lock.h"
#include "support/scratch_dir.h"
#include "support/test_scale.h"

using namespace std::chrono_literals;
using vt::shell::hold_end_lock;
using vt::shell::wait_for_end_lock;
using vt::testing::scaled;

namespace {

// What the process holding the lock does once it holds it.
enum class Then { Exit, Exec, Stay };

// A child process that takes the lock and, once it holds it, does `then` after `after`.
class Holder {
 public:
  Holder(const std::filesystem::path& file, Then then, std::chrono::milliseconds after) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const char held = hold_end_lock(file) ? '1' : '0';
      (void)::write(fds[1], &held, 1);
      ::close(fds[1]);
      std::this_thread::sleep_for(after);
      if (then == Then::Exec) ::execl("/bin/sleep", "sleep", "30", nullptr);
      if (then == Then::Stay) ::pause();
      ::_exit(0);
    }
    ::close(fds[1]);
    char held = '0';
    held_ = ::read(fds[0], &held, 1) == 1 && held == '1';
    ::close(fds[0]);
  }
  ~Holder() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }
  bool running() {
    if (!reaped_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
  bool reaped_ = false;
};

}  // namespace

TEST(EndLock, AStartWaitsForTheHolderToEndOrReplaceItselfAndNoLonger) {
  struct Case {
    const char* name;
    Then then;
  };
  for (const Case& c : {Case{"ends", Then::Exit}, Case{"replaces itself", Then::Exec}}) {
    SCOPED_TRACE(c.name);
    vt::testing::ScratchDir dir;
    const auto file = dir.path() / "end.lock";
    Holder holder(file, c.then, 400ms);
    ASSERT_TRUE(holder.held());
    const auto waited = wait_for_end_lock(file, scaled(20s));
    ASSERT_TRUE(waited);
    EXPECT_GE(*waited, 300ms);
    EXPECT_LT(*waited, scaled(5s));
    // A program it replaced itself with keeps running without the lock.
    EXPECT_EQ(holder.running(), c.then == Then::Exec);
  }
}

TEST(EndLock, AHolderThatStaysIsNotWaitedForPastTheBound) {
  vt::testing::ScratchDir dir;
  const auto file = dir.path() / "end.lock";
  Holder holder(file, Then::Stay, 0ms);
  ASSERT_TRUE(holder.held());
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_for_end_lock(file, 300ms));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
}

TEST(EndLock, AStartThatWaitedHoldsNothingAfterwards) {
  vt::testing::ScratchDir dir;
  const auto file = dir.path() / "end.lock";
  // Nobody holds it: no wait.
  const auto waited = wait_for_end_lock(file, scaled(5s));
  ASSERT_TRUE(waited);
  EXPECT_LT(*waited, scaled(100ms));
  // The next copy to end takes it at once, and a start after that waits for it.
  Holder next(file, Then::Stay, 0ms);
  EXPECT_TRUE(next.held());
  EXPECT_FALSE(wait_for_end_lock(file, 100ms));
}

TEST(EndLock, WhetherItCanBeTakenIsKnownAtTheStart) {
  vt::testing::ScratchDir dir;
  const auto file = dir.path() / "end.lock";
  EXPECT_EQ(vt::shell::end_lock_writable(file), std::error_code{});
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Looking takes nothing: the next copy to end holds it at once.
  Holder next(file, Then::Stay, 0ms);
  EXPECT_TRUE(next.held());
  std::ofstream(dir.path() / "a-file") << "not a folder";
  EXPECT_EQ(vt::shell::end_lock_writable(dir.path() / "a-file" / "end.lock"),
            std::make_error_code(std::errc::not_a_directory));
}
