// The sign-in window end to end: a hub page opens it twice, a person presses Enter in it to
// get a code, the website double approves, and Escape closes it. The program runs in a
// network namespace where the website's host is the double, with gnome-keyring on a private
// bus, under a small window manager.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <thread>

#include "harness.h"
#include "x_input.h"
#include "site_namespace.h"
#include "support/netns.h"
#include "support/website_double.h"

using namespace vt::e2e;
using vt::testing::NetNamespace;
using vt::testing::TestCa;
using vt::testing::WebsiteDouble;
using Json = nlohmann::json;

namespace {

struct Geometry {
  int w = 0, h = 0, x = 0, y = 0;  // inner size, absolute position
};

// The windows titled `title`, as the X server lists them.
std::vector<Geometry> windows_titled(const Display& display, const std::string& title) {
  std::vector<Geometry> out;
  std::string cmd = "DISPLAY=" + display.name() + " xwininfo -root -tree 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  // A listing that cannot be started gives the same empty result as no matching window, so a
  // caller that expects a window polls until the count is 1.
  if (!p) return out;
  std::string text;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  ::pclose(p);
  // Groups 1 to 5 are title, width, height and absolute x and y. A line with "T": ("a" "A")
  // 460x520+0+0  +730+280 gives T, 460, 520, 730, 280. The first offset pair is relative to the
  // parent window, which can be the manager's frame, so it is matched but not kept.
  const std::regex line("\"([^\"]*)\": \\([^)]*\\)\\s+(\\d+)x(\\d+)[+-]-?\\d+[+-]-?\\d+\\s+\\+(-?\\d+)\\+(-?\\d+)");
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    if ((*it)[1] != title) continue;
    out.push_back({std::stoi((*it)[2]), std::stoi((*it)[3]), std::stoi((*it)[4]), std::stoi((*it)[5])});
  }
  return out;
}

}  // namespace

