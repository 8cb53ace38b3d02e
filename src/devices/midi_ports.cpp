/*
 * Turns port names into listed rows and raw messages into queue items, with no state of its own.
 * The address that split_port_name cuts off a name becomes the row's id.
 */
#include "devices/midi_ports.h"

#include "common/text.h"

namespace vt::devices {
namespace {

bool all_digits(std::string_view s) {
  // Without this, "20:" or ":0" would pass as an address.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<PortNameParts> split_port_name(std::string_view port_name) {
  // The last blank counts, as names may hold blanks: "Synth:Synth MIDI 1 20:0" gives the name
  // "Synth:Synth MIDI 1" and the address "20:0".
  auto blank = port_name.rfind(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view address = port_name.substr(blank + 1);
  auto colon = address.find(':');
  if (colon == std::string_view::npos || !all_digits(address.substr(0, colon)) ||
      !all_digits(address.substr(colon + 1)))
    return std::nullopt;
  return PortNameParts{std::string(port_name.substr(0, blank)), std::string(address)};
}

std::vector<MidiPortRow> midi_port_rows(const std::vector<std::string>& port_names) {
  std::vector<MidiPortRow> rows;
  for (const auto& full : port_names) {
    auto parts = split_port_name(full);
    if (!parts) continue;
    rows.push_back(MidiPortRow{"midi:" + parts->address, text::head_chars(parts->name, kMidiNameChars), "", full});
  }
  return rows;
}

std::optional<MidiMessage> midi_item(std::span<const std::uint8_t> message) {
  if (message.empty()) return std::nullopt;
  const std::uint8_t status = message[0];
  if (status == 0xF0 || status == 0xF7 || status == 0xF8 || status == 0xFE) return std::nullopt;
  // A first byte below 0x80 is data without its status.
  if (status < 0x80 || message.size() > 3) return std::nullopt;
  return MidiMessage{Bytes(message.begin(), message.end()), 0};
}

}  // namespace vt::devices
