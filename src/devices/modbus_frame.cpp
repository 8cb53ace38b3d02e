#include "devices/modbus_frame.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

namespace vt::devices {
namespace {

enum class Fill { Full, End, Failed };

// Reads until `buf` is full; End when the stream ended first (with `got` bytes in).
Fill fill(int fd, std::span<std::uint8_t> buf, std::size_t& got, int& error) {
  got = 0;
  while (got < buf.size()) {
    ssize_t n = ::recv(fd, buf.data() + got, buf.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      return Fill::Failed;
    }
    if (n == 0) return Fill::End;
    got += static_cast<std::size_t>(n);
  }
  return Fill::Full;
}

ModbusRead failed(std::string text) { return {ModbusRead::Kind::Error, {}, std::move(text)}; }

// The failure of a read that did not fill its part; `cut` names what the stream's end cut off.
std::optional<ModbusRead> short_read(Fill result, int error, const char* cut) {
  if (result == Fill::Full) return std::nullopt;
  return failed(result == Fill::End ? cut : std::strerror(error));
}

// Checks the header at the front of `frame` and reads the rest of the frame with `fill_rest`.
template <class FillRest>
ModbusRead rest_of_frame(Bytes frame, FillRest&& fill_rest) {
  if (auto bad = modbus_header_check(std::span<const std::uint8_t, kModbusHeader>(frame.data(), kModbusHeader)))
    return failed(std::string(*bad));
  frame.resize(kModbusHeader + frame[4] * 256u + frame[5] - 1);
  std::size_t got = 0;
  int error = 0;
  const Fill result = fill_rest(std::span(frame).subspan(kModbusHeader), got, error);
  if (auto bad = short_read(result, error, "cut-off frame")) return std::move(*bad);
  return {ModbusRead::Kind::Frame, std::move(frame), {}};
}

}  // namespace

std::optional<std::string_view> modbus_header_check(std::span<const std::uint8_t, kModbusHeader> header) {
  if (header[2] != 0 || header[3] != 0) return "protocol id is not 0";
  unsigned length = header[4] * 256u + header[5];
  if (length < 2 || length > 254) return "length does not fit a Modbus frame";
  return std::nullopt;
}

ModbusRead read_modbus_frame(int fd) {
  Bytes frame(kModbusHeader);
  std::size_t got = 0;
  int error = 0;
  const Fill header = fill(fd, frame, got, error);
  if (header == Fill::End && got == 0) return {ModbusRead::Kind::End, {}, {}};
  if (auto bad = short_read(header, error, "cut-off header")) return std::move(*bad);
  return rest_of_frame(std::move(frame), [fd](std::span<std::uint8_t> rest, std::size_t& in, int& why) {
    return fill(fd, rest, in, why);
  });
}

namespace {

using Clock = std::chrono::steady_clock;

// Reads until `buf` is full or `by` passes; a peer's end of stream is End.
Fill fill_by(int fd, std::span<std::uint8_t> buf, std::size_t& got, int& error, Clock::time_point by) {
  got = 0;
  while (got < buf.size()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(by - Clock::now()).count();
    if (left <= 0) {
      error = ETIMEDOUT;
      return Fill::Failed;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      error = errno;
      return Fill::Failed;
    }
    if (ready == 0) continue;  // the deadline is looked at again
    ssize_t n = ::recv(fd, buf.data() + got, buf.size() - got, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) {
      error = errno;
      return Fill::Failed;
    }
    if (n == 0) return Fill::End;
    got += static_cast<std::size_t>(n);
  }
  return Fill::Full;
}

}  // namespace

ModbusRead read_modbus_frame(int fd, const ModbusDeadlines& limits) {
  Bytes frame(kModbusHeader);
  std::size_t got = 0;
  int error = 0;
  // Waits for the first byte alone; from it on, the whole frame has its one deadline.
  const Fill first = fill_by(fd, std::span(frame).first(1), got, error, std::min(limits.first_byte, limits.all));
  if (first == Fill::End) return {ModbusRead::Kind::End, {}, {}};
  if (auto bad = short_read(first, error, "")) return std::move(*bad);
  const Clock::time_point frame_by = std::min(Clock::now() + limits.whole, limits.all);
  const Fill header = fill_by(fd, std::span(frame).subspan(1), got, error, frame_by);
  if (auto bad = short_read(header, error, "cut-off header")) return std::move(*bad);
  return rest_of_frame(std::move(frame), [fd, frame_by](std::span<std::uint8_t> rest, std::size_t& in, int& why) {
    return fill_by(fd, rest, in, why, frame_by);
  });
}

}  // namespace vt::devices
