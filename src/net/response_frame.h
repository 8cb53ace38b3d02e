#pragma once
// The byte answer of a carried HTTP request: u16 big-endian status, u32 big-endian length of a
// JSON object of selected answer headers, that JSON, then the body. The frame is written into a
// memory file as the answer arrives (the head once the headers are in, then the body in runs),
// sealed, and answered as it is, so a large body reaches the page without another copy.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "common/shared_bytes.h"
#include "common/unique_fd.h"
#include "net/http_client.h"

namespace vt::net {

// The headers JSON a frame carries, made from the answer's headers.
using FrameHeaders = std::function<std::string(const HeaderList& headers)>;

class FrameWriter {
 public:
  // Told the whole frame's length and its head's as soon as the answer announces its body's.
  using FrameAhead = std::function<void(std::uint64_t size, std::uint64_t head)>;

  // `limit`: the most body bytes; an answer announcing more is refused before it is read.
  // `size_ahead`: told the whole frame's length as soon as the answer announces its body's.
  FrameWriter(std::size_t limit, FrameHeaders headers, std::function<void(std::uint64_t)> size_ahead = {});
  // `frame_ahead`: as size_ahead, with the head's length; an answer that announced no length
  // is told once it is whole (by finish()), still before the frame is answered.
  FrameWriter(std::size_t limit, FrameHeaders headers, FrameAhead frame_ahead);

  Status open();
  Status head(long status, const HeaderList& headers);
  Status data(const char* p, std::size_t n);
  Status finish();

  // Streams the answer of `request` into the frame.
  BodySink sink();

  std::uint64_t body_size() const { return written_ - body_at_; }
  long status() const { return status_; }
  // The body read back, when it is at most `cap` bytes.
  std::optional<std::string> body_text(std::size_t cap) const;
  Result<SharedBytes> seal();

 private:
  static constexpr std::size_t kRun = 512 * 1024;
  Status flush();
  Status put(const char* p, std::size_t n);

  std::size_t limit_;
  FrameHeaders headers_;
  FrameAhead ahead_;
  bool tell_when_whole_ = false;
  bool told_ = false;
  UniqueFd file_;
  long status_ = 0;
  std::uint64_t body_at_ = 0;
  std::uint64_t written_ = 0;
  std::string pending_;
};

// Whether a header value is printable text: tab or 0x20..0x7E only.
bool printable_header_value(std::string_view v);

}  // namespace vt::net
