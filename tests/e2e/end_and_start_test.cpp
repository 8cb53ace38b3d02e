// The program's end as a person meets it, end to end: with a dialog open (WebKit's print dialog,
// a file dialog, an add-on's consent box) SIGTERM and the desktop's quit each end it within 5 s
// with status 0 and nothing of it or WebKit left, and so does closing the last window beside the
// consent box (the other two are modal: the window cannot be closed while they are up); a start made while the last copy is still
// ending (slowed by a pop-up that spins in its beforeunload) shows its hub, with what the ending
// copy's page stored just before; and copies ended the moment their hub shows, one after the
// other in one display, bus and profile, end cleanly every time. Each case is a test of its own,
// so that they run side by side with the other end-to-end tests.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.h"
#include "shell_on_a_bus.h"
#include "support/test_scale.h"

using namespace vt::e2e;
using nlohmann::json;
using vt::testing::scaled;

// Named apart: the unity build puts this file beside others with helpers of the same names.
namespace end_and_start {

enum class End { Signal, Quit, Close };

const char* end_name(End e) {
  switch (e) {
    case End::Signal: return "Sigterm";
    case End::Quit: return "Quit";
    case End::Close: return "Close";
  }
  return "";
}

// The processes of a process group: the program's, whose WebKit processes are in it too.
std::vector<std::string> group_members(pid_t group) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp) || pgrp != group || state == 'Z') continue;
    out.push_back(stat.substr(0, close + 1));
  }
  return out;
}

// Waits a moment for the group to empty; answers what is left.
std::string left_of_group(pid_t group) {
  std::vector<std::string> left;
  wait_until([&] { return (left = group_members(group)).empty(); }, 5s);
  std::string text;
  for (const auto& p : left) text += " " + p;
  return text;
}

// Asks the running copy on the bus to quit, as the desktop does.
bool quit_over_bus(const SessionBus& bus, const fs::path& dir) {
  Process quit({"gdbus", "call", "--session", "--dest", "com.veltrane.brevan", "--object-path", "/com/veltrane/brevan",
                "--method", "org.gtk.Actions.Activate", "quit", "[]", "{}"},
               {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"PATH", "/usr/bin:/bin"}}, dir, dir / "quit.out",
               dir / "quit.err");
  return quit.wait(10s) == 0;
}

bool shown_with_prefix(const Display& display, const std::string& prefix) {
  const auto titles = display.shown_window_titles();
  return std::any_of(titles.begin(), titles.end(), [&](const std::string& t) { return t.starts_with(prefix); });
}

// The words after `prefix` of a window on screen whose title starts with it and satisfies `good`.
std::optional<std::vector<std::string>> shown_words(const Display& display, const std::string& prefix,
                                                    const std::function<bool(const std::vector<std::string>&)>& good) {
  for (const auto& t : display.shown_window_titles()) {
    if (!t.starts_with(prefix)) continue;
    std::istringstream in(t.substr(prefix.size()));
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (good(words)) return words;
  }
  return std::nullopt;
}

// The start log's check that the end let every thread of its own go.
std::string threads_fault(const std::string& log) {
  const auto stages = log_stages(log);
  if (std::find(stages.begin(), stages.end(), "exit requested") == stages.end()) return "no \"exit requested\"";
  if (stages.empty() || !stages.back().starts_with("exit: threads left: ")) return "no thread list at the end";
  const std::string left = stages.back();
  if (left.find("vt-") != std::string::npos || left.find("startlog-watchdog") != std::string::npos)
    return "a thread of ours was left: " + left;
  return {};
}

// ---------------------------------------------------------------------------------------------
// A dialog open at the end.

enum class Dialog { Print, File, Consent };

struct DialogCase {
  Dialog dialog;
  End end;
  int rounds;
};

std::string dialog_name(Dialog d) {
  switch (d) {
    case Dialog::Print: return "Print";
    case Dialog::File: return "File";
    case Dialog::Consent: return "Consent";
  }
  return "";
}

class EndWithDialog : public ::testing::TestWithParam<DialogCase> {};

