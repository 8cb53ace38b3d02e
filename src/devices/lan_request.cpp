/*
 * Sends one request and writes the answer into a capped frame as it arrives. The frame must be
 * opened before its sink is used, and finished before it is sealed.
 */
#include "devices/lan_request.h"

#include <nlohmann/json.hpp>

namespace vt::devices {

std::string content_type_headers(const net::HeaderList& headers) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, value] : headers) {
    // The comparison is exact, so only a lower-case name matches. The first match decides, even
    // when its value is unprintable and the result stays {}.
    if (name != "content-type") continue;
    if (net::printable_header_value(value)) out["content-type"] = value;
    break;
  }
  return out.dump();
}

shell::CommandResult lan_exchange(const net::Request& request, std::chrono::milliseconds timeout,
                                  std::size_t body_cap, net::FrameHeaders frame_headers,
                                  std::function<void(std::uint64_t)> size_ahead) {
  const net::Client client(net::lan_options(timeout, body_cap));
  net::FrameWriter frame(body_cap, std::move(frame_headers), std::move(size_ahead));
  if (Status s = frame.open(); !s) return std::move(s).take_error();
  auto sent = client.send(request, frame.sink());
  // Send and finish failures share the "network: " prefix; open and seal errors pass through
  // unchanged.
  if (!sent) return err("network: " + sent.error());
  if (Status s = frame.finish(); !s) return err("network: " + s.error());
  auto bytes = frame.seal();
  if (!bytes) return std::move(bytes).take_error();
  return shell::Answer(std::move(*bytes));
}

}  // namespace vt::devices
