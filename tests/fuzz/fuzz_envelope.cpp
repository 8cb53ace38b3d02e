// decode_envelope on any bytes: never crashes; what decodes re-encodes to bytes that decode to
// the same envelope (the encoder writes shortest forms, so bytes may differ from the input).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "live/msg/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto d = vt::live::decode_envelope({data, size});
  if (!d) return 0;
  if (d->used > size) std::abort();
  auto again = vt::live::encode_envelope(d->envelope);
  auto back = vt::live::decode_envelope(again);
  if (!back || back->used != again.size() || !(back->envelope == d->envelope)) std::abort();
  if (vt::live::encode_envelope(back->envelope) != again) std::abort();
  return 0;
}
