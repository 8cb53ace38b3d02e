// Connections opened, fed and closed from several threads while polls wait and windows are
// destroyed, with a node taking peers meanwhile. Run under the address and thread sanitizers,
// this is where a race or a use after free in the pump and the queues shows.
#include <atomic>
#include <thread>

#include "render_rig.h"

namespace vt::devices::testing {
namespace {

// What the window-destroyed handler does for render nodes.
void destroy_window(RenderNodes& nodes, const std::string& label) {
  stop_advertising(nodes, label);
  for (auto id : render_conn_ids_of(nodes, label)) remove_connection(nodes, id);
}

TEST(RenderStress, ConnectionsComeAndGoWhilePollsWaitAndWindowsAreDestroyed) {
  VT_NEEDS_NAMESPACE();
  auto mdns = std::make_shared<ScriptedMdns>();
  auto nodes = std::make_shared<RenderNodes>(true, scripted_hooks(mdns));
  Peer server({"serve-echo"});
  auto port_line = server.line();
  ASSERT_TRUE(port_line && port_line->starts_with("port ")) << port_line.value_or("(nothing)");
  const auto port = static_cast<std::uint16_t>(std::stoi(port_line->substr(5)));

  // Every poll and accept made must be answered by the end.
  std::mutex mu;
  std::vector<std::future<Bytes>> polls;
  std::vector<std::future<std::optional<std::uint64_t>>> accepts;
  std::atomic<int> connected{0}, echoed{0};

  constexpr int kThreads = 4;
  constexpr int kRounds = 12;
  std::vector<std::thread> workers;
  for (int w = 0; w < kThreads; ++w) {
    workers.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        Page page{nodes, "app-stress-" + std::to_string(w) + "-" + std::to_string(round % 3)};
        auto id = page.connect("127.0.0.1", port);
        if (!id) continue;
        ++connected;
        auto open = page.poll(*id);
        for (int m = 0; m < 5; ++m) (void)page.send(*id, Bytes(static_cast<std::size_t>(1000 * (m + 1) * (w + 1)), 9));
        if (round % 2 == 0) {
          // Read the echoes back while more go out.
          int seen = 0;
          while (seen < 5) {
            auto recs = page.poll(*id);
            if (recs.empty() || recs.back().kind == 2) break;
            seen += static_cast<int>(recs.size());
          }
          if (seen >= 5) ++echoed;
        }
        {
          std::lock_guard lock(mu);
          polls.push_back(page.recv(*id));  // left waiting
        }
        switch (round % 3) {
          case 0: (void)vt_render_close(*nodes, page.label, *id); break;
          case 1: destroy_window(*nodes, page.label); break;
          default: break;  // left open for the final sweep
        }
      }
    });
  }
  // Meanwhile a node takes peers that come and go, and its window is destroyed twice.
  std::thread node_side([&] {
    for (int round = 0; round < 3; ++round) {
      Page page{nodes, "app-node-" + std::to_string(round)};
      auto port_or = vt_render_advertise(nodes, page.label, "7K");
      if (!port_or) continue;
      for (int p = 0; p < 3; ++p) {
        Peer peer({"echo", std::to_string(*port_or)});
        if (peer.line().value_or("") != "open") continue;
        auto f = page.accept();
        auto got = await(f, "accept");
        if (!got) break;
        {
          std::lock_guard lock(mu);
          polls.push_back(page.recv(*got));
        }
        (void)page.send(*got, to_bytes("from the node"));
        if (p == 2) break;  // the window goes with its peer still connected
        (void)vt_render_close(*nodes, page.label, *got);
      }
      {
        std::lock_guard lock(mu);
        accepts.push_back(page.accept());  // answered null as the window goes
      }
      destroy_window(*nodes, page.label);
    }
  });
  for (auto& t : workers) t.join();
  node_side.join();
  for (const char* w : {"0", "1", "2", "3"})
    for (const char* r : {"0", "1", "2"}) destroy_window(*nodes, std::string("app-stress-") + w + "-" + r);

  EXPECT_GT(connected.load(), 0);
  EXPECT_GT(echoed.load(), 0);
  for (auto& f : polls) {
    auto batch = await(f, "a waiting poll");
    auto recs = live::testing::records(batch);
    EXPECT_FALSE(recs.empty());
  }
  for (auto& f : accepts) EXPECT_FALSE(await(f, "a waiting accept"));
  {
    std::lock_guard lock(nodes->conns_mu);
    EXPECT_TRUE(nodes->conns.empty());
  }
  std::lock_guard lock(nodes->node_mu);
  EXPECT_FALSE(nodes->node);
}

}  // namespace
}  // namespace vt::devices::testing
