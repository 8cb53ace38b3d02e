#pragma once
// One request carried to a machine on the local network (a scanner, an MTConnect agent, a
// machine's upload interface) through the HTTP client's local-network profile, answered as a
// response frame written while the answer arrives.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "net/http_client.h"
#include "net/response_frame.h"
#include "shell/command.h"

namespace vt::devices {

inline constexpr std::chrono::milliseconds kScannerTimeout{120'000};
inline constexpr std::chrono::milliseconds kHostFetchTimeout{15'000};
inline constexpr std::chrono::milliseconds kMachineTimeout{60'000};
inline constexpr std::size_t kScannerBodyCap = 268'435'456;
inline constexpr std::size_t kHostBodyCap = 8'388'608;
inline constexpr std::size_t kMachineBodyCap = 8'388'608;

// {"content-type": the answer's Content-Type} when present and printable, else {}.
std::string content_type_headers(const net::HeaderList& headers);

// Sends `request` (built by `net::lan_request`); a failure to get a whole answer within the
// time limit and the cap answers "network: " and the client's description.
shell::CommandResult lan_exchange(const net::Request& request, std::chrono::milliseconds timeout,
                                  std::size_t body_cap, net::FrameHeaders frame_headers,
                                  std::function<void(std::uint64_t)> size_ahead = {});

}  // namespace vt::devices
