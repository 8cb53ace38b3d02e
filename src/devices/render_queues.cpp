/*
 * Implements the signalling and queues between pump, node and page. Pumps and peers send into
 * channels; a page's poll is stored and answered by serve(), which runs when a poll is added and
 * when the channel wakes it. Callbacks of StopSignal and PageBudget are taken out under their
 * mutex and called after it is released, so they may call back into the same object.
 */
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
    // The test and the insertion share one lock, so a concurrent set() either finds the watcher in
    // the list or makes it run here.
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
  // fetch_sub returns the old total. With the 16 MiB bound, going from 17 to 15 MiB wakes the
  // pump, while going from 18 to exactly 16 does not, as full() still holds. n must have been
  // added before, or the unsigned total wraps.
  if (before - n >= kRenderPageBound) return;
  std::shared_ptr<std::function<void()>> w;
  {
    std::lock_guard lock(mu_);
    // The shared copy keeps the waker alive during the call even if set_waker replaces it
    // meanwhile.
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
  // Must follow make_shared, since a weak pointer needs an existing owner.
  inbox->polls_.wake(std::weak_ptr<RenderInbox>(inbox));
  return {std::move(tx), std::move(inbox)};
}

void RenderInbox::poll(Reply reply) {
  // The order matters: the budget is released first, the batch is delivered next, and drained runs
  // last because it may remove the connection's entry.
  auto give = [budget = budget_, reply = std::move(reply)](Out out) {
    if (out.taken) budget->take(out.taken);
    reply(std::move(out.batch));
    if (out.drained) out.drained();
  };
  polls_.add(std::move(give), shared_from_this());
  serve();
}

void RenderInbox::on_drained(std::function<void()> fn) {
  polls_.locked([&](auto&, bool) { drained_ = std::move(fn); });
}

void RenderInbox::serve() {
  polls_.serve([this](net::Receiver<PageRecord>& rx) -> std::optional<Out> {
    Out out;
    std::optional<PageRecord> r;
    auto got = rx.try_recv(r);
    if (got == net::Receiver<PageRecord>::Got::empty) return std::nullopt;
    if (got == net::Receiver<PageRecord>::Got::ended) {
      out.batch = net::close_batch("closed");
      out.drained = std::move(drained_);
      return out;
    }
    // Only what is queued now joins the batch; an ended queue answers on the next poll.
    for (;;) {
      out.taken += r->bytes.size();
      const bool more = net::encode_page_record(out.batch, *r);
      if (!more) out.drained = std::move(drained_);  // a close is the last record
      // The cap is tested after a record is appended, so the last one may carry the batch past it;
      // no record is split.
      if (!more || out.batch.size() >= net::kPageBatchCap) break;
      r.reset();
      if (rx.try_recv(r) != net::Receiver<PageRecord>::Got::item) break;
    }
    return out;
  });
}

std::pair<net::Sender<std::uint64_t>, std::shared_ptr<AcceptInbox>> AcceptInbox::make() {
  auto [tx, rx] = net::make_channel<std::uint64_t>();
  auto inbox = std::make_shared<AcceptInbox>(std::move(rx));
  inbox->polls_.wake(std::weak_ptr<AcceptInbox>(inbox));
  return {std::move(tx), std::move(inbox)};
}

void AcceptInbox::wait(Reply reply) {
  polls_.add(std::move(reply), shared_from_this());
  serve();
}

void AcceptInbox::stop() {
  // The flag is set under the poll's lock, and serve() then answers the waits already stored.
  polls_.locked([this](auto&, bool) { stopped_ = true; });
  serve();
}

void AcceptInbox::serve() {
  using Answer = std::optional<std::uint64_t>;
  polls_.serve([this](net::Receiver<std::uint64_t>& rx) -> std::optional<Answer> {
    // Tested before the queue, so ids still queued at a stop are not handed out. Answer{} is an
    // answer with no id, whereas nullopt leaves the wait pending.
    if (stopped_) return Answer{};
    std::optional<std::uint64_t> id;
    auto got = rx.try_recv(id);
    if (got == net::Receiver<std::uint64_t>::Got::empty) return std::nullopt;
    if (got == net::Receiver<std::uint64_t>::Got::item) return Answer{id};
    return Answer{};
  });
}

}  // namespace vt::devices
