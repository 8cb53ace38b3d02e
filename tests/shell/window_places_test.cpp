// Window places: the visibility rule, capturing and applying places, and places.json.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../files/temp_dir.h"
#include "shell/window_places.h"
#include "support/file_text.h"

using namespace vt::shell;
using vt::platform::Rect;
using vt::platform::WindowEvent;
using vt::platform::WindowEventKind;
using vt::files::testing::TempDir;

namespace {

using vt::testing::slurp;

}  // namespace

// A window counts as visible when a single monitor shows at least 64 pixels of its width and 32 of
// its height. The rows sit on both sides of each limit. On a monitor 1920 wide, x = 1856 leaves
// 1920 - 1856 = 64 and passes, while 1857 leaves 63 and fails. At the left edge -736 + 800 = 64,
// and at the top -568 + 600 = 32.
TEST(WindowPlaces, VisibleNeedsAnOverlapOf64By32) {
  const std::vector<Rect> one{{0, 0, 1920, 1080}};
  // The monitors touch at x = 1920. The split row, 126 wide from 1857, puts 63 pixels on each, so
  // it fails unless the overlaps are added up, which must not happen.
  const std::vector<Rect> two{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  struct Case {
    const char* what;
    Place place;
    std::vector<Rect> monitors;
    bool visible;
  } cases[] = {
      {"inside", {100, 100, 800, 600, false}, one, true},
      {"64 across at the right edge", {1856, 100, 800, 600, false}, one, true},
      {"63 across at the right edge", {1857, 100, 800, 600, false}, one, false},
      {"64 x 32 at the bottom right", {1856, 1048, 800, 600, false}, one, true},
      {"32 down at the bottom", {0, 1048, 800, 600, false}, one, true},
      {"31 down at the bottom", {0, 1049, 800, 600, false}, one, false},
      {"64 across at the left edge", {-736, 0, 800, 600, false}, one, true},
      {"63 across at the left edge", {-737, 0, 800, 600, false}, one, false},
      {"32 down at the top", {0, -568, 800, 600, false}, one, true},
      {"31 down at the top", {0, -569, 800, 600, false}, one, false},
      {"on the second monitor only", {2000, 100, 800, 600, false}, two, true},
      {"split 63 + 63 over two monitors", {1857, 0, 126, 600, false}, two, false},
      {"far away", {100000, 100000, 800, 600, false}, two, false},
      {"no monitors", {0, 0, 800, 600, false}, {}, false},
      {"zero size", {10, 10, 0, 0, false}, one, false},
      {"huge size wraps", {0, 0, 4294967295u, 4294967295u, false}, one, false},
  };
  // The row's text is printed on failure, and EXPECT rather than ASSERT lets the remaining rows
  // run.
  for (const auto& c : cases) EXPECT_EQ(place_visible(c.place, c.monitors), c.visible) << c.what;
}

TEST(WindowPlaces, GeometryKeepsTheStoredRectangleWhileMaximized) {
  const Place stored{10, 20, 1000, 700, false};
  // The reading holds the maximized flag, position, inner size and scale, in that order. Each is
  // optional because asking the window for it can fail.
  GeometryReading maxed{true, std::pair{0, 0}, std::pair{1920, 1080}, 1.0};
  // Only the flag comes from the reading here. The rectangle stays the stored one, so the window
  // has a normal size to return to.
  EXPECT_EQ(window_geometry(maxed, stored), (Place{10, 20, 1000, 700, true}));
  // No stored place: the maximized rectangle itself.
  EXPECT_EQ(window_geometry(maxed, std::nullopt), (Place{0, 0, 1920, 1080, true}));
  // Scale divides the inner size, toward zero; the position stays physical.
  GeometryReading scaled{false, std::pair{-5, 7}, std::pair{1501, 999}, 1.5};
  // 1501 / 1.5 is about 1000.67 and becomes 1000, where rounding to the nearest would give 1001.
  // 999 / 1.5 is exactly 666.
  EXPECT_EQ(window_geometry(scaled, stored), (Place{-5, 7, 1000, 666, false}));
  // Unreadable position or size: none; unreadable maximized and scale default.
  EXPECT_EQ(window_geometry(GeometryReading{true, std::nullopt, std::pair{1, 1}, 1.0}, stored), std::nullopt);
  // A missing flag counts as false and a missing scale as 1.0, so 3 x 4 comes through undivided.
  EXPECT_EQ(window_geometry(GeometryReading{std::nullopt, std::pair{1, 2}, std::pair{3, 4}, std::nullopt}, stored),
            (Place{1, 2, 3, 4, false}));
}

TEST(WindowPlaces, ApplyingRaisesToTheMinimumAndMaximizedGivesNoPosition) {
  vt::platform::WindowOptions w;
  // Width and height are raised separately: 800 becomes 960 and 500 becomes 600.
  apply_place(w, Place{30, 40, 800, 500, false});
  EXPECT_EQ(w.width, 960);
  EXPECT_EQ(w.height, 600);
  ASSERT_TRUE(w.position);
  EXPECT_EQ(*w.position, (std::pair{30, 40}));
  EXPECT_FALSE(w.maximized);
  // The same options are used again on purpose: the position left by the first call has to be
  // cleared, not merely left unset.
  apply_place(w, Place{30, 40, 1200, 800, true});
  EXPECT_EQ(w.width, 1200);
  EXPECT_EQ(w.height, 800);
  EXPECT_FALSE(w.position);
  EXPECT_TRUE(w.maximized);
}

TEST(WindowPlaces, FileIsCompactInMemberOrderAndReadsBack) {
  // The map sorts by key, so "main" is written first although it is listed second here.
  std::map<std::string, Place> places{{"oskelt", {-10, 20, 1000, 700, false}}, {"main", {0, 0, 1440, 900, true}}};
  std::string text = places_text(places);
  EXPECT_EQ(text,
            R"({"main":{"x":0,"y":0,"w":1440,"h":900,"maximized":true},)"
            R"("oskelt":{"x":-10,"y":20,"w":1000,"h":700,"maximized":false}})");
  EXPECT_EQ(parse_places(text), places);
  EXPECT_EQ(places_text({}), "{}");
}

// Plays window events into place_event for one window, "oskelt". A test changes `now` between
// events to stand for the window having moved, resized or become unreadable. The members depend on
// each other in declaration order: `file` needs `dir`, and `suite` needs both.
class PlaceEvents : public ::testing::Test {
 protected:
  TempDir dir;
  // The fixture does not create "sub", so a save has to make the folder before it can write the
  // file.
  std::filesystem::path file = dir.path() / "sub" / "places.json";
  Suite suite{dir.path(), file, {}, true};
  GeometryReading now{false, std::pair{100, 50}, std::pair{1200, 800}, 1.0};
  void send(WindowEventKind k) {
    // The lambda reads `now` when place_event calls it, not when the event is built, so a change
    // made just before send() is seen.
    place_event(suite, "oskelt", [this] { return now; }, WindowEvent{k, {}});
  }
};

TEST_F(PlaceEvents, MovesStayInMemoryCloseAndDestroyWriteTheFile) {
  send(WindowEventKind::Moved);
  EXPECT_EQ(suite.places.at("oskelt"), (Place{100, 50, 1200, 800, false}));
  EXPECT_FALSE(std::filesystem::exists(file));
  // No Moved event follows this change. Finding 300, 60 in the file shows that the close request
  // takes a fresh reading instead of writing the place stored at the last move.
  now.position = std::pair{300, 60};
  send(WindowEventKind::CloseRequested);
  EXPECT_EQ(slurp(file), R"({"oskelt":{"x":300,"y":60,"w":1200,"h":800,"maximized":false}})");
  std::filesystem::remove(file);
  // The window is gone by now: the stored place is written again.
  now.position.reset();
  // The file was removed above, so its return proves that Destroyed writes by itself, from the
  // stored place, when the window can no longer be read.
  send(WindowEventKind::Destroyed);
  EXPECT_EQ(slurp(file), R"({"oskelt":{"x":300,"y":60,"w":1200,"h":800,"maximized":false}})");
  // Other events change nothing.
  send(WindowEventKind::Focused);
  EXPECT_EQ(suite.places.size(), 1u);
}

TEST_F(PlaceEvents, MaximizedThenClosedKeepsTheEarlierRectangle) {
  send(WindowEventKind::Resized);
  now = GeometryReading{true, std::pair{0, 0}, std::pair{1920, 1080}, 1.0};
  // This must change only the flag. If it stored 1920 x 1080, the normal rectangle from the first
  // Resized would be lost before the close request saves it.
  send(WindowEventKind::Resized);
  send(WindowEventKind::CloseRequested);
  EXPECT_EQ(suite.places.at("oskelt"), (Place{100, 50, 1200, 800, true}));
  EXPECT_EQ(parse_places(slurp(file)).at("oskelt"), (Place{100, 50, 1200, 800, true}));
}

TEST_F(PlaceEvents, AnUnreadableWindowKeepsTheEarlierPlace) {
  send(WindowEventKind::Moved);
  // Without an inner size window_geometry gives nothing, so the next move leaves the stored place
  // alone. A close request then writes no file, unlike Destroyed, which falls back on the stored
  // place.
  now.inner.reset();
  send(WindowEventKind::Moved);
  send(WindowEventKind::CloseRequested);
  EXPECT_EQ(suite.places.at("oskelt"), (Place{100, 50, 1200, 800, false}));
  EXPECT_FALSE(std::filesystem::exists(file));  // nothing new to save at the close request
}

TEST(WindowPlaces, WithoutAFilePlacesLastForTheRun) {
  TempDir dir;
  // The second argument is the places file. With none, save_places still updates the map but
  // leaves the disk untouched.
  Suite suite{dir.path(), std::nullopt, {}, true};
  save_places(suite, "ressavo", Place{1, 2, 3, 4, false});
  EXPECT_EQ(suite.places.at("ressavo"), (Place{1, 2, 3, 4, false}));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(WindowPlaces, SavedPlaceIsUsedOnlyWhileVisible) {
  TempDir dir;
  // The saved window spans x from 5000 to 6000. A monitor ending at 1920 shows none of it, while
  // one from 4000 to 5920 shows 920 pixels of its width, far above the 64 needed.
  Suite suite{dir.path(), std::nullopt, {{"oskelt", {5000, 0, 1000, 700, false}}}, true};
  EXPECT_FALSE(visible_saved_place(suite, "oskelt", {{0, 0, 1920, 1080}}));
  EXPECT_TRUE(visible_saved_place(suite, "oskelt", {{0, 0, 1920, 1080}, {4000, 0, 1920, 1080}}));
  EXPECT_FALSE(visible_saved_place(suite, "pardume", {{0, 0, 1920, 1080}}));
}

TEST(WindowPlaces, HubStateRoundTripsAndRefusesBrokenFiles) {
  // Full screen and decorated get opposite values, so a mix-up of the two on the way through the
  // text would show.
  HubState s{Place{-3, 4, 1500, 950, false}, true, false};
  auto back = parse_hub_state(hub_state_text(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->place, s.place);
  EXPECT_TRUE(back->fullscreen);
  EXPECT_FALSE(back->decorated);
  EXPECT_FALSE(parse_hub_state(R"({"main":{"x":1,"y":2,"w":3,"h":4}})"));
  EXPECT_FALSE(parse_hub_state(R"({"main":{"x":1,"x":1,"y":2,"w":3,"h":4,"maximized":false}})"));
  EXPECT_FALSE(parse_hub_state("{}"));
}

TEST(WindowPlaces, ThreeQuickTouchesSaveOnceAfterTheLast) {
  SaveLater later(std::chrono::milliseconds(150));
  // Atomic because the save runs while this thread sleeps, hence on another thread.
  std::atomic<int> saves{0};
  // The touches come at about 0, 40 and 80 ms, and each starts the 150 ms wait anew, so one save
  // falls due near 230 ms. The 40 ms gap has to stay well below the delay, or an earlier touch
  // would save on its own.
  for (int i = 0; i < 3; ++i) {
    later.touch([&] { saves.fetch_add(1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(saves.load(), 1);
  // A touch after a finished save must start a new wait, so the object serves more than one burst.
  later.touch([&] { saves.fetch_add(1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(saves.load(), 2);
}

TEST(WindowPlaces, ReadingAcceptsObjectsAndArraysAndAnyErrorGivesNothing) {
  const std::map<std::string, Place> two{{"a", {-1, 2, 3, 4, true}}, {"b", {5, 6, 7, 8, false}}};
  // Reading is all or nothing: in the row where "a" lacks a member, the sound "b" is dropped too.
  // Objects may have members in any order and unknown extra ones, but arrays need all five values.
  // Positions are signed 32-bit numbers and sizes unsigned, so 4294967295 is a valid width while
  // 2147483648 is too large for x.
  struct Case {
    const char* text;
    std::map<std::string, Place> places;
  } cases[] = {
      {R"({"a":{"x":-1,"y":2,"w":3,"h":4,"maximized":true},"b":[5,6,7,8,false]})", two},
      {R"({"a":{"maximized":true,"h":4,"w":3,"y":2,"x":-1,"extra":[1]},"b":{"x":5,"y":6,"w":7,"h":8,"maximized":false}})",
       two},
      {R"({"a":{"x":-1,"y":2,"w":3,"h":4},"b":[5,6,7,8,false]})", {}},         // a member missing
      {R"({"a":{"x":1,"x":1,"y":2,"w":3,"h":4,"maximized":true}})", {}},       // a member twice
      {R"({"a":[5,6,7,8]})", {}},                                               // short array
      {R"({"a":[5,6,-7,8,false]})", {}},                                        // negative size
      {R"({"a":[2147483648,6,7,8,false]})", {}},                                // x past 32 bits
      {R"({"a":[5,6,4294967295,8,false]})", {{"a", {5, 6, 4294967295u, 8, false}}}},
      {R"({"a":[5,6,7,8,0]})", {}},                                             // not a boolean
      {R"({"a":[5.5,6,7,8,false]})", {}},
      {"\xEF\xBB\xBF{}", {}},
      {R"({} x)", {}},
      {"", {}},
      {"{}", {}},
  };
  // An error and an empty object both give an empty map, so a caller cannot tell them apart from
  // the result.
  for (const auto& c : cases) EXPECT_EQ(parse_places(c.text), c.places) << c.text;
}
