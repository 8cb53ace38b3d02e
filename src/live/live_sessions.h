#pragma once
// Live sessions: the page connections of each window and the session a window hosts.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vt::live {

struct PageConn {
  std::string window;  // label of the owning window
  bool local = false;  // a connection to the window's own hosted session
};

struct HostedSession {
  std::string app;
};

struct LiveSessions {
  static constexpr const char* kStateName = "LiveSessions";

  LiveSessions(std::filesystem::path site_root_, bool suite_);

  const std::filesystem::path site_root;  // what the session's LAN server serves to joiners
  const bool suite;

  std::mutex conns_mu;
  std::map<std::uint64_t, PageConn> conns;

  std::mutex sessions_mu;
  std::map<std::string, HostedSession> sessions;  // by hosting window's label
};

// The ids of a window's page connections, in id order.
std::vector<std::uint64_t> page_conn_ids_of(LiveSessions& live, std::string_view label);
// Forgets a page connection; the window's own local connection ends the session it hosts.
// An unknown id does nothing.
void close_page_conn(LiveSessions& live, std::uint64_t id);
// Ends the session the window hosts, if any.
void end_window_session(LiveSessions& live, const std::string& label);

}  // namespace vt::live