TEST(AccountWindowE2e, OpenedOnceSignsInWithEnterAndClosesWithEscape) {
  auto site_at = built_site();
  std::unique_ptr<NetNamespace> ns;
  try {
    ns = std::make_unique<NetNamespace>(std::map<std::string, std::string>{{site_at.host, "127.0.0.1"}});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "network namespaces cannot be made here: " << e.what();
  }
  if (std::system("command -v gnome-keyring-daemon >/dev/null && command -v dbus-run-session >/dev/null && "
                  "command -v openbox >/dev/null") != 0)
    GTEST_SKIP() << "gnome-keyring-daemon, dbus-run-session or openbox is missing";

  ShellHome home;
  TestCa ca(home.dir() / "ca");
  // The double is started through the same namespace wrapper as the shell below, so both share one
  // loopback. Its certificate is issued for the host name the shell will ask for.
  WebsiteDouble site(home.dir() / "double", ca.issue("site", site_at.host), site_at.port, ns->wrap());
  const Json user = {{"email", "ada@example.test"}, {"name", "Ada"}};
  // The token answer stays pending until the script is changed further down, so the sign-in cannot
  // finish before the test has seen the code request.
  site.script({
      {"/api/v1/device/code",
       {{"status", 200},
        {"body",
         {{"data",
           {{"device_code", "dev-1"},
            {"user_code", "WXYZ-1234"},
            {"verification_uri", VT_SITE_URL "/device"},
            {"expires_in", 600},
            {"interval", 1}}}}}}},
      {"/api/v1/device/token", {{"status", 400}, {"body", {{"code", "authorization_pending"}}}}},
      {"/api/v1/me", {{"status", 200}, {"body", {{"data", {{"user", user}}}}}}},
  });

  fs::path app = copy_fixture("account_window", home.dir() / "site") / "app";
  install_report_script(app);

  Display display;
  Process wm({"openbox"}, {{"DISPLAY", display.name()}, {"HOME", home.dir().string()}, {"PATH", "/usr/bin:/bin"}},
             home.dir(), home.dir() / "wm-out.txt", home.dir() / "wm-err.txt");
  auto env = home.env(display, app);
  env["SSL_CERT_FILE"] = ca.cert().string();
  fs::path runtime = home.dir() / "run";
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  // The XDG rules want this folder open to its owner alone; create_directories leaves the mode to
  // the umask, hence the chmod.
  env["XDG_RUNTIME_DIR"] = runtime.string();
  auto argv = ns->wrap();
  // After the script given to sh -c, the next word becomes its $0 and the program's path its $1.
  for (std::string a : {std::string("dbus-run-session"), std::string("--"), std::string("sh"), std::string("-c"),
                        std::string(kUnderKeyring), std::string("sh"), std::string(VT_BINARY)})
    argv.push_back(a);
  // Declared after the display, the manager and the double, so it is destroyed before them, also
  // when a failed ASSERT leaves the test early.
  Process shell(argv, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");

  const std::string title = "Sign in to " + site_at.host;
  auto titles_has = [&](const std::string& t) {
    auto all = display.window_titles();
    return std::find(all.begin(), all.end(), t) != all.end();
  };
  ASSERT_TRUE(wait_until([&] { return titles_has("OPENED TWICE"); }, 90s)) << slurp(home.dir() / "err.txt");
  ASSERT_TRUE(wait_until([&] { return windows_titled(display, title).size() == 1; }, 20s));
  auto shown = windows_titled(display, title);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].w, 460);
  EXPECT_EQ(shown[0].h, 520);
  // Centred on the 1920 x 1080 screen, give or take the manager's frame.
  EXPECT_NEAR(shown[0].x + shown[0].w / 2, 960, 40) << shown[0].x;
  // A window 520 high centred on 1080 has y = 280, as 280 + 260 = 540; any y from 240 to 320
  // passes.
  EXPECT_NEAR(shown[0].y + shown[0].h / 2, 540, 40) << shown[0].y;

  // Enter presses the focused "Get a code" (the page focuses it once its status is in).
  bool asked = false;
  // A press that comes before the button has focus is lost, so it is repeated up to five times,
  // each with six seconds to show up as a request at the double.
  for (int i = 0; i < 5 && !asked; ++i) {
    ASSERT_TRUE(press_key(display, home, "Return")) << slurp(home.dir() / "key-err.txt");
    asked = WebsiteDouble::wait([&] { return !site.requests_to("/api/v1/device/code").empty(); },
                                std::chrono::seconds(6));
  }
  ASSERT_TRUE(asked) << slurp(home.dir() / "err.txt");
  site.script({
      {"/api/v1/device/token", {{"status", 200}, {"body", {{"data", {{"access_token", "vtb_windowToken5"}}}}}}},
      {"/api/v1/me", {{"status", 200}, {"body", {{"data", {{"user", user}}}}}}},
  });

  auto report = wait_for_report(display, 60s);
  ASSERT_TRUE(report) << slurp(home.dir() / "err.txt");
  const Json& r = *report;
  SCOPED_TRACE(r.dump());
  // Both open calls answered null, though the second added no window.
  EXPECT_EQ(r["opens"], Json::array({nullptr, nullptr}));
  EXPECT_EQ(r["final"]["state"], "signed_in");
  EXPECT_EQ(r["final"]["user"], user);
  // Looks for the state anywhere in the list, whatever came before or after it.
  EXPECT_NE(std::find(r["changes"].begin(), r["changes"].end(), "waiting"), r["changes"].end());
  // Signing in leaves the window open; the Escape below is what has to close it.
  EXPECT_EQ(windows_titled(display, title).size(), 1u);

  fs::path shots = fs::path(VT_BINARY).parent_path() / "e2e-artifacts";
  fs::create_directories(shots);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(display.screenshot(shots / "account-window-signed-in.png"));

  bool closed = false;
  // Escape is sent again only while the window is still listed six seconds after the last press.
  for (int i = 0; i < 3 && !closed; ++i) {
    ASSERT_TRUE(press_key(display, home, "Escape"));
    closed = wait_until([&] { return windows_titled(display, title).empty(); }, 6s);
  }
  EXPECT_TRUE(closed);
  // Stopped only after the check, so the window cannot have gone merely because the program was
  // ended.
  shell.stop();
}
