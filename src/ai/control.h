#pragma once
// The local MCP server's state: the run's token, the running server, and the reply slots of
// requests handed to the hub page. The hub page alone drives it, through the commands below.
//
// Lock order: `server_mu` first; while holding it, `token_mu` or one of the server's own locks.
// Request handling takes only the server's token and session locks (one at a time) and the
// reply-slot lock, never `server_mu`.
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

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "platform/shell_app.h"
#include "shell/command.h"

namespace vt::shell {
class WindowHost;
struct Suite;
}  // namespace vt::shell

namespace vt::ai {

using Json = nlohmann::json;
using shell::CommandResult;

inline constexpr std::uint16_t kFirstControlPort = 47615;
inline constexpr int kControlPortCount = 20;

// What came back from the hub for one message: its answer, the page's null, or nothing at all
// (no hub window, or nothing within the wait).
struct HubResult {
  enum class Kind { Answer, Null, None };
  Kind kind = Kind::None;
  Json answer;
  static HubResult none() { return {}; }
  static HubResult null() { return {Kind::Null, nullptr}; }
  static HubResult of(Json a) { return {Kind::Answer, std::move(a)}; }
};

// Runs a script in the hub window. `done(true)` once the window "main" took it, `done(false)`
// when there is none; it may be called on any thread.
using HubRunner = std::function<void(std::string script, std::function<void(bool)> done)>;
// The hub runner over a window layer: the evaluation goes to the main thread from a worker, so
// the server's thread never waits for the main loop.
HubRunner hub_runner(shell::WindowHost& host);

// Hands a call to the hub window's page over the web-process extension, with no script run
// and the page's answer coming back with it; `done` runs once, on the main thread. Any thread.
using HubCaller = std::function<void(platform::PageCall call, std::function<void(platform::PageAnswer)> done)>;
HubCaller hub_caller(shell::WindowHost& host);

// The reply slots: slot id -> where the answer goes, and the id of the message handed over
// (the answer of a page without a listener carries it, so that the client can match it).
struct ReplySlots {
  struct Slot {
    std::function<void(HubResult)> deliver;
    Json message_id;
  };
  std::mutex mu;
  std::map<std::uint64_t, Slot> slots;
  std::atomic<std::uint64_t> next_id{0};

  std::optional<Slot> take(std::uint64_t id);
  std::size_t size();
};

// Server limits; the tests shorten them.
struct ServerLimits {
  std::size_t head_bytes = 16 * 1024;
  std::size_t body_bytes = 4'194'304;
  std::chrono::milliseconds head_time{10'000};
  std::chrono::milliseconds body_time{30'000};
  std::chrono::milliseconds idle_time{60'000};
  std::chrono::milliseconds write_time{30'000};
  std::chrono::milliseconds hub_wait{120'000};
  std::chrono::milliseconds drain_time{500};
  // How long a connection may stay open before it sent the valid token, from its accept.
  std::chrono::milliseconds unauthorised_time{5'000};
  std::size_t max_connections = 64;
  // At the limit a newcomer takes the place of a connection that has not sent the valid token,
  // once that one had this long since its accept: one that sent only part of a head, or was
  // refused, and one that sent nothing yet.
  std::chrono::milliseconds place_grace{20};
  std::chrono::milliseconds first_bytes_grace{1'000};
};

// How a running server reaches the hub: `forward` opens a slot and hands the message over,
// answering the slot id; `done` is called at most once unless `drop` removed the slot first.
struct HubLink {
  std::function<std::uint64_t(const Json& message, const std::string& key, std::function<void(HubResult)> done)>
      forward;
  std::function<void(std::uint64_t)> drop;
};

class ControlServer;

struct Control {
  static constexpr const char* kStateName = "Control";
  Control();
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  std::mutex server_mu;
  std::shared_ptr<ControlServer> server;
  std::mutex token_mu;
  std::optional<std::string> token;
  std::shared_ptr<ReplySlots> reply_slots = std::make_shared<ReplySlots>();

  // Where hand-overs go; the program's window layer unless a test sets another. A hand-over
  // takes `page` first and the script `hub` runs only when the page could not take the call.
  HubRunner hub;
  HubCaller page;
  // The ports tried at start (a test may take port 0, an ephemeral one, instead).
  std::uint16_t first_port = kFirstControlPort;
  int port_count = kControlPortCount;
  ServerLimits limits;
};

// 32 random bytes in URL-safe Base64 without padding: 43 characters.
std::string new_control_token();

// The discovery file: VELTRANE_CONNECT_FILE when absolute, else "Veltrane Brevan/connect.json"
// under the config folder; none when neither can be had.
std::optional<std::filesystem::path> connect_file_path();
// The compact record {pid, startedAt, token, url}, keys sorted.
std::string connect_file_text(const std::string& url, const std::string& token, long long pid,
                              std::int64_t started_at_ms);
// Writes connect.json (0600, missing folders 0700); every failure is silent.
void write_connect_file(const std::string& url, const std::string& token);

// The exit step: the running server ends (its connections closed) and its thread is joined.
void stop_control(Control& control);

// The answer of vt_control_start and vt_control_server: port, running, token, url, in order.
shell::OrderedJson control_server_info(const ControlServer& server);

// The hand-over: takes the next slot id, files the slot, and runs the hook in the hub window.
// `done` gets the hub's result once; with no hub window it gets none at once.
std::uint64_t forward_to_hub(Control& control, const Json& message, const std::string& key,
                             std::function<void(HubResult)> done);
// Removes a slot whose hand-over ended, so that a late reply finds nothing.
void drop_reply_slot(Control& control, std::uint64_t id);
// The script evaluated in the hub for one hand-over.
std::string hub_script(std::uint64_t id, const Json& message, const std::string& key);
// The hub page's answer to a hook call, from `window`: the body of the vt_control_reply the page
// would otherwise have invoked, read and checked as that invoke's body would be; a body that
// fails is dropped, as the invoke would have been refused.
void page_reply(ReplySlots& slots, const std::string& window, const std::string& text);

// The commands. All but vt_control_reply pass the hub gate first.
CommandResult vt_control_start(Control& control, const shell::Suite& suite, const std::string& caller);
CommandResult vt_control_stop(Control& control, const shell::Suite& suite, const std::string& caller);
CommandResult vt_control_server(Control& control, const shell::Suite& suite, const std::string& caller);
CommandResult vt_control_new_token(Control& control, const shell::Suite& suite, const std::string& caller);
CommandResult vt_control_drop_session(Control& control, const shell::Suite& suite, const std::string& caller,
                                      const std::string& id);
CommandResult vt_control_reply(Control& control, const std::string& caller, std::uint64_t id, const Json& answer,
                               bool missing);

}  // namespace vt::ai
