/*
 * Drives the start-up log from outside: stages are logged, a file is opened, and the tests read
 * back the file text, the recorded stages or the JSON summary. The log's state is shared by the
 * whole process, so the fixture resets it before and after its tests and gives them a folder of
 * their own. Order matters, because stages logged before open_file are held and come out after the
 * header, and the recorded list stops growing at a cap while the file goes on.
 */
#include "shell/start_log.h"
#include "shell/start_log_testing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/thread_name.h"
#include "support/file_text.h"

namespace fs = std::filesystem;
using namespace vt::startlog;

namespace {
using vt::testing::slurp;

class StartLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_for_tests();
    // The process id and the test name together keep runs that happen at the same time out of one
    // another's folders.
    dir_ = fs::temp_directory_path() / ("vt-startlog-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a stopped run with the same process id may have left; a folder that does not
    // exist is no error here.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Lines from this thread are expected under [main]; a thread with neither this mark nor a name
    // shows as [worker].
    vt::mark_main_thread();
  }
  void TearDown() override {
    reset_for_tests();
    fs::remove_all(dir_);
  }
  fs::path dir_;
};
}  // namespace

TEST(StartLogFormat, LineLayout) {
  struct Case {
    std::uint64_t ms;
    const char* thread;
    const char* want;
  } cases[] = {
      {153, "main", "+   153 ms [main] stage"},
      {0, "worker", "+     0 ms [worker] stage"},
      {999999, "main", "+999999 ms [main] stage"},
      {1234567, "startlog-watchdog", "+1234567 ms [startlog-watchdog] stage"},
  };
  // The time is right-aligned in six places and grows instead of being cut: 153 gets three spaces
  // before it, 1234567 takes seven places.
  for (const auto& c : cases) EXPECT_EQ(format_line(c.ms, c.thread, "stage"), c.want);
}

