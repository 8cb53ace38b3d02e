#pragma once
// How far a TCP peer has taken what was sent to it, so that a connection can tell a slow reader
// from one that reads nothing.
#include <cstdint>
#include <optional>

namespace vt::live {

// The bytes the peer has acknowledged on a connected TCP socket so far; nothing when the
// kernel does not say.
std::optional<std::uint64_t> tcp_bytes_acked(int fd);

}  // namespace vt::live
