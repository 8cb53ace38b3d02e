#pragma once
// Which page bytes may reach a device: only requests that read. The rule of the socket's protocol
// is a pure function with no state, I/O or allocation, so it can sit on the send path and be
// fuzzed alone; the frame watches beside it keep what a socket and a device address were sent,
// for frames across sends and sockets.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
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

// Where a write was found: the bytes that make it one, counted from the first byte of the send
// that completed it (negative: in earlier sends).
struct WriteFound {
  std::int64_t first = 0;
  std::int64_t last = 0;
};

// Readers of MBAP frames that go by the length field and do not look at the protocol id
// (pymodbus), as a Modbus TCP server reads one connection: one reads from the stream's first byte
// and on from where each frame it read ends, across sends. A reader drops what it holds after a
// length below 2 or a send that ends inside a header and starts again at a later send's first
// byte, so one starts at every send; none starts inside a frame another read. Not thread-safe.
class MbapReaders {
 public:
  // Nothing when `bytes`, after everything earlier, complete no MBAP write for any reader; then
  // they count as read. Else where the write is, and nothing changes.
  std::optional<WriteFound> admit(std::span<const std::uint8_t> bytes);
  // The same in two steps: `check` changes nothing that counts; `commit`, right after a check
  // that found nothing, counts its bytes as read.
  std::optional<WriteFound> check(std::span<const std::uint8_t> bytes);
  void commit();

  struct Reader {
    std::uint64_t body_end = 0;           // the frame under way ends here; the next header starts here
    std::array<std::uint8_t, 10> head{};  // MBAP header, function and sub-function
    std::size_t got = 0;
    bool operator==(const Reader&) const = default;
  };
  // Readers whose frames run on; beyond this many the oldest is let go.
  static constexpr std::size_t kMaxReaders = 64;

 private:
  std::uint64_t seen_ = 0;  // bytes of the stream so far
  std::vector<Reader> readers_;
  std::vector<Reader> next_;  // as a check left them
  std::size_t pending_ = 0;
};

// What a serial line reads from the bytes put on it: RTU (binary, CRC-16) and ASCII (':' hex LRC
// CR LF) frames, where a reader that lost step hunts for a frame at any byte. A device behind a
// raw serial gateway reads every connection to the gateway as one such line, so this watches what
// all sockets to one device address sent, in the order it left. No such reader may find a write
// request. Not thread-safe.
class SerialFrameWatch {
 public:
  // Nothing when `bytes`, sent after everything earlier, complete no RTU or ASCII write request;
  // then they count as sent. Else where the write is, and nothing changes.
  std::optional<WriteFound> admit(std::span<const std::uint8_t> bytes);
  // The same in two steps: `check` changes nothing that counts; `commit`, right after a check
  // that found nothing, counts its bytes as sent.
  std::optional<WriteFound> check(std::span<const std::uint8_t> bytes);
  void commit();
  // Bytes of the stream so far.
  std::uint64_t seen() const { return seen_; }

  // The longest frame of a write request in RTU framing, so the most of earlier sends a frame can
  // reach back into.
  static constexpr std::size_t kTail = 13 + 255 + 2;

  // An ASCII frame under way: from its ':' it is decoded as it comes, so it can be of any length.
  struct Ascii {
    bool open = false;
    std::uint64_t colon = 0;             // where its ':' was in the stream
    std::size_t chars = 0;               // after the ':'
    std::array<std::uint8_t, 2> last{};  // the last two characters, the LRC when CR follows
    std::uint8_t sum = 0;                // of the bytes decoded before those two
    std::uint8_t nibble = 0;
    std::array<std::uint8_t, 4> head{};  // unit, function, sub-function: the first bytes decoded
  };

 private:
  std::array<std::uint8_t, kTail> tail_{};
  std::size_t tail_size_ = 0;
  Ascii ascii_;
  std::uint64_t seen_ = 0;  // bytes of the stream so far
  // What a check left for its commit.
  Ascii next_ascii_;
  std::vector<std::uint8_t> window_;
  std::size_t pending_ = 0;
};

// What one connection was sent, as every Modbus reader of that connection alone could read it: a
// Modbus TCP server reads its MBAP frames, and a serial gateway that gives the connection a line
// of its own reads RTU and ASCII frames. So no such reader may find a write request, across the
// connection's sends. Not thread-safe.
class ModbusFrameWatch {
 public:
  std::optional<WriteFound> admit(std::span<const std::uint8_t> bytes);
  // The same in two steps, as SerialFrameWatch has them.
  std::optional<WriteFound> check(std::span<const std::uint8_t> bytes);
  void commit();
  std::uint64_t seen() const { return serial_.seen(); }
  // The serial readers' part: the same as a line that carried this connection's bytes alone.
  const SerialFrameWatch& serial() const { return serial_; }

  static constexpr std::size_t kTail = SerialFrameWatch::kTail;

 private:
  SerialFrameWatch serial_;
  MbapReaders mbap_;
};

// What an RTU reader that starts at `at` of `w` finds: no write request, a write whose CRC holds
// (`length` bytes), or a write whose frame runs past the end of `w` (`length`: its length when the
// bytes in view tell it, else 0). `spec_counts`: for such a frame, whether the counts in view fit the
// Modbus rules a device checks before it writes (quantity and byte count of the multiple writes);
// a frame whose counts break them no such device carries out.
struct RtuAt {
  enum Kind { None, Write, Open } kind = None;
  std::size_t length = 0;
  bool spec_counts = true;
};
RtuAt rtu_write_at(std::span<const std::uint8_t> w, std::size_t at);

// An ASCII frame under way at the end of `w` (its ':' in `w`, only hex digits after it so far), if
// any, as a reader that started on `w` holds it.
std::optional<SerialFrameWatch::Ascii> ascii_open_at_end(std::span<const std::uint8_t> w);
// Where, in `w`, the CR comes that ends an ASCII write request, reading on from `open` (an ASCII
// frame under way, or none) and taking every ':' in `w` too; nothing when none does.
std::optional<std::size_t> ascii_write_ends(const std::optional<SerialFrameWatch::Ascii>& open,
                                            std::span<const std::uint8_t> w);

// The sentence of a send refused because, after what went before it, its bytes read as a Modbus
// write in some framing: it says what the page can change, by the bytes that made the write.
// `another`: bytes another connection sent to the device are part of it.
std::string other_framing_refusal(DeviceProtocol protocol, std::span<const std::uint8_t> bytes, WriteFound found,
                                  bool another = false);

// The sentence of a send refused because its bytes, with what other connections sent to the device
// lately, read as a Modbus write in another order than they left, as a serial gateway may carry
// them.
std::string reordered_refusal(DeviceProtocol protocol, std::span<const std::uint8_t> bytes, WriteFound found);

inline constexpr std::string_view kReorderedWrite =
    "these bytes, with what another connection sent to this device lately, would read as a Modbus write (RTU or "
    "ASCII framing) if a serial gateway carried them in another order than they left, so they are not sent: Brevan "
    "never writes to a device";

inline constexpr std::string_view kOtherFramingWrite =
    "these bytes, after what this device was sent before them, would read as a Modbus write (RTU, ASCII or TCP "
    "framing) to a device of another framing, so they are not sent: Brevan never writes to a device";

}  // namespace vt::devices
