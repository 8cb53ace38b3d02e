// RtMidi port names split into a name and an ALSA address: a listed row's id is "midi:" and
// two decimal numbers, its name a prefix of the port name of at most 120 characters, and
// name, blank and address give back the whole port name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "devices/midi_ports.h"

namespace {

bool decimal_pair(const std::string& s) {
  auto colon = s.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == s.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (i != colon && (s[i] < '0' || s[i] > '9')) return false;
  return true;
}

std::size_t chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string name(reinterpret_cast<const char*>(data), size);
  auto parts = vt::devices::split_port_name(name);
  auto rows = vt::devices::midi_port_rows({name});
  if (parts.has_value() != (rows.size() == 1)) std::abort();
  if (!parts) return 0;
  if (parts->name + " " + parts->address != name || !decimal_pair(parts->address)) std::abort();
  const auto& row = rows[0];
  if (row.id != "midi:" + parts->address || row.port_name != name || !row.manufacturer.empty()) std::abort();
  if (parts->name.compare(0, row.name.size(), row.name) != 0 || chars(row.name) > 120) std::abort();
  if (chars(parts->name) <= 120 && row.name != parts->name) std::abort();
  return 0;
}
