/*
 * Exercises whole-file writing on a real file system: replacing a file through a temporary
 * neighbour, creating one only when nothing is there, and writing files private to their owner.
 * Tests work in a TempDir and then look at contents, modes and leftover temporaries after success,
 * forced failure and concurrent calls. Temporary names carry the writer's process id, which lets a
 * later write clear away those of dead processes. The two guard classes change settings of the
 * whole process and put them back when their scope ends.
 */
#include "files/atomic_write.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <climits>
#include <set>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace vt::files;
using vt::files::testing::mode_of;
using vt::files::testing::slurp;
using vt::files::testing::spit;
using vt::files::testing::TempDir;
using vt::files::testing::temp_leftovers;
using ::testing::IsEmpty;

namespace {

// Makes writes past `limit` bytes fail with EFBIG for the test's duration.
class FileSizeLimit {
 public:
  // The signal has to be ignored before the limit drops: SIGXFSZ ends the process by default, and
  // only when it is ignored does the write return EFBIG.
  explicit FileSizeLimit(rlim_t limit) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Only the soft limit is lowered. An unprivileged process can't raise a hard limit again, so
    // the destructor could not restore it.
    rlimit lim = old_;
    lim.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // Undoes the constructor in reverse, so the low limit is never in force while the signal has its
  // old action.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

// Sets the process's file mode mask for a scope, so that expected modes don't depend on the
// environment the tests run in.
class Umask {
 public:
  // umask returns the mask it replaces, so one call both sets the new one and saves the old.
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

}  // namespace

// Only some codes get a leading word that callers can match: ENOENT has its own, and EACCES and
// EPERM share one. The rest carry just the system's message and number.
TEST(IoErrorText, CodesAndMessages) {
  struct Case {
    int error;
    const char* want;
  } cases[] = {
      {ENOENT, "not_found: No such file or directory (os error 2)"},
      {EACCES, "permission_denied: Permission denied (os error 13)"},
      {EPERM, "permission_denied: Operation not permitted (os error 1)"},
      {ENOTDIR, "Not a directory (os error 20)"},
      {EISDIR, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) EXPECT_EQ(io_error_text(c.error), c.want);
}

TEST(TempFileName, FormAndLength) {
  // The arguments are the target's name, the writer's process id and a counter.
  EXPECT_EQ(temp_file_name("a.dwg", 42, 7), ".a.dwg.vt-42-7.tmp");
  EXPECT_EQ(temp_file_name("a.dwg", 4194304, 999999999), ".a.dwg.vt-4194304-999999999.tmp");

  std::string long_name(240, 'n');
  // With the dot and a 25-byte ending, 240 letters would make 266 bytes, over the 255 of NAME_MAX.
  // The name is cut and the ending kept whole, so two counters still give different names.
  std::string a = temp_file_name(long_name, 4194304, 123456789);
  std::string b = temp_file_name(long_name, 4194304, 123456790);
  EXPECT_LE(a.size(), static_cast<std::size_t>(NAME_MAX));
  EXPECT_TRUE(a.starts_with(".nnnn"));
  EXPECT_TRUE(a.ends_with(".vt-4194304-123456789.tmp"));
  EXPECT_NE(a, b);

  // A cut never splits a character.
  std::string wide;
  // Each character takes two bytes. Beside the dot and the ending 229 bytes are left, an odd
  // number, so cutting right at the limit would split a character.
  for (int i = 0; i < 120; ++i) wide += "\xc3\xa9";
  std::string c = temp_file_name(wide, 4194304, 123456789);
  EXPECT_LE(c.size(), static_cast<std::size_t>(NAME_MAX));
  std::string kept = c.substr(1, c.find(".vt-") - 1);
  EXPECT_EQ(kept.size() % 2, 0u);
}

TEST(AtomicWrite, NewFileInMissingFolders) {
  TempDir dir;
  // Turns the usual 0666 of a new file into the 0644 expected below.
  Umask mask(022);
  fs::path target = dir.path() / "a" / "b" / "new.dwg";
  ASSERT_TRUE(atomic_write(target, std::string_view("hello")).ok());
  EXPECT_EQ(slurp(target), "hello");
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_THAT(temp_leftovers(target.parent_path()), IsEmpty());
}

TEST(AtomicWrite, ReplacingKeepsTheOldMode) {
  TempDir dir;
  // Even the read-only 0444 file is replaced, since a rename needs write permission on the folder
  // and not on the file.
  for (unsigned mode : {0600u, 0640u, 0755u, 0444u}) {
    fs::path target = dir.path() / ("f" + std::to_string(mode));
    spit(target, "old contents that are longer");
    fs::permissions(target, static_cast<fs::perms>(mode));
    ASSERT_TRUE(atomic_write(target, std::string_view("new")).ok()) << mode;
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(mode_of(target), mode);
  }
  EXPECT_THAT(temp_leftovers(dir.path()), IsEmpty());
}

TEST(AtomicWrite, EmptyData) {
  TempDir dir;
  spit(dir.path() / "f", "old");
  // A default string_view has a null pointer and no length; it must still empty the file and not
  // count as nothing to do.
  ASSERT_TRUE(atomic_write(dir.path() / "f", std::string_view()).ok());
  EXPECT_EQ(slurp(dir.path() / "f"), "");
}

TEST(AtomicWrite, ALinkIsReplacedNotFollowed) {
  TempDir dir;
  spit(dir.path() / "elsewhere", "keep me");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "link");
  ASSERT_TRUE(atomic_write(dir.path() / "link", std::string_view("new")).ok());
  EXPECT_FALSE(fs::is_symlink(dir.path() / "link"));
  EXPECT_EQ(slurp(dir.path() / "link"), "new");
  EXPECT_EQ(slurp(dir.path() / "elsewhere"), "keep me");
}

TEST(AtomicWrite, FailedWriteLeavesTargetAndNoTemporaryFile) {
  TempDir dir;
  fs::path target = dir.path() / "plan.dwg";
  spit(target, "original");
  std::string big(64 * 1024, 'x');
  vt::Status st;
  {
    // The limit covers only the write itself, so that checks and test output run without it. 64
    // KiB against 4096 bytes makes the write fail partway.
    FileSizeLimit limit(4096);
    st = atomic_write(target, big);
  }
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), io_error_text(EFBIG));
  EXPECT_EQ(slurp(target), "original");
  EXPECT_THAT(temp_leftovers(dir.path()), IsEmpty());
}

