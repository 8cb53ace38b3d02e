/*
 * Opens, feeds, polls and closes the page connections of app windows, and runs the session server
 * a window may host. A local open starts or reuses the window's server and registers a connection
 * there, while a join hands a socket task the far ends of its channels; both leave an entry in
 * page_conns that send, recv and close find by id and window. Closing the connection recorded as
 * own_conn ends the hosted session, and its server is stopped later on a thread of `enders`. Slow
 * or re-entrant work mostly runs on copies taken out of the maps, after the lock is released.
 */
#include "live/live_sessions.h"

#include <system_error>
#include <thread>
#include <utility>

#include "live/join_conn.h"
#include "live/live_mdns.h"
#include "live/server/page_transport.h"
#include "live/session/session.h"
#include "net/io_thread.h"
#include "net/offered_addresses.h"
#include "platform/library_gate.h"
#include "shell/dispatcher.h"
#include "shell/windows.h"

namespace vt::live {

using shell::Json;
using shell::OrderedJson;

LiveSessions::LiveSessions(std::filesystem::path site_folder_, bool suite_)
    : site_folder(std::move(site_folder_)), suite(suite_) {}

namespace {

std::string arg_error(std::string_view detail) { return shell::invalid_args_text("vt_live_open", "args", detail); }

// A fresh open and a start from exported state both build their config here, so they run under the
// same limits.
SessionConfig config_for(std::string app, std::uint32_t schema) {
  SessionConfig c;
  c.app = std::move(app);
  c.people_limit = 20;
  c.log_limit = 10000;
  c.schema = schema;
  return c;
}

// `imported` is empty for a fresh session; vt_live_start_from passes the state it read.
ServerStart start_for(LiveSessions& live, SessionConfig config, std::optional<Value> imported) {
  ServerStart s;
  s.config = std::move(config);
  s.site_folder = live.site_folder;
  s.imported_state = std::move(imported);
  return s;
}

// A socket to another copy's session; it never touches the window's own session.
Result<std::uint64_t> open_join(LiveSessions& live, const std::string& label, std::uint64_t id, const std::string& url,
                                std::string_view site_base, net::Sender<net::PageRecord> page_tx,
                                std::shared_ptr<net::PageQueue> queue) {
  // Checked first, so a refused address starts no socket task and leaves no entry in page_conns.
  if (!join_url_accepted(url, site_base)) return err("not_allowed: not a live session's address");
  net::IoThread* io = nullptr;
  // A std::system_error from getting the I/O thread becomes the open's error text rather than
  // leaving this function as an exception.
  try {
    io = &net::join_io();
  } catch (const std::system_error& e) {
    return err(std::string("error: ") + e.what());
  }
  auto [frames_tx, frames_rx] = net::make_channel<Bytes>();
  // The task gets the sending end of the page's queue and the receiving end of the frame channel;
  // the entry below keeps the opposite ends. The flow is taken here because `queue` is moved into
  // that entry next.
  join_conn_task(io->executor(), url, std::move(page_tx), std::move(frames_rx), join_ws_options(), queue->flow());
  std::lock_guard lock(live.page_conns_mu);
  live.page_conns.insert_or_assign(id, PageConn{label, std::move(queue), PageConn::Join{std::move(frames_tx)}});
  return id;
}

}  // namespace

Result<OpenArgs> read_live_open_args(const Json& value) {
  if (!value.is_object()) return err(arg_error(*shell::conversion_error(shell::commands::ArgType::Record, value, "OpenArgs")));
  OpenArgs out;
  // Gives the reason for a refusal, or nothing on success. A missing optional key leaves `into`
  // empty; a key that is present must pass the Text check whatever its value.
  auto text = [&](const char* key, std::string& into, bool required) -> std::optional<std::string> {
    auto it = value.find(key);
    if (it == value.end()) {
      if (required) return std::string("missing field `") + key + "`";
      return std::nullopt;
    }
    if (auto why = shell::conversion_error(shell::commands::ArgType::Text, *it)) return why;
    into = it->get<std::string>();
    return std::nullopt;
  };
  if (auto why = text("kind", out.kind, true)) return err(arg_error(*why));
  if (auto why = text("url", out.url, false)) return err(arg_error(*why));
  if (auto why = text("app", out.app, false)) return err(arg_error(*why));
  // Unlike the text fields, a null schema counts as absent, and vt_live_open then uses 1.
  if (auto it = value.find("schema"); it != value.end() && !it->is_null()) {
    if (auto why = shell::conversion_error(shell::commands::ArgType::U32, *it)) return err(arg_error(*why));
    out.schema = it->get<std::uint32_t>();
  }
  return out;
}

Status live_libraries_ready() {
  auto ready = platform::need_libraries({platform::kSodiumLibrary, platform::kCryptoLibrary}, "a live session");
  if (!ready) return err("error: " + ready.error());
  return {};
}

// Gives back an owned copy of the label, or the refusal. With `allow_main` false, "app-notes"
// passes and "main" is refused; with it true both pass. Outside the suite every label is refused
// before it is looked at.
Result<std::string> live_window_gate(bool suite, std::string_view label, bool allow_main) {
  if (!suite) return err("off: not the suite");
  if ((label.size() >= 4 && label.starts_with("app-")) || (allow_main && label == "main")) return std::string(label);
  return err("not_allowed: app windows only");
}

// The lookup is for the lower-case name, so the map's keys must be in lower case already. An empty
// value comes back as empty text, not as absent.
std::optional<std::string> read_view_header(const std::map<std::string, std::string>& headers) {
  auto it = headers.find("x-vt-view");
  if (it == headers.end()) return std::nullopt;
  for (char ch : it->second) {
    auto c = static_cast<unsigned char>(ch);
    // Tab and 0x20 to 0x7E pass; one other byte, such as 0x7F or 0xC3, makes the whole header
    // count as absent.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return it->second;
}

// Takes window_sessions_mu itself, so a caller must have released it: the mutex is not recursive.
// Without a running server the port is 0 and the address list and app are empty.
OrderedJson live_session_info(LiveSessions& live, const std::string& label) {
  OrderedJson j;
  std::lock_guard lock(live.window_sessions_mu);
  auto it = live.window_sessions.find(label);
  const bool running = it != live.window_sessions.end() && it->second.server.has_value();
  j["running"] = running;
  j["port"] = running ? it->second.server->port() : 0;
  j["addrs"] = running ? OrderedJson(net::lan_ipv4_addrs()) : OrderedJson::array();
  j["app"] = running ? it->second.app : std::string();
  return j;
}

Result<std::uint64_t> vt_live_open(LiveSessions& live, std::string_view label_in, const OpenArgs& args,
                                   std::string_view site_base) {
  auto label = live_window_gate(live.suite, label_in, false);
  if (!label) return std::move(label).take_error();
  if (auto ready = live_libraries_ready(); !ready) return std::move(ready).take_error();
  const std::string slug = shell::window_app_slug(*label).value_or("");
  // Taken before the kind is checked, so a refused open leaves a gap in the ids. The counter only
  // goes up, so an old id does not come to mean a newer connection.
  const std::uint64_t id = live.next_page_conn.fetch_add(1);
  auto [page_tx, queue] = net::PageQueue::make();
  if (args.kind != "local" && args.kind != "join") return err("error: kind is local or join");
  if (args.kind == "join") return open_join(live, *label, id, args.url, site_base, std::move(page_tx), std::move(queue));
  // An empty app stands for the window's own; a named one must equal the slug from the window's
  // label.
  if (!args.app.empty() && args.app != slug) return err("not_allowed: another app's session");

  ServerHandle server;
  {
    std::lock_guard lock(live.window_sessions_mu);
    // Read under the lock stop_live_sessions sets it under, which stays held until the server is
    // stored: a session is either in the map when the exit lists it or refused here.
    if (live.stopping) return err("error: the program is ending");
    WindowSession& ws = live.window_sessions[*label];
    // own_conn may name a connection already erased from page_conns, so only one still in that map
    // makes the window busy. This nests the two locks in their required order, window_sessions_mu
    // first.
    if (ws.own_conn) {
      std::lock_guard conns(live.page_conns_mu);
      if (live.page_conns.contains(*ws.own_conn)) return err("busy: this window already has a session");
    }
    // A server already here, for instance from vt_live_start_from, is reused, and the schema in
    // the arguments then has no effect. A failed start leaves the entry without a server, so
    // lookups must test `server` as well as the entry.
    if (!ws.server) {
      auto started = live.start_server(start_for(live, config_for(slug, args.schema.value_or(1)), std::nullopt));
      if (!started) return err("error: " + started.error());
      ws.server = std::move(*started);
      ws.app = slug;
    }
    ws.own_conn = id;
    // A copy of the handle, so the connection can be registered after the lock is released.
    server = *ws.server;
  }
  ConnEnds ends = register_local_conn(server);
  // Sent before the pump is given page_tx, so the open record goes ahead of whatever the session
  // sends.
  page_tx.send(net::PageRecord::open());
  local_conn_pump(std::move(ends.out), std::move(page_tx));
  std::lock_guard lock(live.page_conns_mu);
  live.page_conns.insert_or_assign(id, PageConn{*label, std::move(queue), PageConn::Local{std::move(ends.events), ends.conn, std::move(ends.gate)}});
  return id;
}

namespace {

// Rides with a send's last frame; on its release, wherever that happens, answers the send with
// the records then ready.
struct AnswerWithReady {
  std::shared_ptr<net::PageQueue> queue;
  ReadyAnswer answer;
  AnswerWithReady(std::shared_ptr<net::PageQueue> q, ReadyAnswer a) : queue(std::move(q)), answer(std::move(a)) {}
  // The destructor gives the answer, so a copy would answer the same send a second time.
  AnswerWithReady(const AnswerWithReady&) = delete;
  AnswerWithReady& operator=(const AnswerWithReady&) = delete;
  ~AnswerWithReady() {
    if (!answer) return;
    try {
      answer(queue ? queue->take_ready() : std::nullopt);
    } catch (...) {
      // Nothing may leave a destructor; the page's next poll finds the records.
    }
  }
};

}  // namespace

// Splits the body into frames and forwards each to the connection's target. An id that belongs to
// another window gets the same error as an unknown one. If the split fails after some frames were
// cut, those still go out, the last without the answer, and the split's error is returned.
Status vt_live_send(LiveSessions& live, std::string_view label, std::optional<std::string_view> id_header,
                    std::span<const std::uint8_t> body, const SendOptions& options) {
  auto id = net::parse_connection_id(id_header);
  if (!id) return err("missing id");
  std::unique_lock lock(live.page_conns_mu);
  auto it = live.page_conns.find(*id);
  if (it == live.page_conns.end() || it->second.window != label) return err("closed: no such connection");
  const PageConn& pc = it->second;
  const auto* local = std::get_if<PageConn::Local>(&pc.target);
  // A forward to a server or socket that went is dropped without a word. A local frame waits for
  // the next one, so that the last can carry the send's answer. An idle session handles a local frame on
  // this thread, so its reply is in the page's queue (or the send's answer) on return.
  std::optional<LiveEvent> held;
  Status split = net::split_send_batch(body, [&](std::span<const std::uint8_t> frame) {
    if (!local) return (void)std::get<PageConn::Join>(pc.target).frames.send(Bytes(frame.begin(), frame.end()));
    // With frames A, B and C, A is held first, B's arrival sends A, C's arrival sends B, and C is
    // still held after the split. That one alone carries the answer.
    if (held) send_frame_to_loop(local->events, local->gate, std::move(*held));
    held = LiveEvent::frame(local->conn, Bytes(frame.begin(), frame.end()), true);
  });
  if (held) {
    if (split && options.answer_with_ready)
      held->after = std::make_shared<AnswerWithReady>(pc.queue, options.answer_with_ready());
    // Unlocked: a session that went drops the frame at once, and the answer then goes from here.
    net::Sender<LiveEvent> events = local->events;
    // Both are copied because `pc` and `local` point into page_conns, and another thread may erase
    // the entry once the lock is released.
    std::shared_ptr<LoopGate> gate = local->gate;
    lock.unlock();
    send_frame_to_loop(events, gate, std::move(*held));
  }
  return split;
}

// Replies at once with a "gone" close batch when the id is unknown or belongs to another window,
// so the page is not left waiting. Otherwise the shared queue pointer keeps the queue alive
// through the poll, even if the connection is closed meanwhile, and the poll runs without the
// lock.
void vt_live_recv(LiveSessions& live, std::string_view label, std::uint64_t id, PollReply reply) {
  std::shared_ptr<net::PageQueue> queue;
  {
    std::lock_guard lock(live.page_conns_mu);
    auto it = live.page_conns.find(id);
    if (it != live.page_conns.end() && it->second.window == label) queue = it->second.queue;
  }
  if (!queue) return reply(net::close_batch("gone"));
  queue->poll(std::move(reply));
}

// Does the ownership check that close_page_conn leaves to its callers. The lock is released in
// between, which is harmless: if another thread closes the id first, close_page_conn finds nothing
// and returns.
void vt_live_close(LiveSessions& live, std::string_view label, std::uint64_t id) {
  {
    std::lock_guard lock(live.page_conns_mu);
    auto it = live.page_conns.find(id);
    if (it == live.page_conns.end() || it->second.window != label) return;
  }
  close_page_conn(live, id);
}

Result<OrderedJson> vt_live_session(LiveSessions& live, std::string_view label_in) {
  auto label = live_window_gate(live.suite, label_in, false);
  if (!label) return std::move(label).take_error();
  return live_session_info(live, *label);
}

// Moves the stop flag out under the lock and sets it afterwards, leaving the session and its
// server running. With no session or no relay it still succeeds.
Status vt_live_relay_stop(LiveSessions& live, std::string_view label_in) {
  auto label = live_window_gate(live.suite, label_in, false);
  if (!label) return std::move(label).take_error();
  std::shared_ptr<RelayStop> stop;
  {
    std::lock_guard lock(live.window_sessions_mu);
    auto it = live.window_sessions.find(*label);
    if (it != live.window_sessions.end()) stop = std::move(it->second.relay_stop);
  }
  if (stop) stop->store(true);
  return {};
}

Result<Bytes> vt_live_export(LiveSessions& live, std::string_view label_in) {
  auto label = live_window_gate(live.suite, label_in, false);
  if (!label) return std::move(label).take_error();
  std::optional<ServerHandle> server;
  {
    std::lock_guard lock(live.window_sessions_mu);
    auto it = live.window_sessions.find(*label);
    // Copied so that the export runs without the lock and does not hold up other windows'
    // commands.
    if (it != live.window_sessions.end()) server = it->second.server;
  }
  if (!server) return err("error: no session in this window");
  auto state = export_from(*server);
  if (!state) return std::move(state).take_error();
  Bytes out;
  encode_value(*state, out);
  return out;
}

Result<OrderedJson> vt_live_start_from(LiveSessions& live, std::string_view label_in,
                                       std::span<const std::uint8_t> bytes) {
  auto label = live_window_gate(live.suite, label_in, false);
  if (!label) return std::move(label).take_error();
  if (auto ready = live_libraries_ready(); !ready) return std::move(ready).take_error();
  const std::string slug = shell::window_app_slug(*label).value_or("");
  auto start = read_start_state(bytes, slug);
  if (!start) return std::move(start).take_error();
  {
    // An early refusal that saves starting a server for nothing. The server is then started
    // without the lock, so both this and `stopping` must be tested again before it is stored.
    std::lock_guard lock(live.window_sessions_mu);
    auto it = live.window_sessions.find(*label);
    if (it != live.window_sessions.end() && it->second.server) return err("busy: this window already has a session");
  }
  auto started = live.start_server(start_for(live, config_for(slug, start->schema), std::move(start->state)));
  if (!started) return err("error: " + started.error());
  {
    std::lock_guard lock(live.window_sessions_mu);
    if (live.stopping) {
      started->events.send(LiveEvent::stop());
      return err("error: the program is ending");
    }
    WindowSession& ws = live.window_sessions[*label];
    if (ws.server) {
      // Another server came to this window while this one started: it stays, the new one stops.
      started->events.send(LiveEvent::stop());
      return err("busy: this window already has a session");
    }
    // own_conn stays unset: the window's next local open finds this server and makes its
    // connection the owner.
    ws.server = std::move(*started);
    ws.app = slug;
  }
  return live_session_info(live, *label);
}

// A snapshot: an id may be closed before the caller uses it, and close_page_conn ignores an id
// that is gone.
std::vector<std::uint64_t> page_conn_ids_of(LiveSessions& live, std::string_view label) {
  std::vector<std::uint64_t> ids;
  std::lock_guard lock(live.page_conns_mu);
  for (const auto& [id, conn] : live.page_conns)
    if (conn.window == label) ids.push_back(id);
  return ids;
}

void close_page_conn(LiveSessions& live, std::uint64_t id) {
  std::optional<PageConn> gone;
  {
    std::lock_guard lock(live.page_conns_mu);
    auto it = live.page_conns.find(id);
    if (it == live.page_conns.end()) return;
    // Moved out so that the connection's ends are destroyed at the end of the function, outside
    // the lock. page_conns_mu is also released before window_sessions_mu is taken below, as
    // nesting them this way round could deadlock with vt_live_open.
    gone = std::move(it->second);
    live.page_conns.erase(it);
  }
  if (auto* local = std::get_if<PageConn::Local>(&gone->target)) {
    local->events.send(LiveEvent::closed(local->conn));
    bool own = false;
    {
      std::lock_guard lock(live.window_sessions_mu);
      auto it = live.window_sessions.find(gone->window);
      // Tested only now because an open may have come in since the erase. Say 5 was closed and a
      // new open made 6 the owner: 5 no longer matches, and the session goes on for 6.
      own = it != live.window_sessions.end() && it->second.own_conn == id;
    }
    if (own) end_window_session(live, gone->window);
  }
  // Dropping the connection's ends lets a waiting poll answer once the producer stops.
}

// Blocks the calling thread for `delay`, then stops the relay before the server. Either may be
// absent. end_window_session passes zero, having done its waiting in `enders`, where the exit can
// cut it short.
void delayed_server_stop(std::chrono::milliseconds delay, std::optional<ServerHandle> server,
                         std::shared_ptr<RelayStop> relay_stop) {
  std::this_thread::sleep_for(delay);
  if (relay_stop) relay_stop->store(true);
  if (server) server->events.send(LiveEvent::stop());
}

void end_window_session(LiveSessions& live, const std::string& label) {
  std::optional<WindowSession> ended;
  {
    std::lock_guard lock(live.window_sessions_mu);
    auto it = live.window_sessions.find(label);
    if (it == live.window_sessions.end()) return;
    ended = std::move(it->second);
    // The entry goes at once, so the window can host a new session while the old server runs out
    // its delay, 3000 ms by default.
    live.window_sessions.erase(it);
  }
  // The window's offers go at once; the server lingers for joiners on their way out.
  if (!ended->offers.empty())
    if (auto mdns = live_mdns_if_any(live))
      for (const auto& name : ended->offers) mdns->unregister(name);
  if (!ended->server && !ended->relay_stop) return;
  // Shared so that the thread's closure and the fallback below reach the same handle. Whichever
  // runs moves it out, so no spare copy stays behind in the closure.
  auto server = std::make_shared<std::optional<ServerHandle>>(std::move(ended->server));
  auto relay_stop = ended->relay_stop;
  const bool started = live.enders.start([&enders = live.enders, delay = live.stop_delay, server, relay_stop] {
    // The exit wakes it early: nothing is left to linger for.
    enders.sleep_for(delay);
    delayed_server_stop(std::chrono::milliseconds(0), std::move(*server), relay_stop);
  });
  // No thread for the delay, or the program is ending: stop now rather than never.
  if (!started) delayed_server_stop(std::chrono::milliseconds(0), std::move(*server), std::move(relay_stop));
}

void stop_live_sessions(LiveSessions& live) {
  // Ids are collected first because close_page_conn takes the same mutex and erases from the map
  // being walked.
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(live.page_conns_mu);
    for (const auto& [id, conn] : live.page_conns) ids.push_back(id);
  }
  for (auto id : ids) close_page_conn(live, id);
  std::vector<std::string> labels;
  {
    std::lock_guard lock(live.window_sessions_mu);
    // Set in the same locked step that lists the sessions, so none can be added after the list is
    // made.
    live.stopping = true;
    for (const auto& [label, ws] : live.window_sessions) labels.push_back(label);
  }
  // Covers sessions that closing the connections did not end, such as one started from exported
  // state that no page has opened yet.
  for (const auto& label : labels) end_window_session(live, label);
  // Wakes the delayed stops: each stops its relay, then its server, and its handle's last copy
  // joins the server's thread.
  live.enders.stop();
  std::shared_ptr<platform::Mdns> mdns;
  {
    std::lock_guard lock(live.mdns_mu);
    // Taken only after the sessions have ended, since ending them withdraws their offers through
    // this daemon. The local pointer lets go of it after mdns_mu is released.
    mdns = std::move(live.mdns);
  }
}

}  // namespace vt::live
