#pragma once
// Where the live core's randomness comes from: the caller passes a source, the system's
// (`system_random`) in the program, a seeded or scripted one in tests.
#include <cstdint>
#include <functional>
#include <span>

namespace vt::live {

// Fills the whole span with random bytes.
using RandomFill = std::function<void(std::span<std::uint8_t>)>;

// libsodium's randombytes_buf (the system's secure source).
RandomFill system_random();

}  // namespace vt::live
