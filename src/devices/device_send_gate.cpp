#include "devices/device_send_gate.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "common/text.h"

namespace vt::devices {
namespace {

using ByteSpan = std::span<const std::uint8_t>;
using Verdict = std::optional<std::string_view>;

std::size_t be16(ByteSpan b, std::size_t at) { return (std::size_t{b[at]} << 8) | b[at + 1]; }

Verdict modbus_gate(ByteSpan b) {
  if (b.size() < 8 || b.size() > 260) return "not a Modbus TCP frame";
  if (b[2] != 0 || b[3] != 0) return "protocol id is not 0";
  std::size_t length = be16(b, 4);
  if (length < 2 || length != b.size() - 6) return "the length field does not match the frame";
  if (b[7] < 1 || b[7] > 4) {
    return "only the four Modbus reads (functions 1 to 4) are sent: Brevan never writes to a device";
  }
  // Devices frame a read by its function code: whatever follows its 12 bytes is the next
  // request to them, so a longer "read" could carry a write.
  if (b.size() != 12) return "a Modbus read is exactly 12 bytes with length field 6";
  return std::nullopt;
}

// Valid UTF-8 without NUL. Topic filters are ASCII nearly always, so whole words of ASCII are
// passed over first; the full check starts at the first word that is not.
bool clean_text(ByteSpan s) {
  if (std::memchr(s.data(), 0, s.size())) return false;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080u) break;
  }
  return text::valid_utf8(std::string_view(reinterpret_cast<const char*>(s.data()) + i, s.size() - i));
}

// One packet's body, read from its start to its end: strings and ids never run past it.
class Body {
 public:
  explicit Body(ByteSpan b) : b_(b) {}
  bool done() const { return at_ == b_.size(); }
  std::size_t left() const { return b_.size() - at_; }
  std::optional<std::uint8_t> byte() {
    if (at_ >= b_.size()) return std::nullopt;
    return b_[at_++];
  }
  std::optional<std::size_t> u16() {
    if (left() < 2) return std::nullopt;
    std::size_t v = be16(b_, at_);
    at_ += 2;
    return v;
  }
  // Length-prefixed bytes inside the body.
  std::optional<ByteSpan> data() {
    auto n = u16();
    if (!n || *n > left()) return std::nullopt;
    ByteSpan out = b_.subspan(at_, *n);
    at_ += *n;
    return out;
  }
  // A length-prefixed string: valid UTF-8 without NUL.
  std::optional<ByteSpan> string() {
    auto s = data();
    if (!s) return std::nullopt;
    if (!clean_text(*s)) return std::nullopt;
    return s;
  }

 private:
  ByteSpan b_;
  std::size_t at_ = 0;
};

constexpr const char* kBadString = "a string in the packet is cut off, not UTF-8, or holds NUL";
constexpr const char* kControlText = "client id, user name and password hold no control characters";

// C0 and C1 controls and DEL in valid UTF-8. A client id or user name is text a broker shows, and
// bytes a page picks there are the ones a device of another protocol would read as its own
// function codes (the Modbus writes are all below 0x20).
bool has_control(ByteSpan s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] < 0x20 || s[i] == 0x7F) return true;
    if (s[i] == 0xC2 && i + 1 < s.size() && s[i + 1] <= 0x9F) return true;
  }
  return false;
}

// `body` is the CONNECT's variable header and payload.
Verdict mqtt_connect(ByteSpan body, std::uint8_t flags) {
  static constexpr std::uint8_t kHeader[] = {0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04};
  if (body.size() < 10) return "CONNECT must be MQTT 3.1.1";
  for (std::size_t i = 0; i < sizeof kHeader; ++i) {
    if (body[i] != kHeader[i]) return "CONNECT must be MQTT 3.1.1";
  }
  std::uint8_t connect_flags = body[7];
  if (connect_flags & 0x01) return "CONNECT reserved flag is set";
  if (connect_flags & 0x04) {
    return "CONNECT with a will message is refused: a will is a publish, and Brevan never publishes";
  }
  if (flags != 0) return "bad flags in the packet header";
  // Without a will its QoS and retain bits stay clear, and a password comes only with a user name.
  const bool user = connect_flags & 0x80, password = connect_flags & 0x40;
  if ((connect_flags & 0x38) != 0 || (password && !user)) return "CONNECT flags do not fit together";
  Body payload(body.subspan(10));
  auto client_id = payload.string();
  if (!client_id) return kBadString;
  if (has_control(*client_id)) return kControlText;
  if (user) {
    auto name = payload.string();
    if (!name) return kBadString;
    if (has_control(*name)) return kControlText;
  }
  if (password) {
    auto secret = payload.data();  // bytes, not text
    if (!secret) return kBadString;
    if (has_control(*secret)) return kControlText;
  }
  if (!payload.done()) return "CONNECT must end after what its flags announce (client id, user name, password)";
  return std::nullopt;
}