TEST_F(StartLogTest, PendingLinesFollowTheHeaderAndTheOldLogIsKept) {
  {
    // The unnamed stream closes at the end of this statement, so the old text is on disk before
    // open_file sets it aside.
    std::ofstream(dir_ / "startup.log") << "old run\n";
  }
  log_stage("run: begin");
  // Both threads are joined before the next stage is logged, which fixes the line order checked
  // below.
  std::thread([] { log_stage("from an unnamed thread"); }).join();
  std::thread([] {
    vt::set_thread_name("startlog-watchdog");
    log_stage("from a named thread");
  }).join();
  open_file(dir_ / "startup.log");
  log_stage("after open");

  EXPECT_EQ(slurp(dir_ / "startup.previous.log"), "old run\n");
  std::string text = slurp(dir_ / "startup.log");
  std::istringstream lines(text);
  std::string l;
  std::vector<std::string> got;
  while (std::getline(lines, l)) got.push_back(l);
  // The header, three held stages, the setup line that open_file adds by itself, and the stage
  // logged afterwards make six.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], header_line());
  EXPECT_EQ(got[0],
            "Veltrane Brevan start-up log. This file lists the steps of one start; it has no file names, passwords "
            "or account data. Version 0.11.0 on linux x86_64.");
  EXPECT_TRUE(got[1].ends_with(" ms [main] run: begin")) << got[1];
  EXPECT_TRUE(got[2].ends_with(" ms [worker] from an unnamed thread")) << got[2];
  EXPECT_TRUE(got[3].ends_with(" ms [startlog-watchdog] from a named thread")) << got[3];
  EXPECT_TRUE(got[4].ends_with(" ms [main] setup: begin (the app-data folder is known)")) << got[4];
  EXPECT_TRUE(got[5].ends_with(" ms [main] after open")) << got[5];
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST_F(StartLogTest, AFileThatCannotBeWrittenIsAnsweredWithTheSystemsError) {
  // A regular file in the place of a parent folder makes paths below it fail as not_a_directory,
  // while /dev/full can be opened and fails only when data is written.
  std::ofstream(dir_ / "a-file") << "not a folder";
  struct Case {
    const char* name;
    fs::path file;
    std::errc want;  // {} when it is written
  } cases[] = {
      {"a device that is always full", "/dev/full", std::errc::no_space_on_device},
      {"a folder that is a file", dir_ / "a-file" / "startup.log", std::errc::not_a_directory},
      {"a folder that is there", dir_ / "startup.log", std::errc{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::error_code got = append_log_line(c.file, "a line");
    // Error codes are equal only if value and category both match. Success is a default
    // error_code, in the system category, whereas make_error_code(std::errc{}) would be a zero in
    // the generic one, so it needs its own branch. Failures must come back in the generic
    // category.
    EXPECT_EQ(got, c.want == std::errc{} ? std::error_code{} : std::make_error_code(c.want)) << got.message();
  }
  EXPECT_EQ(slurp(dir_ / "startup.log"), "a line\n");
  // Setup is told when the header could not be written; the log then stays in memory alone.
  EXPECT_EQ(open_file(dir_ / "a-file" / "startup.log"), std::make_error_code(std::errc::not_a_directory));
  log_stage("kept in memory");
  EXPECT_EQ(last_stage(), "kept in memory");
  reset_for_tests();
  // The folder "fresh" does not exist yet, so open_file has to create it.
  EXPECT_EQ(open_file(dir_ / "fresh" / "startup.log"), std::error_code{});
  EXPECT_TRUE(slurp(dir_ / "fresh" / "startup.log").starts_with(header_line()));
}

TEST_F(StartLogTest, OnlyTheFirst400StagesAreRecordedButAllAreWritten) {
  open_file(dir_ / "startup.log");
  for (int i = 0; i < 410; ++i) log_stage("stage " + std::to_string(i));
  // The list is full long before stage 409, yet last_stage reports it, so the last stage cannot be
  // taken from the end of the list.
  EXPECT_EQ(stages().size(), kMaxStages);
  EXPECT_EQ(last_stage(), "stage 409");
  EXPECT_NE(slurp(dir_ / "startup.log").find("] stage 409\n"), std::string::npos);
  // Once-only stages are checked against the recorded ones, so past the cap they repeat.
  EXPECT_TRUE(log_stage_once("first page request served"));
  EXPECT_TRUE(log_stage_once("first page request served"));
}

TEST_F(StartLogTest, MarksAreOncePerTextAndOnlyFromHubOrAppWindows) {
  struct Case {
    const char* stage;
    const char* label;
    bool want;
  } cases[] = {
      {"app module running", "main", true},
      {"app module running", "main", false},
      {"first drawing paint", "app-oskelt-1", true},
      {"app module running", "account", false},
      {"app module running", "app-Oskelt-1", false},
      {"app module running", "app-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"App module running", "main", false},
  };
  // The rows share one log, so their order counts: the second is refused only because the first
  // was recorded. Refused marks leave no stage behind, hence two stages in the end.
  for (const auto& c : cases) EXPECT_EQ(mark(c.stage, c.label), c.want) << c.stage << " " << c.label;
  auto all = stages();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].text, "app module running (main)");
  EXPECT_EQ(all[1].text, "first drawing paint (app-oskelt-1)");
}

TEST_F(StartLogTest, SummaryWithNoStagesHasNulls) {
  EXPECT_EQ(summary_json(),
            "{\"windowBuiltMs\":null,\"firstRequestMs\":null,\"pageLoadedMs\":null,\"moduleRunningMs\":null,"
            "\"firstPaintMs\":null,\"totalMs\":null,\"windowWithinBudget\":null,\"usableWithinBudget\":null,"
            "\"budgetWindowMs\":1000,\"budgetUsableMs\":3000}");
}

TEST_F(StartLogTest, SummaryBudgetsAtTheirEdges) {
  reset_for_tests(1000);  // the window line lands at 1000 ms (or a little later)
  log_stage("setup: main window built, waiting for its page");
  log_stage("main page finished loading");
  auto s = nlohmann::json::parse(summary_json());
  auto built = s["windowBuiltMs"].get<std::uint64_t>();
  // The clock keeps running after the reset, so the time may be 1000 or slightly more. The verdict
  // is therefore compared with the reported time, and exactly 1000 still counts as within budget.
  EXPECT_EQ(s["windowWithinBudget"].get<bool>(), built <= 1000);
  EXPECT_EQ(s["totalMs"], s["pageLoadedMs"]);
  EXPECT_TRUE(s["usableWithinBudget"].get<bool>());
}

TEST_F(StartLogTest, TextKeepsTheLast64KiBOnACharacterBoundary) {
  open_file(dir_ / "startup.log");
  EXPECT_EQ(log_text(true), "");  // no previous log at a first start
  std::string big = "\xC3\xA9";   // two-byte letters so the cut may fall inside one
  std::string line;
  // 35000 letters of two bytes are 70000 bytes, more than the 65536 kept, so the header and the
  // start of this line fall away.
  for (int i = 0; i < 35000; ++i) line += big;
  log_stage(line);
  std::string text = log_text(false);
  EXPECT_LE(text.size(), 65536u);
  // Moving the cut to a boundary drops at most three bytes, as a UTF-8 character has at most four.
  // Here the newline leaves 65535 bytes for two-byte letters, so 32767 letters fit and the text is
  // 65535 bytes long.
  EXPECT_GE(text.size(), 65536u - 3);
  EXPECT_TRUE(text.ends_with(big + "\n"));
  EXPECT_NE(static_cast<unsigned char>(text[0]) & 0xC0, 0x80);
}

TEST_F(StartLogTest, PanicFromTheThreadHoldingNothingIsRecorded) {
  open_file(dir_ / "startup.log");
  log_panic("terminate called", false);
  // A second panic must still get its line after a first one was written.
  log_panic("fatal signal SIGSEGV (invalid memory access)", true);
  std::string text = slurp(dir_ / "startup.log");
  EXPECT_NE(text.find("] PANIC terminate called\n"), std::string::npos);
  EXPECT_NE(text.find(" ms [main] PANIC fatal signal SIGSEGV (invalid memory access)\n"), std::string::npos);
}

namespace vt::shell {
void install_panic_hooks();
}

// A worker that fails while it holds the record's lock still leaves its line: the panic
// never waits on a lock its own thread holds.
TEST_F(StartLogTest, PanicOnAWorkerThatHoldsTheLockIsRecorded) {
  // Forked as it is: a re-run child would write into a folder of its own.
  GTEST_FLAG_SET(death_test_style, "fast");
  // Opened before the fork, so the child inherits the log's state and writes to the file that the
  // parent reads afterwards.
  open_file(dir_ / "startup.log");
  // The hooks are installed inside the statement, so only the child gets them. The exception
  // leaves the thread's function uncaught, which ends the child through std::terminate. The empty
  // pattern accepts any error output; the proof is in the log file.
  EXPECT_DEATH(
      {
        vt::shell::install_panic_hooks();
        std::thread([] {
          vt::set_thread_name("worker-x");
          hold_lock_for_tests([] { throw std::runtime_error("worker failed while logging"); });
        }).join();
      },
      "");
  std::string text = slurp(dir_ / "startup.log");
  EXPECT_NE(text.find("PANIC terminate called after throwing an instance of 'std::runtime_error'"), std::string::npos)
      << text;
  EXPECT_NE(text.find("worker failed while logging"), std::string::npos) << text;
}

// Lines from many threads carry times that never go back, in the order they were written.
TEST_F(StartLogTest, LinesNeverGoBackInTime) {
  open_file(dir_ / "startup.log");
  std::vector<std::thread> threads;
  // The index is captured by value, because the loop changes it while earlier threads are still
  // running.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) log_stage("stage " + std::to_string(t) + "." + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  auto all = stages();
  ASSERT_GE(all.size(), 400u);
  // Equal times are fine, since many lines fall in one millisecond. This would fail if a thread
  // could read its time, be overtaken by a later line, and only then add its own.
  for (std::size_t i = 1; i < all.size(); ++i) ASSERT_LE(all[i - 1].ms, all[i].ms) << i;
}
