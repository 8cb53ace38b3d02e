// A start is never lost at the end of the running copy: one that finds the name taken while that
// copy begins its end (the copy stopped, started again, its hub closed, the copy let go on) shows
// a window every round; starts made while an ending copy hangs (its end lock held 40 s, past the
// bus's 25 s call time-out) wait without taking the name, so both show a window or one is handed
// to the other; and a start waiting so ends at once on SIGTERM. A start handed to a copy that
// does not answer (stopped, or a stand-in that hangs) ends at once on a signal, and one the copy
// refuses ends; each says in one line where it was and why.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "shell_on_a_bus.h"
#include "support/test_scale.h"

using namespace vt::e2e;
using vt::testing::scaled;

// Named apart: the unity build puts this file beside others with helpers of the same names.
namespace start_handover {

std::string bus_call(const SessionBus& bus, const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"gdbus", "call", "--session"};
  argv.insert(argv.end(), args.begin(), args.end());
  const fs::path out = dir / "call.out", err = dir / "call.err";
  std::error_code ec;
  fs::remove(out, ec);
  Process call(argv, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"PATH", "/usr/bin:/bin"}}, dir, out, err);
  return call.wait(10s) == 0 ? slurp(out) : "failed: " + slurp(err);
}

std::string bus_query(const SessionBus& bus, const fs::path& dir, const std::string& method,
                      const std::string& arg = "") {
  std::vector<std::string> args{"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                                "--method", "org.freedesktop.DBus." + method};
  if (!arg.empty()) args.push_back(arg);
  return bus_call(bus, dir, args);
}

bool name_owned(const SessionBus& bus, const fs::path& dir) {
  return bus_query(bus, dir, "NameHasOwner", "com.veltrane.brevan").find("true") != std::string::npos;
}

// The processes connected to the bus.
std::set<pid_t> bus_pids(const SessionBus& bus, const fs::path& dir) {
  std::set<pid_t> out;
  const std::string names = bus_query(bus, dir, "ListNames");
  for (std::size_t at = names.find("':"); at != std::string::npos; at = names.find("':", at + 1)) {
    const std::string name = names.substr(at + 1, names.find('\'', at + 1) - at - 1);
    const std::string reply = bus_query(bus, dir, "GetConnectionUnixProcessID", name);
    const auto num = reply.find("uint32 ");
    if (num != std::string::npos) out.insert(static_cast<pid_t>(std::stol(reply.substr(num + 7))));
  }
  return out;
}

bool quit_over_bus(const SessionBus& bus, const fs::path& dir) {
  return bus_call(bus, dir,
                  {"--dest", "com.veltrane.brevan", "--object-path", "/com/veltrane/brevan", "--method",
                   "org.gtk.Actions.Activate", "quit", "[]", "{}"})
             .find("failed") != 0;
}

std::string status_text(Process& p) {
  if (p.running()) return "running";
  const auto s = p.wait(0ms);
  return s ? std::to_string(*s) : "unknown";
}

// Ends whatever copy runs on the bus and waits until nothing of the program is on screen.
void end_the_running_copy(const Display& display, const SessionBus& bus, const fs::path& dir) {
  if (name_owned(bus, dir)) {
    EXPECT_TRUE(quit_over_bus(bus, dir));
  }
  EXPECT_TRUE(wait_until([&] { return !name_owned(bus, dir) && display.shown_window_titles().empty(); }, scaled(30s)))
      << "the running copy did not end";
}

// ---------------------------------------------------------------------------------------------
// The running copy begins its end while a start is handing itself over to it.

class StartAsTheCopyEnds : public ::testing::TestWithParam<int>, protected ShellOnABus {
 protected:
  StartAsTheCopyEnds() : ShellOnABus("hello") {}
};

TEST_P(StartAsTheCopyEnds, ShowsAWindowEveryRound) {
  std::string outcomes;
  // Five rounds here; the test's two instances make ten.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string tag = std::to_string(round);
    Process running({VT_BINARY}, env, h, h / ("out-a" + tag), h / ("err-a" + tag));
    std::vector<std::string> titles;
    ASSERT_TRUE(wait_until([&] { return !(titles = display.shown_window_titles()).empty(); }, scaled(60s)))
        << slurp(home.startup_log()) << slurp(h / ("err-a" + tag));
    const std::string hub = titles.front();
    ASSERT_TRUE(wait_until([&] { return name_owned(bus, h); }, scaled(10s)));

    // The running copy answers nothing while the new start finds the name taken and asks it.
    running.signal(SIGSTOP);
    Process start({VT_BINARY}, env, h, h / ("out-b" + tag), h / ("err-b" + tag));
    ASSERT_TRUE(wait_until([&] { return bus_pids(bus, h).contains(start.pid()); }, scaled(20s)))
        << "the new start did not come to the bus: " << slurp(h / ("err-b" + tag));
    std::this_thread::sleep_for(300ms);
    Process close({VT_PROBE_x_close, hub}, {{"DISPLAY", display.name()}}, h, h / "close.out", h / "close.err");
    ASSERT_EQ(close.wait(5s), 0) << "no hub to close";
    running.signal(SIGCONT);

    const auto ended = running.wait(scaled(30s));
    ASSERT_TRUE(ended) << "the running copy did not end after its hub was closed";
    EXPECT_EQ(*ended, 0) << slurp(h / ("err-a" + tag));
    // A window of the program shows again: the new start's own, or one started anew for it.
    EXPECT_TRUE(wait_until([&] { return !display.shown_window_titles().empty(); }, scaled(60s)))
        << "no window after the round; the new start: " << status_text(start) << "\n"
        << slurp(h / ("err-b" + tag)) << "\n"
        << slurp(home.startup_log());
    const std::string log = slurp(home.startup_log()) + slurp(home.config_dir() / "startup.previous.log");
    const bool retried = log.find("this start tries again to be the running copy") != std::string::npos;
    const bool anew = log.find("it starts anew once this copy has gone") != std::string::npos;
    outcomes += std::string(" ") + (retried ? "tried-again" : anew ? "started-anew" : "took-the-name");
    end_the_running_copy(display, bus, h);
    const auto status = start.wait(scaled(20s));
    ASSERT_TRUE(status) << "the new start is still there";
    EXPECT_EQ(*status, 0) << slurp(h / ("err-b" + tag));
  }
  std::printf("instance %d, how the new start came to show its window:%s\n", GetParam(), outcomes.c_str());
}