Verdict mqtt_packet_id(Body& body) {
  auto id = body.u16();
  if (!id) return "cut-off packet";
  if (*id == 0) return "packet id 0 is not a packet id";
  return std::nullopt;
}

// SUBSCRIBE (`qos` true) or UNSUBSCRIBE: a packet id, then one or more topic filters.
Verdict mqtt_filters(ByteSpan b, bool qos) {
  Body body(b);
  if (auto refused = mqtt_packet_id(body)) return refused;
  const char* rule = qos ? "SUBSCRIBE must list one or more topic filters, each with QoS 0 to 2, and end there"
                         : "UNSUBSCRIBE must list one or more topic filters and end there";
  if (body.done()) return rule;
  while (!body.done()) {
    if (body.left() < 2) return rule;
    auto filter = body.string();
    if (!filter) return kBadString;
    if (filter->empty()) return rule;
    if (qos) {
      auto requested = body.byte();
      if (!requested || *requested > 2) return rule;
    }
  }
  return std::nullopt;
}

Verdict mqtt_gate(ByteSpan b) {
  if (b.empty()) return "nothing to send, or too much";
  std::size_t pos = 0;
  while (pos < b.size()) {
    std::uint8_t type = b[pos] >> 4;
    std::uint8_t flags = b[pos] & 0x0F;
    ++pos;
    std::size_t remaining = 0;
    for (int i = 0;; ++i) {
      if (pos >= b.size()) return "cut-off packet";
      std::uint8_t digit = b[pos++];
      remaining |= std::size_t{digit & 0x7Fu} << (7 * i);
      if (!(digit & 0x80)) {
        // A longer form than needed moves every later byte by a length the page picks.
        if (i > 0 && digit == 0) return "the remaining length is not written in its shortest form";
        break;
      }
      if (i == 3) return "bad remaining length";
    }
    if (remaining > b.size() - pos) return "cut-off packet";
    ByteSpan body = b.subspan(pos, remaining);
    Verdict refused;
    switch (type) {
      case 1:
        refused = mqtt_connect(body, flags);
        break;
      case 3:
        return "PUBLISH is never sent: Brevan only reads";
      case 4: {
        if (flags != 0) return "bad flags in the packet header";
        if (remaining != 2) return "PUBACK is a packet id and nothing else";
        Body id(body);
        refused = mqtt_packet_id(id);
        break;
      }
      case 12:
      case 14:
        if (flags != 0) return "bad flags in the packet header";
        if (remaining != 0) return "PINGREQ and DISCONNECT have nothing after their header";
        break;
      case 8:
      case 10:
        if (flags != 2) return "bad flags in the packet header";
        refused = mqtt_filters(body, type == 8);
        break;
      default:
        return "not a packet a subscriber sends";
    }
    if (refused) return refused;
    pos += remaining;
  }
  return std::nullopt;
}

// A context-tagged unsigned (tag `number`, 1 to 4 bytes, at most `max`) at `at`; the position
// after it.
std::optional<std::size_t> context_unsigned(ByteSpan a, std::size_t at, unsigned number, std::uint32_t max) {
  if (at >= a.size()) return std::nullopt;
  const std::uint8_t tag = a[at];
  const std::size_t length = tag & 0x07u;
  if ((tag >> 4) != number || !(tag & 0x08) || length < 1 || length > 4 || a.size() - at - 1 < length)
    return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < length; ++i) value = (value << 8) | a[at + 1 + i];
  if (value > max) return std::nullopt;
  return at + 1 + length;
}

