/*
 * Opens MIDI input ports for windows and answers the list, open, receive and close commands. An
 * open starts a reader thread, which opens the port and from then on only keeps it alive. Messages
 * arrive in a callback on the layer's thread, pass midi_item and go to the registry
 * `devices.midi`, from which vt_midi_recv takes them. The callback and the reader thread share one
 * stop flag.
 */
#include "devices/midi.h"

#include <algorithm>
#include <thread>

namespace vt::devices {

std::vector<MidiPortRow> midi_ports(platform::MidiLayer& layer) { return midi_port_rows(layer.port_names()); }

void midi_input_callback(DeviceRegistry<MidiMessage>& registry, std::string_view id, const StopFlag& stop,
                         std::span<const std::uint8_t> message) {
  if (auto item = midi_item(message)) deliver_to_windows(registry, id, stop, *item);
}

void midi_reader_thread(ReaderStart<MidiMessage> start, std::shared_ptr<platform::MidiLayer> layer) {
  // The port is opened by its whole name, which the id does not carry, so the ports are listed
  // again here. This also catches a port unplugged since the opener's own listing.
  auto rows = midi_ports(*layer);
  auto row = std::find_if(rows.begin(), rows.end(), [&](const MidiPortRow& r) { return r.id == start.id; });
  if (row == rows.end()) return start.reply.send(err(kNotPluggedIn));
  // The callback keeps its own copies of the registry pointer, the id and the stop flag, since it
  // runs on the layer's thread.
  auto input = layer->open(row->port_name, [registry = start.registry, id = start.id,
                                            stop = start.stop](std::span<const std::uint8_t> message) {
    midi_input_callback(*registry, id, stop, message);
  });
  if (!input) return start.reply.send(err("failed: " + input.error()));
  // Success is reported only once the port is open. After this a stop is noticed within about 50
  // ms.
  start.reply.send({});
  while (!start.stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(kMidiStopCheckMs));
  // The port stops and closes as `input` goes.
}

shell::OrderedJson midi_row_json(const MidiPortRow& row) {
  shell::OrderedJson j;
  j["id"] = row.id;
  j["name"] = row.name;
  j["manufacturer"] = row.manufacturer;
  return j;
}

shell::OrderedJson midi_message_json(const MidiMessage& message) {
  shell::OrderedJson j;
  j["bytes"] = message.bytes;
  j["t"] = message.t;
  return j;
}

shell::CommandResult vt_midi_list(Devices& devices) {
  auto rows = midi_ports(*devices.midi_layer);
  std::vector<std::string> ids;
  shell::OrderedJson out = shell::OrderedJson::array();
  for (const auto& r : rows) {
    ids.push_back(r.id);
    out.push_back(midi_row_json(r));
  }
  mark_gone_devices(*devices.midi, ids);
  return shell::Answer(std::move(out));
}

shell::CommandResult vt_midi_open(Devices& devices, const std::string& label, const std::string& id) {
  std::vector<std::string> listed;
  for (const auto& r : midi_ports(*devices.midi_layer)) listed.push_back(r.id);
  // The lambda holds a share of the layer, so the layer lives at least as long as the reader that
  // uses it.
  auto opened = open_device<MidiMessage>(devices.midi, listed, label, id, "vt-midi", devices.open_wait,
                                         [layer = devices.midi_layer](ReaderStart<MidiMessage> start) {
                                           midi_reader_thread(std::move(start), layer);
                                         });
  if (!opened) return std::move(opened).take_error();
  return shell::Answer(shell::Json(nullptr));
}

shell::CommandResult vt_midi_recv(Devices& devices, const std::string& label, const std::string& id) {
  auto items = recv_device(*devices.midi, label, id);
  if (!items) return std::move(items).take_error();
  // Starts as an array, so an empty batch answers as [] and not as null.
  shell::OrderedJson out = shell::OrderedJson::array();
  for (const auto& m : *items) out.push_back(midi_message_json(m));
  return shell::Answer(std::move(out));
}

shell::CommandResult vt_midi_close(Devices& devices, const std::string& label, const std::string& id) {
  close_device(*devices.midi, label, id);
  return shell::Answer(shell::Json(nullptr));
}

}  // namespace vt::devices
