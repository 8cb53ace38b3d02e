#pragma once
// The waiting end of a long poll on a channel: polls are answered one at a time in the order they
// came, each as soon as the channel has something for it or ended; a waiting poll holds no
// thread, only its reply, and keeps its owner alive.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "net/channel.h"

namespace vt::net {

template <class Item, class Answer>
class LongPoll {
 public:
  using Reply = std::function<void(Answer)>;

  explicit LongPoll(Receiver<Item> rx) : rx_(std::move(rx)) {}

  // Serves the owner's polls whenever the channel gets an item or ends.
  template <class Owner>
  void wake(const std::weak_ptr<Owner>& owner) {
    rx_.set_waker([owner] {
      if (auto s = owner.lock()) s->serve();
    });
  }

  // Queues a poll, keeping `owner` until no poll waits; `also` runs under the same lock.
  template <class Also>
  void add(Reply reply, std::shared_ptr<void> owner, Also&& also) {
    std::lock_guard lock(mu_);
    waiting_.push_back(std::move(reply));
    hold_ = std::move(owner);
    also();
  }
  void add(Reply reply, std::shared_ptr<void> owner) {
    add(std::move(reply), std::move(owner), [] {});
  }

  // Answers the waiting polls in order. `make(rx)` runs under the lock and gives the first waiting
  // poll's answer, or nothing when nothing is there for it yet; the reply runs outside the lock.
  template <class Make>
  void serve(Make&& make) {
    for (;;) {
      Reply reply;
      std::optional<Answer> answer;
      std::shared_ptr<void> keep;  // a last answer may drop the owner's own hold
      {
        std::lock_guard lock(mu_);
        if (waiting_.empty()) return;
        answer = make(rx_);
        if (!answer) return;
        reply = std::move(waiting_.front());
        waiting_.pop_front();
        if (waiting_.empty()) keep = std::move(hold_);
      }
      reply(std::move(*answer));
    }
  }

  // What runs under the poll's lock: `f(rx, polls_waiting)`, for state of the owner that the
  // same lock guards.
  template <class F>
  auto locked(F&& f) {
    std::lock_guard lock(mu_);
    return f(rx_, !waiting_.empty());
  }

 private:
  std::mutex mu_;
  Receiver<Item> rx_;
  std::deque<Reply> waiting_;
  std::shared_ptr<void> hold_;
};

}  // namespace vt::net