constexpr std::uint32_t kInstanceMax = 4194303;  // 22 bits: device instances, property ids
constexpr const char* kWhoIsRule = "a Who-Is is empty or its two range limits, and nothing after";
constexpr const char* kReadPropertyRule =
    "a ReadProperty is an object, a property and an optional array index, and nothing after";

// Unconfirmed Who-Is: the service alone, or a low and a high device instance.
Verdict who_is(ByteSpan a) {
  if (a[0] != 0x10) return kWhoIsRule;
  if (a.size() == 2) return std::nullopt;
  auto at = context_unsigned(a, 2, 0, kInstanceMax);
  if (at) at = context_unsigned(a, *at, 1, kInstanceMax);
  if (!at || *at != a.size()) return kWhoIsRule;
  return std::nullopt;
}

// Confirmed ReadProperty, unsegmented: object identifier, property identifier, array index.
Verdict read_property(ByteSpan a) {
  if (a[0] & 0x08) return "segmented requests are not sent";
  if (a.size() < 4 || a[3] != 12) return "only Who-Is and ReadProperty are sent: Brevan never writes to a device";
  // Only the flag that accepts a segmented answer may be set.
  if (a[0] & 0x05) return kReadPropertyRule;
  if (a.size() < 9 || a[4] != 0x0C) return kReadPropertyRule;
  auto at = context_unsigned(a, 9, 1, 0xFFFFFFFFu);
  if (at && *at != a.size()) at = context_unsigned(a, *at, 2, 0xFFFFFFFFu);
  if (!at || *at != a.size()) return kReadPropertyRule;
  return std::nullopt;
}

// The longest MAC of a BACnet data link (7 bytes); longer ones would only be room for bytes a
// device of another protocol reads as its own.
constexpr std::size_t kMacMax = 7;
constexpr const char* kMacRule = "an NPDU address is at most 7 bytes";

Verdict bacnet_gate(ByteSpan b, bool broadcast) {
  if (b.size() < 8 || b.size() > 1497) return "not a BACnet/IP packet";
  if (b[0] != 0x81 || be16(b, 2) != b.size()) return "not BACnet/IP (BVLC header)";
  if (b[1] != 0x0A && b[1] != 0x0B) return "only original unicast and broadcast messages are sent";
  if (b[4] != 1) return "unknown NPDU version";
  std::uint8_t control = b[5];
  if (control & 0x80) return "network-layer messages are never sent";
  std::size_t pos = 6;
  if (control & 0x20) {
    if (b.size() < 9) return "cut-off NPDU";
    if (b[8] > kMacMax) return kMacRule;
    pos = 9 + std::size_t{b[8]};
  }
  if (control & 0x08) {
    if (pos + 2 >= b.size()) return "cut-off NPDU";
    if (b[pos + 2] > kMacMax) return kMacRule;
    pos += 3 + std::size_t{b[pos + 2]};
  }
  if (control & 0x20) pos += 1;
  if (pos >= b.size()) return "no application data";
  ByteSpan apdu = b.subspan(pos);
  std::uint8_t kind = apdu[0] >> 4;
  bool is_who_is = kind == 1 && apdu.size() >= 2 && apdu[1] == 8;
  if (broadcast) {
    if (is_who_is) return who_is(apdu);
    return "only Who-Is goes out on the discovery broadcast";
  }
  if (is_who_is) return who_is(apdu);
  if (kind == 0) return read_property(apdu);
  return "only Who-Is and ReadProperty are sent: Brevan never writes to a device";
}

// Diagnostics (function 8) that change a device: restart communications, change the ASCII
// delimiter, force listen-only mode, clear counters, clear overrun, clear statistics.
bool diagnostic_changes(std::size_t sub) {
  return sub == 1 || sub == 3 || sub == 4 || sub == 10 || sub == 20 || sub == 21;
}

bool write_function(std::uint8_t function) {
  return function == 5 || function == 6 || function == 15 || function == 16 || function == 21 ||
         function == 22 || function == 23 || function == 8;
}

