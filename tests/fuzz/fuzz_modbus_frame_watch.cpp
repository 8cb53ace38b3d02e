// The frame watch of the device byte gate against a plain reading of the whole stream: the input
// is a run of sends (a length byte, then that many bytes, each); after every send the watch
// admits, the stream so far must hold no Modbus write at any offset, read afresh from its start
// as RTU (valid CRC-16) or ASCII (':' hex digits, valid LRC, CR), the framings a reader that lost
// step hunts for at any byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "devices/device_send_gate.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

bool changes(std::size_t sub) { return sub == 1 || sub == 3 || sub == 4 || sub == 10 || sub == 20 || sub == 21; }

std::uint16_t crc16(const std::uint8_t* p, std::size_t n) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t k = 0; k < n; ++k) {
    crc ^= p[k];
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

bool rtu_write(const Bytes& s) {
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    std::size_t length = 0;
    auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<int>(s[i + k]) : -1; };
    switch (s[i + 1]) {
      case 5: case 6: length = 8; break;
      case 8: length = (at(3) >= 0 && changes(static_cast<std::size_t>(at(2) << 8 | at(3)))) ? 8 : 0; break;
      case 22: length = 10; break;
      case 15: case 16: length = at(6) >= 0 ? 9 + static_cast<std::size_t>(at(6)) : 0; break;
      case 21: length = at(2) >= 0 ? 5 + static_cast<std::size_t>(at(2)) : 0; break;
      case 23: length = at(10) >= 0 ? 13 + static_cast<std::size_t>(at(10)) : 0; break;
      default: break;
    }
    if (length == 0 || i + length > s.size()) continue;
    const std::uint16_t crc = crc16(s.data() + i, length - 2);
    if (s[i + length - 2] == (crc & 0xFF) && s[i + length - 1] == (crc >> 8)) return true;
  }
  return false;
}

int hex(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool ascii_write(const Bytes& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != ':') continue;
    for (std::size_t end = i + 1; end < s.size(); ++end) {
      if (s[end] != '\r') continue;
      const std::size_t chars = end - i - 1;
      if (chars < 6 || chars % 2) continue;
      Bytes decoded;
      bool ok = true;
      for (std::size_t k = i + 1; k < end && ok; k += 2) {
        const int high = hex(s[k]), low = hex(s[k + 1]);
        ok = high >= 0 && low >= 0;
        decoded.push_back(static_cast<std::uint8_t>(high << 4 | low));
      }
      if (!ok) continue;
      std::uint8_t sum = 0;
      for (std::uint8_t b : decoded) sum = static_cast<std::uint8_t>(sum + b);
      if (sum != 0) continue;
      const std::uint8_t function = decoded[1];
      const bool write = function == 5 || function == 6 || function == 15 || function == 16 || function == 21 ||
                         function == 22 || function == 23 ||
                         (function == 8 && (decoded.size() < 5 || changes(std::size_t{decoded[2]} << 8 | decoded[3])));
      if (write) return true;
    }
  }
  return false;
}

}  // namespace

// A connection's watch and an address's serial one each see the same sends; each stream it let
// through is judged alone.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vt::devices::ModbusFrameWatch watch;
  vt::devices::SerialFrameWatch line;
  Bytes stream, line_stream;
  std::size_t at = 0;
  while (at < size) {
    const std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
    std::span<const std::uint8_t> send(data + at + 1, n);
    at += 1 + n;
    if (!line.admit(send)) {
      line_stream.insert(line_stream.end(), send.begin(), send.end());
      if (rtu_write(line_stream) || ascii_write(line_stream)) std::abort();
    }
    if (watch.admit(send)) continue;
    stream.insert(stream.end(), send.begin(), send.end());
    if (rtu_write(stream) || ascii_write(stream)) std::abort();
  }
  return 0;
}
