#pragma once
// A hosted session's LAN server on its listener: one request per connection, the site folder's
// files read-only, and "/live" as the session's WebSocket. Runs on the session's runtime.
#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "live/server/live_server.h"

namespace vt::live {

// Connections open at once (heads being read count), and how many of them one peer address may
// hold. Past either, a newcomer takes the place of a connection that gives way (lan_slots.h) or
// is closed at once.
inline constexpr std::size_t kLanMaxConnections = 256;
inline constexpr std::size_t kLanAddressShare = kLanMaxConnections / 8;
// The whole request head must have come within this from the accept.
inline constexpr std::chrono::seconds kLanHeadDeadline{10};
// A peer that takes no byte of an answer or of its WebSocket messages for this long is dropped.
inline constexpr std::chrono::seconds kLanStallLimit{30};
// At the limit, a connection whose head is still incomplete this long after its accept, or
// whose pending output the peer has not taken for this long, gives its place to a newcomer.
inline constexpr std::chrono::milliseconds kLanStallGrace{1000};
// A site file goes out in pieces of this size, read as the peer takes the one before.
inline constexpr std::size_t kLanFilePiece = std::size_t{64} << 10;

// The largest message a peer may send: 256 MiB from loopback, else 1 MiB + 64 KiB.
std::size_t lan_message_limit(const boost::asio::ip::address& peer);

class LanServer;

// Starts `accept_loop` on the listener (which must belong to the server's runtime) with the
// server's handle as every connection's context.
std::shared_ptr<LanServer> start_lan_server(boost::asio::ip::tcp::acceptor listener, const ServerHandle& context,
                                            const ServerHooks& hooks);
// Closes the listener and every connection, so that the runtime runs out of work. Runtime only.
void stop_lan_server(LanServer& server);

}  // namespace vt::live