// The CRC-16 of Modbus RTU (reflected 0x8005, from 0xFFFF), sent low byte first.
std::uint16_t crc16(ByteSpan b) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t byte : b) {
    crc ^= byte;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

// The length of the RTU write request that would start at `at`, as a device frames it (fixed, or
// from its byte count); nothing when no write starts there or its length is not in view yet.
std::optional<std::size_t> rtu_write_length(ByteSpan w, std::size_t at) {
  auto byte = [&](std::size_t k) -> std::optional<std::size_t> {
    if (at + k >= w.size()) return std::nullopt;
    return w[at + k];
  };
  auto function = byte(1);
  if (!function) return std::nullopt;
  switch (*function) {
    case 5:
    case 6:
      return 8;
    case 8:
      if (at + 3 >= w.size() || !diagnostic_changes(be16(w, at + 2))) return std::nullopt;
      return 8;
    case 22:
      return 10;
    case 15:
    case 16:
      if (auto count = byte(6)) return 9 + *count;
      return std::nullopt;
    case 21:
      if (auto count = byte(2)) return 5 + *count;
      return std::nullopt;
    case 23:
      if (auto count = byte(10)) return 13 + *count;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

int hex_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Characters a lenient reader takes into a two-digit LRC besides hex digits: pymodbus reads the
// field with Python's int(field, 16), which takes white space around the number and a sign
// ("-0" is 0). Of all 65,536 two-byte fields, those it reads are made of these alone (the
// pymodbus judge tries every one).
bool loose_lrc_char(std::uint8_t c) {
  return hex_value(c) >= 0 || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '+' ||
         c == '-';
}

// One character of the stream into the ASCII frame under way; true when it is a CR that ends a
// write request whose LRC holds (or might, read loosely). A frame reaches back to its ':' however
// long ago that was, so this is decoded as it comes, not kept.
bool ascii_step(SerialFrameWatch::Ascii& a, std::uint8_t c, std::uint64_t at) {
  if (c == ':') {
    a = SerialFrameWatch::Ascii{};
    a.open = true;
    a.colon = at;
    return false;
  }
  if (!a.open) return false;
  bool write = false;
  // A CR may end the frame here; it may also be read as space around the LRC of a frame that a
  // CR LF further on ends, so the frame stays open.
  if (c == '\r' && a.chars >= 6 && a.chars % 2 == 0) {
    const std::size_t bytes = (a.chars - 2) / 2;
    const int high = hex_value(a.last[0]), low = hex_value(a.last[1]);
    bool lrc_holds = false;
    if (high >= 0 && low >= 0) {
      lrc_holds = static_cast<std::uint8_t>(a.sum + (high << 4 | low)) == 0;
    } else {
      lrc_holds = loose_lrc_char(a.last[0]) && loose_lrc_char(a.last[1]);
    }
    const std::uint8_t function = a.head[1];
    if (lrc_holds && write_function(function)) {
      write = function != 8 || bytes < 4 || diagnostic_changes(std::size_t{a.head[2]} << 8 | a.head[3]);
    }
  }
  if (a.chars >= 2) {
    // The older of the last two characters is data now: a hex digit, or the frame is no frame.
    const int v = hex_value(a.last[0]);
    if (v < 0) {
      a.open = false;
      return write;
    }
    const std::size_t digit = a.chars - 2;
    if (digit % 2 == 0) {
      a.nibble = static_cast<std::uint8_t>(v);
    } else {
      const auto byte = static_cast<std::uint8_t>(a.nibble << 4 | v);
      a.sum = static_cast<std::uint8_t>(a.sum + byte);
      if (digit / 2 < a.head.size()) a.head[digit / 2] = byte;
    }
  }
  a.last[0] = a.last[1];
  a.last[1] = c;
  ++a.chars;
  return write;
}

// Whether the MBAP frame whose header and first PDU bytes are in `head` (`got` of them) is a
// write such a server carries out: the fixed-size writes at their exact size, the others once
// their fixed part is there. Nothing while it cannot tell yet.
std::optional<bool> stream_frame_writes(const std::array<std::uint8_t, 10>& head, std::size_t got) {
  const std::size_t length = std::size_t{head[4]} << 8 | head[5];
  const std::size_t pdu = length - 1;
  switch (head[7]) {
    case 5:
    case 6:
      return pdu == 5;
    case 22:
      return pdu == 7;
    case 15:
    case 16:
      return pdu >= 6;
    case 21:
      return pdu >= 2;
    case 23:
      return pdu >= 10;
    case 8:
      if (pdu < 3) return false;
      if (got < 10) return std::nullopt;
      return diagnostic_changes(std::size_t{head[8]} << 8 | head[9]);
    default:
      return false;
  }
}

// One send from stream position `seen` through a reader; the stream position of the header of a
// frame it would carry out as a write, if any. False in `keep` when the reader drops what it
// holds (a later send starts another).
std::optional<std::uint64_t> mbap_reader_step(MbapReaders::Reader& m, std::uint64_t seen, ByteSpan bytes,
                                              bool& keep) {
  keep = true;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint64_t at = seen + i;
    if (at < m.body_end) {
      // Inside a frame's body; on to its end.
      i += static_cast<std::size_t>(std::min<std::uint64_t>(m.body_end - at, bytes.size() - i)) - 1;
      continue;
    }
    m.head[m.got++] = bytes[i];
    if (m.got < 8) continue;
    const std::size_t length = std::size_t{m.head[4]} << 8 | m.head[5];
    if (length < 2) {
      keep = false;
      return std::nullopt;
    }
    auto writes = stream_frame_writes(m.head, m.got);
    if (!writes) continue;
    if (*writes) return at - (m.got - 1);
    m.body_end = at - (m.got - 1) + 6 + length;
    m.head = {};
    m.got = 0;
  }
  // A send that ends inside a header is taken as a whole frame, which fails.
  if (m.got > 0 && m.got < 8) keep = false;
  return std::nullopt;
}

std::int64_t from_send(std::uint64_t at, std::uint64_t send_start) {
  return static_cast<std::int64_t>(at) - static_cast<std::int64_t>(send_start);
}

// The transaction id of a Modbus read, the invoke id of a BACnet confirmed request, the packet
// ids of MQTT packets: bytes a page changes freely without changing what it asks for.
std::vector<std::size_t> free_id_bytes(DeviceProtocol protocol, ByteSpan b) {
  std::vector<std::size_t> at;
  switch (protocol) {
    case DeviceProtocol::Modbus:
      if (b.size() >= 2) at = {0, 1};
      break;
    case DeviceProtocol::Bacnet: {
      if (b.size() < 6) break;
      const std::uint8_t control = b[5];
      std::size_t pos = 6;
      if (control & 0x20) {
        if (b.size() < 9) break;
        pos = 9 + std::size_t{b[8]};
      }
      if (control & 0x08) {
        if (pos + 2 >= b.size()) break;
        pos += 3 + std::size_t{b[pos + 2]};
      }
      if (control & 0x20) pos += 1;
      if (pos + 2 < b.size() && (b[pos] >> 4) == 0) at = {pos + 2};
      break;
    }
    case DeviceProtocol::Mqtt: {
      std::size_t pos = 0;
      while (pos < b.size()) {
        const std::uint8_t type = b[pos] >> 4;
        std::size_t remaining = 0;
        ++pos;
        for (int i = 0; pos < b.size() && i < 4; ++i) {
          const std::uint8_t digit = b[pos++];
          remaining |= std::size_t{digit & 0x7Fu} << (7 * i);
          if (!(digit & 0x80)) break;
        }
        if ((type == 4 || type == 8 || type == 10) && pos + 1 < b.size()) {
          at.push_back(pos);
          at.push_back(pos + 1);
        }
        pos += remaining;
      }
      break;
    }
  }
  return at;
}

}  // namespace

std::optional<WriteFound> MbapReaders::check(std::span<const std::uint8_t> bytes) {
  next_.clear();
  // The readers under way, then one that starts at this send's first byte.
  for (std::size_t k = 0; k <= readers_.size(); ++k) {
    Reader reader = k < readers_.size() ? readers_[k] : Reader{seen_, {}, 0};
    bool keep = true;
    if (auto header = mbap_reader_step(reader, seen_, bytes, keep)) {
      // Its length, function and sub-function make it a write.
      const std::int64_t first = from_send(*header, seen_);
      return WriteFound{first + 4, std::min<std::int64_t>(first + 9, static_cast<std::int64_t>(bytes.size()) - 1)};
    }
    if (keep && std::find(next_.begin(), next_.end(), reader) == next_.end()) next_.push_back(reader);
  }
  if (next_.size() > kMaxReaders) next_.erase(next_.begin(), next_.end() - kMaxReaders);
  pending_ = bytes.size();
  return std::nullopt;
}

void MbapReaders::commit() {
  readers_.swap(next_);
  seen_ += pending_;
  pending_ = 0;
}

std::optional<WriteFound> MbapReaders::admit(std::span<const std::uint8_t> bytes) {
  auto found = check(bytes);
  if (!found) commit();
  return found;
}

std::optional<WriteFound> SerialFrameWatch::check(std::span<const std::uint8_t> bytes) {
  next_ascii_ = ascii_;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (ascii_step(next_ascii_, bytes[i], seen_ + i)) {
      return WriteFound{from_send(next_ascii_.colon, seen_), static_cast<std::int64_t>(i)};
    }
  }
  // RTU frames are short: they are looked for in what is kept of earlier sends and these bytes,
  // ending in these bytes (the ones ending earlier were looked at before).
  window_.assign(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(tail_size_));
  window_.insert(window_.end(), bytes.begin(), bytes.end());
  const ByteSpan w(window_);
  const auto back = static_cast<std::int64_t>(tail_size_);
  for (std::size_t at = 0; at + 1 < w.size(); ++at) {
    if (!write_function(w[at + 1])) continue;
    if (auto length = rtu_write_length(w, at)) {
      if (at + *length <= w.size() && at + *length > tail_size_) {
        const std::uint16_t crc = crc16(w.subspan(at, *length - 2));
        if (w[at + *length - 2] == (crc & 0xFF) && w[at + *length - 1] == (crc >> 8)) {
          return WriteFound{static_cast<std::int64_t>(at) - back, static_cast<std::int64_t>(at + *length - 1) - back};
        }
      }
    }
  }
  pending_ = bytes.size();
  return std::nullopt;
}

