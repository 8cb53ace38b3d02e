#pragma once
// Render nodes: the render connections of each window (byte messages between a page and one
// peer over a WebSocket), this computer's offer as a node, and the one mDNS daemon they use.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "common/bytes.h"
#include "common/result.h"
#include "devices/render_queues.h"
#include "devices/render_rules.h"
#include "devices/scanner_rows.h"

namespace vt::devices {

// A message is at most this long, both ways (exactly this passes).
inline constexpr std::size_t kRenderMessageMax = 8 * 1024 * 1024;
// A send that would leave more than this waiting for the peer is refused.
inline constexpr std::size_t kRenderUnsentBound = 16 * 1024 * 1024;
// Render connections of the whole process, opened and accepted.
inline constexpr std::size_t kRenderMaxConnections = 64;

inline constexpr const char* kRenderServiceType = "_vtrender._tcp.local.";

// An open WebSocket of a render connection, on the executor its pump runs on.
using RenderSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

struct RenderConn {
  std::string window;                  // the window it belongs to
  net::Sender<Bytes> outbound;        // toward the peer; the pump holds the other end
  std::shared_ptr<std::atomic<std::size_t>> unsent;  // bytes queued or being written to the peer
  std::shared_ptr<RenderInbox> page;   // toward the page
  std::shared_ptr<std::atomic<bool>> busy;  // the node's flag, on a connection the node accepted
  bool accepted = false;                    // the node accepted it (its busy flag may be released)
};

struct RenderNode {
  std::string window;                         // the window that offered it
  std::optional<std::string> service_name;    // the mDNS full name, once registered
  std::shared_ptr<StopSignal> stop;           // set: the accept loop and waiting accepts end
  std::shared_ptr<AcceptInbox> accepts;
};

// What a node announces by mDNS.
struct RenderServiceOffer {
  std::string type;       // kRenderServiceType
  std::string instance;   // the tag, upper case
  std::string host;       // "vtrender-" + 8 hex digits + ".local."
  std::vector<std::string> addresses;  // net::lan_ipv4_addrs
  std::uint16_t port = 0;
  // No TXT properties.
};

// The mDNS daemon of the render-node commands. Texts of failures are the layer's description
// (a leading "mdns: " is not doubled).
class RenderMdns {
 public:
  virtual ~RenderMdns() = default;
  // Registers the offer; answers its full name.
  virtual Result<std::string> register_service(const RenderServiceOffer& offer) = 0;
  // Withdraws a registration; not awaited.
  virtual void unregister(const std::string& full_name) = 0;
  // Listens to `type` for `listen`, handing on each service as it resolves, in order; an
  // error when the browse cannot start.
  virtual Status browse(const std::string& type, std::chrono::milliseconds listen,
                        const std::function<void(const ResolvedService&)>& resolved) = 0;
};

using RenderConnected = std::function<void(Result<RenderSocket>)>;

// The services the render nodes take from the rest of the shell; the defaults are the
// process's own, tests replace them.
struct RenderHooks {
  // The I/O executor the node's listener and its peers run on.
  std::function<boost::asio::any_io_executor()> io;
  // Opens a WebSocket client connection to the target within 10 s ("connect: timed out",
  // "connect: " and the failure); completes once, on the socket's executor.
  std::function<void(const RenderTarget&, RenderConnected)> connect;
  // The mDNS layer's check of an offer before anything is registered.
  std::function<Status(const RenderServiceOffer&)> check_offer;
  // Creates the mDNS daemon.
  std::function<Result<std::shared_ptr<RenderMdns>>()> make_mdns;
};
// The process's own services: the I/O thread and WebSocket client the join connections share,
// and the shell's mDNS layer (defined with the mDNS adapter, outside this library).
RenderHooks default_render_hooks();
// The same without an mDNS layer (its daemon cannot be made), for programs that take this
// library alone.
RenderHooks render_network_hooks();

class RenderNodes : public std::enable_shared_from_this<RenderNodes> {
 public:
  static constexpr const char* kStateName = "RenderNodes";

  explicit RenderNodes(bool suite_, RenderHooks hooks_ = default_render_hooks());
  ~RenderNodes();
  RenderNodes(const RenderNodes&) = delete;
  RenderNodes& operator=(const RenderNodes&) = delete;

  const bool suite;
  const RenderHooks hooks;

  std::atomic<std::uint64_t> next_id{1};

  // Each lock is held only for a look, an insert, a removal or a copy; never two at once.
  std::mutex conns_mu;
  std::map<std::uint64_t, RenderConn> conns;

  std::mutex node_mu;
  std::optional<RenderNode> node;

  std::mutex mdns_mu;
  std::shared_ptr<RenderMdns> mdns;
};

// Every render-node command checks it first: "off: not the suite", "not_allowed: app windows only".
Status render_window_gate(bool suite, std::string_view label);

// Inserts a connection under the next id; "limit: too many render connections" when the
// process already has its most.
Result<std::uint64_t> register_connection(RenderNodes& nodes, std::string window, net::Sender<Bytes> outbound,
                                          std::shared_ptr<std::atomic<std::size_t>> unsent,
                                          std::shared_ptr<RenderInbox> page,
                                          std::shared_ptr<std::atomic<bool>> busy);
// Removes a connection: its busy flag, if any, goes false and both queue ends are dropped, so
// the pump closes the socket. Unknown ids do nothing; it never fails.
void remove_connection(RenderNodes& nodes, std::uint64_t id);
// A connection whose peer is gone frees its node for the next peer; its entry stays until the
// page has taken its last records.
void release_busy(RenderNodes& nodes, std::uint64_t id);
// The ids of a window's render connections, in id order.
std::vector<std::uint64_t> render_conn_ids_of(RenderNodes& nodes, std::string_view label);
// Withdraws the node when that window offered it, then closes every connection the window's
// node accepted; the window's connections out to other nodes stay. Never fails.
void stop_advertising(RenderNodes& nodes, std::string_view label);
// The mDNS daemon, created on first use ("mdns: " and the failure; tried again next time).
Result<std::shared_ptr<RenderMdns>> render_mdns_handle(RenderNodes& nodes);

// "mdns: " before a failure text of the mDNS layer, unless it already has it.
std::string mdns_error(std::string_view text);

}  // namespace vt::devices
