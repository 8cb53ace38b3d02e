// SPAKE2 finish (the host's side) on any 33 bytes: an answer or an error, never a crash; a key
// only for a message that a well-formed joiner could have sent (side byte 0x41).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "live/session/spake2.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto host = vt::live::Spake2::start(
      vt::live::Spake2Side::b, vt::live::as_bytes("4MQ2P"), vt::live::as_bytes("a"), vt::live::as_bytes("b"),
      [](std::span<std::uint8_t> out) {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i + 1);
      });
  auto key = host.finish({data, size});
  if (key && (size != 33 || data[0] != 0x41)) std::abort();
  return 0;
}
