#pragma once
// Reading whole Modbus TCP frames (MBAP header and body) off a blocking stream.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace vt::devices {

inline constexpr std::size_t kModbusHeader = 7;

// Nothing when the 7 header bytes open a frame (protocol id 0, length 2 to 254), else why not.
std::optional<std::string_view> modbus_header_check(std::span<const std::uint8_t, kModbusHeader> header);

struct ModbusRead {
  enum class Kind { Frame, End, Error };
  Kind kind = Kind::Error;
  Bytes frame;        // Frame: the whole frame, 8 to 260 bytes
  std::string error;  // Error: the reason
};

// One frame from a connected stream. End: the peer closed before a frame began. Reads the
// system interrupted are repeated; a read time-out is an error with the system's text.
ModbusRead read_modbus_frame(int fd);

// The limits of one timed read. A slow peer is measured from the frame's first byte, not per
// read, so trickling bytes cannot keep a read going.
struct ModbusDeadlines {
  std::chrono::steady_clock::time_point first_byte;  // the frame must have begun by then
  std::chrono::milliseconds whole;                   // and be complete this long after its first byte
  std::chrono::steady_clock::time_point all = std::chrono::steady_clock::time_point::max();  // and by then
};

// One frame within the limits; running out of time is an error with the time-out text.
ModbusRead read_modbus_frame(int fd, const ModbusDeadlines& limits);

}  // namespace vt::devices
