#pragma once
// The body of an invoke: its length is known before any byte of it is read (declared by the
// page's invoke object on the invoke scheme, the arena's length on the extension's path), is
// checked against the command's limit, and the body is then read into one buffer of exactly
// that length. No GTK here: the layer hands in a reader of its stream.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/result.h"

namespace vt::platform {

// The most a command takes as its body, and its answer to a longer one.
struct BodyLimit {
  std::uint64_t max;
  std::string refusal;
};
// Where a command sets none: the most an arena carries.
BodyLimit default_body_limit();

// The request header that declares the body's length in bytes.
inline constexpr const char* kBodyLengthHeader = "x-vt-length";

// The declared length: plain decimal digits that fit 64 bits, nothing else.
std::optional<std::uint64_t> parse_body_length(const char* text);

// Whether an x-vt- header of a request (lower-case name) goes on to the command: the key and
// the declared length are the transport's own.
bool command_header(std::string_view lower_name);

// Reads up to `size` bytes into `into`: answers how many (0 at the end), or -1 on a failure.
using BodyReader = std::function<long long(std::uint8_t* into, std::size_t size)>;

// The body of `declared` bytes: refused with the limit's answer before `read` is ever called
// when it is longer than the limit; else read into one buffer reserved at that length (pages
// are taken only as bytes arrive, so a length declared larger than what comes costs nothing),
// and refused when the stream ends early or goes on past it.
Result<Bytes> read_declared_body(std::uint64_t declared, const BodyLimit& limit, const BodyReader& read);

}  // namespace vt::platform
