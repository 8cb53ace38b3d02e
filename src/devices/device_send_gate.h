#pragma once
// Which page bytes may reach a device: only requests that read. The rule of the socket's protocol
// is a pure function with no state, I/O or allocation, so it can sit on the send path and be
// fuzzed alone; the frame watch beside it keeps what a socket sent, for frames across sends.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vt::devices {

// The number a device socket keeps for its protocol.
enum class DeviceProtocol : std::uint8_t { Modbus = 0, Mqtt = 1, Bacnet = 2 };

// Nothing when the bytes may go out as they are, else the sentence naming the rule they break.
// `broadcast` is true only for the BACnet discovery socket.
std::optional<std::string_view> device_send_gate(DeviceProtocol protocol, bool broadcast,
                                                 std::span<const std::uint8_t> bytes);

// The length of the CONNECT that opens `bytes` when it is short enough (under 128 remaining
// bytes) to go to a peer not yet known as a broker, else nothing. A server that frames by the
// MBAP length reads "MQ" there (19,793 bytes), and one that frames by function code reads 'T',
// which no server has: no Modbus frame completes inside it.
std::optional<std::size_t> mqtt_opening_connect(std::span<const std::uint8_t> bytes);

// What a device socket has sent, as far as a reader of another Modbus framing could still make a
// request of it. Devices behind serial gateways and servers of the other framers read the same
// stream as RTU (binary, CRC-16) or ASCII (':' hex LRC CR LF) frames, and a reader that lost
// step hunts for a frame at any byte; so no offset of the stream may complete a write request
// in any framing, across sends as well. Not thread-safe: the socket's send lock guards it.
class ModbusFrameWatch {
 public:
  // Nothing when `bytes`, sent after everything earlier, complete no Modbus write request (RTU,
  // ASCII or MBAP) at any offset; then they count as sent. Else the refusal, and nothing changes.
  std::optional<std::string_view> admit(std::span<const std::uint8_t> bytes);

  // The longest frame of a write request in RTU or MBAP framing, so the most of earlier sends a
  // frame can reach back into.
  static constexpr std::size_t kTail = 13 + 255 + 2;

  // An ASCII frame under way: from its ':' it is decoded as it comes, so it can be of any length.
  struct Ascii {
    bool open = false;
    std::size_t chars = 0;               // after the ':'
    std::array<std::uint8_t, 2> last{};  // the last two characters, the LRC when CR follows
    std::uint8_t sum = 0;                // of the bytes decoded before those two
    std::uint8_t nibble = 0;
    std::array<std::uint8_t, 4> head{};  // unit, function, sub-function: the first bytes decoded
  };

  // A reader of MBAP frames that does not check the protocol id (pymodbus): from the first byte
  // of a send on, it takes one frame after the other by their length fields, across sends. It
  // drops what it holds and starts again at a later send after a length below 2, a send that
  // ends inside a header, or a frame it cannot decode; so one is started at every send.
  struct MbapReader {
    std::uint64_t body_end = 0;           // the frame under way ends here; the next header starts here
    std::array<std::uint8_t, 10> head{};  // MBAP header, function and sub-function
    std::size_t got = 0;
    bool operator==(const MbapReader&) const = default;
  };
  // Readers whose frames run on; beyond this many the oldest is let go.
  static constexpr std::size_t kMaxReaders = 64;

 private:
  std::array<std::uint8_t, kTail> tail_{};
  std::size_t tail_size_ = 0;
  Ascii ascii_;
  std::uint64_t seen_ = 0;  // bytes of the stream so far
  std::vector<MbapReader> readers_;
};

// The sentence of a send refused because its bytes also read as a Modbus write in another
// framing; a read whose CRC or LRC matched by chance can go again with another transaction id.
inline constexpr std::string_view kOtherFramingWrite =
    "these bytes would also read as a Modbus write (RTU, ASCII or TCP framing) to a device of another framing, "
    "so they are not sent: Brevan never writes to a device (a read can go again with another transaction id)";

}  // namespace vt::devices
