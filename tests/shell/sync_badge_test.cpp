/*
 * Checks the sync badge in three steps: which kind of dot a reported state and count give, how
 * that dot is drawn pixel by pixel, and how the command passes it to the hub's icon. The command
 * runs against a fake hub that remembers the last icon and counts the calls, so ignored reports
 * can be told from repeated ones.
 */
#include "shell/sync_badge.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

using namespace vt::shell;
using vt::Bytes;

namespace {

std::array<int, 4> pixel(const Bytes& image, int col, int row) {
  // Pixels lie row by row, four bytes each: column 8 of row 7 starts at (7 * 16 + 8) * 4 = 480.
  // Nothing checks the range, so the image must have its full size.
  auto at = static_cast<std::size_t>((row * kBadgeSize + col) * 4);
  return {image[at], image[at + 1], image[at + 2], image[at + 3]};
}

Call badge_call(const std::string& window, Json args) {
  Call c;
  c.command = "vt_sync_badge";
  c.window = window;
  c.args = std::move(args);
  return c;
}

// The hub's icon as the command leaves it.
struct FakeHub {
  bool exists = true;
  int calls = 0;
  std::optional<Bytes> icon;  // none: cleared
  // The returned function points back to this object, which must stay alive and in place while it
  // is used. A missing hub answers false before anything is counted or changed.
  HubIcon fn() {
    return [this](const Bytes* pixels) {
      if (!exists) return false;
      ++calls;
      // Copies the pixels, so the test can look at them after the caller's buffer is gone.
      icon = pixels ? std::optional<Bytes>(*pixels) : std::nullopt;
      return true;
    };
  }
};

}  // namespace

TEST(SyncBadge, StateTable) {
  using K = BadgeKind;
  // Saving, waiting and offline show a dot only for a count above zero, and for saving and offline
  // no count acts like zero. Sign-in, paused and the problem states show theirs whatever the
  // count. Names must match exactly, including case and spaces.
  struct Case {
    std::string state;
    std::optional<std::uint32_t> waiting;
    std::optional<K> want;
  } cases[] = {
      {"saving", 0, std::nullopt},
      {"saving", std::nullopt, std::nullopt},
      {"saving", 1, K::Saving},
      {"saving", 5000, K::Saving},
      {"waiting", 2, K::Saving},
      {"waiting", 0, std::nullopt},
      {"offline", 3, K::Offline},
      {"offline", 0, std::nullopt},
      {"offline", std::nullopt, std::nullopt},
      {"signin", std::nullopt, K::Attention},
      {"paused", 0, K::Attention},
      {"problem", std::nullopt, K::Problem},
      {"failed", 9, K::Problem},
      {"conflict", 0, K::Problem},
      {"synced", 4, std::nullopt},
      {"off", 4, std::nullopt},
      {"Saving", 4, std::nullopt},
      {"CONFLICT", 4, std::nullopt},
      {" saving", 4, std::nullopt},
      {"", 4, std::nullopt},
      {"whatever", 4, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + " " + (c.waiting ? std::to_string(*c.waiting) : "none"));
    EXPECT_EQ(badge_for(c.state, c.waiting), c.want);
  }
}

TEST(SyncBadge, DotPixels) {
  struct Colour {
    BadgeKind kind;
    int r, g, b;
  } colours[] = {{BadgeKind::Saving, 30, 72, 200},
                 {BadgeKind::Offline, 107, 107, 107},
                 {BadgeKind::Attention, 138, 98, 0},
                 {BadgeKind::Problem, 179, 18, 46}};
  for (const auto& c : colours) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    Bytes image = badge_pixels(c.kind);
    ASSERT_EQ(image.size(), 1024u);
    for (auto [col, row] : {std::pair{7, 7}, {8, 7}, {7, 8}, {8, 8}})
      EXPECT_EQ(pixel(image, col, row), (std::array<int, 4>{c.r, c.g, c.b, 255}));
    for (auto [col, row] : {std::pair{0, 0}, {15, 0}, {0, 15}, {15, 15}})
      EXPECT_EQ(pixel(image, col, row), (std::array<int, 4>{0, 0, 0, 0}));
    // The centre is at 7.5, 7.5, so this pixel is about 7.52 away. The edge fades out at 8, which
    // leaves 0.48 of 255, or 123, as alpha; the corners, at 10.6, get nothing.
    EXPECT_EQ(pixel(image, 0, 7), (std::array<int, 4>{255, 255, 255, 123}));
    // The disc is symmetric about both axes and the diagonal.
    for (int row = 0; row < kBadgeSize; ++row)
      for (int col = 0; col < kBadgeSize; ++col) {
        EXPECT_EQ(pixel(image, col, row), pixel(image, 15 - col, row));
        EXPECT_EQ(pixel(image, col, row), pixel(image, col, 15 - row));
        EXPECT_EQ(pixel(image, col, row), pixel(image, row, col));
      }
  }
  // Pixels on the soft rim, blending the colour towards white: d = 6.52 (rim 0.42), d = 6.96 (rim 0.86).
  Bytes saving = badge_pixels(BadgeKind::Saving);
  // The rim share is d - 6.1, so red goes from 30 to 30 + 225 * 0.42, about 124.
  EXPECT_EQ(pixel(saving, 2, 4), (std::array<int, 4>{124, 149, 223, 255}));
  EXPECT_EQ(pixel(saving, 1, 5), (std::array<int, 4>{224, 230, 248, 255}));
}

TEST(SyncBadge, OnlyTheHubsReportsCount) {
  FakeHub hub;
  auto answer = [&](const std::string& window, Json args) {
    auto r = vt_sync_badge(badge_call(window, std::move(args)), hub.fn());
    EXPECT_TRUE(r.ok());
    return r->json();
  };
  EXPECT_EQ(answer("main", {{"state", "saving"}, {"waiting", 1}, {"problems", 0}}), Json(true));
  // Stops the test here if no icon was set, as the next line reads the optional's value.
  ASSERT_TRUE(hub.icon);
  EXPECT_EQ(*hub.icon, badge_pixels(BadgeKind::Saving));

  // An app window's report changes nothing.
  EXPECT_EQ(answer("app-oskelt-1", {{"state", "conflict"}}), Json(false));
  EXPECT_EQ(answer("popup-0", {{"state", "conflict"}}), Json(false));
  EXPECT_EQ(*hub.icon, badge_pixels(BadgeKind::Saving));
  // Still one call: the other windows' reports never reached the icon, rather than drawing the
  // same one again.
  EXPECT_EQ(hub.calls, 1);

  // The state alone decides here: seven problems do not bring up a dot while it says synced, and
  // the old icon is cleared.
  EXPECT_EQ(answer("main", {{"state", "synced"}, {"waiting", nullptr}, {"problems", 7}}), Json(true));
  EXPECT_FALSE(hub.icon);
  EXPECT_EQ(answer("main", {{"state", "conflict"}, {"waiting", 0}}), Json(true));
  EXPECT_EQ(*hub.icon, badge_pixels(BadgeKind::Problem));

  // With the hub gone the command still succeeds, and its answer is the icon function's false.
  hub.exists = false;
  EXPECT_EQ(answer("main", {{"state", "saving"}, {"waiting", 1}}), Json(false));
}
