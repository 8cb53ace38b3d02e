#pragma once
// The running MCP server: its token and session table, shared by the commands and the request
// handling, and the HTTP/1.1 listener on 127.0.0.1 (one Asio thread of its own, every request
// an asynchronous operation on it).
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ai/control.h"
#include "common/result.h"

namespace vt::ai {

class ControlServer : public std::enable_shared_from_this<ControlServer> {
 public:
  using Clock = std::chrono::steady_clock;

  // Binds the first free port of [first, first + count) on 127.0.0.1 and starts serving. Port 0
  // takes an ephemeral port. Fails with "no free port near 47615".
  static Result<std::shared_ptr<ControlServer>> start(std::uint16_t first, int count, std::string token,
                                                      ServerLimits limits, HubLink hub);
  // A server with no listener, for the request pipeline alone.
  static std::shared_ptr<ControlServer> detached(std::uint16_t port, std::string token);

  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  std::uint16_t port() const { return port_; }

  std::string token() const;
  void set_token(std::string token);
  // Whether `presented` is the current token: equal length, then every byte compared with no
  // early exit. An empty token never matches.
  bool token_matches(std::string_view presented) const;

  // The session table (session key -> last seen).
  std::mutex sessions_mu;
  std::map<std::string, Clock::time_point> sessions;
  void clear_sessions();
  bool drop_session(const std::string& key);
  bool has_session(const std::string& key);

  // Closes the listener and the idle connections, and returns once they are closed; requests
  // in flight keep their one answer, then their connection closes. Any thread but the server's.
  void stop();
  // Ends everything now (the process is ending) and waits for the server's thread.
  void halt();

  // How many connections are open; for tests.
  std::size_t open_connections() const;

  struct Net;

 private:
  ControlServer(std::uint16_t port, std::string token);

  std::uint16_t port_ = 0;
  mutable std::mutex token_mu_;
  std::string token_;
  std::unique_ptr<Net> net_;
};

// The exit step, after every server was halted: joins their threads; no server starts after.
void join_control_server_threads();

}  // namespace vt::ai
