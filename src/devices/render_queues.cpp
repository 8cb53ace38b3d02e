#include "devices/render_queues.h"

namespace vt::devices {

void StopSignal::set() {
  std::vector<std::function<void()>> told;
  {
    std::lock_guard lock(mu_);
    if (set_) return;
    set_ = true;
    told.swap(watchers_);
  }
  for (auto& fn : told) fn();
}

bool StopSignal::is_set() const {
  std::lock_guard lock(mu_);
  return set_;
}

void StopSignal::watch(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!set_) {
      watchers_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void PageBudget::take(std::size_t n) {
  const std::size_t before = bytes_.fetch_sub(n);
  if (before - n >= kRenderPageBound) return;
  std::shared_ptr<std::function<void()>> w;
  {
    std::lock_guard lock(mu_);
    w = waker_;
  }
  if (w && *w) (*w)();
}

void PageBudget::set_waker(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  waker_ = fn ? std::make_shared<std::function<void()>>(std::move(fn)) : nullptr;
}

std::pair<net::Sender<PageRecord>, std::shared_ptr<RenderInbox>> RenderInbox::make(std::shared_ptr<PageBudget> budget) {
  auto [tx, rx] = net::make_channel<PageRecord>();
  auto inbox = std::make_shared<RenderInbox>(std::move(rx), std::move(budget));
  std::weak_ptr<RenderInbox> w = inbox;
  inbox->rx_.set_waker([w] {
    if (auto s = w.lock()) s->serve();
  });
  return {std::move(tx), std::move(inbox)};
}

void RenderInbox::poll(Reply reply) {
  {
    std::lock_guard lock(mu_);
    waiting_.push_back(std::move(reply));
    hold_ = shared_from_this();
  }
  serve();
}

void RenderInbox::on_drained(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  drained_ = std::move(fn);
}

void RenderInbox::serve() {
  for (;;) {
    Reply reply;
    Bytes batch;
    std::size_t taken = 0;
    std::function<void()> drained;  // set when this answer carries the queue's last record
    std::shared_ptr<RenderInbox> keep;  // a last answer may drop the inbox's own hold
    {
      std::lock_guard lock(mu_);
      if (waiting_.empty()) return;
      std::optional<PageRecord> r;
      auto got = rx_.try_recv(r);
      if (got == net::Receiver<PageRecord>::Got::empty) return;
      if (got == net::Receiver<PageRecord>::Got::ended) {
        batch = net::close_batch("closed");
        drained = std::move(drained_);
      } else {
        // Only what is queued now joins the batch; an ended queue answers on the next poll.
        for (;;) {
          taken += r->bytes.size();
          const bool more = net::encode_page_record(batch, *r);
          if (!more) drained = std::move(drained_);  // a close is the last record
          if (!more || batch.size() >= net::kPageBatchCap) break;
          r.reset();
          if (rx_.try_recv(r) != net::Receiver<PageRecord>::Got::item) break;
        }
      }
      reply = std::move(waiting_.front());
      waiting_.pop_front();
      if (waiting_.empty()) keep = std::move(hold_);
    }
    if (taken) budget_->take(taken);
    reply(std::move(batch));
    if (drained) drained();
  }
}

std::pair<net::Sender<std::uint64_t>, std::shared_ptr<AcceptInbox>> AcceptInbox::make() {
  auto [tx, rx] = net::make_channel<std::uint64_t>();
  auto inbox = std::make_shared<AcceptInbox>(std::move(rx));
  std::weak_ptr<AcceptInbox> w = inbox;
  inbox->rx_.set_waker([w] {
    if (auto s = w.lock()) s->serve();
  });
  return {std::move(tx), std::move(inbox)};
}

void AcceptInbox::wait(Reply reply) {
  {
    std::lock_guard lock(mu_);
    waiting_.push_back(std::move(reply));
    hold_ = shared_from_this();
  }
  serve();
}

void AcceptInbox::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  serve();
}

void AcceptInbox::serve() {
  for (;;) {
    Reply reply;
    std::optional<std::uint64_t> answer;
    std::shared_ptr<AcceptInbox> keep;
    {
      std::lock_guard lock(mu_);
      if (waiting_.empty()) return;
      if (!stopped_) {
        std::optional<std::uint64_t> id;
        auto got = rx_.try_recv(id);
        if (got == net::Receiver<std::uint64_t>::Got::empty) return;
        if (got == net::Receiver<std::uint64_t>::Got::item) answer = id;
      }
      reply = std::move(waiting_.front());
      waiting_.pop_front();
      if (waiting_.empty()) keep = std::move(hold_);
    }
    reply(answer);
  }
}

}  // namespace vt::devices
