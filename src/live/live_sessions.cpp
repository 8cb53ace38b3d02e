#include "live/live_sessions.h"

#include <optional>
#include <utility>

namespace vt::live {

LiveSessions::LiveSessions(std::filesystem::path site_root_, bool suite_)
    : site_root(std::move(site_root_)), suite(suite_) {}

std::vector<std::uint64_t> page_conn_ids_of(LiveSessions& live, std::string_view label) {
  std::vector<std::uint64_t> ids;
  std::lock_guard lock(live.conns_mu);
  for (const auto& [id, conn] : live.conns) {
    if (conn.window == label) ids.push_back(id);
  }
  return ids;
}

void close_page_conn(LiveSessions& live, std::uint64_t id) {
  std::optional<PageConn> gone;
  {
    std::lock_guard lock(live.conns_mu);
    auto it = live.conns.find(id);
    if (it == live.conns.end()) return;
    gone = std::move(it->second);
    live.conns.erase(it);
  }
  // Outside the connection lock: ending the session takes the session lock.
  if (gone->local) end_window_session(live, gone->window);
}

void end_window_session(LiveSessions& live, const std::string& label) {
  std::lock_guard lock(live.sessions_mu);
  live.sessions.erase(label);
}

}  // namespace vt::live
