#pragma once
// An unbounded queue with many senders and one receiver. Sending never waits; the queue ends
// when every sender is gone, and a send after the receiver went is refused (and dropped). A
// receiver may name a waker, called on the sender's thread after each send and at the end, so
// that a reader can be told instead of waiting on a thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vt::net {

namespace channel_detail {
template <class T>
struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver = true;
  std::shared_ptr<std::function<void()>> waker;

  void wake(std::unique_lock<std::mutex>& lock) {
    auto w = waker;
    lock.unlock();
    cv.notify_all();
    if (w && *w) (*w)();
  }
};
}  // namespace channel_detail

template <class T>
class WeakSender;

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<channel_detail::State<T>> s) : s_(std::move(s)) { add(); }
  Sender(const Sender& o) : s_(o.s_) { add(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiver is gone or this sender is empty; the item is then dropped.
  bool send(T item) const {
    if (!s_) return false;
    std::unique_lock lock(s_->mu);
    if (!s_->receiver) return false;
    s_->items.push_back(std::move(item));
    s_->wake(lock);
    return true;
  }
  bool receiver_alive() const {
    if (!s_) return false;
    std::lock_guard lock(s_->mu);
    return s_->receiver;
  }
  // Drops this sender; the last one ends the queue.
  void reset() {
    if (!s_) return;
    auto s = std::move(s_);
    std::unique_lock lock(s->mu);
    if (--s->senders == 0) s->wake(lock);
  }
  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  friend class WeakSender<T>;
  struct Counted {};
  // A sender already counted by the caller.
  Sender(std::shared_ptr<channel_detail::State<T>> s, Counted) : s_(std::move(s)) {}
  void add() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  std::shared_ptr<channel_detail::State<T>> s_;
};

// A sender that does not keep the queue from ending: `lock()` gives a sender only while some
// other sender still exists.
template <class T>
class WeakSender {
 public:
  WeakSender() = default;
  explicit WeakSender(const Sender<T>& s) : s_(s.s_) {}

  Sender<T> lock() const {
    auto s = s_.lock();
    if (!s) return {};
    {
      std::lock_guard lock(s->mu);
      if (s->senders == 0 || !s->receiver) return {};
      ++s->senders;
    }
    return Sender<T>(std::move(s), typename Sender<T>::Counted{});
  }
  // False when the queue has ended or its receiver is gone; the item is then dropped.
  bool send(T item) const {
    Sender<T> s = lock();
    return s && s.send(std::move(item));
  }

 private:
  std::weak_ptr<channel_detail::State<T>> s_;
};

template <class T>
class Receiver {
 public:
  // What a read found.
  enum class Got { item, empty, ended };

  Receiver() = default;
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Takes the first item without waiting.
  Got try_recv(std::optional<T>& into) {
    std::lock_guard lock(s_->mu);
    return take(into);
  }
  // Waits for the first item, up to `limit` (for tests and the thread that starts a server).
  Got recv_for(std::optional<T>& into, std::chrono::milliseconds limit) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait_for(lock, limit, [&] { return !s_->items.empty() || s_->senders == 0; });
    return take(into);
  }
  bool ready() const {
    std::lock_guard lock(s_->mu);
    return !s_->items.empty() || s_->senders == 0;
  }
  // Called after every send and when the last sender goes; never while the queue is locked.
  void set_waker(std::function<void()> fn) {
    std::lock_guard lock(s_->mu);
    s_->waker = std::make_shared<std::function<void()>>(std::move(fn));
  }
  // Refuses later sends and drops what waits.
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver = false;
      s_->waker.reset();
      dropped.swap(s_->items);
    }
    s_.reset();
  }
  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  Got take(std::optional<T>& into) {
    if (!s_->items.empty()) {
      into.emplace(std::move(s_->items.front()));
      s_->items.pop_front();
      return Got::item;
    }
    return s_->senders == 0 ? Got::ended : Got::empty;
  }
  std::shared_ptr<channel_detail::State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<channel_detail::State<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace vt::net
