// The real program's start, start log, portable copy, second start, panics and an app-data folder it
// cannot write.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

#include "harness.h"

using namespace vt::e2e;

namespace {

// Walks the stages once and moves on in `want` at each exact match, so other stages may lie
// between the wanted ones but their order must hold. With want {A, B}, the stages A, X, B pass,
// while B, A end with i at 1 and fail. An empty `want` passes.
bool in_order(const std::vector<std::string>& stages, const std::vector<std::string>& want) {
  std::size_t i = 0;
  for (const auto& s : stages)
    if (i < want.size() && s == want[i]) ++i;
  return i == want.size();
}

bool start_page_loaded(const fs::path& log) {
  return slurp(log).find("] main page finished loading") != std::string::npos;
}

// The colour of one pixel of a picture, as ImageMagick names it.
std::string pixel_at(const fs::path& png, int x, int y) {
  // The path stands in single quotes so that blanks in it survive the shell. Error output is
  // dropped, so a picture that cannot be read gives an empty string, which a polling caller takes
  // as "not yet".
  std::string cmd = "convert '" + png.string() + "' -format '%[pixel:p{" + std::to_string(x) + "," +
                    std::to_string(y) + "}]' info: 2>/dev/null";
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[128];
    while (fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// in_order compares whole stages, so these must equal the program's log texts word for word.
const std::vector<std::string> kStartAndClose = {
    "run: begin",
    "installed copy (no portable data folder)",
    "builder: plugins next (single-instance first on desktop: a second start hands over and exits)",
    "event loop ready",
    "exit requested",
};

}  // namespace

TEST(Start, TheExampleSiteShowsAndTheLogKeepsItsStagesAcrossStarts) {
  Display display;
  ShellHome home;
  fs::path site = fs::path(VT_SOURCE_DIR) / "examples/site/app";
  {
    Process shell({VT_BINARY}, home.env(display, site), home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
    ASSERT_TRUE(wait_until([&] { return start_page_loaded(home.startup_log()); }, 30s)) << slurp(home.startup_log());
    fs::path shots = fs::path(VT_BINARY).parent_path() / "e2e-artifacts";
    fs::create_directories(shots);
    // Software rendering may paint a little after the load: wait until the page's dark header
    // is on the screen.
    fs::path shot = shots / "example-site.png";
    // Each poll takes a new picture over the old one and only then reads the pixel. The colour is
    // hex 1d2330 in decimal, and the match is exact.
    EXPECT_TRUE(wait_until([&] { return display.screenshot(shot) && pixel_at(shot, 10, 10) == "srgb(29,35,48)"; },
                           30s))
        << "the page never painted its header; last pixel " << pixel_at(shot, 10, 10);
    auto titles = display.window_titles();
    EXPECT_NE(std::find(titles.begin(), titles.end(), "Veltrane Brevan"), titles.end());
    EXPECT_EQ(shell.stop(), 0);
  }
  // Read after stop(), so the closing stage is in it. The same text is compared with the kept log
  // after the second start.
  std::string first = slurp(home.startup_log());
  auto stages = log_stages(first);
  EXPECT_TRUE(in_order(stages, kStartAndClose)) << first;
  std::istringstream lines(first);
  std::string line;
  // The heading has no time or tag, so it is taken off before the loop checks the remaining lines
  // against the stage format.
  std::getline(lines, line);
  EXPECT_TRUE(line.starts_with("Veltrane Brevan start-up log.")) << line;
  // At least six blanks or digits follow the plus sign: "+   123 ms [main] text" fits, and a
  // longer time simply widens the field.
  const std::regex format(R"(^\+[ 0-9]{6,} ms \[[a-z0-9-]+\] .+$)");
  while (std::getline(lines, line)) EXPECT_TRUE(std::regex_match(line, format)) << line;

  {
    Process shell({VT_BINARY}, home.env(display, site), home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
    // The first run's log already holds the page-loaded line, so that line alone could be found
    // before the second start has replaced the file. The previous log must exist first; only then
    // does the line speak for the new run.
    ASSERT_TRUE(wait_until(
        [&] { return fs::exists(home.config_dir() / "startup.previous.log") && start_page_loaded(home.startup_log()); },
        30s));
    shell.stop();
  }
  EXPECT_EQ(slurp(home.config_dir() / "startup.previous.log"), first);
}

// A start whose page calls nothing that needs them maps none of the libraries the program loads
// on first use: their linking would cost every start.
TEST(Start, LibrariesOnlySomeCommandsNeedWaitForTheirFirstUse) {
#ifndef VT_LAZY_LIBRARIES
  GTEST_SKIP() << "this build links every library at start";
#else
  std::vector<std::string> libraries;
  // The pattern itself holds a bracket followed by a quote, which would end a plain raw string,
  // hence the `re` delimiter. Only lines that begin with the macro count.
  const std::regex named(R"re(^VT_LAZY_LIBRARY\(\w+, "([^"]+)"\))re");
  std::istringstream list(slurp(VT_LAZY_LIBRARIES));
  for (std::string line; std::getline(list, line);)
    if (std::smatch m; std::regex_search(line, m, named)) libraries.push_back(m[1]);
  // With an empty list the loop below would check nothing and the test would pass.
  ASSERT_FALSE(libraries.empty()) << "no library named in " << VT_LAZY_LIBRARIES;

  Display display;
  ShellHome home;
  fs::path site = fs::path(VT_SOURCE_DIR) / "examples/site/app";
  Process shell({VT_BINARY}, home.env(display, site), home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  ASSERT_TRUE(wait_until([&] { return start_page_loaded(home.startup_log()); }, 30s)) << slurp(home.startup_log());
  // Linux lists here the files mapped into this one process, so it must be read while the shell
  // still runs, and after the page load.
  const std::string maps = slurp("/proc/" + std::to_string(shell.pid()) + "/maps");
  // GTK must be found, which proves that the map was really read; an empty text would satisfy
  // every check in the loop.
  ASSERT_NE(maps.find("libgtk-3.so"), std::string::npos);
  // The slash ties the match to the beginning of a file name, while a version suffix after the
  // name still matches.
  for (const auto& library : libraries) EXPECT_EQ(maps.find("/" + library), std::string::npos) << library;
  EXPECT_EQ(shell.stop(), 0);
#endif
}

TEST(Start, APortableCopyKeepsItsLogInItsDataFolder) {
  Display display;
  ShellHome home;
  fs::path bin = home.dir() / "portable";
  fs::create_directories(bin);
  fs::copy_file(VT_BINARY, bin / "veltrane-brevan");
  // The setting lies beside the copied program, and the log is then expected in a data folder at
  // the same place, not under the home's app-data folder.
  write_file(bin / "shell.json", R"({"portable": true})");
  fs::path site = copy_fixture("hello", home.dir() / "site") / "app";
  Process shell({(bin / "veltrane-brevan").string()}, home.env(display, site), home.dir(), home.dir() / "out.txt",
                home.dir() / "err.txt");
  fs::path log = bin / "data" / "startup.log";
  ASSERT_TRUE(wait_until([&] { return start_page_loaded(log); }, 30s)) << slurp(home.dir() / "err.txt");
  shell.stop();
  auto stages = log_stages(slurp(log));
  EXPECT_TRUE(in_order(stages, {"run: begin", "portable copy found", "event loop ready", "exit requested"}));
  EXPECT_FALSE(fs::exists(home.startup_log()));
}

TEST(Start, ASecondStartHandsOverWithoutTouchingTheLog) {
  Display display;
  ShellHome home;
  SessionBus bus;
  fs::path site = copy_fixture("hello", home.dir() / "site") / "app";
  auto env = home.env(display, site, &bus);
  Process shell({VT_BINARY}, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  ASSERT_TRUE(wait_until([&] { return start_page_loaded(home.startup_log()); }, 30s)) << slurp(home.dir() / "err.txt");
  // Taken once the page has loaded and before the second start, as the text that the later log
  // must still begin with.
  std::string before = slurp(home.startup_log());
  fs::path other = home.dir() / "other";
  fs::create_directories(other);
  // Same environment, so same display, home and session bus as the first copy, but its own working
  // folder and output files, which keeps the first copy's output apart.
  Process second({VT_BINARY, "--app=oskelt", "notes.txt"}, env, other, home.dir() / "out2.txt",
                 home.dir() / "err2.txt");
  auto st = second.wait(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0);
  // The running copy writes this line, not the one that just exited, so it may come a little after
  // the exit and has to be waited for.
  ASSERT_TRUE(wait_until(
      [&] {
        return slurp(home.startup_log())
                   .find("] a second start was handed to this running copy; main window present: true") !=
               std::string::npos;
      },
      10s))
      << slurp(home.startup_log());
  EXPECT_FALSE(fs::exists(home.config_dir() / "startup.previous.log"));
  std::string after = slurp(home.startup_log());
  EXPECT_TRUE(after.starts_with(before));
  // The search begins at 1 to pass over the heading at offset 0; a further heading would mean that
  // the second start had begun a log of its own.
  EXPECT_EQ(after.find("Veltrane Brevan start-up log.", 1), std::string::npos);
  shell.stop();
}

TEST(Start, AFatalSignalLeavesAPanicStage) {
  Display display;
  ShellHome home;
  fs::path site = copy_fixture("hello", home.dir() / "site") / "app";
  Process shell({VT_BINARY}, home.env(display, site), home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  ASSERT_TRUE(wait_until([&] { return start_page_loaded(home.startup_log()); }, 30s));
  shell.signal(SIGSEGV);
  auto st = shell.wait(10s);
  ASSERT_TRUE(st.has_value());
  // SIGSEGV is 11 on Linux, so the expected status is 139.
  EXPECT_EQ(*st, 128 + SIGSEGV);
  auto stages = log_stages(slurp(home.startup_log()));
  ASSERT_FALSE(stages.empty());
  // Looking at the last stage also proves that nothing was logged after the panic.
  EXPECT_EQ(stages.back(), "PANIC fatal signal SIGSEGV (invalid memory access)");
}

// An app-data folder that cannot be written (read-only, or full) costs the start log and maybe
// the end lock, not the start: the program says so once on its standard error and shows its hub.
TEST(Start, AnAppDataFolderThatCannotBeWrittenIsSaidOnceAndTheHubShows) {
  // Root is not held back by permission bits, so the folder is made unwritable by a mount instead
  // of by its mode.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting over the folder needs root";
  if (std::system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "no mount namespace here";
  struct Case {
    const char* name;
    const char* mount;  // made over the folder ($1) before the program ($2) runs
    std::string said;   // after "cannot write in <folder> "
  };
  // A bind mount becomes read-only only through the remount, hence two steps. In the full case dd
  // stops with an error once the 64k are used up, and the `true` after it keeps the && chain going
  // to the program.
  const Case cases[] = {
      {"read-only", "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\"",
       "(Read-only file system): no start log is kept, and a start made while this copy closes will not wait for it"},
      // Full: an empty file still fits, so the end lock can be made; the log's lines cannot.
      {"full", "mount -t tmpfs -o size=64k,mode=0700 tmpfs \"$1\" && { dd if=/dev/zero of=\"$1/filler\" bs=4k 2>/dev/null; true; }",
       "(No space left on device): no start log is kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Display display;
    ShellHome home;
    fs::path site = copy_fixture("hello", home.dir() / "site") / "app";
    fs::create_directories(home.config_dir());
    // The private namespace keeps the mount away from the rest of the machine. The word "sh" fills
    // $0, so the folder is $1 and the program $2; exec puts the program in the shell's place, so
    // stop() reaches it directly.
    Process shell({"unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                   std::string(c.mount) + " && exec \"$2\"", "sh", home.config_dir().string(), VT_BINARY},
                  home.env(display, site), home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
    ASSERT_TRUE(wait_until([&] { return !display.shown_window_titles().empty(); }, 60s))
        << "no window: " << slurp(home.dir() / "err.txt");
    const std::string err = slurp(home.dir() / "err.txt");
    // The line end matters: the full case's text is also how the lock clause's sentence could
    // begin, and only the newline shows that no such clause follows.
    const std::string line =
        "Veltrane desktop shell: cannot write in " + home.config_dir().string() + " " + c.said + "\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find("Veltrane desktop shell:"), err.rfind("Veltrane desktop shell:")) << "said more than once: " << err;
    const auto status = shell.stop(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << slurp(home.dir() / "err.txt");
  }
}
