/*
 * Turns a declared body length into a number, holds it against the limits, and only then reads the
 * stream, accepting a body of exactly that length.
 */
#include "platform/invoke_body.h"

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>

#include "common/arena.h"

namespace vt::platform {

BodyLimit default_body_limit() { return {arena::kMaxLength, arena::kTooLargeText}; }

std::optional<std::uint64_t> parse_body_length(const char* text) {
  if (!text || !*text) return std::nullopt;
  std::uint64_t n = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(*p - '0');
    // Tests for overflow before multiplying. With n at 1844674407370955161, a digit of 5 gives
    // exactly UINT64_MAX and passes, while for 6 the bound drops to 1844674407370955160 and the
    // text is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

bool command_header(std::string_view lower_name) {
  return lower_name.starts_with("x-vt-") && lower_name != "x-vt-key" && lower_name != kBodyLengthHeader;
}

Result<Bytes> read_declared_body(std::uint64_t declared, const BodyLimit& limit, const BodyReader& read) {
  if (declared > limit.max) return err(limit.refusal);
  if (declared > arena::kMaxLength) return err(arena::kTooLargeText);
  Bytes out;
  try {
    out.reserve(static_cast<std::size_t>(declared));
  } catch (const std::bad_alloc&) {
    return err("too_large: not enough memory for the payload");
  } catch (const std::length_error&) {
    return err(arena::kTooLargeText);
  }
  // Bytes come through a small piece of scratch and are appended: the buffer's own pages are
  // touched only by bytes that arrived.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  // The added 1 leaves room for the probe byte and keeps the scratch non-empty when the declared
  // length is 0. For a length of 5 the piece is 6: after 5 bytes, left is 0 and one more byte is
  // asked for; getting 0 ends the loop, getting 1 is refused.
  const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, declared + 1));
  auto scratch = std::make_unique<std::uint8_t[]>(piece);
  for (;;) {
    const std::size_t left = static_cast<std::size_t>(declared) - out.size();
    // One byte past the declared length tells a longer stream from one that ends on time.
    long long got = read(scratch.get(), std::min(piece, left + 1));
    if (got < 0) return err("error: the body could not be read");
    if (got == 0) break;
    if (static_cast<std::size_t>(got) > left) return err("invalid: the body is longer than its declared length");
    out.insert(out.end(), scratch.get(), scratch.get() + got);
  }
  if (out.size() != declared) return err("invalid: the body is shorter than its declared length");
  return out;
}

}  // namespace vt::platform
