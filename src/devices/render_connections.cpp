/*
 * Carries out what a page asks of its render connections: open, receive, send and close. Each
 * command passes the window gate first and then finds the connection by id and window, so another
 * window's id is treated like an unknown one. What a command needs is copied out of the shared map
 * under its lock and used after the lock is released. Bytes to the peer are counted against a
 * bound before they are queued.
 */
#include "devices/render_connections.h"

#include "devices/render_pump.h"
#include "net/page_queue.h"

namespace vt::devices {

Result<RenderTarget> render_connect_plan(RenderNodes& nodes, std::string_view label, std::string_view host,
                                         std::uint16_t port) {
  if (auto gate = render_window_gate(nodes.suite, label); !gate) return std::move(gate).take_error();
  auto target = render_connect_target(host, port);
  if (!target) return target;
  // Checked again when the connection is registered; here so that no socket is opened in vain.
  std::lock_guard lock(nodes.conns_mu);
  if (nodes.conns.size() >= kRenderMaxConnections) return err("limit: too many render connections");
  return target;
}

void vt_render_connect(const std::shared_ptr<RenderNodes>& nodes, std::string_view label, std::string_view host,
                       std::uint16_t port, std::function<void(Result<std::uint64_t>)> reply) {
  auto target = render_connect_plan(*nodes, label, host, port);
  if (!target) return reply(std::move(target).take_error());
  // A weak pointer, so a connect still under way does not keep the nodes alive; if they are gone
  // when it completes, the reply is an error.
  std::weak_ptr<RenderNodes> weak = nodes;
  nodes->hooks.connect(*target, [weak, window = std::string(label), reply = std::move(reply)](Result<RenderSocket> socket) {
    if (!socket) return reply(std::move(socket).take_error());
    auto held = weak.lock();
    if (!held) return reply(err("closed: the shell is ending"));
    reply(start_render_connection(held, window, std::move(*socket), nullptr));
  });
}

void vt_render_recv(RenderNodes& nodes, std::string_view label, std::uint64_t id,
                    std::function<void(Result<Bytes>)> reply) {
  if (auto gate = render_window_gate(nodes.suite, label); !gate) return reply(std::move(gate).take_error());
  // The copied pointer keeps the inbox alive if the connection is removed meanwhile, and lets
  // poll() run outside the lock, since it may answer right away.
  std::shared_ptr<RenderInbox> inbox;
  {
    std::lock_guard lock(nodes.conns_mu);
    auto it = nodes.conns.find(id);
    if (it != nodes.conns.end() && it->second.window == label) inbox = it->second.page;
  }
  if (!inbox) return reply(net::close_batch("gone"));
  inbox->poll([reply = std::move(reply)](Bytes batch) { reply(std::move(batch)); });
}

Status vt_render_send(RenderNodes& nodes, std::string_view label, std::optional<std::string_view> header,
                      std::optional<Bytes> body) {
  if (auto gate = render_window_gate(nodes.suite, label); !gate) return gate;
  auto id = net::parse_connection_id(header);
  if (!id) return err("missing id");
  if (!body) return err("expected bytes");
  if (body->size() > kRenderMessageMax) return err("error: message too large");
  net::Sender<Bytes> outbound;
  std::shared_ptr<std::atomic<std::size_t>> unsent;
  {
    std::lock_guard lock(nodes.conns_mu);
    auto it = nodes.conns.find(*id);
    if (it == nodes.conns.end() || it->second.window != label) return err("closed: no such connection");
    outbound = it->second.outbound;
    unsent = it->second.unsent;
  }
  if (!outbound.receiver_alive()) return err("closed: the other end left");
  // Taken before the body is moved away; the failure path below still needs it.
  const std::size_t n = body->size();
  std::size_t before = unsent->load();
  // Reserves room before queueing. With 10 MiB unsent, 6 MiB more just fits and one byte beyond is
  // refused. When another send changes the count first, the exchange reloads `before` and the
  // bound is tested again, so two sends cannot both take the last room.
  do {
    if (before + n > kRenderUnsentBound) return err("busy: the other end is not reading");
  } while (!unsent->compare_exchange_weak(before, before + n));
  if (!outbound.send(std::move(*body))) {
    // Gives the reservation back; otherwise bytes that were never queued would use up the bound
    // for good.
    unsent->fetch_sub(n);
    return err("closed: the other end left");
  }
  return {};
}

Status vt_render_close(RenderNodes& nodes, std::string_view label, std::uint64_t id) {
  if (auto gate = render_window_gate(nodes.suite, label); !gate) return gate;
  bool ours = false;
  {
    std::lock_guard lock(nodes.conns_mu);
    auto it = nodes.conns.find(id);
    ours = it != nodes.conns.end() && it->second.window == label;
  }
  // Called after the lock is released, because remove_connection takes the same non-recursive
  // mutex. If the entry goes in between, the call does nothing, and since ids come from a rising
  // counter it cannot hit a newer connection.
  if (ours) remove_connection(nodes, id);
  return {};
}

}  // namespace vt::devices
