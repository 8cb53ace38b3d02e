#pragma once
// The pump of a render connection: it moves messages between the connection's WebSocket and
// its page, asynchronously on the socket's executor, with one read and one write in flight so
// that neither direction waits for the other. No thread belongs to a connection.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "devices/render_nodes.h"

namespace vt::devices {

// Makes a render connection of an open socket for `window`: registers it with new queues,
// puts the open record on its page queue and starts its pump. `announce`, when given, is told
// the new id first; when it answers false the connection is removed again and the socket
// closed. "limit: too many render connections" closes the socket too.
Result<std::uint64_t> start_render_connection(const std::shared_ptr<RenderNodes>& nodes, std::string window,
                                              RenderSocket socket, std::shared_ptr<std::atomic<bool>> busy,
                                              const std::function<bool(std::uint64_t)>& announce = {});

}  // namespace vt::devices
