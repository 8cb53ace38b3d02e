#pragma once
// libsodium picks its fastest ChaCha20 and Poly1305 code, and sets up its random source, in
// sodium_init(). The live core calls this before the calls that depend on it (frames, random
// bytes), on their first use rather than at program start: the program loads the library only
// when something first needs it.
#include <sodium.h>

namespace vt::live::detail {
inline bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}
}  // namespace vt::live::detail
