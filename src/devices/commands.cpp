#include "devices/commands.h"

#include "devices/devices.h"
#include "devices/hid.h"
#include "devices/midi.h"
#include "shell/binding.h"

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
}

}  // namespace vt::devices
