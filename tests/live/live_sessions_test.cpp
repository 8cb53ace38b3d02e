#include "live/live_sessions.h"

#include <gtest/gtest.h>

using namespace vt::live;

namespace {
class LiveSessionsTest : public ::testing::Test {
 protected:
  LiveSessions live{"/srv/site", true};
  void add_conn(std::uint64_t id, std::string window, bool local = false) {
    live.conns[id] = PageConn{std::move(window), local};
  }
  void host(std::string window) { live.sessions[std::move(window)] = HostedSession{"cad"}; }
};
}  // namespace

TEST_F(LiveSessionsTest, KeepsWhatSetupGave) {
  EXPECT_EQ(live.site_root, "/srv/site");
  EXPECT_TRUE(live.suite);
  EXPECT_TRUE(live.conns.empty());
  EXPECT_TRUE(live.sessions.empty());
}

TEST_F(LiveSessionsTest, WindowConnectionsAreFoundByExactLabel) {
  add_conn(7, "app-cad-1");
  add_conn(3, "app-cad-1");
  add_conn(5, "app-cad-10");
  add_conn(9, "APP-cad-1");
  EXPECT_EQ(page_conn_ids_of(live, "app-cad-1"), (std::vector<std::uint64_t>{3, 7}));
  EXPECT_TRUE(page_conn_ids_of(live, "main").empty());
}

TEST_F(LiveSessionsTest, ClosingAJoinedConnectionLeavesTheSession) {
  add_conn(1, "app-cad-1");
  host("app-cad-1");
  close_page_conn(live, 1);
  EXPECT_TRUE(live.conns.empty());
  EXPECT_EQ(live.sessions.count("app-cad-1"), 1u);
}

TEST_F(LiveSessionsTest, ClosingTheLocalConnectionEndsTheHostedSession) {
  add_conn(1, "app-cad-1", true);
  add_conn(2, "app-cad-2", true);
  host("app-cad-1");
  host("app-cad-2");
  close_page_conn(live, 1);
  EXPECT_EQ(live.sessions.count("app-cad-1"), 0u);
  EXPECT_EQ(live.sessions.count("app-cad-2"), 1u);
  EXPECT_EQ(live.conns.count(2), 1u);
}

TEST_F(LiveSessionsTest, UnknownIdsAndWindowsChangeNothing) {
  add_conn(1, "app-cad-1", true);
  host("app-cad-1");
  close_page_conn(live, 42);
  end_window_session(live, "app-cad-2");
  EXPECT_EQ(live.conns.size(), 1u);
  EXPECT_EQ(live.sessions.size(), 1u);
  end_window_session(live, "app-cad-1");
  EXPECT_TRUE(live.sessions.empty());
}