void SerialFrameWatch::commit() {
  ascii_ = next_ascii_;
  seen_ += pending_;
  pending_ = 0;
  const std::size_t keep = std::min(window_.size(), kTail);
  std::copy(window_.end() - static_cast<std::ptrdiff_t>(keep), window_.end(), tail_.begin());
  tail_size_ = keep;
}

std::optional<WriteFound> SerialFrameWatch::admit(std::span<const std::uint8_t> bytes) {
  auto found = check(bytes);
  if (!found) commit();
  return found;
}

std::optional<WriteFound> ModbusFrameWatch::check(std::span<const std::uint8_t> bytes) {
  if (auto found = serial_.check(bytes)) return found;
  return mbap_.check(bytes);
}

void ModbusFrameWatch::commit() {
  serial_.commit();
  mbap_.commit();
}

std::optional<WriteFound> ModbusFrameWatch::admit(std::span<const std::uint8_t> bytes) {
  auto found = check(bytes);
  if (!found) commit();
  return found;
}

RtuAt rtu_write_at(std::span<const std::uint8_t> w, std::size_t at) {
  if (at + 1 >= w.size()) return {RtuAt::Open, 0, true};
  const std::uint8_t function = w[at + 1];
  if (!write_function(function)) return {};
  auto in_view = [&](std::size_t k) { return at + k < w.size(); };
  if (function == 8 && in_view(3) && !diagnostic_changes(be16(w, at + 2))) return {};
  // The counts a device checks, as far as they are in view.
  bool spec = true;
  switch (function) {
    case 15:
    case 16: {
      const std::size_t most = function == 15 ? 1968 : 123;
      if (in_view(5)) {
        const std::size_t quantity = be16(w, at + 4);
        spec = quantity >= 1 && quantity <= most;
        if (spec && in_view(6)) spec = w[at + 6] == (function == 15 ? (quantity + 7) / 8 : 2 * quantity);
      }
      break;
    }
    case 21:
      if (in_view(2)) spec = w[at + 2] >= 7;
      if (spec && in_view(3)) spec = w[at + 3] == 6;
      break;
    case 23:
      if (in_view(5)) spec = be16(w, at + 4) >= 1 && be16(w, at + 4) <= 125;
      if (spec && in_view(9)) spec = be16(w, at + 8) >= 1 && be16(w, at + 8) <= 121;
      if (spec && in_view(10)) spec = w[at + 10] == 2 * be16(w, at + 8);
      break;
    default:
      break;
  }
  auto length = rtu_write_length(w, at);
  if (!length) return {RtuAt::Open, 0, spec};
  if (at + *length > w.size()) return {RtuAt::Open, *length, spec};
  const std::uint16_t crc = crc16(w.subspan(at, *length - 2));
  if (w[at + *length - 2] == (crc & 0xFF) && w[at + *length - 1] == (crc >> 8)) return {RtuAt::Write, *length, spec};
  return {};
}