INSTANTIATE_TEST_SUITE_P(Halves, StartAsTheCopyEnds, ::testing::Values(0, 1));

// ---------------------------------------------------------------------------------------------
// An ending copy that hangs: its end lock held.

// Holds the end lock of `home` for `seconds`, as a copy whose end hangs does.
class HeldEndLock {
 public:
  HeldEndLock(const ShellHome& home, int seconds) {
    fs::create_directories(home.config_dir());
    const fs::path ready = home.dir() / "lock-held";
    holder_ = std::make_unique<Process>(
        std::vector<std::string>{"flock", "-x", (home.config_dir() / "end.lock").string(), "sh", "-c",
                                 "touch '" + ready.string() + "'; exec sleep " + std::to_string(seconds)},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, home.dir(), home.dir() / "flock.out",
        home.dir() / "flock.err");
    if (!wait_until([&] { return fs::exists(ready); }, scaled(10s))) throw std::runtime_error("no end lock held");
  }
  Process& process() { return *holder_; }

 private:
  std::unique_ptr<Process> holder_;
};

bool waits(const fs::path& err) { return slurp(err).find("waiting for the copy that is closing") != std::string::npos; }

class StartsWhileAnEndHangs : public ::testing::Test, protected ShellOnABus {
 protected:
  StartsWhileAnEndHangs() : ShellOnABus("hello") {}
};

