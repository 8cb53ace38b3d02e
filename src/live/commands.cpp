#include "live/commands.h"

#include "account/account_state.h"
#include "live/live_mdns.h"
#include "live/live_relay.h"
#include "live/live_sessions.h"
#include "shell/binding.h"
#include "shell/raw_body.h"

namespace vt::live {

using shell::Answer;
using shell::bind_command;
using shell::Call;
using shell::CommandResult;
using shell::Json;
using shell::states;

namespace {

LiveSessions& live() { return states().get<LiveSessions>(); }

CommandResult null_or(const Status& s) {
  if (!s) return err(s.error());
  return Answer(Json(nullptr));
}

CommandResult open(const Call& c) {
  auto args = read_live_open_args(c.args.at("args"));
  if (!args) return std::move(args).take_error();
  const auto* account = states().find<account::Account>();
  auto id = vt_live_open(live(), c.window, *args, account ? std::string_view(account->site_url) : std::string_view());
  if (!id) return std::move(id).take_error();
  return Answer(Json(*id));
}

CommandResult send(const Call& c) {
  read_view_header(c.headers);
  auto id = c.header("x-vt-live");
  auto body = shell::body_bytes(c);
  // The id is judged first, as the page learns of a bad header before a bad body.
  if (!net::parse_connection_id(id)) return err("missing id");
  if (!body) return err("expected bytes");
  // A page with no poll out may take the reply to what it sent with the send's answer: one
  // message less each way, and no wake-up of the main thread of its own for the poll.
  SendOptions options;
  if (c.defer && c.header("x-vt-live-take") == "1")
    options.answer_with_ready = [&c]() -> ReadyAnswer {
      return [done = c.defer()](std::optional<Bytes> ready) {
        done(ready ? Answer(std::move(*ready)) : Answer(Json(nullptr)));
      };
    };
  return null_or(vt_live_send(live(), c.window, id, *body, options));
}

// A poll leaves its answer with the connection's queue: no thread waits for the records.
CommandResult recv(const Call& c) {
  const auto id = c.args.at("id").get<std::uint64_t>();
  if (!c.defer) {
    auto got = std::make_shared<std::optional<Bytes>>();
    vt_live_recv(live(), c.window, id, [got](Bytes b) { *got = std::move(b); });
    if (!*got) return err("error: no record yet");
    return Answer(std::move(**got));
  }
  auto done = c.defer();
  vt_live_recv(live(), c.window, id, [done](Bytes b) { done(Answer(std::move(b))); });
  return Answer(Json(nullptr));
}

CommandResult session_info(const Call& c) {
  auto info = vt_live_session(live(), c.window);
  if (!info) return std::move(info).take_error();
  return Answer(std::move(*info));
}

CommandResult export_state(const Call& c) {
  auto bytes = vt_live_export(live(), c.window);
  if (!bytes) return std::move(bytes).take_error();
  return Answer(std::move(*bytes));
}

// The relay must be the site's own: its base comes from the account state.
CommandResult relay(const Call& c) {
  auto args = read_relay_args(c.args.at("args"));
  if (!args) return std::move(args).take_error();
  const auto* account = states().find<account::Account>();
  return null_or(vt_live_relay(live(), c.window, *args, account ? account->site_url : std::string()));
}

CommandResult start_from(const Call& c) {
  read_view_header(c.headers);
  auto gate = live_window_gate(live().suite, c.window, false);
  if (!gate) return std::move(gate).take_error();
  auto body = shell::body_bytes(c);
  if (!body) return err("expected bytes");
  auto info = vt_live_start_from(live(), c.window, *body);
  if (!info) return std::move(info).take_error();
  return Answer(std::move(*info));
}

// Advertising waits for the daemon's probe and browsing for its time: off the main thread.
CommandResult advertise(const Call& c) {
  auto args = read_ad_args(c.args.at("args"), "vt_live_advertise");
  if (!args) return std::move(args).take_error();
  return shell::answer_off_main(c, [a = *args, w = c.window] { return null_or(vt_live_advertise(live(), w, a)); });
}

CommandResult unadvertise(const Call& c) {
  auto args = read_ad_args(c.args.at("args"), "vt_live_unadvertise");
  if (!args) return std::move(args).take_error();
  return null_or(vt_live_unadvertise(live(), c.window, *args));
}

CommandResult browse(const Call& c) {
  auto args = read_ad_args(c.args.at("args"), "vt_live_browse");
  if (!args) return std::move(args).take_error();
  return shell::answer_off_main(c, [a = *args, w = c.window]() -> CommandResult {
    auto rows = vt_live_browse(live(), w, a);
    if (!rows) return std::move(rows).take_error();
    return Answer(std::move(*rows));
  });
}

}  // namespace

void bind_commands() {
  bind_command("vt_live_open", open);
  // A send only queues its frames and a poll only leaves its answer with the queue: neither
  // waits, so both run where the call arrives instead of paying a hop to a task thread.
  bind_command("vt_live_send", send);
  bind_command("vt_live_recv", recv);
  bind_command("vt_live_close", [](const Call& c) -> CommandResult {
    vt_live_close(live(), c.window, c.args.at("id").get<std::uint64_t>());
    return Answer(Json(nullptr));
  });
  bind_command("vt_live_session", session_info);
  bind_command("vt_live_relay", relay);
  bind_command("vt_live_relay_stop", [](const Call& c) { return null_or(vt_live_relay_stop(live(), c.window)); });
  bind_command("vt_live_advertise", advertise);
  bind_command("vt_live_unadvertise", unadvertise);
  bind_command("vt_live_browse", browse);
  bind_command("vt_live_export", export_state);
  bind_command("vt_live_start_from", start_from);
}

}  // namespace vt::live
