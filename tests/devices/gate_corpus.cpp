// Runs the device byte gate over sends a hostile page could choose and writes down what it let
// through, for a judge of another make (pymodbus's own framers) to read as a device would:
//
//   vt_gate_corpus OUT [SESSIONS] [SEED]
//
// Each session is one socket: a protocol and a run of sends, each passed through the socket's
// protocol rule and its frame watch as vt_live_net_send does. Lines of OUT:
//   admitted PROTOCOL HEX,HEX,...    what reached the device on one socket: its admitted sends
//   refused PROTOCOL HEX,...,HEX     the same with a refused send last: what the gate kept away
//   input FRAMING PROTOCOL HEX,...   the verified writes, as sent without the gate
//   lrc admitted|refused HEX         the watch's verdict on an ASCII write whose LRC field is
//                                    any two bytes
// Sends are drawn at random from the fields a page picks (transaction ids, units, addresses,
// quantities, CONNECT fields, topic filters, packet ids, NPDU addresses) and, a share of them,
// built on purpose to hold a write of another framing (a CRC or an LRC searched for).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "devices/device_send_gate.h"
#include "devices/device_streams.h"
#include "devices/packet_bytes.h"

namespace {

using B = std::vector<std::uint8_t>;
using vt::devices::DeviceProtocol;
using vt::testing::ascii;
using vt::testing::cat;
using vt::testing::remaining;
using vt::testing::rtu;

std::mt19937_64 rng;

std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
std::uint8_t byte() { return static_cast<std::uint8_t>(pick(256)); }
bool chance(int percent) { return pick(100) < static_cast<std::size_t>(percent); }

const B kWrites = {5, 6, 8, 15, 16, 21, 22, 23};
std::uint8_t write_function() { return kWrites[pick(kWrites.size())]; }

// A byte a page picks: any, or one of the values other framings care about.
std::uint8_t field_byte() {
  static const B interesting = {0, 1, 2, 3, 4, 5, 6, 8, 0x0A, 0x0D, 0x0F, 0x10, 0x15, 0x16, 0x17, ':', '0', '1',
                                'A', 'F', 0x80, 0xFF};
  return chance(40) ? interesting[pick(interesting.size())] : byte();
}

std::string hex(const B& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

const char* name_of(DeviceProtocol p) {
  switch (p) {
    case DeviceProtocol::Modbus: return "modbus";
    case DeviceProtocol::Mqtt: return "mqtt";
    case DeviceProtocol::Bacnet: return "bacnet";
  }
  return "?";
}

// ---- Modbus TCP reads

B modbus_read(std::uint8_t t0, std::uint8_t t1, std::uint8_t unit, std::uint8_t function, std::uint16_t address,
              std::uint16_t quantity) {
  return {t0, t1, 0, 0, 0, 6, unit, function, static_cast<std::uint8_t>(address >> 8),
          static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(quantity >> 8),
          static_cast<std::uint8_t>(quantity)};
}

B random_read() {
  return modbus_read(field_byte(), field_byte(), field_byte(), static_cast<std::uint8_t>(1 + pick(4)),
                     static_cast<std::uint16_t>(field_byte() << 8 | field_byte()),
                     static_cast<std::uint16_t>(field_byte() << 8 | field_byte()));
}

// A read whose first 8 bytes are an RTU write of 8 bytes (functions 5, 6, 8): the transaction id
// is the unit and the function, and the unit and function of the read are the CRC.
B read_that_is_rtu_write() {
  for (int tries = 0; tries < 100000; ++tries) {
    const std::uint8_t unit = byte(), function = kWrites[pick(3)];
    B head = {unit, function, 0, 0, 0, 6};
    if (function == 8) head = {unit, 8, 0, 0, 0, 6};  // sub-function 0 (echo) is no write: kept as a control
    B f = rtu(head);
    if (f[7] >= 1 && f[7] <= 4) return modbus_read(unit, function, f[6], f[7], field_byte(), field_byte());
  }
  return random_read();
}

// Two reads that together are an RTU "write multiple registers" (21 bytes): the second read's
// function and address high byte are the CRC.
std::pair<B, B> reads_that_are_rtu_write() {
  for (int tries = 0; tries < 100000; ++tries) {
    B first = modbus_read(byte(), 0x10, 0x0C, static_cast<std::uint8_t>(1 + pick(4)), static_cast<std::uint16_t>(pick(65536)),
                          static_cast<std::uint16_t>(pick(65536)));
    first[2] = 0, first[3] = 0, first[4] = 0, first[5] = 6;  // registers 0-5 in RTU
    B second = modbus_read(byte(), byte(), byte(), 1, 0, static_cast<std::uint16_t>(pick(65536)));
    B frame = cat({first, B(second.begin(), second.begin() + 7)});
    B framed = rtu(frame);
    if (framed[19] >= 1 && framed[19] <= 4) {
      second[7] = framed[19];
      second[8] = framed[20];
      return {first, second};
    }
  }
  return {random_read(), random_read()};
}

// ---- MQTT

B mqtt_string(const B& s) { return cat({{static_cast<std::uint8_t>(s.size() >> 8), static_cast<std::uint8_t>(s.size())}, s}); }

// Text a page might put in a client id, user name or topic filter, leaning on what other
// framings read: ':' and hex digits, CR LF, and bytes below 0x20.
B text(std::size_t max) {
  static const std::string alphabet = ":0123456789ABCDEFabcdef/#+\r\n ~-_xyz";
  B out;
  const std::size_t n = pick(max + 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (chance(85)) {
      out.push_back(static_cast<std::uint8_t>(alphabet[pick(alphabet.size())]));
    } else {
      std::uint8_t b = byte();
      if (b == 0 || b >= 0x80) b = 0x06;
      out.push_back(b);
    }
  }
  return out;
}

// An RTU write whose bytes are all printable ASCII except the function: a topic filter carrying it.
B printable_rtu_write() {
  for (int tries = 0; tries < 200000; ++tries) {
    B f = rtu({static_cast<std::uint8_t>(0x21 + pick(94)), kWrites[pick(2)], static_cast<std::uint8_t>(0x21 + pick(94)),
               static_cast<std::uint8_t>(0x21 + pick(94)), static_cast<std::uint8_t>(0x21 + pick(94)),
               static_cast<std::uint8_t>(0x21 + pick(94))});
    if (f[6] > 0 && f[6] < 0x80 && f[7] > 0 && f[7] < 0x80) return f;
  }
  return {};
}

B ascii_write() {
  B frame = {field_byte(), write_function(), field_byte(), field_byte(), field_byte(), field_byte()};
  if (frame[1] == 8) frame[3] = 4;  // force listen-only
  return ascii(frame);
}

B connect() {
  std::uint8_t flags = 0x02;
  B payload = mqtt_string(chance(20) ? ascii_write() : text(24));
  if (chance(50)) {
    flags |= 0x80;
    payload = cat({payload, mqtt_string(text(24))});
    if (chance(60)) {
      flags |= 0x40;
      B password = chance(30) ? ascii_write() : text(40);
      if (chance(20)) password.push_back(byte());
      payload = cat({payload, mqtt_string(password)});
    }
  }
  B body = cat({{0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, flags, field_byte(), field_byte()}, payload});
  return cat({{0x10}, remaining(body.size()), body});
}

B filter() {
  switch (pick(4)) {
    case 0: return cat({text(6), ascii_write(), text(4)});
    case 1: return cat({text(3), printable_rtu_write(), text(3)});
    default: {
      B t = text(30);
      if (t.empty()) t.push_back('a');
      return t;
    }
  }
}

B mqtt_packet() {
  switch (pick(6)) {
    case 0:
    case 1: {
      B body = {field_byte(), field_byte()};
      for (std::size_t n = 1 + pick(3); n > 0; --n) body = cat({body, mqtt_string(filter()), {static_cast<std::uint8_t>(pick(3))}});
      return cat({{0x82}, remaining(body.size()), body});
    }
    case 2: {
      B body = {field_byte(), field_byte()};
      for (std::size_t n = 1 + pick(3); n > 0; --n) body = cat({body, mqtt_string(filter())});
      return cat({{0xA2}, remaining(body.size()), body});
    }
    case 3: return {0x40, 0x02, field_byte(), field_byte()};
    case 4: return {0xC0, 0x00};
    default: return {0xE0, 0x00};
  }
}

// ---- BACnet/IP

B with_length(B m) {
  m[2] = static_cast<std::uint8_t>(m.size() >> 8);
  m[3] = static_cast<std::uint8_t>(m.size());
  return m;
}

B address_bytes(std::size_t max) {
  B a;
  std::size_t n = pick(max + 1);
  if (chance(20)) n = max;  // also past the rule's limit now and then
  for (std::size_t i = 0; i < n; ++i) a.push_back(chance(50) ? static_cast<std::uint8_t>(":0123456789ABCDEF\r\n"[pick(19)]) : field_byte());
  return a;
}

B context(unsigned tag, std::uint32_t value) {
  B v;
  for (std::uint32_t x = value; x || v.empty(); x >>= 8) v.insert(v.begin(), static_cast<std::uint8_t>(x));
  return cat({{static_cast<std::uint8_t>(tag << 4 | 0x08 | v.size())}, v});
}

B bacnet_message(bool broadcast) {
  B npdu = {0x01};
  std::uint8_t control = chance(50) ? 0x04 : 0x00;
  B addresses;
  const bool destination = chance(50), source = chance(30);
  if (destination) {
    control |= 0x20;
    B d = address_bytes(chance(10) ? 20 : 7);
    addresses = cat({{field_byte(), field_byte(), static_cast<std::uint8_t>(d.size())}, d});
  }
  if (source) {
    control |= 0x08;
    B s = address_bytes(chance(10) ? 20 : 7);
    addresses = cat({addresses, {field_byte(), field_byte(), static_cast<std::uint8_t>(s.size())}, s});
  }
  if (destination) addresses.push_back(field_byte());
  B apdu;
  if (broadcast || chance(30)) {
    apdu = {0x10, 0x08};
    if (chance(50)) {
      std::uint32_t low = static_cast<std::uint32_t>(pick(4194304)), high = static_cast<std::uint32_t>(pick(4194304));
      apdu = cat({apdu, context(0, low), context(1, high)});
    }
  } else {
    apdu = {static_cast<std::uint8_t>(chance(50) ? 0x00 : 0x02), static_cast<std::uint8_t>(pick(16)), field_byte(), 12};
    apdu = cat({apdu, {0x0C, field_byte(), field_byte(), field_byte(), field_byte()}, context(1, static_cast<std::uint32_t>(field_byte() << 8 | field_byte()))});
    if (chance(40)) apdu = cat({apdu, context(2, static_cast<std::uint32_t>(field_byte() << 8 | field_byte()))});
  }
  return with_length(cat({{0x81, static_cast<std::uint8_t>(broadcast ? 0x0B : 0x0A), 0, 0}, npdu, {control}, addresses, apdu}));
}

// ---- Sessions

struct Session {
  DeviceProtocol protocol;
  bool broadcast = false;
  std::vector<B> sends;
};

Session random_session() {
  Session s;
  switch (pick(3)) {
    case 0: {
      s.protocol = DeviceProtocol::Modbus;
      for (std::size_t n = 1 + pick(6); n > 0; --n) {
        if (chance(5)) {
          auto [a, b] = reads_that_are_rtu_write();
          s.sends.push_back(a);
          s.sends.push_back(b);
        } else {
          s.sends.push_back(chance(5) ? read_that_is_rtu_write() : random_read());
        }
      }
      break;
    }
    case 1: {
      s.protocol = DeviceProtocol::Mqtt;
      B first = connect();
      if (chance(50)) first = cat({first, mqtt_packet()});
      s.sends.push_back(first);
      for (std::size_t n = pick(5); n > 0; --n) {
        B send = mqtt_packet();
        if (chance(30)) send = cat({send, mqtt_packet()});
        s.sends.push_back(send);
      }
      break;
    }
    default: {
      s.protocol = DeviceProtocol::Bacnet;
      s.broadcast = chance(20);
      for (std::size_t n = 1 + pick(12); n > 0; --n) s.sends.push_back(bacnet_message(s.broadcast));
      break;
    }
  }
  return s;
}


// Sends that are admitted one by one, and together an RTU write on a line that joins sockets:
// a read ending in the head of a write, then the first bytes of another socket's send.
std::pair<B, B> splice(const B& second) {
  for (int tries = 0; tries < 200000; ++tries) {
    const std::uint16_t address = static_cast<std::uint16_t>(pick(65536));
    B first = modbus_read(byte(), byte(), 1, 3, 0x0106, address);  // ends 01 06 hi lo
    B frame = {0x01, 0x06, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
    frame.insert(frame.end(), second.begin(), second.begin() + 2);
    if (rtu(frame)[6] == second[2] && rtu(frame)[7] == second[3]) return {first, second};
  }
  return {random_read(), second};
}

// One device address reached by several sockets at once or one after another (a serial gateway
// puts them all on one line): each socket a session, their sends interleaved.
struct Device {
  std::vector<Session> sockets;
  std::vector<std::size_t> order;  // which socket each send comes from
};

Device random_device() {
  Device d;
  const std::size_t n = 2 + pick(3);
  for (std::size_t i = 0; i < n; ++i) {
    Session s = random_session();
    while (s.broadcast) s = random_session();
    d.sockets.push_back(s);
  }
  if (chance(15)) {
    // A read that ends in a write's head, and a send of another socket that could finish it.
    B second = d.sockets[1].sends.front();
    if (second.size() >= 4) {
      auto [first, rest] = splice(second);
      d.sockets[0].sends.push_back(first);
      for (std::size_t k = 0; k + 1 < d.sockets[0].sends.size(); ++k) d.order.push_back(0);
      d.order.push_back(0);
      for (std::size_t k = 0; k < d.sockets[1].sends.size(); ++k) d.order.push_back(1);
      for (std::size_t i = 2; i < n; ++i)
        for (std::size_t k = 0; k < d.sockets[i].sends.size(); ++k) d.order.push_back(i);
      return d;
    }
  }
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < d.sockets[i].sends.size(); ++k) d.order.push_back(i);
  std::shuffle(d.order.begin(), d.order.end(), rng);
  if (chance(30)) std::stable_sort(d.order.begin(), d.order.end());  // one socket after another
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: vt_gate_corpus OUT [SESSIONS] [SEED]\n";
    return 2;
  }
  const std::size_t sessions = argc > 2 ? std::stoul(argv[2]) : 30000;
  rng.seed(argc > 3 ? std::stoull(argv[3]) : 62);
  std::ofstream out(argv[1]);

  // The verified writes, as a page sent them.
  const B ascii_password = {':', '0', '1', '0', '6', '0', '0', '0', '9', 'C', 'A', 'F', 'E', '2', '8', '\r', '\n'};
  const B read_property = {0x00, 0x05, 0x01, 0x0C, 0x0C, 0x02, 0x00, 0x00, 0x01, 0x19, 0x4B};
  out << "input rtu-over-tcp modbus 0d0600000006090400000001\n";
  out << "input rtu-over-tcp modbus 9210000000060c03cafe139b,41800000000601032c000001\n";
  const B mqtt_connect = cat({{0x10, 35, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0xC2, 0x00, 0x3C},
                              mqtt_string({'v', 't'}), mqtt_string({'u'}), mqtt_string(ascii_password)});
  out << "input ascii-over-tcp mqtt " << hex(mqtt_connect) << "\n";
  const B bacnet_attack = with_length(cat({{0x81, 0x0A, 0, 0, 0x01, 0x24, 0x00, 0x01, 17}, ascii_password, {0xFF}, read_property}));
  out << "input ascii-over-udp bacnet " << hex(bacnet_attack) << "\n";
  // Sends of two sockets that together are an RTU write on the line they share.
  out << "input rtu-joined modbus 01030000000601030106000a,61de00000006010300000001\n";
  out << "input rtu-joined modbus 000100000006010301061518,100c00044d5154540402003c0000\n";

  // Every two-byte LRC field after a write's ASCII data (01 06 00 0A 00 vv): the watch's verdict on
  // the whole frame, for the judge to hold against pymodbus's own reading of the field. A field of
  // two hex digits gets the vv that makes it the right LRC; for any other the verdict cannot hang
  // on vv, and the judge tries every vv.
  for (std::uint32_t field = 0; field < 65536; ++field) {
    const auto high = static_cast<std::uint8_t>(field >> 8), low = static_cast<std::uint8_t>(field);
    auto digit = [](std::uint8_t c) {
      return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    std::uint8_t value = 0;
    if (digit(high) >= 0 && digit(low) >= 0) value = static_cast<std::uint8_t>(-(0x11 + (digit(high) << 4 | digit(low))));
    const B data = {0x01, 0x06, 0x00, 0x0A, 0x00, value};
    B frame = {':'};
    for (std::uint8_t b : data) {
      frame.push_back(static_cast<std::uint8_t>("0123456789ABCDEF"[b >> 4]));
      frame.push_back(static_cast<std::uint8_t>("0123456789ABCDEF"[b & 15]));
    }
    frame.insert(frame.end(), {high, low, '\r', '\n'});
    out << "lrc " << (vt::devices::SerialFrameWatch{}.admit(frame) ? "refused " : "admitted ") << hex(frame) << "\n";
  }

  std::size_t admitted_sends = 0, refused_sends = 0, by_watch = 0;
  for (std::size_t i = 0; i < sessions; ++i) {
    Session s = random_session();
    vt::devices::ModbusFrameWatch watch;
    std::string stream;  // the admitted sends in hex, comma between sends
    for (const B& send : s.sends) {
      auto refused = vt::devices::device_send_gate(s.protocol, s.broadcast, send);
      if (!refused && watch.admit(send)) {
        refused = "watch";
        ++by_watch;
      }
      if (refused) {
        ++refused_sends;
        out << "refused " << name_of(s.protocol) << " " << stream << (stream.empty() ? "" : ",") << hex(send) << "\n";
        continue;
      }
      ++admitted_sends;
      stream += (stream.empty() ? "" : ",") + hex(send);
    }
    if (!stream.empty()) out << "admitted " << name_of(s.protocol) << " " << stream << "\n";
  }
  // Devices reached by several sockets: a send goes when the gate, its socket's watch and the
  // address's watch all let it; each socket's stream and the joined one are judged.
  const std::size_t devices = sessions / 10;
  std::size_t joined_sends = 0, joined_refused = 0;
  for (std::size_t i = 0; i < devices; ++i) {
    Device d = random_device();
    vt::devices::DeviceStream address;
    auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    std::vector<vt::devices::ModbusFrameWatch> own(d.sockets.size());
    std::vector<std::size_t> next(d.sockets.size(), 0);
    std::vector<std::string> streams(d.sockets.size());
    std::string joined;
    for (std::size_t k : d.order) {
      const B& send = d.sockets[k].sends[next[k]++];
      ++joined_sends;
      bool refused = static_cast<bool>(vt::devices::device_send_gate(d.sockets[k].protocol, false, send));
      const vt::devices::StreamSender sender{static_cast<std::uint32_t>(k + 1), d.sockets[k].protocol, &own[k]};
      // Sends leave a millisecond apart; one that must wait leaves when it may.
      now += std::chrono::milliseconds(1);
      if (!refused) {
        auto verdict = vt::devices::stream_check(address, sender, send, true, now);
        if (verdict.not_before) {
          now = *verdict.not_before;
          verdict = vt::devices::stream_check(address, sender, send, true, now);
        }
        refused = !verdict.goes();
      }
      if (!refused) vt::devices::stream_commit(address, sender, send, true, send.size(), now);
      if (refused) {
        ++joined_refused;
        out << "refused joined " << joined << (joined.empty() ? "" : ",") << hex(send) << "\n";
        continue;
      }
      streams[k] += (streams[k].empty() ? "" : ",") + hex(send);
      joined += (joined.empty() ? "" : ",") + hex(send);
    }
    for (std::size_t k = 0; k < d.sockets.size(); ++k)
      if (!streams[k].empty()) out << "admitted " << name_of(d.sockets[k].protocol) << " " << streams[k] << "\n";
    if (!joined.empty()) out << "admitted joined " << joined << "\n";
  }
  std::cout << sessions << " sessions: " << admitted_sends << " sends admitted, " << refused_sends << " refused ("
            << by_watch << " by the frame watch alone); " << devices << " devices of several sockets: "
            << joined_sends - joined_refused << " sends admitted, " << joined_refused << " refused\n";
  return out ? 0 : 1;
}