// A file can't be renamed over a folder, so the failure comes after the temporary file has been
// written beside the target.
TEST(AtomicWrite, FailedRenameLeavesTargetAndNoTemporaryFile) {
  TempDir dir;
  fs::create_directories(dir.path() / "folder" / "inner");
  auto st = atomic_write(dir.path() / "folder", std::string_view("x"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), io_error_text(EISDIR));
  EXPECT_TRUE(fs::is_directory(dir.path() / "folder" / "inner"));
  EXPECT_THAT(temp_leftovers(dir.path()), IsEmpty());
}

TEST(AtomicWrite, PathErrors) {
  TempDir dir;
  spit(dir.path() / "file", "x");
  EXPECT_EQ(atomic_write("/", std::string_view("x")).error(), "no folder");
  EXPECT_EQ(atomic_write(dir.path() / "sub" / "", std::string_view("x")).error(), "no file name");
  EXPECT_EQ(atomic_write(dir.path() / "..", std::string_view("x")).error(), "no file name");
  // Only the refusal is checked here, not its text, along with the file in the way staying intact.
  auto under_file = atomic_write(dir.path() / "file" / "x", std::string_view("x"));
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(slurp(dir.path() / "file"), "x");
}

TEST(AtomicWrite, LongestNamesWork) {
  TempDir dir;
  // 240 bytes fit as a name but not with the temporary ending, and 255 is the longest name
  // allowed. The second write covers replacing such a file.
  for (std::size_t len : {240u, 255u}) {
    fs::path target = dir.path() / std::string(len, 'L');
    ASSERT_TRUE(atomic_write(target, std::string_view("long")).ok()) << len;
    ASSERT_TRUE(atomic_write(target, std::string_view("longer")).ok()) << len;
    EXPECT_EQ(slurp(target), "longer");
  }
  EXPECT_THAT(temp_leftovers(dir.path()), IsEmpty());
}

