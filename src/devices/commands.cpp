#include "devices/commands.h"

#include "devices/devices.h"
#include "devices/hid.h"
#include "devices/live_net_sockets.h"
#include "devices/plc.h"
#include "devices/machines.h"
#include "devices/render_args.h"
#include "devices/render_browse.h"
#include "devices/render_connections.h"
#include "devices/render_offer.h"
#include "devices/midi.h"
#include "devices/mtconnect.h"
#include "devices/scanners.h"
#include "shell/binding.h"
#include "shell/raw_body.h"
#include "shell/window_state.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace vt::devices {

using shell::bind_command;
using shell::Call;
using shell::states;
using shell::text_arg;

namespace {

using Completion = std::function<void(shell::CommandResult)>;

// A command that waits on the network (a long poll, an accept, a connect) leaves its completion
// with what it waits on and holds no thread. Outside the dispatcher it answers what it has now.
shell::CommandResult answer_later(const Call& c, const std::function<void(Completion)>& start) {
  if (!c.defer) {
    auto got = std::make_shared<std::optional<shell::CommandResult>>();
    start([got](shell::CommandResult r) { *got = std::move(r); });
    if (!*got) return err("error: no answer yet");
    return std::move(**got);
  }
  start(c.defer());
  return shell::Json(nullptr);
}

shell::CommandResult null_or(const Status& s) {
  if (!s) return err(s.error());
  return shell::Json(nullptr);
}

void bind_render_commands() {
  auto nodes = [] { return states().shared<RenderNodes>(); };
  auto id_of = [](const Call& c) { return c.args.at("id").get<std::uint64_t>(); };
  bind_command("vt_render_advertise", [nodes](const Call& c) -> shell::CommandResult {
    auto tag = read_ad_args(c.args.at("args"));
    if (!tag) return std::move(tag).take_error();
    auto port = vt_render_advertise(nodes(), c.window, *tag);
    if (!port) return std::move(port).take_error();
    shell::OrderedJson answer;
    answer["port"] = *port;
    return answer;
  });
  bind_command("vt_render_accept", [nodes](const Call& c) {
    return answer_later(c, [&](Completion done) {
      vt_render_accept(*nodes(), c.window, [done](Result<std::optional<std::uint64_t>> id) {
        if (!id) return done(std::move(id).take_error());
        done(*id ? shell::Json(**id) : shell::Json(nullptr));
      });
    });
  });
  bind_command("vt_render_unadvertise",
               [nodes](const Call& c) { return null_or(vt_render_unadvertise(*nodes(), c.window)); });
  // The browse listens up to 5 s: on the blocking pool.
  bind_command("vt_render_browse", [nodes](const Call& c) -> shell::CommandResult {
    auto ms = read_browse_args(c.args.at("args"));
    if (!ms) return std::move(ms).take_error();
    return shell::answer_off_main(c, [n = nodes(), window = c.window, ms = *ms]() -> shell::CommandResult {
      auto rows = vt_render_browse(*n, window, ms);
      if (!rows) return std::move(rows).take_error();
      return shell::OrderedJson(std::move(*rows));
    });
  });
  bind_command("vt_render_connect", [nodes](const Call& c) -> shell::CommandResult {
    auto args = read_connect_args(c.args.at("args"));
    if (!args) return std::move(args).take_error();
    return answer_later(c, [&](Completion done) {
      vt_render_connect(nodes(), c.window, args->host, args->port, [done](Result<std::uint64_t> id) {
        if (!id) return done(std::move(id).take_error());
        done(shell::Json(*id));
      });
    });
  });
  bind_command("vt_render_send", [nodes](const Call& c) {
    auto header = shell::take_header(c, "x-vt-render", false);
    return null_or(vt_render_send(*nodes(), c.window, header ? std::optional<std::string_view>(*header) : std::nullopt,
                                  shell::body_bytes(c)));
  });
  bind_command("vt_render_recv", [nodes, id_of](const Call& c) {
    return answer_later(c, [&](Completion done) {
      vt_render_recv(*nodes(), c.window, id_of(c), [done](Result<Bytes> batch) {
        if (!batch) return done(std::move(batch).take_error());
        done(shell::Answer(std::move(*batch)));
      });
    });
  });
  bind_command("vt_render_close",
               [nodes, id_of](const Call& c) { return null_or(vt_render_close(*nodes(), c.window, id_of(c))); });
}

}  // namespace

