/*
 * Keeps the shared state of render nodes: the connection map, this computer's offer and the mDNS
 * daemon, each under its own mutex. Connections enter the map through one limit check and leave it
 * by removal, which drops the queue ends and so lets the pump finish. Withdrawing an offer first
 * stops the accepting side and then removes the connections it had accepted. Objects are taken or
 * copied out under a lock and then used or destroyed after it is released.
 */
#include "devices/render_nodes.h"

#include <boost/asio/strand.hpp>

#include "net/io_thread.h"
#include "net/ws_client.h"

namespace vt::devices {
namespace {

// A connect through the shell's WebSocket client on the shared I/O thread; the open stream
// goes to the render pump, which sets its own limits.
void connect_with_shared_client(const RenderTarget& target, RenderConnected done) {
  // The strand keeps this connection's handlers from running at the same time.
  auto client = net::WsClient::make(boost::asio::make_strand(net::join_io().executor()), net::WsOptions{});
  // The callback holds the client itself, which keeps it alive until the connect completes.
  client->connect(target.url, [client, done = std::move(done)](Status opened) {
    if (!opened) return done(std::move(opened).take_error());
    auto socket = client->release_plain();
    if (!socket) return done(err("connect: not a plain connection"));
    done(std::move(*socket));
  });
}

}  // namespace

// The offer check accepts everything here, while making a daemon fails, so an announcement cannot
// get past that point.
RenderHooks render_network_hooks() {
  RenderHooks h;
  h.io = [] { return boost::asio::any_io_executor(net::join_io().executor()); };
  h.connect = connect_with_shared_client;
  h.check_offer = [](const RenderServiceOffer&) { return Status(); };
  h.make_mdns = []() -> Result<std::shared_ptr<RenderMdns>> { return err("mdns: no mDNS layer"); };
  return h;
}

RenderNodes::RenderNodes(bool suite_, RenderHooks hooks_) : suite(suite_), hooks(std::move(hooks_)) {}

RenderNodes::~RenderNodes() {
  // The accept loop and waiting accepts end with the node; the connections' pumps end as
  // their queue ends go with the map.
  if (node) node->stop->set();
}

Status render_window_gate(bool suite, std::string_view label) {
  if (!suite) return err("off: not the suite");
  if (!label.starts_with("app-")) return err("not_allowed: app windows only");
  return {};
}

Result<std::uint64_t> register_connection(RenderNodes& nodes, std::string window, net::Sender<Bytes> outbound,
                                          std::shared_ptr<std::atomic<std::size_t>> unsent,
                                          std::shared_ptr<RenderInbox> page,
                                          std::shared_ptr<std::atomic<bool>> busy) {
  std::lock_guard lock(nodes.conns_mu);
  // Tested under the same lock as the insert, so two callers cannot both take the last place: with
  // 63 entries one more fits, with 64 it is refused.
  if (nodes.conns.size() >= kRenderMaxConnections) return err("limit: too many render connections");
  const std::uint64_t id = nodes.next_id.fetch_add(1);
  // Read before `busy` is moved into the entry. It stays true after release_busy has emptied the
  // pointer, so stop_advertising still recognises the connection.
  const bool accepted = busy != nullptr;
  nodes.conns.emplace(id, RenderConn{std::move(window), std::move(outbound), std::move(unsent), std::move(page),
                                     std::move(busy), accepted});
  return id;
}

void remove_connection(RenderNodes& nodes, std::uint64_t id) {
  // The map node is extracted whole, so the queue ends are destroyed after the lock is released
  // and their cleanup cannot run into it.
  decltype(nodes.conns)::node_type gone;
  {
    std::lock_guard lock(nodes.conns_mu);
    auto it = nodes.conns.find(id);
    if (it == nodes.conns.end()) return;
    gone = nodes.conns.extract(it);
  }
  // Null for a connection this computer opened, and for one whose flag release_busy has already
  // taken.
  if (gone.mapped().busy) gone.mapped().busy->store(false);
  // Dropping the outbound sender ends the pump, which closes the socket.
  gone = {};
}

void release_busy(RenderNodes& nodes, std::uint64_t id) {
  std::shared_ptr<std::atomic<bool>> busy;
  {
    std::lock_guard lock(nodes.conns_mu);
    auto it = nodes.conns.find(id);
    if (it == nodes.conns.end()) return;
    // Moving the pointer out makes the release happen once: a second call finds null and leaves
    // the flag alone.
    busy = std::move(it->second.busy);  // its later removal leaves the flag of a newer peer alone
  }
  if (busy) busy->store(false);
}

std::vector<std::uint64_t> render_conn_ids_of(RenderNodes& nodes, std::string_view label) {
  std::vector<std::uint64_t> ids;
  std::lock_guard lock(nodes.conns_mu);
  for (const auto& [id, conn] : nodes.conns)
    if (conn.window == label) ids.push_back(id);
  return ids;
}

void stop_advertising(RenderNodes& nodes, std::string_view label) {
  std::optional<RenderNode> taken;
  {
    std::lock_guard lock(nodes.node_mu);
    if (nodes.node && nodes.node->window == label) {
      taken = std::move(nodes.node);
      // Moving from an optional leaves it engaged, so it is reset to show that no node is offered
      // any more.
      nodes.node.reset();
    }
  }
  if (taken) {
    // Set before the accepted connections are collected below, so that the accept loop is already
    // told to end.
    taken->stop->set();
    if (taken->service_name) {
      std::shared_ptr<RenderMdns> daemon;
      {
        std::lock_guard lock(nodes.mdns_mu);
        // Reads the existing daemon instead of calling render_mdns_handle, which would create one
        // merely to withdraw from it.
        daemon = nodes.mdns;
      }
      if (daemon) daemon->unregister(*taken->service_name);
    }
    taken.reset();
  }
  // Ids are gathered first because remove_connection locks conns_mu itself and changes the map
  // this loop walks.
  std::vector<std::uint64_t> incoming;
  {
    std::lock_guard lock(nodes.conns_mu);
    for (const auto& [id, conn] : nodes.conns)
      if (conn.window == label && conn.accepted) incoming.push_back(id);
  }
  for (auto id : incoming) remove_connection(nodes, id);
}

// "no mDNS layer" becomes "mdns: no mDNS layer", while "mdns: no daemon" is returned as it is.
std::string mdns_error(std::string_view text) {
  // A layer that is not there says so in the shell's own words.
  if (text.starts_with("mdns: ") || text.starts_with("unsupported: ")) return std::string(text);
  return "mdns: " + std::string(text);
}

Result<std::shared_ptr<RenderMdns>> render_mdns_handle(RenderNodes& nodes) {
  // Held while the daemon is made, so two first callers share one instead of each making their
  // own. A failure stores nothing, which is why the next call tries again.
  std::lock_guard lock(nodes.mdns_mu);
  if (!nodes.mdns) {
    auto made = nodes.hooks.make_mdns ? nodes.hooks.make_mdns() : Result<std::shared_ptr<RenderMdns>>(err("no mDNS layer"));
    if (!made) return err(mdns_error(made.error()));
    if (!*made) return err("mdns: no daemon");
    nodes.mdns = std::move(*made);
  }
  return nodes.mdns;
}

}  // namespace vt::devices
