/*
 * Reads a page's relay arguments and starts the relay client of the window's hosted session. The
 * parsed url and ticket pass the window gate, library, address and ticket checks before the
 * session table is locked and a server looked for. The client is given that server's events and
 * connection counter, and a stop flag that stays in the WindowSession, where a later start, a stop
 * command or the session's end finds and sets it.
 */
#include "live/live_relay.h"

#include "live/relay_url.h"
#include "shell/dispatcher.h"

namespace vt::live {

using shell::Json;

namespace {

std::string relay_arg_error(std::string_view detail) { return shell::invalid_args_text("vt_live_relay", "args", detail); }

}  // namespace

Result<RelayArgs> read_relay_args(const Json& value) {
  const char* fields[] = {"url", "ticket"};
  const Json* values[2] = {nullptr, nullptr};
  if (value.is_array()) {
    if (value.size() > 2)
      return err(relay_arg_error("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array"));
    if (value.size() < 2)
      return err(relay_arg_error("invalid length " + std::to_string(value.size()) + ", expected struct RelayArgs with 2 elements"));
    values[0] = &value[0];
    values[1] = &value[1];
  } else if (value.is_object()) {
    // Only the two names are looked up, so extra keys are ignored, and a missing url is reported
    // before a missing ticket.
    for (int i = 0; i < 2; ++i) {
      auto it = value.find(fields[i]);
      if (it == value.end()) return err(relay_arg_error(std::string("missing field `") + fields[i] + "`"));
      values[i] = &*it;
    }
  } else {
    return err(relay_arg_error(*shell::conversion_error(shell::commands::ArgType::Record, value, "RelayArgs")));
  }
  for (const Json* v : values)
    if (auto why = shell::conversion_error(shell::commands::ArgType::Text, *v)) return err(relay_arg_error(*why));
  return RelayArgs{values[0]->get<std::string>(), values[1]->get<std::string>()};
}

Status relay_start(LiveSessions& live, std::string_view label_in, const RelayArgs& args, std::string_view site_base,
                   const RelayDelays& delays) {
  auto label = live_window_gate(live.suite, label_in, false);
  if (!label) return std::move(label).take_error();
  if (auto ready = live_libraries_ready(); !ready) return ready;
  if (!relay_url_room(args.url, site_base, "host")) return err("not_allowed: not the site's relay");
  if (args.ticket.empty() || args.ticket.size() > kRelayTicketMax) return err("error: bad ticket");

  // Held to the end: `ws` refers into the map, and ending the session erases that entry under this
  // same lock.
  std::lock_guard lock(live.window_sessions_mu);
  auto it = live.window_sessions.find(*label);
  if (it == live.window_sessions.end() || !it->second.server) return err("error: no session in this window");
  WindowSession& ws = it->second;
  // Must come before the slot is overwritten below: dropping the old flag unset would leave the
  // earlier client running with no way here to stop it.
  if (auto old = std::move(ws.relay_stop)) old->store(true);
  auto stop = std::make_shared<RelayStop>();
  RelayTask task{args.url, args.ticket, stop, ws.server->events, ws.server->next_conn, delays};
  // Spawned under the lock, so two starts in one window leave one live signal.
  spawn_relay_client(ws.server->runtime, std::move(task));
  ws.relay_stop = std::move(stop);
  return {};
}

}  // namespace vt::live
