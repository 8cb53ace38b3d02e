// The sync sign on the hub window's icon, read back from the X server.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "harness.h"

using namespace vt::e2e;
using nlohmann::json;

namespace {

// Reads blocks instead of lines, so long output arrives whole. The command's exit status is not
// looked at: a failure shows only as empty or partial text.
std::string capture(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// The X window whose title begins with `prefix`.
std::optional<std::string> window_id(const Display& display, const std::string& prefix) {
  std::istringstream lines(capture("DISPLAY=" + display.name() + " xwininfo -root -tree 2>/dev/null"));
  std::string line;
  // The greedy group runs to the last quote that is followed by a colon and a blank, so titles
  // with quotes of their own, such as the JSON reports, are taken whole.
  static const std::regex entry(R"(^\s*(0x[0-9a-f]+) \"(.*)\": )");
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_search(line, m, entry) && m[2].str().starts_with(prefix)) return m[1].str();
  }
  return std::nullopt;
}

// The window's _NET_WM_ICON as 32-bit numbers (width, height, then ARGB pixels, per image).
std::vector<std::uint32_t> net_wm_icon(const Display& display, const std::string& id) {
  std::string out = capture("DISPLAY=" + display.name() + " xprop -id " + id +
                            " -f _NET_WM_ICON 32c ' = $0+' _NET_WM_ICON 2>/dev/null");
  std::vector<std::uint32_t> values;
  auto eq = out.find(" = ");
  // Without the property xprop prints no equals sign, and the result is empty.
  if (eq == std::string::npos) return values;
  std::istringstream numbers(out.substr(eq + 3));
  std::string item;
  while (std::getline(numbers, item, ',')) {
    try {
      values.push_back(static_cast<std::uint32_t>(std::stoul(item)));
    } catch (...) {
      // One unreadable item drops the whole list, since a gap would shift every later size and
      // pixel.
      return {};
    }
  }
  return values;
}

// The 16 x 16 image among the icon's images, as ARGB numbers.
std::vector<std::uint32_t> dot_of(const std::vector<std::uint32_t>& icon) {
  // Steps from header to header: a 32 x 32 image at 0 takes 2 + 1024 numbers, so the next header
  // is at 1026. A zero size or an image running past the end stops the walk with an empty result.
  for (std::size_t at = 0; at + 2 <= icon.size();) {
    std::size_t w = icon[at], h = icon[at + 1];
    if (w == 0 || h == 0 || at + 2 + w * h > icon.size()) break;
    auto first = icon.begin() + static_cast<long>(at + 2);
    if (w == 16 && h == 16) return {first, first + 256};
    at += 2 + w * h;
  }
  return {};
}

// Each part must be at most 255, or it spills into its neighbour. For example, 255, 30, 72, 200
// gives hex ff1e48c8.
std::uint32_t argb(std::uint32_t a, std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return a << 24 | r << 16 | g << 8 | b;
}

}  // namespace

TEST(SyncBadgeIcon, TheHubsReportDrawsTheDotOnItsIconAndAnAppWindowsDoesNot) {
  Display display;
  ShellHome home;
  fs::path site = copy_fixture("sync_badge", home.dir() / "site") / "app";
  install_report_script(site);
  Process shell({VT_BINARY}, home.env(display, site), home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");

  auto first = wait_for_report(display, 60s);
  ASSERT_TRUE(first) << slurp(home.startup_log());
  ASSERT_EQ((*first)["step"], 1) << first->dump();
  EXPECT_EQ((*first)["hub"], true) << first->dump();
  EXPECT_EQ((*first)["opened"], json({{"id", "app-oskelt-1"}})) << first->dump();
  EXPECT_EQ((*first)["app"], false) << first->dump();

  auto id = window_id(display, "DONE {\"step\":1");
  ASSERT_TRUE(id);
  // The blue dot: the app window's conflict report did not turn it red.
  auto dot = dot_of(net_wm_icon(display, *id));
  ASSERT_EQ(dot.size(), 256u);
  // Indexes are row * 16 + column, so these are 119, 120, 135 and 136, the four middle pixels.
  for (int at : {7 * 16 + 7, 7 * 16 + 8, 8 * 16 + 7, 8 * 16 + 8}) EXPECT_EQ(dot[at], argb(255, 30, 72, 200)) << at;
  // The four corners stay fully transparent, which shows a round sign and not a filled square.
  for (int at : {0, 15, 15 * 16, 255}) EXPECT_EQ(dot[at], 0u) << at;
  EXPECT_EQ(dot[7 * 16 + 0], argb(123, 255, 255, 255));

  // "synced" clears the sign.
  std::optional<json> second;
  // The step 1 title can still be up, so short reads are repeated until step 2 appears.
  ASSERT_TRUE(wait_until(
      [&] {
        second = wait_for_report(display, 100ms);
        return second && (*second)["step"] == 2;
      },
      20s));
  EXPECT_EQ((*second)["hub"], true);
  auto cleared = window_id(display, "DONE {\"step\":2");
  ASSERT_TRUE(cleared);
  // The same window must still be there under its id, or the empty result below could come from a
  // window that is gone.
  EXPECT_EQ(*cleared, *id);
  EXPECT_TRUE(dot_of(net_wm_icon(display, *id)).empty());
  shell.stop();
}
