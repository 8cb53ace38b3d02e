/*
 * Writes an HTTP answer into a memory file as one frame: a six-byte prefix, the headers JSON, then
 * the body. The calls go open(), head() once, data() for each run, finish(), then body_text() if
 * wanted and seal() last, since seal() gives the file away. Small runs gather in pending_, and
 * put() appends to the file and advances written_, the next write offset. body_size() is written_
 * less body_at_, so it leaves out bytes still in pending_ until finish() flushes them.
 */
#include "net/response_frame.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/arena.h"

namespace vt::net {
namespace {

constexpr std::uint64_t kUnknown = UINT64_MAX;

// The announced body length; kUnknown when there is none or it is not a plain number.
std::uint64_t content_length(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (name != "content-length") continue;
    // Nineteen digits reach at most 9999999999999999999, below 2^64 - 1, so the sum can neither
    // overflow nor equal kUnknown.
    if (value.empty() || value.size() > 19) return kUnknown;
    std::uint64_t n = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return kUnknown;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  }
  return kUnknown;
}

}  // namespace

bool printable_header_value(std::string_view v) {
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

FrameWriter::FrameWriter(std::size_t limit, FrameHeaders headers, std::function<void(std::uint64_t)> size_ahead)
    : limit_(limit), headers_(std::move(headers)) {
  // An empty function must leave ahead_ empty: wrapped, it would pass the checks on ahead_ and
  // throw when called.
  if (size_ahead) ahead_ = [told = std::move(size_ahead)](std::uint64_t size, std::uint64_t) { told(size); };
}

FrameWriter::FrameWriter(std::size_t limit, FrameHeaders headers, FrameAhead frame_ahead)
    : limit_(limit), headers_(std::move(headers)), ahead_(std::move(frame_ahead)), tell_when_whole_(true) {}

Status FrameWriter::open() {
  file_ = arena::new_arena();
  if (!file_) return arena::sys_error("memfd_create", errno);
  return {};
}

Status FrameWriter::head(long status, const HeaderList& headers) {
  status_ = status;
  const std::string text = headers_ ? headers_(headers) : std::string("{}");
  std::string head;
  head.reserve(6 + text.size());
  // Status 200 with the JSON {} becomes 00 C8 00 00 00 02 7B 7D, so body_at_ is 8.
  const auto s = static_cast<std::uint16_t>(status);
  const auto n = static_cast<std::uint32_t>(text.size());
  for (unsigned shift : {8u, 0u}) head.push_back(static_cast<char>((s >> shift) & 0xFF));
  for (unsigned shift : {24u, 16u, 8u, 0u}) head.push_back(static_cast<char>((n >> shift) & 0xFF));
  head += text;
  body_at_ = head.size();
  if (Status w = put(head.data(), head.size()); !w) return w;
  const std::uint64_t announced = content_length(headers);
  // A body announced over the limit is refused before any of it is read.
  if (announced != kUnknown && announced > limit_)
    return err("the answer was longer than " + std::to_string(limit_) + " bytes");
  if (ahead_ && announced != kUnknown) {
    told_ = true;
    ahead_(body_at_ + announced, body_at_);
  }
  return {};
}

Status FrameWriter::data(const char* p, std::size_t n) {
  // Small runs gather first: one write per run would cost a system call per 16 KiB.
  if (pending_.size() + n > kRun && !pending_.empty()) {
    if (Status s = flush(); !s) return s;
  }
  // Nothing is pending here: a run this large with bytes waiting before it has just flushed them,
  // so writing it directly keeps the order.
  if (n >= kRun) return put(p, n);
  pending_.append(p, n);
  return {};
}

Status FrameWriter::finish() {
  if (Status s = flush(); !s) return s;
  // A body of no announced length (a close-delimited or chunked answer): its frame's length is
  // known only now, and the page can still make room for the body before the answer comes.
  if (ahead_ && tell_when_whole_ && !told_ && written_ > 0) {
    told_ = true;
    ahead_(written_, body_at_);
  }
  return {};
}

// The sink holds a bare pointer to this writer, which must stay in place while the answer streams;
// finish() is left to the caller.
BodySink FrameWriter::sink() {
  BodySink sink;
  sink.head = [this](long status, const HeaderList& headers) { return head(status, headers); };
  sink.data = [this](const char* p, std::size_t n) { return data(p, n); };
  return sink;
}

std::optional<std::string> FrameWriter::body_text(std::size_t cap) const {
  const std::uint64_t size = body_size();
  if (size > cap) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t got = ::pread(file_.get(), out.data() + done, out.size() - done, static_cast<off_t>(body_at_ + done));
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ends before the counted body does.
    if (got <= 0) return std::nullopt;
    done += static_cast<std::size_t>(got);
  }
  return out;
}

Result<SharedBytes> FrameWriter::seal() { return SharedBytes::seal(std::move(file_)); }

Status FrameWriter::flush() {
  if (pending_.empty()) return {};
  Status s = put(pending_.data(), pending_.size());
  pending_.clear();
  return s;
}

Status FrameWriter::put(const char* p, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(file_.get(), p + done, n - done, static_cast<off_t>(written_ + done));
    if (w < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so it is reported as a full file instead of being tried
    // forever.
    if (w <= 0) return arena::sys_error("writing a memory file", w < 0 ? errno : ENOSPC);
    done += static_cast<std::size_t>(w);
  }
  // Advanced only once the whole run is in, so a failed put() leaves the offset where it was.
  written_ += n;
  return {};
}

}  // namespace vt::net
