#pragma once
// libsodium picks its fastest ChaCha20 and Poly1305 code in sodium_init(); every file of the
// live core that calls it includes this, so the library is ready before any caller's first use.
#include <sodium.h>

namespace vt::live::detail {
inline const bool kSodiumReady = sodium_init() >= 0;
}  // namespace vt::live::detail
