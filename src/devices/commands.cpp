#include "devices/commands.h"

#include "devices/devices.h"
#include "devices/hid.h"
#include "devices/live_net_sockets.h"
#include "devices/plc.h"
#include "devices/machines.h"
#include "devices/midi.h"
#include "devices/mtconnect.h"
#include "devices/scanners.h"
#include "shell/binding.h"
#include "shell/window_state.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace vt::devices {

using shell::bind_command;
using shell::Call;
using shell::states;
using shell::text_arg;

void bind_commands() {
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
  bind_command("vt_live_net_send", [sockets, id_of](const Call& c) {
    auto bytes = c.args.at("bytes").get<std::vector<std::uint8_t>>();
    return vt_live_net_send(sockets(), id_of(c), bytes);
  });
  bind_command("vt_live_net_recv", [sockets, id_of](const Call& c) {
    const auto* wait = shell::member(c, "waitMs");
    return vt_live_net_recv(sockets(), id_of(c),
                            wait ? std::optional<std::uint64_t>(wait->get<std::uint64_t>()) : std::nullopt);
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
