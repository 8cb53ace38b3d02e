/*
 * Runs small shell scripts from scratch folders to pin down how programs are searched for,
 * started, limited and ended. The search tests settle which file a name leads to, and the run
 * tests then hand the same kind of folder list to the spawn calls through SpawnOptions. What a
 * child saw or did comes back through its captured output, its exit code, files it leaves behind,
 * or /proc. The last two tests work as a pair: one forks a process that replaces itself with this
 * test binary, filtered to the other, and an environment variable tells each side which role it
 * has.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include "support/file_text.h"
#include "support/scratch_dir.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vt::platform;

namespace {

using vt::testing::ScratchDir;

// The stream is a temporary, so the file is flushed and closed before its permissions change and
// before a test runs it; Linux refuses to execute a file still open for writing.
void write_file(const fs::path& p, const std::string& text, fs::perms perms) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  fs::permissions(p, perms);
}

void write_script(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body + "\n", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

using vt::testing::slurp;

// Restores the working folder when the test ends.
class CwdGuard {
 public:
  // old_ is initialised before the body moves, so it holds the folder to go back to. Tests declare
  // the guard after their ScratchDir, so the folder is left before the ScratchDir is destroyed.
  explicit CwdGuard(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
  ~CwdGuard() { fs::current_path(old_); }

 private:
  fs::path old_;
};

}  // namespace

TEST(FindProgramTest, SkipsEmptyAndRelativeEntries) {
  ScratchDir dir;
  write_script(dir.path() / "rel" / "tool", "exit 0");
  write_script(dir.path() / "tool", "exit 0");
  CwdGuard cwd(dir.path());
  // The program sits in the working folder and in ./rel; neither may be searched.
  for (const char* list : {"rel", "::", "", ".", "rel:.::", "./rel"}) {
    // Each list holds nothing but relative or empty entries; "::" is three empty ones, which a
    // shell would take as the working folder.
    auto found = find_program("tool", list);
    EXPECT_FALSE(found) << "PATH=" << list << " found " << (found ? found->string() : "");
  }
  // The same kinds of entry followed by an absolute one: skipping them must not end the search.
  auto found = find_program("tool", "rel::" + (dir.path() / "rel").string());
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, dir.path() / "rel" / "tool");
}

TEST(FindProgramTest, NeedsAnExecutableRegularFile) {
  ScratchDir dir;
  write_file(dir.path() / "a" / "tool", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  // A folder with every permission bit passes a plain execute check, so the search also has to
  // look at the file type.
  fs::create_directories(dir.path() / "b" / "tool");
  fs::permissions(dir.path() / "b" / "tool", fs::perms::all);
  write_script(dir.path() / "c" / "tool", "exit 0");
  std::string list = (dir.path() / "a").string() + ":" + (dir.path() / "b").string() + ":" +
                     (dir.path() / "c").string();
  auto found = find_program("tool", list);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, dir.path() / "c" / "tool");

  auto none = find_program("tool", (dir.path() / "a").string() + ":" + (dir.path() / "b").string());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("not_found: ")) << none.error();
}

TEST(FindProgramTest, PathsMustBeAbsolute) {
  ScratchDir dir;
  write_script(dir.path() / "tool", "exit 0");
  CwdGuard cwd(dir.path());
  // The file exists in the working folder, so the refusal comes from the path being relative, not
  // from a missing file.
  EXPECT_FALSE(find_program("./tool", "/usr/bin"));
  auto abs = find_program((dir.path() / "tool").string(), "");
  ASSERT_TRUE(abs);
  EXPECT_EQ(*abs, dir.path() / "tool");
  EXPECT_FALSE(find_program("", "/usr/bin"));
  // The explicit length 4 keeps the NUL inside the name. Handled as a C string it would shrink to
  // "sh" and could match a real program.
  EXPECT_FALSE(find_program(std::string_view("sh\0x", 4), "/bin:/usr/bin"));
}

TEST(RunTest, ArgumentsReachTheProgramLiterally) {
  ScratchDir dir;
  // Brackets and one line per argument make an empty argument show as "[]" and a split one as
  // extra lines.
  write_script(dir.path() / "echo-args", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done");
  const std::string marker = (dir.path() / "pwned").string();
  std::vector<std::string> argv = {"echo-args",
                                   "a; touch " + marker,
                                   "$(touch " + marker + ")",
                                   "`touch " + marker + "`",
                                   "two  words",
                                   "| cat",
                                   "",
                                   "*"};
  SpawnOptions opts;
  opts.path_list = dir.path().string();
  // The working folder holds echo-args, so a "*" expanded on the way would arrive as file names
  // instead of a star.
  opts.cwd = dir.path();
  auto out = run_and_wait(argv, 10s, 1 << 20, opts);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_FALSE(out->timed_out);
  std::string expected;
  for (std::size_t i = 1; i < argv.size(); ++i) expected += "[" + argv[i] + "]\n";
  EXPECT_EQ(out->output, expected);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(RunTest, ChildGetsNullStdinOwnGroupAndNoStrayDescriptors) {
  ScratchDir dir;
  // A descriptor the parent leaves inheritable must not reach the child.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  // A group leader's pid equals its group id, which are fields 1 and 5 of /proc/self/stat. The
  // shell's own read opens that file, so "self" is the script and not a helper process.
  write_script(dir.path() / "probe",
               "if read -r line; then echo stdin:data; else echo stdin:eof; fi\n"
               "read -r stat < /proc/self/stat\n"
               "set -- $stat\n"
               "[ \"$1\" = \"$5\" ] && echo group:own || echo group:shared\n"
               "ls /proc/$$/fd");
  SpawnOptions opts;
  opts.path_list = dir.path().string();
  auto out = run_and_wait({"probe"}, 10s, 1 << 20, opts);
  ::close(stray);
  ASSERT_TRUE(out) << out.error();
  std::istringstream lines(out->output);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "stdin:eof");
  std::getline(lines, line);
  EXPECT_EQ(line, "group:own");
  while (std::getline(lines, line)) {
    EXPECT_NE(line, std::to_string(stray)) << out->output;
  }
}

TEST(RunTest, ExitCodesAndOutputLimit) {
  ScratchDir dir;
  write_script(dir.path() / "fail", "printf 'abcdefghij'; echo oops >&2; exit 3");
  write_script(dir.path() / "die", "kill -TERM $$");
  SpawnOptions opts;
  opts.path_list = dir.path().string();
  // The script prints ten bytes against a limit of 4: the first four are kept, the rest dropped,
  // and the run still ends with the script's own code 3.
  auto out = run_and_wait({"fail"}, 10s, 4, opts);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->output, "abcd");
  auto killed = run_and_wait({"die"}, 10s, 1 << 20, opts);
  ASSERT_TRUE(killed) << killed.error();
  // Death by a signal is reported as a shell does it, 128 plus the signal number: 128 + 15 = 143
  // for SIGTERM.
  EXPECT_EQ(killed->exit_code, 128 + SIGTERM);
}

TEST(RunTest, DeadlineKillsTheWholeGroup) {
  ScratchDir dir;
  const fs::path pid_file = dir.path() / "grandchild.pid";
  // The background sleep starts before the script closes its own stdout and stderr, so it keeps
  // the output it inherited. The second sleep keeps the script itself alive past the 300 ms
  // deadline.
  write_script(dir.path() / "hang", "sleep 60 &\necho $! > '" + pid_file.string() + "'\nexec 1>&- 2>&-\nsleep 60");
  SpawnOptions opts;
  opts.path_list = dir.path().string();
  auto start = std::chrono::steady_clock::now();
  auto out = run_and_wait({"hang"}, 300ms, 1 << 20, opts);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->exit_code, 128 + SIGKILL);
  // Well under the 60 s of either sleep, so passing means the run was cut short rather than waited
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  // The grandchild went with the group: gone, or a zombie waiting for its reaper.
  pid_t grandchild = std::stoi(slurp(pid_file));
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    // A missing stat file makes the extraction fail, which counts as ended. Splitting on blanks
    // works here because the command name, sleep, has none.
    ended = !(stat >> pid >> comm >> state) || state == "Z";
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended);
}

TEST(RunTest, MissingProgramIsAnError) {
  SpawnOptions opts;
  opts.path_list = "/nonexistent";
  auto out = run_and_wait({"no-such-program"}, 1s, 1 << 20, opts);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("not_found: ")) << out.error();
  EXPECT_FALSE(run_and_wait({}, 1s));
  EXPECT_FALSE(run_detached({}));
}

TEST(RunTest, DetachedChildRunsOnItsOwn) {
  ScratchDir dir;
  const fs::path done = dir.path() / "done";
  // The text goes to a .tmp file first and is then renamed within the folder, so once the final
  // name exists its content is complete.
  write_script(dir.path() / "later", "printf '%s' \"$1\" > '" + done.string() + ".tmp' && mv '" + done.string() +
                                         ".tmp' '" + done.string() + "'");
  SpawnOptions opts;
  opts.path_list = dir.path().string();
  auto pid = run_detached({"later", "hello world"}, opts);
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_GT(*pid, 0);
  // run_detached hands back a pid and no result, so the test watches for the file, for about 5 s
  // at most.
  for (int i = 0; i < 500 && !fs::exists(done); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(slurp(done), "hello world");
}

TEST(OpenWithSystemTest, RefusesOptionLikeTextAndMissingOpener) {
  SpawnOptions opts;
  opts.path_list = "/nonexistent";
  auto missing = open_with_system("https://example.com/", opts);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("xdg-open"), std::string::npos);
  EXPECT_FALSE(open_with_system("--help", opts));
  EXPECT_FALSE(open_with_system("", opts));
}

// ---------------------------------------------------------------------------------------------
// Children a program inherits when the one before it in the process replaced itself (exec):
// the ones that had ended are reaped at once, the running ones once they end, and none counts
// as the new program's own.

namespace {

// What the program run after the exec checks; it runs only when the test below starts it.
constexpr const char* kAfterExec = "VT_TEST_INHERITED_AFTER_EXEC";

// Gives the one-letter state from /proc, or an empty string once the process is gone. The command
// name may itself hold blanks or brackets, so the search is for the last ')': in "12 (sh) Z 1" it
// is at index 6, and the state is at 8.
std::string state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? std::string() : line.substr(close + 2, 1);
}

}  // namespace

TEST(InheritedChildren, AfterExecTheEndedAreReapedAndTheRunningOnceTheyEnd) {
  if (const char* v = std::getenv(kAfterExec); !v || !*v) GTEST_SKIP() << "runs after the exec of the test below";
  std::istringstream pids(std::getenv(kAfterExec));
  pid_t ended = 0, running = 0;
  int hold = -1;
  std::string mark;
  // Order and blanks must match the string built before the exec; reading the mark stops at a
  // blank, so its path must not contain one.
  pids >> ended >> running >> hold >> mark;
  ASSERT_EQ(state_of(ended), "Z") << "the ended child is not there to reap";
  const auto taken = take_on_inherited_children();
  EXPECT_EQ(taken.reaped, 1);
  EXPECT_EQ(taken.running, 1);
  EXPECT_EQ(state_of(ended), "") << "the ended child was not reaped";
  EXPECT_TRUE(inherited_child(running));
  EXPECT_FALSE(inherited_child(ended));
  // The running one ends once the pipe it waits on closes; it is reaped then, and no child is left.
  ::close(hold);
  const auto until = std::chrono::steady_clock::now() + 20s;
  // The reaping happens without a call from this loop, so both views are polled until neither
  // knows the child, with 20 s as the limit.
  while (std::chrono::steady_clock::now() < until && (!child_processes().empty() || inherited_child(running)))
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(child_processes().empty()) << "a child is left: " << state_of(running);
  EXPECT_FALSE(inherited_child(running));
  stop_child_reapers();
  // Failed EXPECTs above do not prevent this write, so the mark says that the test got here while
  // the exit status says whether it passed.
  std::ofstream(mark) << "ran";  // the test before the exec knows this one ran
}

TEST(InheritedChildren, ThoseTheProgramBeforeLeftAreTakenOnAcrossExec) {
  if (std::getenv(kAfterExec)) GTEST_SKIP() << "the program after the exec";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  ScratchDir dir;
  const std::string mark = (dir.path() / "ran").string();
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  // Every way out of this branch is an exec or _exit, so the forked copy never returns into the
  // test runner.
  if (program == 0) {
    // The program before: one child that has ended, unreaped, and one still running; then it
    // replaces itself with the test program, told which is which.
    const pid_t ended = ::fork();
    // Nobody waits for this child, so it stays a zombie. An exec keeps the pid, so both children
    // still belong to the program that follows.
    if (ended == 0) ::_exit(0);
    // The running one lasts until the program after the exec lets it go, however slowly that
    // program starts (an instrumented build on a loaded machine takes seconds).
    int hold[2];
    // A plain pipe has no close-on-exec flag, so the write end stays open across the exec under
    // the same number, which is passed on in the variable.
    if (::pipe(hold) != 0) ::_exit(126);
    const pid_t running = ::fork();
    // The child must drop its own copy of the write end first; while it held one, its read would
    // not see the end of the pipe.
    if (running == 0) {
      ::close(hold[1]);
      char c;
      while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(hold[0]);
    // The exec waits, up to about 5 s, for the first child to be a zombie, because the program
    // after it asserts that state at once.
    for (int i = 0; i < 500 && state_of(ended) != "Z"; ++i) ::usleep(10000);
    const std::string pids =
        std::to_string(ended) + " " + std::to_string(running) + " " + std::to_string(hold[1]) + " " + mark;
    ::setenv(kAfterExec, pids.c_str(), 1);
    std::string filter = "--gtest_filter=InheritedChildren.AfterExecTheEndedAreReapedAndTheRunningOnceTheyEnd";
    char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
    ::execv(self.c_str(), argv);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the program after the exec found a fault (its output is above)";
  // A zero exit status is not enough: a run whose filter matches nothing, or whose test is
  // skipped, also exits with 0.
  EXPECT_EQ(slurp(mark), "ran") << "the program after the exec did not run its test";
}