TEST_P(EndWithDialog, EndsWithinFiveSecondsCleanly) {
  const DialogCase c = GetParam();
  std::vector<long long> times;
  for (int round = 0; round < c.rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Display display;
    SessionBus bus;
    ShellHome home;
    const fs::path h = home.dir();
    std::string fixture, title;
    switch (c.dialog) {
      case Dialog::Print: fixture = "end_print", title = "Print"; break;
      case Dialog::File: fixture = "dialog_at_exit", title = "Pick before the end"; break;
      case Dialog::Consent: fixture = "end_consent", title = "Run a program for an add-on?"; break;
    }
    const fs::path site = copy_fixture(fixture, h / "site") / "app";
    auto env = home.env(display, site, &bus);
    if (c.dialog == Dialog::Consent) {
      // The add-on's program, found on the shell's PATH, so that its consent box is asked.
      fs::create_directories(h / "bin");
      fs::copy_file(VT_FAKE_ENGINE, h / "bin" / "mytool");
      env["PATH"] = (h / "bin").string() + ":/usr/bin:/bin";
    }
    Process shell({VT_BINARY}, env, h, h / "out.txt", h / "err.txt");
    auto trail = [&] { return slurp(home.startup_log()) + slurp(h / "err.txt"); };
    ASSERT_TRUE(wait_until([&] { return shown_with_prefix(display, title); }, 60s)) << "no dialog: " << trail();

    const auto asked = std::chrono::steady_clock::now();
    if (c.end == End::Signal) {
      shell.signal(SIGTERM);
    } else if (c.end == End::Quit) {
      ASSERT_TRUE(quit_over_bus(bus, h)) << slurp(h / "quit.err");
    } else {
      // The hub, its only window, closed as a person does (a box of no window leaves it free); its
      // title may reach its window a moment after the box shows, so it is looked for again.
      ASSERT_TRUE(wait_until(
          [&] {
            Process close({VT_PROBE_x_close, "consent at the end"}, {{"DISPLAY", display.name()}}, h,
                          h / "close.out", h / "close.err");
            return close.wait(5s) == 0;
          },
          5s))
          << "no hub to close";
    }
    const auto status = shell.wait(10s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    ASSERT_TRUE(status) << "still running 10 s after the end was asked: " << trail();
    times.push_back(took.count());
    EXPECT_EQ(*status, 0) << trail();
    EXPECT_LT(took, scaled(5s)) << trail();
    EXPECT_EQ(threads_fault(slurp(home.startup_log())), "") << trail();
    EXPECT_EQ(left_of_group(shell.pid()), "") << "processes of the program were left";
  }
  std::string list;
  for (auto t : times) list += " " + std::to_string(t);
  std::printf("%s dialog, %s: ended in (ms):%s\n", dialog_name(c.dialog).c_str(), end_name(c.end), list.c_str());
}

INSTANTIATE_TEST_SUITE_P(Open, EndWithDialog,
                         ::testing::Values(DialogCase{Dialog::Print, End::Signal, 5}, DialogCase{Dialog::Print, End::Quit, 5},
                                           DialogCase{Dialog::File, End::Signal, 2}, DialogCase{Dialog::File, End::Quit, 2},
                                           DialogCase{Dialog::Consent, End::Signal, 2},
                                           DialogCase{Dialog::Consent, End::Quit, 2},
                                           DialogCase{Dialog::Consent, End::Close, 2}),
                         [](const auto& p) { return dialog_name(p.param.dialog) + end_name(p.param.end); });

// ---------------------------------------------------------------------------------------------
// A start made while the last copy is ending.

struct RelaunchCase {
  End end;
  int delay_ms;  // from the end's request to the new start
};

// The display, the bus and the profile outlive every copy, as a person's session does.
class StartDuringEnd : public ::testing::TestWithParam<RelaunchCase>, protected ShellOnABus {
 protected:
  StartDuringEnd() : ShellOnABus("relaunch") {}
};

TEST_P(StartDuringEnd, ShowsTheHubWithWhatTheEndingCopyStored) {
  const RelaunchCase c = GetParam();
  const std::string run = std::to_string(::getpid()) + "x" + std::to_string(c.delay_ms);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string first = "a" + std::to_string(round) + "x" + run, second = "b" + std::to_string(round) + "x" + run;
    const std::string tag = std::to_string(round);
    write_file(site / "config.json", json{{"token", first}}.dump());
    Process ending({VT_BINARY}, env, h, h / ("out-a" + tag), h / ("err-a" + tag));
    auto stored = [](const std::string& token) {
      return [token](const std::vector<std::string>& w) { return w.size() == 4 && w[3] == token; };
    };
    ASSERT_TRUE(wait_until([&] { return shown_words(display, "HUB ", stored(first)).has_value(); }, 60s))
        << slurp(home.startup_log()) << slurp(h / ("err-a" + tag));
    ASSERT_TRUE(wait_until([&] { return shown_with_prefix(display, "POPUP"); }, 10s)) << "the pop-up is not on screen";
    // The page stored 0.1 s before the end.
    std::this_thread::sleep_for(100ms);
    const auto asked = std::chrono::steady_clock::now();
    if (c.end == End::Signal) {
      ending.signal(SIGTERM);
    } else {
      Process close({VT_PROBE_x_close, "HUB "}, {{"DISPLAY", display.name()}}, h, h / "close.out", h / "close.err");
      ASSERT_EQ(close.wait(5s), 0) << "no hub to close";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms) - (std::chrono::steady_clock::now() - asked));
    write_file(site / "config.json", json{{"token", second}}.dump());
    Process next({VT_BINARY}, env, h, h / ("out-b" + tag), h / ("err-b" + tag));

    const auto ended = ending.wait(30s);
    ASSERT_TRUE(ended) << "the first copy did not end";
    EXPECT_EQ(*ended, 0) << slurp(h / ("err-a" + tag));
    std::optional<std::vector<std::string>> words;
    ASSERT_TRUE(wait_until([&] { return (words = shown_words(display, "HUB ", stored(second))).has_value(); }, 60s))
        << "the new start showed no hub; its status: "
        << (next.running() ? std::string("running") : std::to_string(next.wait(0ms).value_or(-1))) << "\n"
        << slurp(home.startup_log()) << slurp(h / ("err-b" + tag));
    EXPECT_EQ((*words)[0], first) << "local storage";
    EXPECT_EQ((*words)[1], first) << "IndexedDB";
    const auto status = next.stop(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << slurp(h / ("err-b" + tag));
    std::printf("%s, new start after %d ms, round %d: %s\n", end_name(c.end), c.delay_ms, round,
                slurp(home.startup_log()).find("] start: waited ") != std::string::npos
                    ? "it waited for the ending copy"
                    : "the ending copy had gone");
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, StartDuringEnd,
                         ::testing::Values(RelaunchCase{End::Signal, 0}, RelaunchCase{End::Signal, 300},
                                           RelaunchCase{End::Signal, 1000}, RelaunchCase{End::Signal, 3000},
                                           RelaunchCase{End::Close, 0}, RelaunchCase{End::Close, 300},
                                           RelaunchCase{End::Close, 1000}, RelaunchCase{End::Close, 3000}),
                         [](const auto& p) { return std::string(end_name(p.param.end)) + "After" + std::to_string(p.param.delay_ms) + "ms"; });

// A start that still reached the ending copy (sent to it just before it gave up its name; here
// sent to its own address on the bus once it had) is started anew once that copy has gone.
TEST(StartHandedToAnEndingCopy, IsStartedAnewOnceThatCopyHasGone) {
  Display display;
  SessionBus bus;
  ShellHome home;
  const fs::path h = home.dir();
  const fs::path site = copy_fixture("relaunch", h / "site") / "app";
  const std::string token = "late" + std::to_string(::getpid());
  write_file(site / "config.json", json{{"token", token}}.dump());
  Process ending({VT_BINARY}, home.env(display, site, &bus), h, h / "out.txt", h / "err.txt");
  auto stored = [&](const std::vector<std::string>& w) { return w.size() == 4 && w[3] == token; };
  ASSERT_TRUE(wait_until([&] { return shown_words(display, "HUB ", stored).has_value(); }, 60s))
      << slurp(home.startup_log()) << slurp(h / "err.txt");
  auto bus_call = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"gdbus", "call", "--session"};
    argv.insert(argv.end(), args.begin(), args.end());
    Process call(argv, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"PATH", "/usr/bin:/bin"}}, h, h / "call.out",
                 h / "call.err");
    std::filesystem::resize_file(h / "call.out", 0);
    return call.wait(10s) == 0 ? slurp(h / "call.out") : "failed: " + slurp(h / "call.err");
  };
  auto name_query = [&](const std::string& method) {
    return bus_call({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                     "org.freedesktop.DBus." + method, "com.veltrane.brevan"});
  };
  const std::string owner_reply = name_query("GetNameOwner");
  const auto quote = owner_reply.find('\'');
  ASSERT_NE(quote, std::string::npos) << owner_reply;
  const std::string owner = owner_reply.substr(quote + 1, owner_reply.find('\'', quote + 1) - quote - 1);

  ending.signal(SIGTERM);
  // Its end has begun and the pop-up holds it: the name is free, the copy still answers.
  ASSERT_TRUE(wait_until([&] { return name_query("NameHasOwner").find("false") != std::string::npos; }, 2s));
  ASSERT_TRUE(ending.running());
  EXPECT_EQ(bus_call({"--dest", owner, "--object-path", "/com/veltrane/brevan", "--method",
                      "org.gtk.Application.CommandLine", "/com/veltrane/brevan/test", "[b'" VT_BINARY "']",
                      "{'cwd': <b'" + h.string() + "'>}"}),
            "(0,)\n");
  const auto ended = ending.wait(30s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, 0) << slurp(h / "err.txt");

  // The new copy shows the hub, with what the ending one stored.
  std::optional<std::vector<std::string>> words;
  ASSERT_TRUE(wait_until([&] { return (words = shown_words(display, "HUB ", stored)).has_value(); }, 60s))
      << slurp(home.startup_log()) << slurp(h / "err.txt");
  EXPECT_EQ((*words)[0], token);
  const std::string before = slurp(home.config_dir() / "startup.previous.log");
  EXPECT_NE(before.find("] a second start reached this copy as it was ending; it starts anew once this copy has gone"),
            std::string::npos)
      << before;
  // It is the running copy now; the desktop's quit ends it.
  ASSERT_TRUE(quit_over_bus(bus, h)) << slurp(h / "quit.err");
  EXPECT_TRUE(wait_until([&] { return name_query("NameHasOwner").find("false") != std::string::npos; }, 20s));
  EXPECT_TRUE(wait_until([&] { return display.shown_window_titles().empty(); }, 20s));
}