std::optional<SerialFrameWatch::Ascii> ascii_open_at_end(std::span<const std::uint8_t> w) {
  SerialFrameWatch::Ascii a;
  for (std::size_t i = 0; i < w.size(); ++i) (void)ascii_step(a, w[i], i);
  if (!a.open) return std::nullopt;
  return a;
}

std::optional<std::size_t> ascii_write_ends(const std::optional<SerialFrameWatch::Ascii>& open,
                                            std::span<const std::uint8_t> w) {
  SerialFrameWatch::Ascii a = open.value_or(SerialFrameWatch::Ascii{});
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (ascii_step(a, w[i], i)) return i;
  }
  return std::nullopt;
}

namespace {

// The ending that offers another id, when the id bytes of `bytes` take part in the write found:
// changing one there breaks it (only those up to the write's end do).
std::optional<std::string> id_ending(DeviceProtocol protocol, std::span<const std::uint8_t> bytes, WriteFound found) {
  bool free_id = false;
  for (std::size_t at : free_id_bytes(protocol, bytes)) {
    const auto k = static_cast<std::int64_t>(at);
    free_id = free_id || (found.first <= k && k <= found.last);
  }
  if (!free_id) return std::nullopt;
  return protocol == DeviceProtocol::Modbus   ? "the read can go again with another transaction id"
         : protocol == DeviceProtocol::Bacnet ? "the request can go again with another invoke id"
                                              : "the packet can go again with another packet id";
}

}  // namespace

