#include "devices/commands.h"

#include "devices/devices.h"
#include "devices/hid.h"
#include "devices/machines.h"
#include "devices/midi.h"
#include "devices/mtconnect.h"
#include "devices/scanners.h"
#include "shell/binding.h"
#include "shell/window_state.h"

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

  // Requests to the local network. The browse for scanners needs the mDNS layer and stays
  // unbound until it exists; a request reaches only a scanner found by a browse.
  auto suite = [] { return states().get<shell::Suite>().suite; };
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
