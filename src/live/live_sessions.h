#pragma once
// Live sessions: the shell-wide live state, the session each app window hosts, the page
// connections, and the commands over them. Each command is a plain function over the state,
// the calling window's label and its arguments.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "common/own_threads.h"
#include "common/result.h"
#include "live/relay/relay_stop.h"
#include "live/server/live_server.h"
#include "net/offered_addresses.h"
#include "net/page_queue.h"
#include "platform/mdns.h"
#include "shell/command.h"

namespace vt::live {

struct WindowSession {
  std::optional<std::uint64_t> own_conn;
  std::optional<ServerHandle> server;
  std::string app;
  std::vector<std::string> offers;  // full mDNS service names, in the order offered, each once
  std::shared_ptr<RelayStop> relay_stop;  // the relay client's stop signal, while one runs
};

// A page connection to the window's own session: the server's events and its id there.
struct LocalTarget {
  net::Sender<LiveEvent> events;
  std::uint64_t conn = 0;
  std::shared_ptr<LoopGate> gate;  // lets a send handle its frames on the sending thread
};
// A page connection to another copy's session: the frames its socket task writes.
struct JoinTarget {
  net::Sender<Bytes> frames;
};

struct PageConn {
  using Local = LocalTarget;
  using Join = JoinTarget;
  std::string window;  // only this window may send on it, poll it or close it
  std::shared_ptr<net::PageQueue> queue;
  std::variant<Local, Join> target;
};

struct LiveSessions {
  static constexpr const char* kStateName = "LiveSessions";

  LiveSessions(std::filesystem::path site_folder_, bool suite_);

  const std::filesystem::path site_folder;
  std::atomic<std::uint64_t> next_page_conn{1};

  std::mutex page_conns_mu;
  std::map<std::uint64_t, PageConn> page_conns;

  std::mutex window_sessions_mu;  // taken before page_conns_mu when both are held
  std::map<std::string, WindowSession> window_sessions;
  bool stopping = false;  // the exit came: no session starts any more (under window_sessions_mu)

  std::mutex mdns_mu;
  std::shared_ptr<platform::Mdns> mdns;  // the live mDNS daemon: none until first needed, then kept
  // How that daemon is made, how a browse tells time and which addresses an offer carries; tests
  // replace them.
  std::function<Result<std::shared_ptr<platform::Mdns>>()> make_mdns = platform::avahi_mdns;
  std::function<std::chrono::steady_clock::time_point()> browse_clock = [] { return std::chrono::steady_clock::now(); };
  std::function<std::vector<std::string>()> lan_addrs = net::lan_ipv4_addrs;

  const bool suite;

  // How a session server starts; tests watch or replace it. Runs on the calling thread.
  std::function<Result<ServerHandle>(ServerStart)> start_server = start_live_server;
  // How long an ended session's server runs on.
  std::chrono::milliseconds stop_delay{3000};
  // The threads that stop ended sessions' servers after that delay; the exit cuts it short.
  OwnThreads enders{"vt-live-end"};
};

struct OpenArgs {
  std::string kind;
  std::string url;
  std::string app;
  std::optional<std::uint32_t> schema;
};
// The `args` of an open; errors worded as the dispatcher words a bad argument.
Result<OpenArgs> read_live_open_args(const shell::Json& value);

// The calling window's label, when live commands may run there.
Result<std::string> live_window_gate(bool suite, std::string_view label, bool allow_main);
// Whether the libraries a session's pairing and frames call can be loaded ("error: a live session
// needs …" when one cannot); asked before a session or a connection is made.
Status live_libraries_ready();
// The tablet view header, when it is printable text; accepted and unused.
std::optional<std::string> read_view_header(const std::map<std::string, std::string>& headers);

// The session information of a window, keys in their record order.
shell::OrderedJson live_session_info(LiveSessions& live, const std::string& label);

// Answers later through `reply` when the records are not there yet.
using PollReply = std::function<void(Bytes)>;

// `site_base` is the product website's base address from the account, for relay join URLs.
Result<std::uint64_t> vt_live_open(LiveSessions& live, std::string_view label, const OpenArgs& args,
                                   std::string_view site_base = {});
// Answers a send with the records ready for the page once the session handled its frames (as a
// poll would answer them), or with nothing when none are.
using ReadyAnswer = std::function<void(std::optional<Bytes>)>;
struct SendOptions {
  // Set for a send that takes the reply to its frames with its answer. Asked once every frame is
  // on its way to a local connection's session; what it gives is called exactly once, from
  // whichever thread lets the last frame go. Never asked for a send that fails, has no frame or
  // goes to another copy's session: that send is answered as it returns.
  std::function<ReadyAnswer()> answer_with_ready;
};

Status vt_live_send(LiveSessions& live, std::string_view label, std::optional<std::string_view> id_header,
                    std::span<const std::uint8_t> body, const SendOptions& options = {});
void vt_live_recv(LiveSessions& live, std::string_view label, std::uint64_t id, PollReply reply);
void vt_live_close(LiveSessions& live, std::string_view label, std::uint64_t id);
Result<shell::OrderedJson> vt_live_session(LiveSessions& live, std::string_view label);
Status vt_live_relay_stop(LiveSessions& live, std::string_view label);
Result<Bytes> vt_live_export(LiveSessions& live, std::string_view label);
Result<shell::OrderedJson> vt_live_start_from(LiveSessions& live, std::string_view label,
                                              std::span<const std::uint8_t> bytes);

// The ids of a window's page connections, in id order.
std::vector<std::uint64_t> page_conn_ids_of(LiveSessions& live, std::string_view label);
// Ends one page connection; the window's own local connection ends the session it hosts.
void close_page_conn(LiveSessions& live, std::uint64_t id);
// Ends the session a window hosts: its server stops after the delay, on a short thread.
void end_window_session(LiveSessions& live, const std::string& label);
void delayed_server_stop(std::chrono::milliseconds delay, std::optional<ServerHandle> server,
                         std::shared_ptr<RelayStop> relay_stop);
// The exit: every page connection closes and every hosted session ends as its window's close
// ends it, but their servers stop at once rather than after the delay; returns once every
// server's thread has ended. Later opens are refused.
void stop_live_sessions(LiveSessions& live);

}  // namespace vt::live
