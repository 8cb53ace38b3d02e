// The PLC frame reader's header check, and the whole reader over a stream holding the input:
// a frame it answers is the input's front, 8 to 260 bytes, its length field counting the rest.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "devices/modbus_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vt::devices::kModbusHeader;
  using vt::devices::ModbusRead;
  if (size >= kModbusHeader) {
    bool fits = !vt::devices::modbus_header_check(std::span<const std::uint8_t, kModbusHeader>(data, kModbusHeader));
    unsigned length = data[4] * 256u + data[5];
    if (fits != (data[2] == 0 && data[3] == 0 && length >= 2 && length <= 254)) std::abort();
  }
  if (size > 4096) return 0;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  if (size && ::send(pair[1], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) std::abort();
  ::close(pair[1]);
  ModbusRead read = vt::devices::read_modbus_frame(pair[0]);
  ::close(pair[0]);
  if (read.kind == ModbusRead::Kind::End && size != 0) std::abort();
  if (read.kind == ModbusRead::Kind::Frame) {
    const auto& f = read.frame;
    if (f.size() < 8 || f.size() > 260 || f.size() > size) std::abort();
    if (std::memcmp(f.data(), data, f.size()) != 0) std::abort();
    if (f[2] != 0 || f[3] != 0 || f[4] * 256u + f[5] + 6 != f.size()) std::abort();
  }
  return 0;
}
