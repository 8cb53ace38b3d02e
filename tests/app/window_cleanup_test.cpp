/*
 * Checks what app::window_destroyed releases when a window closes: its devices, page connections,
 * session, render connections and offered render node, while those of other windows stay. Each
 * test puts entries straight into the state objects under their own mutexes, closes a window
 * through a helper with a time limit, and reads the states back. Locks held by a test sit in inner
 * blocks, because the next close needs the same mutexes.
 */
#include "app/window_cleanup.h"

#include <gtest/gtest.h>

#include <future>

#include "devices/devices.h"
#include "devices/render_nodes.h"
#include "live/live_sessions.h"
#include "shell/states.h"

using namespace vt;

namespace {

struct Fixture {
  // Keeps the managed objects alive; the three raw pointers below refer to them and are valid only
  // as long as it is.
  shell::StateRegistry reg;
  devices::Devices* devs;
  live::LiveSessions* live;
  devices::RenderNodes* nodes;
  Fixture() {
    devs = &reg.manage(std::make_shared<devices::Devices>());
    live = &reg.manage(std::make_shared<live::LiveSessions>("/site", true));
    nodes = &reg.manage(std::make_shared<devices::RenderNodes>(true));
  }
  // A device open in the given windows; answers its stop flag.
  std::shared_ptr<std::atomic<bool>> open_hid(const std::string& key, std::initializer_list<const char*> windows) {
    std::lock_guard lock(devs->hid->mu);
    auto& e = devs->hid->entries[key];
    // Indexing is enough to record the window, since it inserts a default value for a key that is
    // missing.
    for (const char* w : windows) e.windows[w];
    // The flag is shared, so a test can still read it after the close has erased the entry.
    return e.stop;
  }
};

// Closing must finish even though every operation takes the same locks the walk took.
void destroy_within_a_second(shell::StateRegistry& reg, const std::string& label) {
  // Runs on a thread of its own so that this one is free to time it.
  auto done = std::async(std::launch::async, [&] { app::window_destroyed(reg, label); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(1)), std::future_status::ready) << "deadlock closing " << label;
}

}  // namespace

// Closing the first window leaves the mouse with one window and the knob with none, so only the
// knob's flag is raised and its entry erased. The second close takes the mouse's last window and
// raises its flag too.
TEST(WindowCleanup, ADeviceOpenInTwoWindowsStopsOnlyAfterBothClose) {
  Fixture f;
  auto mouse = f.open_hid("hid:mouse", {"app-oskelt-1", "app-oskelt-2"});
  auto knob = f.open_hid("hid:knob", {"app-oskelt-1"});
  destroy_within_a_second(f.reg, "app-oskelt-1");
  EXPECT_FALSE(mouse->load());
  EXPECT_TRUE(knob->load());
  {
    std::lock_guard lock(f.devs->hid->mu);
    // This count has to come first: the indexing on the next line would create a missing entry and
    // hide its loss.
    ASSERT_EQ(f.devs->hid->entries.count("hid:mouse"), 1u);
    EXPECT_EQ(f.devs->hid->entries["hid:mouse"].windows.count("app-oskelt-1"), 0u);
    EXPECT_EQ(f.devs->hid->entries.count("hid:knob"), 0u);
  }
  destroy_within_a_second(f.reg, "app-oskelt-2");
  EXPECT_TRUE(mouse->load());
}

TEST(WindowCleanup, EachConnectionOfTheWindowIsClosedAndOthersStay) {
  Fixture f;
  {
    std::lock_guard lock(f.live->page_conns_mu);
    auto conn = [](const char* window, bool local) {
      live::PageConn c{window, net::PageQueue::make().second, live::PageConn::Join{}};
      if (local) c.target = live::PageConn::Local{};
      return c;
    };
    // Connections 1 and 2 belong to the closing window, one with a Local target and one with a
    // Join, so both kinds must go. Connection 3 belongs to "main" and must stay.
    f.live->page_conns.emplace(1, conn("app-oskelt-1", true));
    f.live->page_conns.emplace(2, conn("app-oskelt-1", false));
    f.live->page_conns.emplace(3, conn("main", false));
  }
  {
    std::lock_guard lock(f.live->window_sessions_mu);
    live::WindowSession s;
    s.app = "oskelt";
    // The session names connection 1, which is also in page_conns, so the close meets the same
    // connection from two sides.
    s.own_conn = 1;
    f.live->window_sessions["app-oskelt-1"] = std::move(s);
  }
  auto render_conn = [&](const char* window) {
    return *devices::register_connection(*f.nodes, window, {}, std::make_shared<std::atomic<std::size_t>>(0),
                                          nullptr, nullptr);
  };
  render_conn("app-oskelt-1");
  const auto hub_conn = render_conn("main");
  // Held here as well as in the node, so it can be checked after the node has been withdrawn.
  auto stop = std::make_shared<devices::StopSignal>();
  {
    std::lock_guard lock(f.nodes->node_mu);
    f.nodes->node = devices::RenderNode{"main", std::nullopt, stop, nullptr};
  }
  destroy_within_a_second(f.reg, "app-oskelt-1");
  EXPECT_EQ(live::page_conn_ids_of(*f.live, "app-oskelt-1"), std::vector<std::uint64_t>{});
  EXPECT_EQ(live::page_conn_ids_of(*f.live, "main"), std::vector<std::uint64_t>{3});
  {
    std::lock_guard lock(f.live->window_sessions_mu);
    EXPECT_EQ(f.live->window_sessions.count("app-oskelt-1"), 0u);
  }
  EXPECT_EQ(devices::render_conn_ids_of(*f.nodes, "app-oskelt-1"), std::vector<std::uint64_t>{});
  EXPECT_EQ(devices::render_conn_ids_of(*f.nodes, "main"), std::vector<std::uint64_t>{hub_conn});
  {
    std::lock_guard lock(f.nodes->node_mu);
    EXPECT_TRUE(f.nodes->node.has_value()) << "another window's offer was withdrawn";
  }
  EXPECT_FALSE(stop->is_set());
  // The offering window's close withdraws the offer and closes its connections.
  destroy_within_a_second(f.reg, "main");
  EXPECT_TRUE(stop->is_set());
  EXPECT_EQ(devices::render_conn_ids_of(*f.nodes, "main"), std::vector<std::uint64_t>{});
  std::lock_guard lock(f.nodes->node_mu);
  EXPECT_FALSE(f.nodes->node.has_value());
}

// First nothing is managed, then only Devices, so live sessions and render nodes are absent both
// times; the close must still finish.
TEST(WindowCleanup, MissingStatesAreSkipped) {
  shell::StateRegistry reg;
  destroy_within_a_second(reg, "popup-0");
  reg.manage(std::make_shared<devices::Devices>());
  destroy_within_a_second(reg, "popup-0");
}
