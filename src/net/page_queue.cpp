/*
 * Carries records from a channel to a page that fetches them by polling, and unpacks the batches
 * the page sends back. Records are packed into one byte batch per answer, either for a waiting
 * poll or for a caller that takes what is ready. Message bytes stay counted in the flow after they
 * leave the channel and are released only by the next poll, which may resume a paused producer.
 * The poll's lock guards both the receiver and the count of answered bytes.
 */
#include "net/page_queue.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

namespace vt::net {

// The length is written high byte first: a message of 300 bytes starts 01 00 00 01 2C.
void append_page_record(Bytes& batch, std::uint8_t kind, std::span<const std::uint8_t> payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  batch.push_back(kind);
  batch.push_back(static_cast<std::uint8_t>(n >> 24));
  batch.push_back(static_cast<std::uint8_t>(n >> 16));
  batch.push_back(static_cast<std::uint8_t>(n >> 8));
  batch.push_back(static_cast<std::uint8_t>(n));
  batch.insert(batch.end(), payload.begin(), payload.end());
}

// The buffer must already hold at least the five head bytes, or the subtraction wraps.
PageRecord PageRecord::encoded_message_in_place(Bytes b) {
  const std::size_t n = b.size() - kPageRecordHead;
  b[0] = 1;
  for (int i = 0; i < 4; ++i) b[1 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  PageRecord r;
  r.kind = Kind::message;
  r.encoded = true;
  r.bytes = std::move(b);
  return r;
}

std::size_t PageRecord::payload_size() const { return encoded ? bytes.size() - kPageRecordHead : bytes.size(); }

bool encode_page_record(Bytes& batch, const PageRecord& record) {
  switch (record.kind) {
    case PageRecord::Kind::open:
      append_page_record(batch, 0, {});
      return true;
    case PageRecord::Kind::message:
      if (record.encoded)
        batch.insert(batch.end(), record.bytes.begin(), record.bytes.end());
      else
        append_page_record(batch, 1, record.bytes);
      return true;
    case PageRecord::Kind::close: {
      nlohmann::ordered_json j;
      j["code"] = record.code;
      j["reason"] = record.reason;
      // The replace handler swaps invalid UTF-8 in the reason for a substitute character; the
      // default handler would throw.
      const std::string text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      append_page_record(batch, 2, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      return false;
    }
  }
  return true;
}

Bytes close_batch(std::string_view reason, std::uint16_t code) {
  Bytes b;
  encode_page_record(b, PageRecord::close(std::string(reason), code));
  return b;
}

std::optional<std::uint64_t> parse_connection_id(std::optional<std::string_view> header) {
  if (!header || header->empty()) return std::nullopt;
  std::string_view v = *header;
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  // One plus sign is dropped, so "+12" gives 12, while "+" alone and "++1" give nothing.
  if (v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t id = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(ch - '0');
    // Tests before multiplying, so the id cannot wrap: after 1844674407370955161 a final 5 is
    // accepted as the largest value and a 6 is refused.
    if (id > (UINT64_MAX - d) / 10) return std::nullopt;
    id = id * 10 + d;
  }
  return id;
}

Status split_send_batch(std::span<const std::uint8_t> body,
                        const std::function<void(std::span<const std::uint8_t>)>& forward) {
  std::size_t at = 0;
  while (body.size() - at >= 4) {
    const std::uint64_t n = (std::uint64_t{body[at]} << 24) | (std::uint64_t{body[at + 1]} << 16) |
                            (std::uint64_t{body[at + 2]} << 8) | std::uint64_t{body[at + 3]};
    // The length is compared with what remains rather than added to the position first, so a huge
    // value cannot overflow the check. It also keeps `at` within the body, which the loop's
    // subtraction relies on.
    if (n > body.size() - at - 4) return err("error: truncated batch");
    forward(body.subspan(at + 4, n));
    at += 4 + n;
  }
  return {};
}

// The bytes are counted even when the answer is true, so the producer must not add them again on
// resuming. Only one callback is kept; a later one replaces it.
bool PageFlow::add(std::size_t n, std::function<void()> resume) {
  std::lock_guard lock(mu_);
  queued_ += n;
  if (queued_ < limit_) return false;
  resume_ = std::move(resume);
  return true;
}

void PageFlow::take(std::size_t n) {
  std::function<void()> resume;
  {
    std::lock_guard lock(mu_);
    queued_ -= std::min(n, queued_);
    // Taking the callback out under the lock makes it run once, and calling it after the lock is
    // released lets it call `add` again without deadlock.
    if (queued_ < limit_) resume = std::exchange(resume_, nullptr);
  }
  if (resume) resume();
}

std::size_t PageFlow::queued() const {
  std::lock_guard lock(mu_);
  return queued_;
}

PageQueue::PageQueue(Receiver<PageRecord> rx) : polls_(std::move(rx)), flow_(std::make_shared<PageFlow>()) {}

std::pair<Sender<PageRecord>, std::shared_ptr<PageQueue>> PageQueue::make() {
  auto [tx, rx] = make_channel<PageRecord>();
  auto q = std::make_shared<PageQueue>(std::move(rx));
  // The waker needs the finished shared pointer, and holds it weakly so that the channel does not
  // keep the queue alive.
  q->polls_.wake(std::weak_ptr<PageQueue>(q));
  return {std::move(tx), std::move(q)};
}

void PageQueue::poll(Reply reply) {
  std::size_t delivered = 0;
  // The page polls again only once it has the answers before: their bytes have left the shell.
  polls_.add(std::move(reply), shared_from_this(), [&] { delivered = std::exchange(answered_, 0); });
  // Runs outside the poll's lock, because a resumed producer may queue a record, whose waker takes
  // that lock through `serve`.
  if (delivered != 0) flow_->take(delivered);
  serve();
}

void PageQueue::serve() {
  polls_.serve([this](Receiver<PageRecord>& rx) -> std::optional<Bytes> {
    std::optional<PageRecord> r;
    auto got = rx.try_recv(r);
    if (got == Receiver<PageRecord>::Got::empty) return std::nullopt;
    if (got == Receiver<PageRecord>::Got::ended) return close_batch("closed");
    return batch_from(rx, r);
  });
}

Bytes PageQueue::batch_from(Receiver<PageRecord>& rx, std::optional<PageRecord>& r) {
  Bytes batch;
  std::size_t taken = 0;  // message bytes
  // Only an encoded message can be moved out whole, since its buffer already begins with the
  // record head.
  if (r->encoded && r->payload_size() >= kPageAloneMessage) {
    // No second copy of a large message in the shell: its buffer is the answer.
    taken += r->payload_size();
    batch = std::move(r->bytes);
  } else {
    taken += r->payload_size();
    // Sized once from what waits, so the batch is not copied as it grows.
    batch.reserve(std::min(std::max(flow_->queued(), r->bytes.size()), kPageBatchCap + r->bytes.size()) + 4096);
    bool more = encode_page_record(batch, *r);
    // The cap is tested before a record is taken, so a batch can pass it by one record. A close
    // ends the batch at once, and later records stay in the channel.
    while (more && batch.size() < kPageBatchCap) {
      r.reset();
      if (rx.try_recv(r) != Receiver<PageRecord>::Got::item) break;
      taken += r->payload_size();
      more = encode_page_record(batch, *r);
    }
  }
  // Still the page's until it polls again: the answer is on its way through the shell.
  answered_ += taken;
  return batch;
}

std::optional<Bytes> PageQueue::take_ready() {
  return polls_.locked([this](Receiver<PageRecord>& rx, bool polls_waiting) -> std::optional<Bytes> {
    // A waiting poll came first, so the records are left to it and the order holds.
    if (polls_waiting) return std::nullopt;
    std::optional<PageRecord> r;
    if (rx.try_recv(r) != Receiver<PageRecord>::Got::item) return std::nullopt;
    return batch_from(rx, r);
  });
}

}  // namespace vt::net