TEST_F(StartsWhileAnEndHangs, BothShowAWindowOnceTheLockGoes) {
  HeldEndLock lock(home, 40);
  const auto held_at = std::chrono::steady_clock::now();
  Process second({VT_BINARY}, env, h, h / "out-b", h / "err-b");
  ASSERT_TRUE(wait_until([&] { return waits(h / "err-b"); }, scaled(30s))) << slurp(h / "err-b");
  Process third({VT_BINARY}, env, h, h / "out-c", h / "err-c");
  ASSERT_TRUE(wait_until([&] { return waits(h / "err-c"); }, scaled(30s))) << slurp(h / "err-c");
  // Neither holds the name while it waits, so neither is asked for anything it cannot answer.
  EXPECT_FALSE(name_owned(bus, h));
  EXPECT_TRUE(display.shown_window_titles().empty());

  // Past the bus's call time-out both are still there, and a window comes once the wait is over.
  ASSERT_TRUE(wait_until([&] { return !display.shown_window_titles().empty(); }, scaled(90s)))
      << "no window; the second start: " << status_text(second) << ", the third: " << status_text(third) << "\n"
      << slurp(h / "err-b") << slurp(h / "err-c") << slurp(home.startup_log());
  const auto shown_after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - held_at);
  // One of them is the running copy; the other was handed to it and ended with 0 (or shows a
  // window of its own, when it took the name first and the other was handed to it).
  std::optional<int> second_status, third_status;
  ASSERT_TRUE(wait_until(
      [&] {
        second_status = second.running() ? std::nullopt : second.wait(0ms);
        third_status = third.running() ? std::nullopt : third.wait(0ms);
        return second_status.has_value() != third_status.has_value();
      },
      scaled(30s)))
      << "the second start: " << status_text(second) << ", the third: " << status_text(third) << "\n"
      << slurp(h / "err-b") << slurp(h / "err-c");
  EXPECT_EQ(second_status.value_or(third_status.value_or(-1)), 0) << slurp(h / "err-b") << slurp(h / "err-c");
  EXPECT_TRUE(wait_until(
      [&] {
        return slurp(home.startup_log()).find("a second start was handed to this running copy") != std::string::npos;
      },
      scaled(10s)))
      << slurp(home.startup_log());
  EXPECT_EQ(slurp(h / "err-b").find("Timeout was reached"), std::string::npos) << slurp(h / "err-b");
  EXPECT_EQ(slurp(h / "err-c").find("Timeout was reached"), std::string::npos) << slurp(h / "err-c");
  std::printf("end lock held 40 s: the window showed %lld ms after it was taken; the %s start was handed over\n",
              static_cast<long long>(shown_after.count()), second_status ? "second" : "third");
  lock.process().stop(1s);
  end_the_running_copy(display, bus, h);
  EXPECT_TRUE(second.wait(scaled(20s)).has_value());
  EXPECT_TRUE(third.wait(scaled(20s)).has_value());
}

class StartWhileAnEndHangs : public ::testing::Test, protected ShellOnABus {
 protected:
  StartWhileAnEndHangs() : ShellOnABus("hello") {}
};

TEST_F(StartWhileAnEndHangs, EndsAtOnceOnSigterm) {
  HeldEndLock lock(home, 60);
  std::string times;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string tag = std::to_string(round);
    Process start({VT_BINARY}, env, h, h / ("out" + tag), h / ("err" + tag));
    ASSERT_TRUE(wait_until([&] { return waits(h / ("err" + tag)); }, scaled(30s))) << slurp(h / ("err" + tag));
    std::this_thread::sleep_for(200ms * (round + 1));
    const auto asked = std::chrono::steady_clock::now();
    start.signal(SIGTERM);
    const auto status = start.wait(scaled(5s));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    ASSERT_TRUE(status) << "still waiting 5 s after SIGTERM";
    EXPECT_EQ(*status, 128 + SIGTERM) << slurp(h / ("err" + tag));
    EXPECT_LT(took, scaled(1s));
    EXPECT_TRUE(display.shown_window_titles().empty());
    EXPECT_FALSE(name_owned(bus, h));
    EXPECT_TRUE(slurp(h / ("err" + tag))
                    .ends_with("Veltrane desktop shell: ended by SIGTERM while waiting for the copy that is closing to "
                               "finish\n"))
        << slurp(h / ("err" + tag));
    times += " " + std::to_string(took.count());
  }
  std::printf("a start waiting for an ending copy ended after SIGTERM in (ms):%s\n", times.c_str());
}

