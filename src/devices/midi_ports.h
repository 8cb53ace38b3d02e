#pragma once
// What MIDI input makes of RtMidi's port names and of incoming messages, without touching the
// sequencer.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"

namespace vt::devices {

struct MidiPortRow {
  std::string id;    // "midi:" and the ALSA sequencer address "client:port"
  std::string name;  // at most 120 characters
  std::string manufacturer;  // always empty
  std::string port_name;     // RtMidi's whole name, for opening; never sent to a page
};

struct MidiMessage {
  Bytes bytes;
  double t = 0;  // always 0: the system's time stamp is not used
};

inline constexpr std::size_t kMidiNameChars = 120;

struct PortNameParts {
  std::string name;     // the text before the address
  std::string address;  // "client:port", both decimal
};

// RtMidi names an ALSA port "<client name>:<port name> <client>:<port>"; none when the name
// does not end in a blank and such an address.
std::optional<PortNameParts> split_port_name(std::string_view port_name);

// The listed rows, in the system's order; names without an address are left out.
std::vector<MidiPortRow> midi_port_rows(const std::vector<std::string>& port_names);

// A message as a queue item, or none when pages never see it: empty, system exclusive (0xF0,
// 0xF7), clock (0xF8), active sensing (0xFE), no status byte, or more than 3 bytes.
std::optional<MidiMessage> midi_item(std::span<const std::uint8_t> message);

}  // namespace vt::devices