TEST(AtomicWrite, ConcurrentWritersLeaveOneWholePayload) {
  TempDir dir;
  fs::path target = dir.path() / "shared.dwg";
  std::vector<std::string> payloads;
  // Payloads differ in letter and length, so a mixed or cut-off file equals none of them.
  for (int i = 0; i < 8; ++i) payloads.push_back(std::string(256 * 1024 + i, static_cast<char>('a' + i)));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] {
        // Threads only count failures; the main thread checks the total after joining them.
        if (!atomic_write(target, payloads[static_cast<std::size_t>(i)]).ok()) ++failures;
      });
    for (auto& t : threads) t.join();
    threads.clear();
    EXPECT_EQ(failures.load(), 0);
    std::string got = slurp(target);
    EXPECT_NE(std::find(payloads.begin(), payloads.end(), got), payloads.end()) << "size " << got.size();
  }
  EXPECT_THAT(temp_leftovers(dir.path()), IsEmpty());
}

TEST(CreateExclusive, OnlyWhenAbsent) {
  TempDir dir;
  fs::path lock = dir.path() / "deep" / "er" / "a.dwg.vtlock";
  auto first = create_exclusive(lock, vt::to_bytes("me"));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(*first);
  EXPECT_EQ(slurp(lock), "me");
  // An existing file is a normal answer of false, not an error, and its contents stay as the first
  // caller wrote them.
  auto second = create_exclusive(lock, vt::to_bytes("you"));
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);
  EXPECT_EQ(slurp(lock), "me");
}

// The link itself occupies the name. Following it would create the missing target, which the last
// check rules out.
TEST(CreateExclusive, ADanglingLinkCountsAsThere) {
  TempDir dir;
  fs::create_symlink(dir.path() / "target", dir.path() / "lock");
  auto made = create_exclusive(dir.path() / "lock", vt::to_bytes("x"));
  ASSERT_TRUE(made.ok());
  EXPECT_FALSE(*made);
  EXPECT_FALSE(fs::exists(dir.path() / "target"));
}

TEST(CreateExclusive, FailedWriteRemovesTheFile) {
  TempDir dir;
  fs::path lock = dir.path() / "a.vtlock";
  // Holds a value only so that it can be assigned inside the limited scope and checked after it.
  vt::Result<bool> made = false;
  {
    FileSizeLimit limit(4096);
    made = create_exclusive(lock, vt::Bytes(64 * 1024, 7));
  }
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), io_error_text(EFBIG));
  // symlink_status doesn't follow links, so this proves that the name itself is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));
}