// ---------------------------------------------------------------------------------------------
// Ends the moment the hub shows, copy after copy.

class EndAsTheHubShows : public ::testing::TestWithParam<int>, protected ShellOnABus {
 protected:
  EndAsTheHubShows() : ShellOnABus("hello") {}
};

TEST_P(EndAsTheHubShows, NeverCrashes) {
  // Five rounds here, of two copies each; the test's four instances make twenty.
  for (int copy = 0; copy < 10; ++copy) {
    SCOPED_TRACE("copy " + std::to_string(copy));
    const std::string tag = std::to_string(copy);
    Process shell({VT_BINARY}, env, h, h / ("out" + tag), h / ("err" + tag));
    // As soon as a window of the program is on screen; polled closely, as the moment matters.
    const auto give_up = std::chrono::steady_clock::now() + scaled(60s);
    while (display.shown_window_titles().empty() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(display.shown_window_titles().empty()) << slurp(home.startup_log()) << slurp(h / ("err" + tag));
    shell.signal(SIGTERM);
    const auto status = shell.wait(30s);
    ASSERT_TRUE(status) << "still running 30 s after SIGTERM";
    EXPECT_EQ(*status, 0) << slurp(home.startup_log()) << slurp(h / ("err" + tag));
    EXPECT_EQ(threads_fault(slurp(home.startup_log())), "") << slurp(home.startup_log());
    EXPECT_EQ(left_of_group(shell.pid()), "") << "processes of the program were left";
    // Nothing on screen before the next copy starts.
    EXPECT_TRUE(wait_until([&] { return display.shown_window_titles().empty(); }, 10s));
  }
}

INSTANTIATE_TEST_SUITE_P(Quarters, EndAsTheHubShows, ::testing::Values(0, 1, 2, 3));

// The same, with the hub's web process slow to start (3.5 s, as on a loaded machine): it has not
// told WebKit its process id when the end would kill what is still there, which WebKit takes for
// a launch that failed, stopping the program with SIGTRAP.
TEST(EndWhileAWebProcessStarts, NeitherCrashesNorLeavesIt) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Display display;
    ShellHome home;
    const fs::path h = home.dir();
    const fs::path site = copy_fixture("hello", h / "site") / "app";
    auto env = home.env(display, site);
    env["LD_PRELOAD"] = VT_SLOW_LAUNCH;
    env["VT_SLOW_LAUNCH_MS"] = "3500";
    Process shell({VT_BINARY}, env, h, h / "out.txt", h / "err.txt");
    ASSERT_TRUE(wait_until([&] { return !display.shown_window_titles().empty(); }, 60s)) << slurp(home.startup_log());
    shell.signal(SIGTERM);
    const auto status = shell.wait(30s);
    ASSERT_TRUE(status) << "still running 30 s after SIGTERM";
    EXPECT_EQ(*status, 0) << slurp(home.startup_log()) << slurp(h / "err.txt");
    EXPECT_EQ(threads_fault(slurp(home.startup_log())), "") << slurp(home.startup_log());
    EXPECT_EQ(left_of_group(shell.pid()), "") << "processes of the program were left";
  }
}

}  // namespace end_and_start