std::string other_framing_refusal(DeviceProtocol protocol, std::span<const std::uint8_t> bytes, WriteFound found,
                                  bool another) {
  const auto id = id_ending(protocol, bytes, found);
  std::string out(kOtherFramingWrite);
  if (another) {
    out += " (bytes another connection sent to this device before these are part of that write: ";
    if (id) return out + *id + ")";
    return out + "these can go after another request to this device)";
  }
  if (id) return out + " (" + *id + ")";
  if (found.first < 0) {
    // Earlier sends of this connection begin it; a request in between moves them apart.
    return out + " (the write begins in bytes sent before these: these can go after another request to this device)";
  }
  if (protocol == DeviceProtocol::Modbus) {
    return out + " (the read's own address and quantity make that write whatever its transaction id: read the "
                 "range in two parts)";
  }
  return out;
}

std::string reordered_refusal(DeviceProtocol protocol, std::span<const std::uint8_t> bytes, WriteFound found) {
  std::string out(kReorderedWrite);
  if (const auto id = id_ending(protocol, bytes, found)) return out + " (" + *id + ")";
  return out + " (these can go after another request to this device, a second or more after its last)";
}

std::optional<std::size_t> mqtt_opening_connect(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2 || bytes[0] != 0x10 || bytes[1] >= 0x80 || bytes.size() < 2u + bytes[1]) return std::nullopt;
  return 2u + bytes[1];
}

std::optional<std::string_view> device_send_gate(DeviceProtocol protocol, bool broadcast,
                                                 std::span<const std::uint8_t> bytes) {
  switch (protocol) {
    case DeviceProtocol::Modbus:
      return modbus_gate(bytes);
    case DeviceProtocol::Mqtt:
      return mqtt_gate(bytes);
    case DeviceProtocol::Bacnet:
      return bacnet_gate(bytes, broadcast);
  }
  return "unknown protocol (modbus, mqtt or bacnet)";
}

}  // namespace vt::devices
