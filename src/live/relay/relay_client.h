#pragma once
// The relay client: one WebSocket from a hosted session to the website's relay, which carries
// every far joiner as a numbered channel. Each channel is a connection of the session server,
// like a LAN socket; the session's host clients hear how the link stands through "relay"
// messages. Runs on the session's runtime, next to the server loop.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/bytes.h"
#include "live/msg/envelope.h"
#include "live/relay/relay_stop.h"
#include "live/server/live_server.h"
#include "net/channel.h"

namespace vt::live {

inline constexpr std::size_t kRelayTicketMax = 256;  // bytes
inline constexpr std::size_t kRelayMaxChannels = 256;  // per link; a joiner past it is turned away
// Bytes of one channel waiting for the link past which that joiner is turned away, as a LAN
// peer that does not read is.
inline constexpr std::size_t kRelayOutgoingLimit = std::size_t{64} << 20;

// Binary message kinds, both ways.
inline constexpr std::uint8_t kRelayData = 0;
inline constexpr std::uint8_t kRelayJoined = 1;
inline constexpr std::uint8_t kRelayGone = 2;

// The waits of the client. Tests shorten the real waits and record the delays asked for.
struct RelayDelays {
  std::chrono::milliseconds first{500};  // at the start, and again after a link that was up
  std::chrono::milliseconds most{30'000};
  std::chrono::milliseconds writer_limit{2'000};  // for the writer at the end of a link
  std::chrono::milliseconds connect_limit{10'000};
  // The time really waited for a reconnect delay; unset: the delay itself.
  std::function<std::chrono::milliseconds(std::chrono::milliseconds)> real_wait;
};

struct RelayTask {
  std::string url;
  std::string ticket;
  std::shared_ptr<RelayStop> stop;
  net::Sender<LiveEvent> events;
  std::shared_ptr<std::atomic<std::uint64_t>> next_conn;
  RelayDelays delays;
};

// Starts the client task on the session's runtime. It answers nothing: it runs until stopped
// or turned away, and tells the host clients through notices.
void spawn_relay_client(const std::shared_ptr<boost::asio::io_context>& runtime, RelayTask task);

// The first message of every link: {"t":"host","ticket":"..."} with the ticket escaped by
// hand (a quote and a backslash behind a backslash, a byte below 0x20 as \u00xx, the rest as is).
std::string relay_hello(std::string_view ticket);
// The text of `key` in a JSON text, read laxly: the first "key": anywhere, then a quoted text
// (escapes kept as written) or the bare value up to "," or "}" with white space trimmed.
std::optional<std::string> relay_field(std::string_view text, std::string_view key);
// kind, the channel big-endian, then the payload.
Bytes relay_binary(std::uint8_t kind, std::uint32_t channel, std::span<const std::uint8_t> payload = {});

using RelayNoticeValue = std::variant<std::string, std::uint64_t>;
using RelayNoticePairs = std::vector<std::pair<std::string, RelayNoticeValue>>;
// A "relay" message whose body maps the pairs in order.
Envelope relay_notice_message(const RelayNoticePairs& pairs);
// Sends a notice to the session's host clients; dropped when the server has ended.
void relay_notice(const net::Sender<LiveEvent>& events, const RelayNoticePairs& pairs);

}  // namespace vt::live
