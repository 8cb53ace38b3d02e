/*
 * Forwards a connection's output to a page queue on whichever thread wakes it. A close item, the
 * end of the output or a failed page send ends both sides together. The waker owns the pump, so it
 * lives until then.
 */
#include "live/server/page_transport.h"

#include <mutex>
#include <optional>
#include <utility>

namespace vt::live {

namespace {
struct Pump : std::enable_shared_from_this<Pump> {
  std::mutex mu;
  net::Receiver<ConnOut> out;
  net::Sender<net::PageRecord> page;

  void drain() {
    std::lock_guard lock(mu);
    if (!out) return;
    for (;;) {
      std::optional<ConnOut> item;
      auto got = out.try_recv(item);
      if (got == net::Receiver<ConnOut>::Got::empty) return;
      if (got == net::Receiver<ConnOut>::Got::ended) break;
      if (item->kind == ConnOut::Kind::close) {
        page.send(net::PageRecord::close(std::move(item->reason)));
        break;
      }
      if (!page.send(net::PageRecord::message(std::move(item->bytes)))) break;
    }
    out.close();  // also drops the waker that keeps this pump
    page.reset();
  }
};
}  // namespace

void local_conn_pump(net::Receiver<ConnOut> out, net::Sender<net::PageRecord> page) {
  auto p = std::make_shared<Pump>();
  p->out = std::move(out);
  p->page = std::move(page);
  p->out.set_waker([p] { p->drain(); });
  // Takes what was queued before the waker was set; the lock keeps it apart from a drain on
  // another thread.
  p->drain();
}

}  // namespace vt::live
