#pragma once
// MIDI input: the listed input ports, their reader threads and the vt_midi_ commands.
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "devices/devices.h"
#include "shell/command.h"

namespace vt::devices {

inline constexpr int kMidiStopCheckMs = 50;

// The listed input ports; empty without a sequencer.
std::vector<MidiPortRow> midi_ports(platform::MidiLayer& layer);

// Lists again, opens the port with the id with midi_input_callback bound to it, reports to the
// opener, then waits for its stop flag and closes the port.
void midi_reader_thread(ReaderStart<MidiMessage> start, std::shared_ptr<platform::MidiLayer> layer);

// One message from the layer's thread, filtered and delivered to the entry's windows.
void midi_input_callback(DeviceRegistry<MidiMessage>& registry, std::string_view id, const StopFlag& stop,
                         std::span<const std::uint8_t> message);

shell::OrderedJson midi_row_json(const MidiPortRow& row);
shell::OrderedJson midi_message_json(const MidiMessage& message);

// The commands.
shell::CommandResult vt_midi_list(Devices& devices);
shell::CommandResult vt_midi_open(Devices& devices, const std::string& label, const std::string& id);
shell::CommandResult vt_midi_recv(Devices& devices, const std::string& label, const std::string& id);
shell::CommandResult vt_midi_close(Devices& devices, const std::string& label, const std::string& id);

}  // namespace vt::devices
