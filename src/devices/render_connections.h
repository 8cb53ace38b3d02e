#pragma once
// The page commands of render connections: open one to a node, and receive on, send on and
// close any connection of the calling window, opened or accepted alike.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/result.h"
#include "devices/render_nodes.h"

namespace vt::devices {

// The checks of a connect up to its URL, with the process's limit on connections.
Result<RenderTarget> render_connect_plan(RenderNodes& nodes, std::string_view label, std::string_view host,
                                         std::uint16_t port);
// Opens a render connection to a node; answers its id, once, now or later.
void vt_render_connect(const std::shared_ptr<RenderNodes>& nodes, std::string_view label, std::string_view host,
                       std::uint16_t port, std::function<void(Result<std::uint64_t>)> reply);

// Answers, once, now or later, one batch of the connection's page records; a waiting poll holds
// no thread. An unknown id, or another window's, answers the close record "gone".
void vt_render_recv(RenderNodes& nodes, std::string_view label, std::uint64_t id,
                    std::function<void(Result<Bytes>)> reply);

// Queues one message toward the peer. `header` is the "x-vt-render" value (absent when missing
// or not printable), `body` the message as `body_bytes` read it (absent when it could not).
Status vt_render_send(RenderNodes& nodes, std::string_view label, std::optional<std::string_view> header,
                      std::optional<Bytes> body);

// Closes one of the window's connections; anything else is ignored.
Status vt_render_close(RenderNodes& nodes, std::string_view label, std::uint64_t id);

}  // namespace vt::devices