TEST(CreateExclusive, EightConcurrentCallsGiveExactlyOneTrue) {
  TempDir dir;
  for (int round = 0; round < 10; ++round) {
    fs::path lock = dir.path() / ("r" + std::to_string(round) + ".vtlock");
    std::atomic<int> winners{0}, errors{0}, winner{-1};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] {
        auto made = create_exclusive(lock, vt::to_bytes("holder " + std::to_string(i)));
        if (!made.ok()) {
          ++errors;
        } else if (*made) {
          ++winners;
          winner = i;
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(errors.load(), 0);
    // Must stop the test on failure, because winner names the one true holder only if exactly one
    // thread set it.
    ASSERT_EQ(winners.load(), 1);
    EXPECT_EQ(slurp(lock), "holder " + std::to_string(winner.load()));
  }
}

TEST(StaleTemps, NameForm) {
  EXPECT_EQ(temp_file_writer(temp_file_name("plan.dwg", 4242, 17)), 4242);
  EXPECT_EQ(temp_file_writer(".a.vt-1-999999999.tmp"), 1);
  // Each name breaks the form in one place: no leading dot, no file name, an empty process id, an
  // empty counter, a letter in the id, text after the ending, a ten-digit counter, an id of zero,
  // and an id too large.
  for (const char* name : {"plan.vt-12-3.tmp", ".vt-12-3.tmp", ".a.vt--3.tmp", ".a.vt-12-.tmp", ".a.vt-x2-3.tmp",
                           ".a.vt-12-3.tmpx", ".a.vt-12-1234567890.tmp", ".a.vt-0-3.tmp", ".a.vt-99999999999-3.tmp"})
    EXPECT_EQ(temp_file_writer(name), std::nullopt) << name;
}

// A writer killed mid-write leaves its temporary file; the next write into that folder removes
// it, but never a temporary of a process that still runs, nor a name of another form.
TEST(StaleTemps, AWriteRemovesTheTemporariesOfWritersThatAreGone) {
  TempDir dir;
  const fs::path target = dir.path() / "big.bin";
  // 32 MiB keeps a write going long enough for the kill to land in the middle of it.
  const std::string payload(32 << 20, 'x');
  // The kill may arrive just after a rename, when no temporary is left, so the attempt is repeated
  // up to 50 times.
  for (int tries = 0; temp_leftovers(dir.path()).empty() && tries < 50; ++tries) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child loops until it is killed, so it never goes on into the parent's checks or
      // removes the shared folder.
      for (;;) (void)atomic_write(target, payload);
    }
    while (temp_leftovers(dir.path()).empty()) std::this_thread::yield();
    ::kill(child, SIGKILL);
    // Until it is reaped, a killed child still holds its process id and could pass for a running
    // writer.
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  ASSERT_FALSE(temp_leftovers(dir.path()).empty());
  // The parent process stands for another writer that still runs, and our own id for a write in
  // progress in this process.
  const std::string alive = temp_file_name("big.bin", ::getppid(), 5);
  const std::string mine = temp_file_name("big.bin", ::getpid(), 6);
  spit(dir.path() / alive, "a");
  spit(dir.path() / mine, "m");
  spit(dir.path() / ".big.bin.vt-notours.tmp", "n");

  // Writing a different file shows that the clearing covers the whole folder and not just
  // temporaries of the same target.
  ASSERT_TRUE(atomic_write(dir.path() / "other.txt", std::string_view("next")).ok());
  EXPECT_THAT(temp_leftovers(dir.path()), ::testing::UnorderedElementsAre(alive, mine, ".big.bin.vt-notours.tmp"));
}

TEST(OwnFiles, NewOnesAre0600InFolders0700AndOldOnesKeepTheirMode) {
  TempDir dir;
  // With no mask bits set, the 0600 and 0700 below must come from the functions themselves.
  Umask open_umask(0);
  const fs::path file = dir.path() / "a" / "b" / "grants.json";
  ASSERT_TRUE(write_own_file(file, "{}").ok());
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700u);
  fs::permissions(file, fs::perms(0640));
  ASSERT_TRUE(write_own_file(file, "{\"x\":1}").ok());
  EXPECT_EQ(mode_of(file), 0640u);
  EXPECT_EQ(slurp(file), "{\"x\":1}");
  // An existing folder keeps its mode.
  fs::create_directories(dir.path() / "open");
  fs::permissions(dir.path() / "open", fs::perms(0755));
  // Only the folder that was missing becomes 0700.
  ASSERT_TRUE(make_private_folders(dir.path() / "open" / "inner").ok());
  EXPECT_EQ(mode_of(dir.path() / "open"), 0755u);
  EXPECT_EQ(mode_of(dir.path() / "open" / "inner"), 0700u);
}