// ---------------------------------------------------------------------------------------------
// A running copy that does not answer: stopped, as a hung main loop.

// The one line a start says when it ends without a window, and nothing else.
std::string only_line(const fs::path& err) {
  const std::string text = slurp(err);
  if (std::count(text.begin(), text.end(), '\n') != 1 || !text.ends_with("\n")) return "not one line: " + text;
  return text.substr(0, text.size() - 1);
}

class StartHandedToAStoppedCopy : public ::testing::Test, protected ShellOnABus {
 protected:
  StartHandedToAStoppedCopy() : ShellOnABus("hello") {}
};

TEST_F(StartHandedToAStoppedCopy, EndsWithinASecondOfASignalAndSaysWhere) {
  struct Case {
    int signal;
    const char* name;
    std::chrono::milliseconds after;  // from the start coming to the bus to the signal
  };
  const Case cases[] = {{SIGTERM, "SIGTERM", 3000ms}, {SIGINT, "SIGINT", 300ms}, {SIGTERM, "SIGTERM", 1000ms}};
  Process running({VT_BINARY}, env, h, h / "out-a", h / "err-a");
  ASSERT_TRUE(wait_until([&] { return !display.shown_window_titles().empty(); }, scaled(60s)))
      << slurp(home.startup_log()) << slurp(h / "err-a");
  ASSERT_TRUE(wait_until([&] { return name_owned(bus, h); }, scaled(10s)));
  write_file(h / "drawing.txt", "a file handed over with the start");
  std::string times;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(c.after.count()) + " ms");
    const std::string tag = std::to_string(i);
    running.signal(SIGSTOP);
    Process start({VT_BINARY, "drawing.txt"}, env, h, h / ("out-b" + tag), h / ("err-b" + tag));
    const bool on_bus = wait_until([&] { return bus_pids(bus, h).contains(start.pid()); }, scaled(20s));
    std::this_thread::sleep_for(c.after);
    const auto asked = std::chrono::steady_clock::now();
    start.signal(c.signal);
    const auto status = start.wait(5s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    running.signal(SIGCONT);
    ASSERT_TRUE(on_bus) << "the start did not come to the bus: " << slurp(h / ("err-b" + tag));
    ASSERT_TRUE(status) << "still there 5 s after " << c.name;
    EXPECT_EQ(*status, 128 + c.signal) << slurp(h / ("err-b" + tag));
    EXPECT_LT(took, scaled(1s));
    EXPECT_EQ(only_line(h / ("err-b" + tag)),
              std::string("Veltrane desktop shell: ended by ") + c.name + " while registering on the session bus");
    times += " " + std::to_string(took.count());
  }
  // The copy answers again, and none of the ended starts reached it.
  ASSERT_TRUE(quit_over_bus(bus, h));
  const auto ended = running.wait(scaled(30s));
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, 0) << slurp(h / "err-a");
  EXPECT_EQ(slurp(home.startup_log()).find("a second start was handed to this running copy"), std::string::npos)
      << slurp(home.startup_log());
  std::printf("a start handed to a stopped copy ended after its signal in (ms):%s\n", times.c_str());
}

// ---------------------------------------------------------------------------------------------
// A stand-in for the running copy that takes no start: the start says why it ended.

struct FakeCopyCase {
  const char* mode;  // of the fake_copy probe
  int signal;        // sent once the start has reached the stand-in; 0 for none
  int status;
  std::string line;  // the start's one line, or its beginning when the bus's error follows
  bool whole_line;
};

void PrintTo(const FakeCopyCase& c, std::ostream* os) { *os << c.mode; }

class CopyThatTakesNoStart : public ::testing::TestWithParam<FakeCopyCase>, protected ShellOnABus {
 protected:
  CopyThatTakesNoStart() : ShellOnABus("hello") {}
};

