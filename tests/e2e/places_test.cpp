// Window places end to end: an app window opens at its app's saved place, closing it writes a
// compact places.json, the next window of the app opens there, and a small place opens at the
// minimum size. Geometry is read from the X server.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <regex>
#include <thread>

#include "harness.h"

using namespace vt::e2e;
using nlohmann::json;

namespace {

std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
  }
  return out;
}

struct Geometry {
  int x = 0, y = 0, w = 0, h = 0;
};

// The client window's absolute position and size, by its title.
std::optional<Geometry> geometry(const Display& display, const std::string& title) {
  std::string out = capture("DISPLAY=" + display.name() + " xwininfo -name '" + title + "' 2>/dev/null");
  std::smatch m;
  Geometry g;
  auto num = [&](const char* label, int& into) {
    std::regex re(std::string(label) + R"(\s+(-?\d+))");
    if (!std::regex_search(out, m, re)) return false;
    into = std::stoi(m[1].str());
    return true;
  };
  if (!num("Absolute upper-left X:", g.x) || !num("Absolute upper-left Y:", g.y) || !num("Width:", g.w) ||
      !num("Height:", g.h))
    return std::nullopt;
  return g;
}

std::optional<Geometry> wait_geometry(const Display& display, const std::string& title) {
  std::optional<Geometry> g;
  wait_until([&] { return (g = geometry(display, title)).has_value(); }, 60s);
  return g;
}

}  // namespace

TEST(Places, AppWindowsReopenAtTheirSavedPlace) {
  Display display;
  ShellHome home;
  fs::path site = copy_fixture("places", home.dir() / "site") / "app";
  install_report_script(site);
  fs::create_directories(home.config_dir());
  const fs::path file = home.config_dir() / "places.json";
  write_file(file, R"({"oskelt":{"x":200,"y":150,"w":1000,"h":700,"maximized":false},)"
                   R"("pardume":[300,100,800,500,false]})");
  Process shell({VT_BINARY}, home.env(display, site), home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");

  auto first = wait_geometry(display, "placed first");
  ASSERT_TRUE(first) << slurp(home.startup_log());
  EXPECT_EQ(first->x, 200);
  EXPECT_EQ(first->y, 150);
  EXPECT_EQ(first->w, 1000);
  EXPECT_EQ(first->h, 700);

  auto report = wait_for_report(display, 90s);
  ASSERT_TRUE(report) << slurp(home.dir() / "err.txt") << slurp(home.startup_log());
  SCOPED_TRACE(report->dump());

  // Written at the close: compact, every place of the map, members in order.
  EXPECT_EQ(slurp(file), R"({"oskelt":{"x":200,"y":150,"w":1000,"h":700,"maximized":false},)"
                         R"("pardume":{"x":300,"y":100,"w":800,"h":500,"maximized":false}})");

  auto second = wait_geometry(display, "placed second");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->x, 200);
  EXPECT_EQ(second->y, 150);
  EXPECT_EQ(second->w, 1000);
  EXPECT_EQ(second->h, 700);

  auto small = wait_geometry(display, "placed small");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->x, 300);
  EXPECT_EQ(small->y, 100);
  EXPECT_EQ(small->w, 960);
  EXPECT_EQ(small->h, 600);
  shell.stop();
}