void bind_commands() {
  bind_render_commands();
  // HID and MIDI input; the open, receive and close commands act for the calling window.
  auto device_call = [](shell::CommandResult (*fn)(Devices&, const std::string&, const std::string&)) {
    return [fn](const Call& c) { return fn(states().get<Devices>(), c.window, text_arg(c, "id")); };
  };
  auto listing = [](shell::CommandResult (*fn)(Devices&)) {
    return [fn](const Call&) { return fn(states().get<Devices>()); };
  };
  bind_command("vt_hid_list", listing(&vt_hid_list));
  bind_command("vt_hid_blocked", listing(&vt_hid_blocked));
  bind_command("vt_hid_rule", listing(&vt_hid_rule));
  bind_command("vt_hid_open", device_call(&vt_hid_open));
  bind_command("vt_hid_recv", device_call(&vt_hid_recv));
  bind_command("vt_hid_close", device_call(&vt_hid_close));
  bind_command("vt_midi_list", listing(&vt_midi_list));
  bind_command("vt_midi_open", device_call(&vt_midi_open));
  bind_command("vt_midi_recv", device_call(&vt_midi_recv));
  bind_command("vt_midi_close", device_call(&vt_midi_close));
  // Read-only device sockets; they belong to the process, not to the window that opened them.
  auto sockets = []() -> LiveNetSockets& { return states().get<LiveNetSockets>(); };
  auto id_of = [](const Call& c) { return c.args.at("id").get<std::uint32_t>(); };
  bind_command("vt_live_net_open", [sockets](const Call& c) {
    const auto* port = shell::member(c, "port");
    return vt_live_net_open(sockets(), c.window, text_arg(c, "protocol"), text_arg(c, "host"),
                            port ? std::optional<std::uint16_t>(port->get<std::uint16_t>()) : std::nullopt);
  });
  // A send that passes the gate may wait for the device (room to write, a broker's CONNACK):
  // it leaves its answer with the device waiting thread, so the main thread goes on meanwhile.
  bind_command(
      "vt_live_net_send",
      [sockets, id_of](const Call& c) -> shell::CommandResult {
        auto bytes = c.args.at("bytes").get<std::vector<std::uint8_t>>();
        if (!c.defer) return vt_live_net_send(sockets(), id_of(c), bytes);
        vt_live_net_send(sockets(), id_of(c), std::move(bytes), c.defer());
        return shell::Json(nullptr);
      });
  // A receive leaves its answer with the device waiting thread: it only hands its work on, so it
  // runs where the call arrives.
  bind_command(
      "vt_live_net_recv",
      [sockets, id_of](const Call& c) -> shell::CommandResult {
        const auto* wait = shell::member(c, "waitMs");
        auto ms = wait ? std::optional<std::uint64_t>(wait->get<std::uint64_t>()) : std::nullopt;
        if (!c.defer) return vt_live_net_recv(sockets(), id_of(c), ms);
        vt_live_net_recv(sockets(), id_of(c), ms, c.defer());
        return shell::Json(nullptr);
      });
  bind_command("vt_live_net_close", [sockets, id_of](const Call& c) { return vt_live_net_close(sockets(), id_of(c)); });
  // The PLC listener and client; both belong to the process.
  auto hub = []() -> PlcHub& { return states().get<PlcHub>(); };
  auto client = []() -> PlcClient& { return states().get<PlcClient>(); };
  bind_command("vt_plc_start",
               [hub](const Call& c) { return vt_plc_start(hub(), c.args.at("port").get<std::uint16_t>()); });
  bind_command("vt_plc_poll", [hub](const Call&) { return vt_plc_poll(hub()); });
  bind_command("vt_plc_respond", [hub](const Call& c) {
    const auto* bytes = shell::member(c, "bytes");
    return vt_plc_respond(hub(), c.args.at("id").get<std::uint64_t>(),
                          bytes ? std::optional<Bytes>(bytes->get<Bytes>()) : std::nullopt);
  });
  bind_command("vt_plc_stop", [hub](const Call&) { return vt_plc_stop(hub()); });
  // The connect waits up to 2 seconds for the PLC: off the main thread.
  bind_command("vt_plc_connect", [client](const Call& c) {
    return shell::answer_off_main(c, [&link = client(), host = text_arg(c, "host"),
                                      port = c.args.at("port").get<std::uint16_t>()] {
      return vt_plc_connect(link, host, port);
    });
  });
  bind_command("vt_plc_exchange",
               [client](const Call& c) { return vt_plc_exchange(client(), c.args.at("bytes").get<Bytes>()); });
  bind_command("vt_plc_disconnect", [client](const Call&) { return vt_plc_disconnect(client()); });

  // Requests to the local network; a request reaches only a scanner found by a browse. The
  // browse waits for its time off the main thread.
  auto suite = [] { return states().get<shell::Suite>().suite; };
  bind_command("vt_scanners_browse", [](const Call& c) {
    return shell::answer_off_main(
        c, [&sc = states().get<Scanners>(), args = c.args.at("args")] { return vt_scanners_browse(sc, args); });
  });
  bind_command("vt_scanner_request", [](const Call& c) {
    return shell::answer_off_main(c, [&sc = states().get<Scanners>(), args = c.args.at("args"),
                                      size_ahead = c.size_ahead] { return vt_scanner_request(sc, args, size_ahead); });
  });
  bind_command("vt_host_fetch", [suite](const Call& c) {
    HostFetchOptions options;
    options.size_ahead = c.size_ahead;
    return vt_host_fetch(suite(), text_arg(c, "url"), options);
  });
  bind_command("vt_machine_request",
               [suite](const Call& c) { return vt_machine_request(states().get<Machines>(), suite(), c); });
  // The credential store is waited for off the main thread.
  bind_command("vt_machine_key_set", [suite](const Call& c) {
    return shell::answer_off_main(c, [&m = states().get<Machines>(), s = suite(), w = c.window, id = text_arg(c, "id"),
                                      key = text_arg(c, "key")]() mutable {
      return vt_machine_key_set(m, s, w, id, std::move(key));  // wiped there
    });
  });
  auto by_id = [suite](shell::CommandResult (*fn)(Machines&, bool, const std::string&)) {
    return [suite, fn](const Call& c) {
      return shell::answer_off_main(c, [fn, &m = states().get<Machines>(), s = suite(), id = text_arg(c, "id")] {
        return fn(m, s, id);
      });
    };
  };
  bind_command("vt_machine_key_has", by_id(&vt_machine_key_has));
  bind_command("vt_machine_key_forget", by_id(&vt_machine_key_forget));
}

}  // namespace vt::devices
