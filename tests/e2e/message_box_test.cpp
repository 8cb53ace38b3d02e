// The message box end to end: a probe asks from a worker thread, a person answers with the
// keyboard under a small window manager, and a box still open at exit answers as closed.
#include <gtest/gtest.h>
#include <signal.h>

#include "harness.h"
#include "x_input.h"

using namespace vt::e2e;

TEST(MessageBox, AnswersTheChosenButtonAndNothingWhenClosedGoneOrAtExit) {
  if (std::system("command -v openbox >/dev/null && command -v xwininfo >/dev/null") != 0)
    GTEST_SKIP() << "openbox or xwininfo is missing";
  Display display;
  ShellHome home;
  Process wm({"openbox"}, {{"DISPLAY", display.name()}, {"HOME", home.dir().string()}, {"PATH", "/usr/bin:/bin"}},
             home.dir(), home.dir() / "wm-out.txt", home.dir() / "wm-err.txt");
  auto env = home.env(display, {});
  env["VT_PROBE_MODE"] = "message";
  fs::path out = home.dir() / "out.txt";
  Process probe({VT_PROBE_layer_probe}, env, home.dir(), out, home.dir() / "err.txt");
  auto has = [&](const std::string& line) { return slurp(out).find(line + "\n") != std::string::npos; };

  // A parent window that is not there answers at once.
  ASSERT_TRUE(wait_until([&] { return has("ANSWER 0 none"); }, 30s)) << slurp(out) << slurp(home.dir() / "err.txt");

  struct Step {
    std::string title;
    std::string key;
    std::string answer;
  };
  const Step steps[] = {
      {"Box one", "Return", "ANSWER 1 1"},     // Enter takes the default button, here the second
      {"Box two", "Escape", "ANSWER 2 none"},  // Escape is no answer
      {"Box three", "Return", "ANSWER 3 0"},   // modal to a window, default first
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.title);
    ASSERT_TRUE(wait_until([&] { return window_titled(display, s.title); }, 20s)) << slurp(out);
    // The box may not have the focus yet when it first appears; press until it answers.
    bool answered = wait_until(
        [&] {
          press_key(display, home, s.key);
          return wait_until([&] { return slurp(out).find(s.answer.substr(0, 8)) != std::string::npos; }, 700ms);
        },
        20s);
    ASSERT_TRUE(answered) << slurp(out);
    EXPECT_TRUE(has(s.answer)) << slurp(out);
    EXPECT_TRUE(wait_until([&] { return !window_titled(display, s.title); }, 10s)) << "the box stayed on screen";
  }

  // A box open when the program is asked to end answers nothing, and the end is clean.
  ASSERT_TRUE(wait_until([&] { return window_titled(display, "Box four"); }, 20s)) << slurp(out);
  probe.signal(SIGTERM);
  auto status = probe.wait(20s);
  ASSERT_TRUE(status.has_value()) << slurp(out);
  EXPECT_EQ(*status, 0) << slurp(home.dir() / "err.txt");
  EXPECT_TRUE(has("ANSWER 4 none")) << slurp(out);
  EXPECT_TRUE(has("EXIT")) << slurp(out);
  wm.stop();
}