// The hub of a portable copy opens at its place in places.json; an installed copy's hub at
// the place in its own window-state file, which a move rewrites.
TEST(Places, TheHubOpensAtItsSavedPlaceInEitherCopy) {
  for (bool portable : {true, false}) {
    SCOPED_TRACE(portable ? "portable" : "installed");
    Display display;
    ShellHome home;
    fs::path bin = home.dir() / "bin";
    fs::create_directories(bin);
    fs::copy_file(VT_BINARY, bin / "veltrane-brevan");
    fs::path state;
    if (portable) {
      write_file(bin / "shell.json", R"({"portable": true})");
      state = bin / "data" / "places.json";
      fs::create_directories(state.parent_path());
      write_file(state, R"({"main":{"x":100,"y":80,"w":1100,"h":720,"maximized":false}})");
    } else {
      state = home.config_dir() / ".window-state.json";
      fs::create_directories(state.parent_path());
      write_file(state, R"({"main":{"x":100,"y":80,"w":1100,"h":720,"maximized":false}})");
    }
    fs::path site = copy_fixture("hub_place", home.dir() / "site") / "app";
    Process shell({(bin / "veltrane-brevan").string()}, home.env(display, site), home.dir(), home.dir() / "out.txt",
                  home.dir() / "err.txt");
    auto hub = wait_geometry(display, "hub here");
    ASSERT_TRUE(hub) << slurp(home.dir() / "err.txt");
    EXPECT_EQ(hub->x, 100);
    EXPECT_EQ(hub->y, 80);
    EXPECT_EQ(hub->w, 1100);
    EXPECT_EQ(hub->h, 720);
    if (!portable) {
      // The saver writes 700 ms after the last move or resize (the first show counts as one).
      EXPECT_TRUE(wait_until([&] { return slurp(state).find(R"("fullscreen":false)") != std::string::npos; }, 10s))
          << slurp(state);
      EXPECT_NE(slurp(state).find(R"("x":100,"y":80,"w":1100,"h":720,"maximized":false)"), std::string::npos)
          << slurp(state);
      EXPECT_FALSE(fs::exists(home.config_dir() / "places.json"));
    }
    shell.stop();
  }
}

// At a scale of 2 a saved place is still in physical pixels: the window opens where the
// place says and as large, not twice as far and twice as large.
TEST(Places, ASavedPlaceIsInPhysicalPixelsAtScaleTwo) {
  Display display;
  ShellHome home;
  fs::path site = copy_fixture("places", home.dir() / "site") / "app";
  install_report_script(site);
  fs::create_directories(home.config_dir());
  write_file(home.config_dir() / "places.json", R"({"oskelt":{"x":200,"y":150,"w":2000,"h":1300,"maximized":false}})");
  auto env = home.env(display, site);
  env["GDK_SCALE"] = "2";
  Process shell({VT_BINARY}, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  auto first = wait_geometry(display, "placed first");
  ASSERT_TRUE(first) << slurp(home.startup_log());
  EXPECT_EQ(first->x, 200);
  EXPECT_EQ(first->y, 150);
  EXPECT_EQ(first->w, 2000);
  EXPECT_EQ(first->h, 1300);
  shell.stop();
}

// Under a window manager: a first start opens the hub maximized; a saved place that is on no
// screen gives an unmaximized hub of 1440 x 900.
TEST(Places, AFirstStartMaximizesTheHubAndAPlaceOffEveryScreenGivesTheDefaultSize) {
  for (bool first : {true, false}) {
    SCOPED_TRACE(first ? "first start" : "place off every screen");
    Display display;
    ShellHome home;
    Process wm({"openbox"}, {{"DISPLAY", display.name()}, {"HOME", home.dir().string()}, {"PATH", "/usr/bin:/bin"}},
               home.dir(), home.dir() / "wm-out.txt", home.dir() / "wm-err.txt");
    if (!first) {
      fs::create_directories(home.config_dir());
      write_file(home.config_dir() / ".window-state.json",
                 R"({"main":{"x":30000,"y":30000,"w":1100,"h":720,"maximized":false}})");
    }
    fs::path site = copy_fixture("hub_place", home.dir() / "site") / "app";
    Process shell({VT_BINARY}, home.env(display, site), home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
    auto hub = wait_geometry(display, "hub here");
    ASSERT_TRUE(hub) << slurp(home.dir() / "err.txt");
    auto state = [&] { return capture("DISPLAY=" + display.name() + " xprop -name 'hub here' _NET_WM_STATE 2>/dev/null"); };
    if (first) {
      EXPECT_TRUE(wait_until([&] { return state().find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos; }, 20s))
          << state();
    } else {
      // Give the manager time to act on any state it was asked for, then look.
      std::this_thread::sleep_for(1s);
      EXPECT_EQ(state().find("_NET_WM_STATE_MAXIMIZED"), std::string::npos) << state();
      auto g = geometry(display, "hub here");
      ASSERT_TRUE(g);
      EXPECT_EQ(g->w, 1440);
      EXPECT_EQ(g->h, 900);
      EXPECT_GE(g->x, 0);
      EXPECT_LT(g->x, 1920);
    }
    shell.stop();
  }
}
