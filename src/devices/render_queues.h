#pragma once
// The queues between a render connection's pump and its page, and between the node and the
// window that offered it. A page waits on them through polls that hold no thread: each poll
// leaves its reply, and polls are answered one at a time in the order they came, as soon as
// there is something to answer.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "net/channel.h"
#include "net/long_poll.h"
#include "net/page_queue.h"

namespace vt::devices {

using net::PageRecord;

// A page queue holding this many bytes of messages stops its pump reading the peer.
inline constexpr std::size_t kRenderPageBound = 16 * 1024 * 1024;

// Set once; whoever watches is told once.
class StopSignal {
 public:
  void set();
  bool is_set() const;
  // Runs `fn` when the signal is set, at once when it already is. Never under a lock of ours.
  void watch(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  bool set_ = false;
  std::vector<std::function<void()>> watchers_;
};

// The bytes of messages waiting for the page: the pump adds, the page's polls take off, and a
// take that leaves the queue under its bound wakes the pump (which stopped reading at it).
class PageBudget {
 public:
  void add(std::size_t n) { bytes_.fetch_add(n); }
  void take(std::size_t n);
  std::size_t bytes() const { return bytes_.load(); }
  bool full() const { return bytes_.load() >= kRenderPageBound; }
  // Called after a take that leaves the queue under its bound; empty to forget it.
  void set_waker(std::function<void()> fn);

 private:
  std::atomic<std::size_t> bytes_{0};
  std::mutex mu_;
  std::shared_ptr<std::function<void()>> waker_;
};

// The page's end of a connection's records. Held by the connection's entry and by polls that
// wait; when the last holder goes, the pump's next record finds the receiver gone.
class RenderInbox : public std::enable_shared_from_this<RenderInbox> {
 public:
  using Reply = std::function<void(Bytes)>;
  // The pump's end and the page's end of a new queue, sharing `budget`.
  static std::pair<net::Sender<PageRecord>, std::shared_ptr<RenderInbox>> make(std::shared_ptr<PageBudget> budget);

  RenderInbox(net::Receiver<PageRecord> rx, std::shared_ptr<PageBudget> budget)
      : polls_(std::move(rx)), budget_(std::move(budget)) {}

  // Answers once, now or later, with a batch: records while the batch is under 4 MiB (a close
  // ends it), or "closed" (code 0) when the queue ended with nothing left.
  void poll(Reply reply);
  // Bytes of messages waiting for the page.
  std::size_t queued_bytes() const { return budget_->bytes(); }
  // Runs once, after the page was answered the queue's last record (its close, or "closed").
  void on_drained(std::function<void()> fn);

 private:
  template <class, class>
  friend class net::LongPoll;
  // One poll's answer, and what follows it once given.
  struct Out {
    Bytes batch;
    std::size_t taken = 0;         // message bytes leaving the budget
    std::function<void()> drained;  // set when the batch carries the queue's last record
  };
  void serve();

  net::LongPoll<PageRecord, Out> polls_;
  std::shared_ptr<PageBudget> budget_;
  std::function<void()> drained_;  // the poll's lock
};

// The window's end of the node's accepted connection ids.
class AcceptInbox : public std::enable_shared_from_this<AcceptInbox> {
 public:
  using Reply = std::function<void(std::optional<std::uint64_t>)>;
  static std::pair<net::Sender<std::uint64_t>, std::shared_ptr<AcceptInbox>> make();

  explicit AcceptInbox(net::Receiver<std::uint64_t> rx) : polls_(std::move(rx)) {}

  // Answers once with the next id; nothing once the queue ended or the inbox was stopped.
  void wait(Reply reply);
  // Every waiting and later wait answers nothing.
  void stop();

 private:
  template <class, class>
  friend class net::LongPoll;
  void serve();

  net::LongPoll<std::uint64_t, std::optional<std::uint64_t>> polls_;
  bool stopped_ = false;  // the poll's lock
};

}  // namespace vt::devices