TEST_P(CopyThatTakesNoStart, TheStartEndsAndSaysWhy) {
  const FakeCopyCase c = GetParam();
  Process fake({VT_PROBE_fake_copy, c.mode}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}, h, h / "fake.out",
               h / "fake.err");
  ASSERT_TRUE(wait_until([&] { return slurp(h / "fake.out").starts_with("READY"); }, 10s)) << slurp(h / "fake.err");
  write_file(h / "drawing.txt", "a file handed over with the start");
  Process start({VT_BINARY, "drawing.txt"}, env, h, h / "out", h / "err");
  std::chrono::milliseconds took{0};
  if (c.signal != 0) {
    ASSERT_TRUE(wait_until([&] { return slurp(h / "fake.out").find("HANDED") != std::string::npos; }, 20s))
        << slurp(h / "err");
    std::this_thread::sleep_for(300ms);
    const auto asked = std::chrono::steady_clock::now();
    start.signal(c.signal);
    const auto status = start.wait(5s);
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    ASSERT_TRUE(status) << "still there 5 s after the signal";
    EXPECT_LT(took, scaled(1s));
  }
  const auto status = start.wait(20s);
  ASSERT_TRUE(status) << "the start is still there: " << slurp(h / "err");
  EXPECT_EQ(*status, c.status) << slurp(h / "err");
  const std::string line = only_line(h / "err");
  if (c.whole_line) {
    EXPECT_EQ(line, c.line);
  } else {
    EXPECT_TRUE(line.starts_with(c.line) && line.size() > c.line.size()) << line;
  }
  EXPECT_TRUE(display.shown_window_titles().empty());
  std::printf("%s: \"%s\"%s\n", c.mode, line.c_str(),
              c.signal ? (" " + std::to_string(took.count()) + " ms after the signal").c_str() : "");
}

INSTANTIATE_TEST_SUITE_P(
    Copies, CopyThatTakesNoStart,
    ::testing::Values(
        // Owns the name but is no application: the registration's question to it fails.
        FakeCopyCase{"nothing", 0, 1,
                     "Veltrane desktop shell: this start failed while registering on the session bus: "
                     "GDBus.Error:org.freedesktop.DBus.Error.UnknownMethod: ",
                     false},
        FakeCopyCase{"refuse", 0, 1,
                     "Veltrane desktop shell: this start failed while handing this start over to the running copy: "
                     "GDBus.Error:org.freedesktop.DBus.Error.Failed: this copy takes no starts",
                     true},
        FakeCopyCase{"silent", SIGTERM, 128 + SIGTERM,
                     "Veltrane desktop shell: ended by SIGTERM while handing this start over to the running copy",
                     true}),
    [](const auto& p) { return std::string(p.param.mode); });

// The copy leaves the bus as it is handed the start: the start tries again, becomes the running
// copy itself and shows its window, and the application object of its first try is let go of
// without a word from GLib.
class CopyThatLeavesAsItIsHanded : public ::testing::Test, protected ShellOnABus {
 protected:
  CopyThatLeavesAsItIsHanded() : ShellOnABus("hello") {}
};

TEST_F(CopyThatLeavesAsItIsHanded, TheStartTriesAgainAndShowsItsWindowWithoutAWarning) {
  Process fake({VT_PROBE_fake_copy, "vanish"}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}, h, h / "fake.out",
               h / "fake.err");
  ASSERT_TRUE(wait_until([&] { return slurp(h / "fake.out").starts_with("READY"); }, 10s)) << slurp(h / "fake.err");
  Process start({VT_BINARY}, env, h, h / "out", h / "err");
  ASSERT_TRUE(wait_until([&] { return !display.shown_window_titles().empty(); }, scaled(60s)))
      << "no window; the start: " << status_text(start) << "\n"
      << slurp(h / "err");
  EXPECT_NE(slurp(h / "fake.out").find("HANDED"), std::string::npos) << "the stand-in was not handed the start";
  EXPECT_TRUE(wait_until([&] { return slurp(home.startup_log()).find("event loop ready") != std::string::npos; }, 20s));
  EXPECT_NE(slurp(home.startup_log()).find("this start tries again to be the running copy"), std::string::npos)
      << slurp(home.startup_log());
  const auto status = start.stop(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  const std::string err = slurp(h / "err");
  EXPECT_EQ(err.find("WARNING"), std::string::npos) << err;
  EXPECT_EQ(err.find("unregister"), std::string::npos) << err;
}

}  // namespace start_handover
