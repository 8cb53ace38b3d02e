#pragma once
// What a page connection carries: the send batch the page posts, the record stream its long
// poll answers and the connection's queue of records. Live sessions' polls and the render
// nodes' polls both answer through them.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/result.h"
#include "net/channel.h"
#include "net/long_poll.h"

namespace vt::net {

inline constexpr std::size_t kPageBatchCap = 4 * 1024 * 1024;
// Message bytes a page queue holds before a producer that can wait (a join socket) stops
// taking more, until the page has drained some.
inline constexpr std::size_t kPageQueueLimit = std::size_t{16} << 20;

struct PageRecord {
  enum class Kind : std::uint8_t { open = 0, message = 1, close = 2 };
  Kind kind = Kind::open;
  Bytes bytes;         // message
  std::string reason;  // close
  std::uint16_t code = 0;
  bool encoded = false;  // message: `bytes` hold the whole record (kind, length, payload)

  static PageRecord open() { return {}; }
  static PageRecord message(Bytes b) { return {Kind::message, std::move(b), {}, 0}; }
  // A message already in its record's form, so that a poll can answer with the buffer itself:
  // the head is written into the first kPageRecordHead bytes, which hold nothing yet.
  static PageRecord encoded_message_in_place(Bytes room_and_payload);
  // The message's payload length.
  std::size_t payload_size() const;
  static PageRecord close(std::string reason, std::uint16_t code = 0) {
    return {Kind::close, {}, std::move(reason), code};
  }
};

// The bytes before a record's payload: its kind and its length.
inline constexpr std::size_t kPageRecordHead = 5;
// A message at least this long that starts a poll's answer is that answer alone, moved rather
// than copied when it comes encoded.
inline constexpr std::size_t kPageAloneMessage = std::size_t{64} << 10;

// Appends the kind, the payload's length (big-endian u32) and the payload.
void append_page_record(Bytes& batch, std::uint8_t kind, std::span<const std::uint8_t> payload);
// Appends one record; false after a close, which ends its batch.
bool encode_page_record(Bytes& batch, const PageRecord& record);
// A batch of one close record.
Bytes close_batch(std::string_view reason, std::uint16_t code = 0);

// The connection id of an `x-vt-live` or `x-vt-render` header: a decimal u64 with an optional
// leading '+', printable ASCII (or tab) only; nothing for anything else.
std::optional<std::uint64_t> parse_connection_id(std::optional<std::string_view> header);

// Walks a send batch, handing each frame to `forward` in order. Fails with "error: truncated
// batch" at a record longer than the rest (the earlier ones are forwarded); 1 to 3 bytes left
// at the end are ignored.
Status split_send_batch(std::span<const std::uint8_t> body,
                        const std::function<void(std::span<const std::uint8_t>)>& forward);

// The message bytes waiting in one page queue, for a producer that pauses at the limit. Any
// thread; the resume call runs on the thread that drained the queue below the limit.
class PageFlow {
 public:
  explicit PageFlow(std::size_t limit = kPageQueueLimit) : limit_(limit) {}
  // Counts `n` bytes about to be queued. At or past the limit keeps `resume` for the drain
  // that goes below it and answers true: the producer then waits.
  bool add(std::size_t n, std::function<void()> resume);
  // Counts `n` bytes gone from the queue (taken by a poll, or never queued).
  void take(std::size_t n);
  std::size_t queued() const;

 private:
  mutable std::mutex mu_;
  std::size_t limit_;
  std::size_t queued_ = 0;
  std::function<void()> resume_;
};

// The receiving end of a page connection's records. Polls are answered one at a time in the
// order they came, each as soon as a record is there or the queue ended; a waiting poll holds
// no thread, only its reply. The queue stays while a poll waits on it.
class PageQueue : public std::enable_shared_from_this<PageQueue> {
 public:
  using Reply = std::function<void(Bytes)>;
  static std::pair<Sender<PageRecord>, std::shared_ptr<PageQueue>> make();

  // Answers once, now or later, from whichever thread made the record or ended the queue.
  void poll(Reply reply);
  // The records ready now, as a poll would be answered, when no poll waits for them: a send's
  // answer can then carry them instead of a poll of its own. Nothing when none is ready or a
  // poll waits (it takes them), or when the queue ended (a poll tells that).
  std::optional<Bytes> take_ready();
  // The queue's message bytes and those of answers on their way to the page; the page's next
  // poll takes an answer's bytes off.
  const std::shared_ptr<PageFlow>& flow() const { return flow_; }

  explicit PageQueue(Receiver<PageRecord> rx);

 private:
  template <class, class>
  friend class LongPoll;
  void serve();
  // The answer to one poll from the record `first` and those after it; counts their bytes.
  // Under the poll's lock.
  Bytes batch_from(Receiver<PageRecord>& rx, std::optional<PageRecord>& first);

  LongPoll<PageRecord, Bytes> polls_;
  std::shared_ptr<PageFlow> flow_;
  std::size_t answered_ = 0;  // message bytes of answers the page has not polled past yet; the poll's lock
};

}  // namespace vt::net
