// The MQTT rule of the device byte gate: whatever it admits must be whole packets that tile the
// input, each length in its shortest form, none a PUBLISH and no CONNECT with a will.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "devices/device_send_gate.h"

namespace {

// Reads the input as packets; false when they do not tile it or one of them would publish.
bool reads_only(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return false;
  std::size_t at = 0;
  while (at != size) {
    const std::size_t start = at;
    std::uint64_t length = 0;
    std::uint64_t scale = 1;
    std::size_t digits = 0;
    for (;;) {
      if (++digits > 4) return false;
      if (start + digits >= size) return false;
      std::uint8_t d = data[start + digits];
      length += (d & 127u) * scale;
      scale *= 128;
      if (d < 128) {
        if (digits > 1 && d == 0) return false;  // only the shortest form
        break;
      }
    }
    const std::size_t body = start + 1 + digits;
    if (length > size - body) return false;
    const unsigned type = data[start] >> 4;
    if (type == 3) return false;
    if (type == 1 && (length < 10 || (data[body + 7] & 4) != 0)) return false;
    at = body + length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vt::devices::DeviceProtocol;
  bool admitted = !vt::devices::device_send_gate(DeviceProtocol::Mqtt, false, std::span(data, size));
  if (admitted && !reads_only(data, size)) std::abort();
  return 0;
}
