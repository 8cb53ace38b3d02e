// The Modbus rule of the device byte gate against a plain reading: a read and nothing else, so
// exactly 12 bytes whose length field is 6, protocol id 0, and one of the four read functions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "devices/device_send_gate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vt::devices::DeviceProtocol;
  bool admitted = !vt::devices::device_send_gate(DeviceProtocol::Modbus, false, std::span(data, size));
  bool plain = size == 12 && data[2] == 0 && data[3] == 0 && data[4] == 0 && data[5] == 6 &&
               data[7] >= 1 && data[7] <= 4;
  if (admitted != plain) std::abort();
  return 0;
}
