#include "devices/device_send_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <initializer_list>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "devices/device_streams.h"
#include "devices/packet_bytes.h"
#include "support/test_scale.h"

namespace vt::devices {
namespace {

using B = std::vector<std::uint8_t>;
using testing::ascii;
using testing::cat;
using testing::remaining;
using testing::rtu;

constexpr const char* kOk = "";  // admitted
constexpr const char* kModbusWrite =
    "only the four Modbus reads (functions 1 to 4) are sent: Brevan never writes to a device";
constexpr const char* kBacnetWrite = "only Who-Is and ReadProperty are sent: Brevan never writes to a device";
constexpr const char* kDiscovery = "only Who-Is goes out on the discovery broadcast";
constexpr const char* kModbusExact = "a Modbus read is exactly 12 bytes with length field 6";
constexpr const char* kBadString = "a string in the packet is cut off, not UTF-8, or holds NUL";
constexpr const char* kSubscribeRule =
    "SUBSCRIBE must list one or more topic filters, each with QoS 0 to 2, and end there";
constexpr const char* kUnsubscribeRule = "UNSUBSCRIBE must list one or more topic filters and end there";
constexpr const char* kEmptyRule = "PINGREQ and DISCONNECT have nothing after their header";
constexpr const char* kPubackRule = "PUBACK is a packet id and nothing else";
constexpr const char* kPacketId0 = "packet id 0 is not a packet id";
constexpr const char* kConnectEnd =
    "CONNECT must end after what its flags announce (client id, user name, password)";
constexpr const char* kWill =
    "CONNECT with a will message is refused: a will is a publish, and Brevan never publishes";
constexpr const char* kLongForm = "the remaining length is not written in its shortest form";
constexpr const char* kControl = "client id, user name and password hold no control characters";
constexpr const char* kReadPropertyRule =
    "a ReadProperty is an object, a property and an optional array index, and nothing after";
constexpr const char* kWhoIsRule = "a Who-Is is empty or its two range limits, and nothing after";
constexpr const char* kMacRule = "an NPDU address is at most 7 bytes";

// A Modbus request of `size` bytes whose length field matches, with the given function.
B modbus(std::size_t size, std::uint8_t function) {
  B f(size, 0);
  f[0] = 0x12;
  f[1] = 0x34;
  f[4] = static_cast<std::uint8_t>((size - 6) >> 8);
  f[5] = static_cast<std::uint8_t>(size - 6);
  f[6] = 1;
  f[7] = function;
  return f;
}

// A well-formed SUBSCRIBE (packet id 1, filters of 'a's with QoS 1) whose remaining length is
// `n` (at least 6).
B subscribe_of(std::size_t n) {
  B body = {0x00, 0x01};
  while (body.size() < n) {
    std::size_t text = std::min<std::size_t>(n - body.size() - 3, 65535);
    if (n - body.size() - 3 - text > 0 && n - body.size() - 3 - text < 4) text -= 4;  // room for one more
    body.push_back(static_cast<std::uint8_t>(text >> 8));
    body.push_back(static_cast<std::uint8_t>(text));
    body.insert(body.end(), text, 'a');
    body.push_back(0x01);
  }
  return cat({{0x82}, remaining(n), body});
}

// A packet of `type_flags` around `body`, with its remaining length.
B packet(std::uint8_t type_flags, const B& body) { return cat({{type_flags}, remaining(body.size()), body}); }

// A CONNECT (MQTT 3.1.1, keep-alive 60) with the given connect flags and payload.
B connect_of(std::uint8_t flags, const B& payload) {
  return packet(0x10, cat({{0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, flags, 0x00, 0x3C}, payload}));
}

// A BACnet/IP message: BVLC function, NPDU control and what follows it, with the length filled in.
B bvlc(std::uint8_t function, std::uint8_t control, const B& rest) {
  B m = cat({{0x81, function, 0, 0, 0x01, control}, rest});
  m[2] = static_cast<std::uint8_t>(m.size() >> 8);
  m[3] = static_cast<std::uint8_t>(m.size());
  return m;
}

// A SUBSCRIBE whose remaining length (1,541) is written in four bytes ending 00: its first 12
// bytes are a Modbus "write single register 10 = 0xCABE".
B subscribe_long_form() {
  return cat({{0x82, 0x85, 0x8C, 0x80, 0x00, 0x06, 0x01, 0x06, 0x00, 0x0A, 0xCA, 0xBE}, B(1533, 'A'), {0x01}});
}

// A confirmed ReadProperty with 254 bytes after its service choice: 262 bytes, whose first 12
// are, to a Modbus/UDP server, "write multiple registers 12-13 = BEEF F00D".
B read_property_with_data() {
  B m = cat({{0x81, 0x0A, 0x01, 0x06, 0x01, 0x00, 0x00, 0x10, 0x00, 0x0C},
             {0x00, 0x02, 0x04, 0xBE, 0xEF, 0xF0, 0x0D}, B(245, 0)});
  return m;
}

// A ReadProperty behind destination and source addresses of `dlen` and `slen` bytes.
B read_property_behind(std::size_t dlen, std::size_t slen) {
  B npdu = {0x00, 0x10, static_cast<std::uint8_t>(dlen)};
  npdu.insert(npdu.end(), dlen, 0x01);
  npdu.insert(npdu.end(), {0x00, 0x02, static_cast<std::uint8_t>(slen)});
  npdu.insert(npdu.end(), slen, 0x02);
  npdu.push_back(0xFF);
  return cat({{0x81, 0x0A, 0, 0, 0x01, 0x28}, npdu, {0x00, 0x05, 0x01, 0x0C, 0x0C, 0x02, 0x00, 0x00, 0x01, 0x19, 0x4B}});
}

B with_length(B m) {
  m[2] = static_cast<std::uint8_t>(m.size() >> 8);
  m[3] = static_cast<std::uint8_t>(m.size());
  return m;
}

const B kConnect = {0x10, 0x0C, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x3C, 0x00, 0x00};
const B kSubscribe = {0x82, 0x06, 0x00, 0x01, 0x00, 0x01, 'a', 0x00};
const B kPublish = {0x30, 0x03, 0x00, 0x01, 'a'};
const B kWhoIsApdu = {0x10, 0x08};
const B kReadPropertyApdu = {0x00, 0x05, 0x01, 0x0C, 0x0C, 0x02, 0x00, 0x00, 0x01, 0x19, 0x4B};

B without_last(B b) {
  b.pop_back();
  return b;
}

B connect_with(std::size_t at, std::uint8_t value) {
  B c = kConnect;
  c[at] = value;
  return c;
}

B apdu_service(std::uint8_t service) {
  B a = kReadPropertyApdu;
  a[3] = service;
  return a;
}

struct GateCase {
  const char* name;
  DeviceProtocol protocol;
  bool broadcast;
  B bytes;
  const char* answer;  // kOk, or the refusal
};

class GateTable : public ::testing::TestWithParam<GateCase> {};

TEST_P(GateTable, AnswersTheRule) {
  const GateCase& c = GetParam();
  auto verdict = device_send_gate(c.protocol, c.broadcast, c.bytes);
  EXPECT_EQ(std::string(verdict.value_or("")), c.answer);
}

using P = DeviceProtocol;

// Boundaries, the examples of each rule and every refusal sentence.
const GateCase kCases[] = {
    // Modbus TCP
    {"ModbusReadHolding", P::Modbus, false, {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 10}, kOk},
    {"ModbusEachRead1", P::Modbus, false, modbus(12, 1), kOk},
    {"ModbusEachRead2", P::Modbus, false, modbus(12, 2), kOk},
    {"ModbusEachRead4", P::Modbus, false, modbus(12, 4), kOk},
    {"ModbusWriteSingle", P::Modbus, false, modbus(12, 6), kModbusWrite},
    {"ModbusWriteMultiple", P::Modbus, false, modbus(15, 16), kModbusWrite},
    {"ModbusFunction0", P::Modbus, false, modbus(12, 0), kModbusWrite},
    {"ModbusFunction5", P::Modbus, false, modbus(12, 5), kModbusWrite},
    {"ModbusReadWrite23", P::Modbus, false, modbus(20, 23), kModbusWrite},
    {"Modbus8Bytes", P::Modbus, false, modbus(8, 3), kModbusExact},
    {"Modbus11Bytes", P::Modbus, false, modbus(11, 3), kModbusExact},
    {"Modbus13Bytes", P::Modbus, false, modbus(13, 3), kModbusExact},
    {"Modbus260Bytes", P::Modbus, false, modbus(260, 3), kModbusExact},
    // A read whose length field also covers a write of 42 to register 0: a device that frames
    // by function code would carry out the write as the next request.
    {"ModbusSmuggledWrite", P::Modbus, false,
     {0x00, 0x05, 0x00, 0x00, 0x00, 0x12, 0x01, 0x03, 0x00, 0x00, 0x00, 0x01,
      0x00, 0x06, 0x00, 0x00, 0x00, 0x06, 0x01, 0x06, 0x00, 0x00, 0x00, 0x2A},
     kModbusExact},
    {"ModbusTwoReads", P::Modbus, false, cat({modbus(12, 3), modbus(12, 3)}), "the length field does not match the frame"},
    {"Modbus261Bytes", P::Modbus, false, modbus(261, 3), "not a Modbus TCP frame"},
    {"Modbus7Bytes", P::Modbus, false, {0, 1, 0, 0, 0, 1, 1}, "not a Modbus TCP frame"},
    {"ModbusEmpty", P::Modbus, false, {}, "not a Modbus TCP frame"},
    {"ModbusTrailingByte", P::Modbus, false, cat({modbus(12, 3), {0}}), "the length field does not match the frame"},
    {"ModbusLengthOne", P::Modbus, false, {0, 1, 0, 0, 0, 1, 1, 3}, "the length field does not match the frame"},
    {"ModbusProtocolId1", P::Modbus, false, {0, 1, 0, 1, 0, 6, 1, 3, 0, 0, 0, 10}, "protocol id is not 0"},
    {"ModbusProtocolIdHigh", P::Modbus, false, {0, 1, 1, 0, 0, 6, 1, 3, 0, 0, 0, 10}, "protocol id is not 0"},
    // MQTT
    {"MqttConnectThenSubscribe", P::Mqtt, false, cat({kConnect, kSubscribe}), kOk},
    {"MqttConnectAlone", P::Mqtt, false, kConnect, kOk},
    {"MqttEmpty", P::Mqtt, false, {}, "nothing to send, or too much"},
    {"MqttWill", P::Mqtt, false, connect_with(9, 0x06), kWill},
    {"MqttLevel5", P::Mqtt, false, connect_with(8, 0x05), "CONNECT must be MQTT 3.1.1"},
    {"MqttProtocolName", P::Mqtt, false, connect_with(4, 'm'), "CONNECT must be MQTT 3.1.1"},
    {"MqttConnectShort", P::Mqtt, false, {0x10, 0x09, 0, 4, 'M', 'Q', 'T', 'T', 4, 2, 0}, "CONNECT must be MQTT 3.1.1"},
    {"MqttConnectReserved", P::Mqtt, false, connect_with(9, 0x03), "CONNECT reserved flag is set"},
    {"MqttConnectFlags", P::Mqtt, false, connect_with(0, 0x11), "bad flags in the packet header"},
    {"MqttPublishAlone", P::Mqtt, false, kPublish, "PUBLISH is never sent: Brevan only reads"},
    {"MqttPublishInRun", P::Mqtt, false, cat({kConnect, kSubscribe, kPublish}),
     "PUBLISH is never sent: Brevan only reads"},
    {"MqttPubackFlags0", P::Mqtt, false, {0x40, 0x02, 0x00, 0x01}, kOk},
    {"MqttPubackFlags1", P::Mqtt, false, {0x41, 0x02, 0x00, 0x01}, "bad flags in the packet header"},
    {"MqttPubrec", P::Mqtt, false, {0x50, 0x02, 0x00, 0x01}, "not a packet a subscriber sends"},
    {"MqttConnack", P::Mqtt, false, {0x20, 0x02, 0x00, 0x00}, "not a packet a subscriber sends"},
    {"MqttReserved0", P::Mqtt, false, {0x00, 0x00}, "not a packet a subscriber sends"},
    {"MqttReserved15", P::Mqtt, false, {0xF0, 0x00}, "not a packet a subscriber sends"},
    {"MqttSubscribeFlags0", P::Mqtt, false, {0x80, 0x06, 0x00, 0x01, 0x00, 0x01, 'a', 0x00},
     "bad flags in the packet header"},
    {"MqttUnsubscribe", P::Mqtt, false, {0xA2, 0x05, 0x00, 0x02, 0x00, 0x01, 'a'}, kOk},
    {"MqttUnsubscribeFlags0", P::Mqtt, false, {0xA0, 0x05, 0x00, 0x02, 0x00, 0x01, 'a'},
     "bad flags in the packet header"},
    {"MqttPingDisconnect", P::Mqtt, false, {0xC0, 0x00, 0xE0, 0x00}, kOk},
    {"MqttPingFlags", P::Mqtt, false, {0xC1, 0x00}, "bad flags in the packet header"},
    // Modbus writes that are also one framed MQTT packet each.
    {"MqttPingCarryingModbusWrite", P::Mqtt, false,
     {0xC0, 0x0A, 0x00, 0x00, 0x00, 0x06, 0x01, 0x06, 0x00, 0x09, 0xBE, 0xEF}, kEmptyRule},
    {"MqttSubscribeCarryingModbusWrite", P::Mqtt, false,
     {0x82, 0x0F, 0x00, 0x00, 0x00, 0x0B, 0x01, 0x10, 0x00, 0x0A, 0x00, 0x02, 0x04, 0xCA, 0xFE, 0xF0, 0x0D},
     kPacketId0},
    {"MqttDisconnectCarryingModbusWrite", P::Mqtt, false,
     {0xE0, 0x0A, 0x00, 0x00, 0x00, 0x06, 0x01, 0x05, 0x00, 0x00, 0xFF, 0x00}, kEmptyRule},
    {"MqttPubackCarryingModbus8", P::Mqtt, false,
     {0x40, 0x0A, 0x00, 0x00, 0x00, 0x06, 0x01, 0x08, 0x00, 0x00, 0x12, 0x34}, kPubackRule},
    {"MqttPingCarryingPublish", P::Mqtt, false, packet(0xC0, kPublish), kEmptyRule},
    {"MqttDisconnectCarryingPublish", P::Mqtt, false, packet(0xE0, kPublish), kEmptyRule},
    {"MqttPubackCarryingPublish", P::Mqtt, false, packet(0x40, cat({{0x00, 0x01}, kPublish})), kPubackRule},
    {"MqttPubackShort", P::Mqtt, false, {0x40, 0x01, 0x01}, kPubackRule},
    {"MqttPubackId0", P::Mqtt, false, {0x40, 0x02, 0x00, 0x00}, kPacketId0},
    // SUBSCRIBE and UNSUBSCRIBE bodies.
    {"MqttSubscribeTwoFilters", P::Mqtt, false,
     {0x82, 0x0B, 0x00, 0x07, 0x00, 0x01, 'a', 0x02, 0x00, 0x02, 'b', '/', 0x00}, kOk},
    {"MqttSubscribeTrailingByte", P::Mqtt, false, {0x82, 0x07, 0x00, 0x01, 0x00, 0x01, 'a', 0x00, 0x00},
     kSubscribeRule},
    {"MqttSubscribeTrailingString", P::Mqtt, false, {0x82, 0x09, 0x00, 0x01, 0x00, 0x01, 'a', 0x00, 0x00, 0x05, 'x'},
     kBadString},
    {"MqttSubscribeId0", P::Mqtt, false, {0x82, 0x06, 0x00, 0x00, 0x00, 0x01, 'a', 0x00}, kPacketId0},
    {"MqttSubscribeNoFilter", P::Mqtt, false, {0x82, 0x02, 0x00, 0x01}, kSubscribeRule},
    {"MqttSubscribeNoQos", P::Mqtt, false, {0x82, 0x05, 0x00, 0x01, 0x00, 0x01, 'a'}, kSubscribeRule},
    {"MqttSubscribeQos3", P::Mqtt, false, {0x82, 0x06, 0x00, 0x01, 0x00, 0x01, 'a', 0x03}, kSubscribeRule},
    {"MqttSubscribeQosHighBits", P::Mqtt, false, {0x82, 0x06, 0x00, 0x01, 0x00, 0x01, 'a', 0x40}, kSubscribeRule},
    {"MqttSubscribeEmptyFilter", P::Mqtt, false, {0x82, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00}, kSubscribeRule},
    {"MqttSubscribeFilterPastEnd", P::Mqtt, false, {0x82, 0x06, 0x00, 0x01, 0x00, 0x09, 'a', 0x00}, kBadString},
    {"MqttSubscribeFilterNul", P::Mqtt, false, {0x82, 0x07, 0x00, 0x01, 0x00, 0x02, 'a', 0x00, 0x00}, kBadString},
    {"MqttSubscribeFilterBadUtf8", P::Mqtt, false, {0x82, 0x07, 0x00, 0x01, 0x00, 0x02, 0xC0, 0xAF, 0x00},
     kBadString},
    {"MqttSubscribeFilterUtf8", P::Mqtt, false, {0x82, 0x08, 0x00, 0x01, 0x00, 0x03, 'a', 0xC3, 0xA9, 0x01}, kOk},
    // Past a first word of ASCII: the rest is still read.
    {"MqttSubscribeFilterBadUtf8AfterAscii", P::Mqtt, false,
     packet(0x82, {0x00, 0x01, 0x00, 0x0A, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0xC0, 0xAF, 0x00}), kBadString},
    {"MqttSubscribeFilterNulAfterAscii", P::Mqtt, false,
     packet(0x82, {0x00, 0x01, 0x00, 0x0A, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 0x00, 0x00}), kBadString},
    {"MqttSubscribeFilterUtf8AfterAscii", P::Mqtt, false,
     packet(0x82, {0x00, 0x01, 0x00, 0x0A, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0xC3, 0xA9, 0x00}), kOk},
    {"MqttSubscribeCutOffId", P::Mqtt, false, {0x82, 0x01, 0x00}, "cut-off packet"},
    {"MqttUnsubscribeTwo", P::Mqtt, false, {0xA2, 0x08, 0x00, 0x02, 0x00, 0x01, 'a', 0x00, 0x01, 'b'}, kOk},
    {"MqttUnsubscribeId0", P::Mqtt, false, {0xA2, 0x05, 0x00, 0x00, 0x00, 0x01, 'a'}, kPacketId0},
    {"MqttUnsubscribeNoFilter", P::Mqtt, false, {0xA2, 0x02, 0x00, 0x02}, kUnsubscribeRule},
    {"MqttUnsubscribeTrailingByte", P::Mqtt, false, {0xA2, 0x06, 0x00, 0x02, 0x00, 0x01, 'a', 0x00},
     kUnsubscribeRule},
    {"MqttUnsubscribeCarryingModbusWrite", P::Mqtt, false,
     {0xA2, 0x0A, 0x00, 0x00, 0x00, 0x06, 0x01, 0x06, 0x00, 0x09, 0xBE, 0xEF}, kPacketId0},
    // CONNECT payloads: exactly what the flags announce.
    {"MqttConnectClientId", P::Mqtt, false, connect_of(0x02, {0x00, 0x02, 'v', 't'}), kOk},
    {"MqttConnectUserAndPassword", P::Mqtt, false,
     connect_of(0xC2, {0x00, 0x01, 'c', 0x00, 0x01, 'u', 0x00, 0x03, 'p', 0xFF, 0x80}), kOk},
    {"MqttConnectUserOnly", P::Mqtt, false, connect_of(0x82, {0x00, 0x01, 'c', 0x00, 0x01, 'u'}), kOk},
    {"MqttConnectNoPayload", P::Mqtt, false, connect_of(0x02, {}), kBadString},
    {"MqttConnectPastFlags", P::Mqtt, false, connect_of(0x02, {0x00, 0x01, 'c', 0x00, 0x01, 'u'}), kConnectEnd},
    {"MqttConnectPublishAfterClientId", P::Mqtt, false, connect_of(0x02, cat({{0x00, 0x01, 'c'}, kPublish})),
     kConnectEnd},
    {"MqttConnectUserMissing", P::Mqtt, false, connect_of(0x82, {0x00, 0x01, 'c'}), kBadString},
    {"MqttConnectPasswordMissing", P::Mqtt, false, connect_of(0xC2, {0x00, 0x01, 'c', 0x00, 0x01, 'u'}), kBadString},
    {"MqttConnectPasswordWithoutUser", P::Mqtt, false, connect_of(0x42, {0x00, 0x01, 'c', 0x00, 0x01, 'p'}),
     "CONNECT flags do not fit together"},
    {"MqttConnectWillQosWithoutWill", P::Mqtt, false, connect_of(0x0A, {0x00, 0x01, 'c'}),
     "CONNECT flags do not fit together"},
    {"MqttConnectWillRetainWithoutWill", P::Mqtt, false, connect_of(0x22, {0x00, 0x01, 'c'}),
     "CONNECT flags do not fit together"},
    {"MqttConnectClientIdNul", P::Mqtt, false, connect_of(0x02, {0x00, 0x01, 0x00}), kBadString},
    {"MqttConnectPasswordPastEnd", P::Mqtt, false, connect_of(0xC2, {0x00, 0x00, 0x00, 0x01, 'u', 0x00, 0x05, 'p'}),
     kBadString},
    {"MqttCutOffBody", P::Mqtt, false, {0x82, 0x06, 0x00, 0x01}, "cut-off packet"},
    {"MqttCutOffLength", P::Mqtt, false, {0xC0}, "cut-off packet"},
    {"MqttCutOffLengthDigit", P::Mqtt, false, {0x82, 0x80, 0x80}, "cut-off packet"},
    {"MqttBadRemainingLength", P::Mqtt, false, {0xC0, 0x80, 0x80, 0x80, 0x80, 0x00}, "bad remaining length"},
    {"MqttRemaining6", P::Mqtt, false, subscribe_of(6), kOk},
    {"MqttRemaining127", P::Mqtt, false, subscribe_of(127), kOk},
    {"MqttRemaining128", P::Mqtt, false, subscribe_of(128), kOk},
    {"MqttRemaining16383", P::Mqtt, false, subscribe_of(16383), kOk},
    {"MqttRemaining16384", P::Mqtt, false, subscribe_of(16384), kOk},
    {"MqttRemainingFourBytes", P::Mqtt, false, subscribe_of(2097152), kOk},
    {"MqttRemaining128Short", P::Mqtt, false, without_last(subscribe_of(128)),
     "cut-off packet"},
    {"MqttRemainingFourBytesShort", P::Mqtt, false, cat({{0x82, 0x80, 0x80, 0x80, 0x01}, B(100, 0)}),
     "cut-off packet"},
    {"MqttSecondPacketCutOff", P::Mqtt, false, cat({kConnect, {0x82, 0x06, 0x00}}), "cut-off packet"},
    // BACnet/IP
    {"BacnetWhoIsDiscovery", P::Bacnet, true, bvlc(0x0B, 0x00, kWhoIsApdu), kOk},
    {"BacnetWhoIsGlobalDiscovery", P::Bacnet, true, bvlc(0x0B, 0x20, cat({{0xFF, 0xFF, 0x00, 0xFF}, kWhoIsApdu})),
     kOk},
    {"BacnetWhoIsRangeDiscovery", P::Bacnet, true, bvlc(0x0B, 0x00, {0x10, 0x08, 0x09, 0x00, 0x19, 0x64}), kOk},
    {"BacnetReadPropertyDiscovery", P::Bacnet, true, bvlc(0x0A, 0x04, kReadPropertyApdu), kDiscovery},
    {"BacnetIAmDiscovery", P::Bacnet, true, bvlc(0x0B, 0x00, {0x10, 0x00}), kDiscovery},
    {"BacnetWhoIsUnicast", P::Bacnet, false, bvlc(0x0A, 0x00, kWhoIsApdu), kOk},
    {"BacnetReadProperty", P::Bacnet, false, bvlc(0x0A, 0x04, kReadPropertyApdu), kOk},
    {"BacnetReadPropertyMultiple", P::Bacnet, false, bvlc(0x0A, 0x04, apdu_service(14)), kBacnetWrite},
    {"BacnetWriteProperty", P::Bacnet, false, bvlc(0x0A, 0x04, apdu_service(15)), kBacnetWrite},
    {"BacnetSegmentedReadProperty", P::Bacnet, false,
     bvlc(0x0A, 0x04, {0x08, 0x05, 0x01, 0x00, 0x04, 0x0C, 0x0C, 0x02, 0x00, 0x00, 0x01, 0x19, 0x4B}),
     "segmented requests are not sent"},
    {"BacnetSimpleAck", P::Bacnet, false, bvlc(0x0A, 0x00, {0x20, 0x01, 0x0C}), kBacnetWrite},
    {"BacnetConfirmedShort", P::Bacnet, false, bvlc(0x0A, 0x00, {0x00, 0x05, 0x01}), kBacnetWrite},
    {"BacnetForwardedNpdu", P::Bacnet, false, bvlc(0x04, 0x00, kWhoIsApdu),
     "only original unicast and broadcast messages are sent"},
    {"BacnetLengthMismatch", P::Bacnet, false, cat({bvlc(0x0A, 0x04, kReadPropertyApdu), {0}}),
     "not BACnet/IP (BVLC header)"},
    {"BacnetNotBvlc", P::Bacnet, false, {0x82, 0x0A, 0x00, 0x08, 0x01, 0x00, 0x10, 0x08},
     "not BACnet/IP (BVLC header)"},
    {"Bacnet7Bytes", P::Bacnet, false, {0x81, 0x0A, 0x00, 0x07, 0x01, 0x00, 0x10}, "not a BACnet/IP packet"},
    {"Bacnet8Bytes", P::Bacnet, false, bvlc(0x0A, 0x00, kWhoIsApdu), kOk},
    // The largest datagram still gets past the size rule, and its trailing data is refused.
    {"Bacnet1497Bytes", P::Bacnet, false, bvlc(0x0A, 0x04, cat({kReadPropertyApdu, B(1497 - 17, 0)})),
     kReadPropertyRule},
    {"Bacnet1498Bytes", P::Bacnet, false, bvlc(0x0A, 0x04, cat({kReadPropertyApdu, B(1498 - 17, 0)})),
     "not a BACnet/IP packet"},
    {"BacnetNpduVersion", P::Bacnet, false, [] {
       B m = bvlc(0x0A, 0x04, kReadPropertyApdu);
       m[4] = 2;
       return m;
     }(), "unknown NPDU version"},
    {"BacnetNetworkLayer", P::Bacnet, false, bvlc(0x0A, 0x80, {0x00, 0x00}), "network-layer messages are never sent"},
    {"BacnetDestinationAndSource", P::Bacnet, false,
     bvlc(0x0A, 0x28, cat({{0x00, 0x01, 0x01, 0x05, 0x00, 0x02, 0x01, 0x07, 0xFF}, kReadPropertyApdu})), kOk},
    // With the source skipped wrongly the service byte would be read elsewhere: a WriteProperty.
    {"BacnetDestinationAndSourceWrite", P::Bacnet, false,
     bvlc(0x0A, 0x28, cat({{0x00, 0x01, 0x01, 0x05, 0x00, 0x02, 0x01, 0x07, 0xFF}, apdu_service(15)})),
     kBacnetWrite},
    {"BacnetDestinationCutOff", P::Bacnet, false, bvlc(0x0A, 0x20, {0x00, 0x01}), "cut-off NPDU"},
    {"BacnetSourceCutOff", P::Bacnet, false, bvlc(0x0A, 0x08, {0x00, 0x01}), "cut-off NPDU"},
    {"BacnetNoApdu", P::Bacnet, false, bvlc(0x0A, 0x08, {0x00, 0x01, 0x00}), "no application data"},
    {"BacnetDestinationPastEnd", P::Bacnet, false, bvlc(0x0A, 0x20, {0x00, 0x01, 0x07, 0x10, 0x08}),
     "no application data"},
    {"BacnetOneByteApdu", P::Bacnet, false, bvlc(0x0A, 0x08, {0x00, 0x01, 0x00, 0x10}), kBacnetWrite},
    {"BacnetOneByteApduDiscovery", P::Bacnet, true, bvlc(0x0B, 0x08, {0x00, 0x01, 0x00, 0x10}), kDiscovery},
    // Remaining lengths in their shortest form only: a longer form shifts what follows.
    {"MqttSubscribeLongFormCarryingModbusWrite", P::Mqtt, false, subscribe_long_form(), kLongForm},
    {"MqttPingLongForm", P::Mqtt, false, {0xC0, 0x80, 0x00}, kLongForm},
    {"MqttSubscribeThreeByteLongForm", P::Mqtt, false, cat({{0x82, 0x86, 0x80, 0x00}, B{0x00, 0x01, 0x00, 0x01, 'a', 0x00}}),
     kLongForm},
    {"MqttConnectLongFormAfterConnect", P::Mqtt, false, cat({kConnect, {0xE0, 0x80, 0x00}}), kLongForm},
    {"MqttTwoByteLengthShortest", P::Mqtt, false, subscribe_of(129), kOk},
    // Client id and user name are text without controls; a password is any bytes but controls: the
    // bytes of a Modbus ASCII write (':' hex LRC CR LF) need its CR and LF.
    {"MqttConnectClientIdControl", P::Mqtt, false, connect_of(0x02, {0x00, 0x03, 'a', 0x06, 'b'}), kControl},
    {"MqttConnectClientIdDel", P::Mqtt, false, connect_of(0x02, {0x00, 0x02, 'a', 0x7F}), kControl},
    {"MqttConnectClientIdC1", P::Mqtt, false, connect_of(0x02, {0x00, 0x03, 'a', 0xC2, 0x85}), kControl},
    {"MqttConnectClientIdLatin", P::Mqtt, false, connect_of(0x02, {0x00, 0x03, 'a', 0xC2, 0xA0}), kOk},
    {"MqttConnectClientIdTab", P::Mqtt, false, connect_of(0x02, {0x00, 0x02, 'a', '\t'}), kControl},
    {"MqttConnectUserControl", P::Mqtt, false,
     connect_of(0x82, {0x00, 0x01, 'c', 0x00, 0x04, 'u', 0x10, 'v', 0x06}), kControl},
    {"MqttConnectPasswordBytes", P::Mqtt, false,
     connect_of(0xC2, {0x00, 0x01, 'c', 0x00, 0x01, 'u', 0x00, 0x04, 0x80, 0xFF, 0xA0, '~'}), kOk},
    {"MqttConnectPasswordControl", P::Mqtt, false,
     connect_of(0xC2, {0x00, 0x01, 'c', 0x00, 0x01, 'u', 0x00, 0x04, 0x00, 0x06, 0x10, 0x7F}), kControl},
    {"MqttConnectPasswordAsciiWrite", P::Mqtt, false,
     connect_of(0xC2, cat({{0x00, 0x01, 'c', 0x00, 0x01, 'u', 0x00, 17},
                           B{':', '0', '1', '0', '6', '0', '0', '0', '9', 'C', 'A', 'F', 'E', '2', '8', '\r', '\n'}})),
     kControl},
    {"MqttConnectPasswordC1", P::Mqtt, false,
     connect_of(0xC2, {0x00, 0x01, 'c', 0x00, 0x01, 'u', 0x00, 0x02, 0xC2, 0x8D}), kControl},
    // BACnet requests are exactly their parts.
    {"BacnetReadPropertyCarryingModbusUdpWrite", P::Bacnet, false, read_property_with_data(), kReadPropertyRule},
    {"BacnetReadPropertyTrailingByte", P::Bacnet, false, bvlc(0x0A, 0x04, cat({kReadPropertyApdu, {0x00}})),
     kReadPropertyRule},
    {"BacnetReadPropertyArrayIndex", P::Bacnet, false, bvlc(0x0A, 0x04, cat({kReadPropertyApdu, {0x29, 0x03}})),
     kOk},
    {"BacnetReadPropertyArrayIndexFourBytes", P::Bacnet, false,
     bvlc(0x0A, 0x04, cat({kReadPropertyApdu, {0x2C, 0x00, 0x00, 0x01, 0x00}})), kOk},
    {"BacnetReadPropertyTwoArrayIndexes", P::Bacnet, false,
     bvlc(0x0A, 0x04, cat({kReadPropertyApdu, {0x29, 0x03, 0x29, 0x04}})), kReadPropertyRule},
    {"BacnetReadPropertyIndexThenData", P::Bacnet, false,
     bvlc(0x0A, 0x04, cat({kReadPropertyApdu, {0x29, 0x03, 0x00}})), kReadPropertyRule},
    {"BacnetReadPropertyPropertyTwoBytes", P::Bacnet, false,
     bvlc(0x0A, 0x04, {0x00, 0x05, 0x01, 0x0C, 0x0C, 0x02, 0x00, 0x00, 0x01, 0x1A, 0x01, 0x00}), kOk},
    {"BacnetReadPropertyNoProperty", P::Bacnet, false,
     bvlc(0x0A, 0x04, {0x00, 0x05, 0x01, 0x0C, 0x0C, 0x02, 0x00, 0x00, 0x01}), kReadPropertyRule},
    {"BacnetReadPropertyObjectThreeBytes", P::Bacnet, false,
     bvlc(0x0A, 0x04, {0x00, 0x05, 0x01, 0x0C, 0x0B, 0x02, 0x00, 0x00, 0x19, 0x4B}), kReadPropertyRule},
    {"BacnetReadPropertyApplicationTag", P::Bacnet, false,
     bvlc(0x0A, 0x04, {0x00, 0x05, 0x01, 0x0C, 0x0C, 0x02, 0x00, 0x00, 0x01, 0x91, 0x4B}), kReadPropertyRule},
    {"BacnetReadPropertyExtendedLength", P::Bacnet, false,
     bvlc(0x0A, 0x04, {0x00, 0x05, 0x01, 0x0C, 0x0C, 0x02, 0x00, 0x00, 0x01, 0x1D, 0x01, 0x4B}), kReadPropertyRule},
    {"BacnetReadPropertySegmentedAnswerAccepted", P::Bacnet, false,
     bvlc(0x0A, 0x04, {0x02, 0x05, 0x01, 0x0C, 0x0C, 0x02, 0x00, 0x00, 0x01, 0x19, 0x4B}), kOk},
    {"BacnetReadPropertyMoreFollows", P::Bacnet, false,
     bvlc(0x0A, 0x04, {0x04, 0x05, 0x01, 0x0C, 0x0C, 0x02, 0x00, 0x00, 0x01, 0x19, 0x4B}), kReadPropertyRule},
    {"BacnetWhoIsRange", P::Bacnet, false, bvlc(0x0A, 0x00, {0x10, 0x08, 0x0A, 0x01, 0x00, 0x1B, 0x3F, 0xFF, 0xFF}),
     kOk},
    {"BacnetWhoIsLowOnly", P::Bacnet, false, bvlc(0x0A, 0x00, {0x10, 0x08, 0x09, 0x00}), kWhoIsRule},
    {"BacnetWhoIsTrailingByte", P::Bacnet, false, bvlc(0x0A, 0x00, {0x10, 0x08, 0x00}), kWhoIsRule},
    {"BacnetWhoIsRangeThenData", P::Bacnet, false, bvlc(0x0A, 0x00, {0x10, 0x08, 0x09, 0x00, 0x19, 0x64, 0x00}),
     kWhoIsRule},
    {"BacnetWhoIsPastInstances", P::Bacnet, false, bvlc(0x0A, 0x00, {0x10, 0x08, 0x09, 0x00, 0x1B, 0x40, 0x00, 0x00}),
     kWhoIsRule},
    {"BacnetWhoIsTrailingDiscovery", P::Bacnet, true, bvlc(0x0B, 0x00, {0x10, 0x08, 0x00}), kWhoIsRule},
    {"BacnetWhoIsReservedBits", P::Bacnet, true, bvlc(0x0B, 0x00, {0x11, 0x08}), kWhoIsRule},
    // Addresses that only pad: an exact ReadProperty grown to a Modbus/UDP frame's size, or
    // carrying another framing's write. A MAC of a BACnet data link is at most 7 bytes.
    {"BacnetAddressesOfAMac", P::Bacnet, false, with_length(read_property_behind(7, 7)), kOk},
    {"BacnetDestinationPadding", P::Bacnet, false, with_length(read_property_behind(8, 1)), kMacRule},
    {"BacnetSourceOverAMac", P::Bacnet, false, with_length(read_property_behind(1, 8)), kMacRule},
    {"BacnetDestinationAsciiWrite", P::Bacnet, false, with_length(read_property_behind(17, 0)), kMacRule},
    {"BacnetSourcePadding", P::Bacnet, false, with_length(read_property_behind(6, 255)), kMacRule},
    {"BacnetPaddedToModbusFrame", P::Bacnet, false, with_length(read_property_behind(255, 255)), kMacRule},
};

INSTANTIATE_TEST_SUITE_P(Vectors, GateTable, ::testing::ValuesIn(kCases),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// The CONNECT that may open an MQTT socket before its peer answered as a broker.
TEST(MqttOpeningConnect, OnlyAShortConnectAtTheStart) {
  EXPECT_EQ(mqtt_opening_connect(kConnect), kConnect.size());
  EXPECT_EQ(mqtt_opening_connect(cat({kConnect, kSubscribe})), kConnect.size());
  const B longest = connect_of(0x02, cat({{0x00, 115}, B(115, 'c')}));
  ASSERT_EQ(longest[1], 127);
  EXPECT_EQ(mqtt_opening_connect(longest), 129u);
  EXPECT_FALSE(device_send_gate(P::Mqtt, false, longest));
  const B too_long = connect_of(0x02, cat({{0x00, 116}, B(116, 'c')}));
  EXPECT_FALSE(device_send_gate(P::Mqtt, false, too_long));
  EXPECT_FALSE(mqtt_opening_connect(too_long));
  EXPECT_FALSE(mqtt_opening_connect(kSubscribe));
  EXPECT_FALSE(mqtt_opening_connect(cat({kSubscribe, kConnect})));
  EXPECT_FALSE(mqtt_opening_connect(B{0xC0, 0x00}));
  EXPECT_FALSE(mqtt_opening_connect(B{}));
}

// One socket's sends in order, each admitted (true) or refused by the frame watch.
struct WatchCase {
  const char* name;
  std::vector<std::pair<B, bool>> sends;
};

class FrameWatchTable : public ::testing::TestWithParam<WatchCase> {};

TEST_P(FrameWatchTable, NoWriteInAnyFramingLeaves) {
  ModbusFrameWatch watch;
  std::size_t n = 0;
  for (const auto& [bytes, admitted] : GetParam().sends) {
    auto found = watch.admit(bytes);
    EXPECT_EQ(!found, admitted) << "send " << n;
    if (found) {
      // The bytes that make the write are where it ends: in this send, and not before its start.
      EXPECT_LE(found->first, found->last);
      EXPECT_GE(found->last, 0);
      EXPECT_LT(found->last, static_cast<std::int64_t>(bytes.size()));
    }
    ++n;
  }
}

B with(B b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}

const B kRead = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
// Write single register 0 = 6 to unit 13, in RTU; the first 8 bytes of a Modbus TCP read of
// input registers from unit 9 whose transaction id the page chose.
const B kReadThatIsRtuWrite = {0x0D, 0x06, 0x00, 0x00, 0x00, 0x06, 0x09, 0x04, 0x00, 0x00, 0x00, 0x01};
// Two reads that together are an RTU "write multiple registers 0-5" to unit 0x92.
const B kFirstHalf = {0x92, 0x10, 0x00, 0x00, 0x00, 0x06, 0x0C, 0x03, 0xCA, 0xFE, 0x13, 0x9B};
const B kSecondHalf = {0x41, 0x80, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x2C, 0x00, 0x00, 0x01};
const B kAsciiWrite = ascii({0x01, 0x06, 0x00, 0x09, 0xCA, 0xFE});
const B kMbapWrite = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x06, 0x00, 0x0A, 0xCA, 0xBE};

B lower(B b) {
  for (auto& c : b)
    if (c >= 'A' && c <= 'F') c = static_cast<std::uint8_t>(c - 'A' + 'a');
  return b;
}

B split(const B& b, std::size_t from, std::size_t to) {
  return B(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

// An RTU "write multiple registers" carrying 127 registers: 263 bytes.
B long_rtu_write() {
  B f = {0x07, 0x10, 0x00, 0x00, 0x00, 0x7F, 0xFE};
  f.insert(f.end(), 254, 0x41);
  return rtu(f);
}

const WatchCase kWatchCases[] = {
    {"PlainReadsPass", {{kRead, true}, {with(kRead, 1, 2), true}, {with(kRead, 1, 3), true}}},
    // The verified writes.
    {"ReadWhoseHeadIsAnRtuWrite", {{kReadThatIsRtuWrite, false}, {with(kReadThatIsRtuWrite, 0, 0x0E), true}}},
    {"TwoReadsMakingOneRtuWrite", {{kFirstHalf, true}, {kSecondHalf, false}, {with(kSecondHalf, 0, 0x42), true}}},
    {"AsciiWriteInOneSend", {{cat({{'a', 'b'}, kAsciiWrite, {'c'}}), false}}},
    {"AsciiWriteAcrossSends", {{split(kAsciiWrite, 0, 5), true}, {split(kAsciiWrite, 5, kAsciiWrite.size()), false}}},
    {"AsciiWriteOverThousandsOfBytes",
     {{{':'}, true}, {ascii({0x01, 0x10, 0x00, 0x00, 0x03, 0xE8, 0xD0}), false},
      {cat({{':', '0', '1', '1', '0'}, B(3000, '0')}), true}, {{'0', 'E', 'E', '1', '\r', '\n'}, false}}},
    // Every write function, at any unit, and the diagnostics that change a device.
    {"RtuWriteSingleCoil", {{rtu({0x01, 0x05, 0x00, 0x01, 0xFF, 0x00}), false}}},
    {"RtuWriteSingleRegisterUnit255", {{rtu({0xFF, 0x06, 0x00, 0x01, 0x00, 0x07}), false}}},
    {"RtuWriteSingleRegisterUnit0", {{cat({{'x'}, rtu({0x00, 0x06, 0x00, 0x01, 0x00, 0x07}), {'y'}}), false}}},
    {"RtuWriteMultipleCoils", {{rtu({0x01, 0x0F, 0x00, 0x00, 0x00, 0x0A, 0x02, 0xFF, 0x03}), false}}},
    {"RtuWriteMultipleRegisters", {{rtu({0x01, 0x10, 0x00, 0x00, 0x00, 0x01, 0x02, 0xBE, 0xEF}), false}}},
    {"RtuWriteFileRecord", {{rtu({0x01, 0x15, 0x09, 0x06, 0x00, 0x04, 0x00, 0x07, 0x00, 0x01, 0x12, 0x34}), false}}},
    {"RtuMaskWrite", {{rtu({0x01, 0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25}), false}}},
    {"RtuReadWrite", {{rtu({0x01, 0x17, 0x00, 0x03, 0x00, 0x06, 0x00, 0x0E, 0x00, 0x01, 0x02, 0x00, 0xFF}), false}}},
    {"RtuForceListenOnly", {{rtu({0x01, 0x08, 0x00, 0x04, 0x00, 0x00}), false}}},
    {"RtuRestartCommunications", {{rtu({0x01, 0x08, 0x00, 0x01, 0xFF, 0x00}), false}}},
    {"RtuClearCounters", {{rtu({0x01, 0x08, 0x00, 0x0A, 0x00, 0x00}), false}}},
    {"RtuEchoDiagnosticPasses", {{rtu({0x01, 0x08, 0x00, 0x00, 0x12, 0x34}), true}}},
    {"RtuReadPasses", {{rtu({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}), true}}},
    {"RtuWriteWithWrongCrcPasses", {{with(rtu({0x01, 0x06, 0x00, 0x01, 0x00, 0x07}), 7, 0), true}}},
    {"RtuWriteShortOfItsCrcPasses", {{split(rtu({0x01, 0x06, 0x00, 0x01, 0x00, 0x07}), 0, 7), true}}},
    {"RtuLongWriteAfterLongSend",
     {{cat({B(5000, 'z'), split(long_rtu_write(), 0, 200)}), true},
      {split(long_rtu_write(), 200, 263), false},
      {{0x00}, true}}},
    {"RtuWriteByteByByte",
     [] {
       std::vector<std::pair<B, bool>> sends;
       B f = rtu({0x11, 0x06, 0x00, 0x01, 0x00, 0x03});
       for (std::size_t i = 0; i + 1 < f.size(); ++i) sends.push_back({{f[i]}, true});
       sends.push_back({{f.back()}, false});
       return sends;
     }()},
    // ASCII: lower-case digits, a wrong LRC, an LRC a lenient reader takes with space around it.
    {"AsciiLowerCase", {{lower(kAsciiWrite), false}}},
    {"AsciiWrongLrcPasses", {{with(kAsciiWrite, 14, '9'), true}}},
    {"AsciiReadPasses", {{ascii({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}), true}}},
    {"AsciiNonHexInsidePasses", {{with(kAsciiWrite, 6, 'G'), true}}},
    {"AsciiLooseLrc", {{B{':', '0', '1', '0', '6', '0', '0', '0', '9', 'C', 'A', 'F', 'E', ' ', '2', '\r', '\n'}, false}}},
    // Python's int(field, 16), pymodbus's LRC reader, takes a sign: "-0" is 0, "+F" is 15.
    {"AsciiLrcMinusZero", {{B{':', '0', '1', '0', '6', '0', '0', '0', 'A', '0', '0', 'E', 'F', '-', '0', '\r', '\n'}, false}}},
    {"AsciiLrcPlusDigit", {{B{':', '0', '1', '0', '6', '0', '0', '0', 'A', '0', '0', 'E', '0', '+', 'F', '\r', '\n'}, false}}},
    {"AsciiLrcSignWithSpace", {{B{':', '0', '1', '0', '6', '0', '0', '0', 'A', '0', '0', 'E', 'F', '-', ' ', '\r', '\n'}, false}}},
    {"AsciiLrcUnderscorePasses", {{B{':', '0', '1', '0', '6', '0', '0', '0', 'A', '0', '0', 'E', 'F', '_', '0', '\r', '\n'}, true}}},
    {"AsciiCrInsideLrc",
     {{B{':', '0', '1', '0', '6', '0', '0', '0', '9', 'C', 'A', 'F', '2', 'D', '\r', '\r', '\n'}, false}}},
    {"AsciiRestartsAtEachColon", {{cat({{':', '0', '1', 'x'}, kAsciiWrite}), false}}},
    {"AsciiForceListenOnly", {{ascii({0x01, 0x08, 0x00, 0x04, 0x00, 0x00}), false}}},
    // MBAP readers start at a send's first byte and where a frame they read ends, never inside
    // one: bytes that read as a write only from the middle of a frame reach no MBAP reader.
    {"MbapWriteInsideASendIsNoFrameStart", {{cat({{0x10, 0x20, 0x30}, kMbapWrite}), true}}},
    {"MbapWriteAcrossSendsInsideAFrame",
     {{cat({{'A', 'A', 'A'}, split(kMbapWrite, 0, 9)}), true}, {split(kMbapWrite, 9, 12), true}}},
    {"MbapLengthPastItPasses", {{cat({{'A', 'A', 'A'}, with(kMbapWrite, 5, 7)}), true}}},
    // The bytes of a read from address 0 (protocol id 0 there, the quantity a length) are no
    // frame start: the next reads pass whatever their transaction ids.
    {"ReadsFromAddressZeroInARow",
     {{{0x00, 0x0E, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x7D}, true},
      {{0x00, 0x0F, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x7D}, true},
      {{0x00, 0x05, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x7D}, true},
      {{0x00, 0x10, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x7D}, true}}},
    // A reader that takes MBAP frames from a send's first byte on, one after the other, without
    // looking at the protocol id (pymodbus), refuses a write header as soon as it is whole.
    {"MbapProtocolId1AtASendsStart", {{with(kMbapWrite, 3, 1), false}}},
    {"MbapWriteHeaderAtASendsStart", {{split(kMbapWrite, 0, 8), false}}},
    {"MbapProtocolId1InsideASendPasses", {{cat({{'A', 'A', 'A'}, with(kMbapWrite, 3, 1)}), true}}},
    {"MbapWriteWhereTheFramesBeforeItEnd",
     {{{0x00, 0x01, 0x12, 0x34, 0x00, 0x0A, 0x01, 0x03, 0x00, 0x00, 0x00, 0x01}, true},
      {{0xAA, 0xAA, 0xAA, 0xAA, 0x00, 0x02, 0x56, 0x78, 0x00, 0x06, 0x01, 0x06, 0x00, 0x01, 0x00, 0x05}, false}}},
    {"MbapReaderStartsAgainAfterAShortSend",
     {{{0x00, 0x01, 0x12}, true}, {{0x00, 0x01, 0x56, 0x78, 0x00, 0x06, 0x01, 0x06, 0x00, 0x01, 0x00, 0x05}, false}}},
};

INSTANTIATE_TEST_SUITE_P(Sends, FrameWatchTable, ::testing::ValuesIn(kWatchCases),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// Reads of every transaction id, unit and address of a busy page, in a row: the few whose bytes
// form a frame of another framing by chance are refused, and a new transaction id lets each go.
TEST(FrameWatch, ReadsByChanceAreRareAndGoWithAnotherTransactionId) {
  ModbusFrameWatch watch;
  std::size_t refused = 0, reads = 0;
  for (std::uint32_t tid = 0; tid < 65536; tid += 7) {
    B read = {static_cast<std::uint8_t>(tid >> 8), static_cast<std::uint8_t>(tid), 0, 0, 0, 6,
              static_cast<std::uint8_t>(tid % 248), static_cast<std::uint8_t>(1 + tid % 4),
              static_cast<std::uint8_t>(tid >> 4), static_cast<std::uint8_t>(tid * 13), 0, 10};
    ++reads;
    if (!watch.admit(read)) continue;
    ++refused;
    bool went = false;
    for (std::uint8_t bump = 1; bump < 8 && !went; ++bump) {
      read[1] = static_cast<std::uint8_t>(read[1] + bump);
      went = !watch.admit(read);
    }
    EXPECT_TRUE(went) << "tid " << tid;
  }
  EXPECT_LT(refused * 500, reads) << refused << " of " << reads;
}

}  // namespace
}  // namespace vt::devices

namespace vt::devices {
namespace {

// A socket's sends as vt_live_net_send passes them: the protocol's rule, then the socket's own
// watch and its device address's stream, each send counting only when all let it. Sends leave
// `step` apart on a clock of the test's own; one told to wait leaves when it may (the clock moves
// on to then), as a send that waits does.
class OneDevice {
 public:
  explicit OneDevice(std::size_t sockets = 1, std::chrono::microseconds step = std::chrono::milliseconds(1))
      : own_(sockets), step_(step) {
    for (std::size_t i = 0; i < sockets; ++i) ids_.push_back(next_id_++);
  }
  std::optional<std::string> send(DeviceProtocol protocol, const B& bytes, std::size_t socket = 0) {
    if (auto refused = device_send_gate(protocol, false, bytes)) return std::string(*refused);
    const StreamSender sender{ids_[socket], protocol, &own_[socket]};
    now_ += step_;
    StreamVerdict verdict = stream_check(stream_, sender, bytes, true, now_);
    for (int tries = 0; verdict.not_before && tries < 8; ++tries) {
      ++waits_;
      waited_ += *verdict.not_before - now_;
      now_ = *verdict.not_before;
      verdict = stream_check(stream_, sender, bytes, true, now_);
    }
    if (verdict.not_before) return verdict.if_not_then;
    if (verdict.refused) return verdict.refused;
    stream_commit(stream_, sender, bytes, true, bytes.size(), now_);
    return std::nullopt;
  }
  void wait(std::chrono::steady_clock::duration d) { now_ += d; }
  // Sends that waited before they left, and how long in all.
  std::size_t waits() const { return waits_; }
  std::chrono::steady_clock::duration waited() const { return waited_; }
  // A new connection to the same address: its own watch starts afresh, the address's goes on.
  void reopen(std::size_t socket) {
    own_[socket] = ModbusFrameWatch{};
    ids_[socket] = next_id_++;
  }

 private:
  std::vector<ModbusFrameWatch> own_;
  std::vector<std::uint32_t> ids_;
  std::uint32_t next_id_ = 1;
  DeviceStream stream_;
  std::chrono::microseconds step_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  std::size_t waits_ = 0;
  std::chrono::steady_clock::duration waited_{};
};

B read_of(std::uint16_t tid, std::uint8_t unit, std::uint8_t function, std::uint16_t address, std::uint16_t quantity) {
  auto hi = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
  auto lo = [](std::uint16_t v) { return static_cast<std::uint8_t>(v); };
  return {hi(tid), lo(tid), 0, 0, 0, 6, unit, function, hi(address), lo(address), hi(quantity), lo(quantity)};
}

const std::string kAnotherTid = std::string(kOtherFramingWrite) + " (the read can go again with another transaction id)";
const std::string kAnotherSocket =
    std::string(kOtherFramingWrite) + " (bytes another connection sent to this device before these are part of that write: ";
const std::string kAnotherSocketTid = kAnotherSocket + "the read can go again with another transaction id)";
const std::string kAnotherSocketLater = kAnotherSocket + "these can go after another request to this device)";
const std::string kTwoParts = std::string(kOtherFramingWrite) +
                              " (the read's own address and quantity make that write whatever its transaction id: "
                              "read the range in two parts)";

// A page polling from address 0, as most do: every function, every quantity it allows, two units,
// 50 polls each with the next transaction id, all on one socket.
TEST(PlainPolls, EveryReadFromAddressZeroGoes) {
  OneDevice device;
  std::size_t polls = 0;
  for (std::uint8_t unit : {std::uint8_t{1}, std::uint8_t{247}}) {
    for (std::uint8_t function = 1; function <= 4; ++function) {
      const std::uint16_t most = function <= 2 ? 2000 : 125;
      for (std::uint16_t quantity = 1; quantity <= most; ++quantity) {
        for (std::uint16_t poll = 0; poll < 50; ++poll, ++polls) {
          const auto tid = static_cast<std::uint16_t>(poll + 1);
          auto refused = device.send(DeviceProtocol::Modbus, read_of(tid, unit, function, 0, quantity));
          ASSERT_FALSE(refused) << "unit " << int(unit) << " function " << int(function) << " quantity " << quantity
                                << " poll " << poll << ": " << *refused;
        }
      }
    }
  }
  EXPECT_EQ(polls, 425'000u);
}

// Random well-formed reads in a row on one socket: the few refused are refused for bytes that do
// make a write, and the sentence says which field frees them.
TEST(PlainPolls, RandomReadsAreRefusedOnlyForWritesTheirBytesMake) {
  OneDevice device;
  std::mt19937 rng(66);
  auto pick = [&](unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng); };
  std::size_t by_tid = 0, by_own_bytes = 0;
  std::vector<std::string> seen;
  for (int i = 0; i < 100'000; ++i) {
    const auto function = static_cast<std::uint8_t>(1 + pick(4));
    B read = read_of(static_cast<std::uint16_t>(pick(65536)), static_cast<std::uint8_t>(pick(248)), function,
                     static_cast<std::uint16_t>(pick(65536)),
                     static_cast<std::uint16_t>(1 + pick(function <= 2 ? 2000 : 125)));
    auto refused = device.send(DeviceProtocol::Modbus, read);
    if (!refused) continue;
    if (*refused == kAnotherTid) {
      ++by_tid;
      // Another transaction id lets it go.
      bool went = false;
      for (int bump = 1; bump < 8 && !went; ++bump) {
        read[1] = static_cast<std::uint8_t>(read[1] + 1);
        went = !device.send(DeviceProtocol::Modbus, read);
      }
      EXPECT_TRUE(went);
    } else {
      ASSERT_EQ(*refused, kTwoParts);
      ++by_own_bytes;
      // Its bytes 4 to 11 alone are an RTU write with its CRC, whatever comes before them.
      EXPECT_TRUE(ModbusFrameWatch{}.admit(B(read.begin() + 2, read.end())));
    }
  }
  std::cout << "100000 random reads: " << by_tid << " refused until another transaction id, " << by_own_bytes
            << " refused for their own address and quantity\n";
  EXPECT_LT(by_tid + by_own_bytes, 50u);
}

// The reads that cannot go as they are: bytes 4 to 11 (00 06 unit function address quantity) are
// an RTU broadcast "write single register" with its CRC. The same range read in two parts goes.
TEST(PlainPolls, AReadThatIsAWriteByItsOwnBytesGoesInTwoParts) {
  std::size_t found = 0;
  for (std::uint32_t address = 24071; address < 65536 && found < 3; ++address) {
    for (std::uint16_t quantity = 1; quantity <= 125; ++quantity) {
      const B head = rtu({0x00, 0x06, 0x01, 0x03, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)});
      if (head[6] != quantity >> 8 || head[7] != (quantity & 0xFF)) continue;
      ++found;
      OneDevice device;
      for (std::uint16_t tid : {std::uint16_t{1}, std::uint16_t{2}, std::uint16_t{300}}) {
        auto refused = device.send(DeviceProtocol::Modbus, read_of(tid, 1, 3, static_cast<std::uint16_t>(address), quantity));
        ASSERT_TRUE(refused);
        EXPECT_EQ(*refused, kTwoParts);
      }
      const auto half = static_cast<std::uint16_t>(quantity / 2 ? quantity / 2 : 1);
      EXPECT_FALSE(device.send(DeviceProtocol::Modbus, read_of(4, 1, 3, static_cast<std::uint16_t>(address), half)));
      if (quantity > half) {
        EXPECT_FALSE(device.send(DeviceProtocol::Modbus,
                                 read_of(5, 1, 3, static_cast<std::uint16_t>(address + half),
                                         static_cast<std::uint16_t>(quantity - half))));
      }
    }
  }
  EXPECT_EQ(found, 3u);
}

// Writes spliced across sockets to one device address, as a serial gateway joins them on its
// line: each send alone passes, the second is refused, and the sentence names the id to change.
struct SpliceCase {
  const char* name;
  DeviceProtocol second_protocol;
  B first;
  B second;
  bool reopen;  // the first socket closes and a new one sends the second
  std::string sentence;
};

const B kConnectEmptyId = {0x10, 0x0C, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x3C, 0x00, 0x00};

class Splices : public ::testing::TestWithParam<SpliceCase> {};

TEST_P(Splices, TheSecondSendIsRefused) {
  const auto& c = GetParam();
  OneDevice device(2);
  ASSERT_FALSE(OneDevice(2).send(c.second_protocol, c.second, 1)) << "alone it passes";
  ASSERT_FALSE(device.send(DeviceProtocol::Modbus, c.first, 0));
  if (c.reopen) device.reopen(0);
  auto refused = device.send(c.second_protocol, c.second, c.reopen ? 0 : 1);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, c.sentence);
  // The refusal leaves nothing behind: plain reads go on, on either socket; after them the
  // refused send goes as it is, as its sentence says. The reads come a gateway's longest hold after
  // the first send: sooner, a gateway could still carry its bytes after them (a closed socket has
  // no later sends to keep them apart), and the second is refused for that.
  device.wait(kGatewayHold);
  for (std::uint16_t tid = 2; tid < 40; ++tid) {
    EXPECT_FALSE(device.send(DeviceProtocol::Modbus, read_of(tid, 1, 3, 0, 125), tid % 2));
  }
  EXPECT_FALSE(device.send(c.second_protocol, c.second, c.reopen ? 0 : 1));
}

// A ReadProperty whose first bytes finish what a read began.
B read_property(std::uint8_t invoke) {
  return {0x81, 0x0A, 0x00, 0x11, 0x01, 0x04, 0x00, 0x05, invoke, 0x0C, 0x0C, 0x02, 0x00, 0x00, 0x01, 0x19, 0x55};
}

// The read whose last four bytes are 01 06 and a register, so that `next`'s first bytes carry the
// value and its CRC.
B read_ending_in_write(const B& next) {
  for (std::uint32_t r = 0; r < 65536; ++r) {
    const B f = rtu({0x01, 0x06, static_cast<std::uint8_t>(r >> 8), static_cast<std::uint8_t>(r), next[0], next[1]});
    if (f[6] == next[2] && f[7] == next[3]) return read_of(1, 1, 3, 0x0106, static_cast<std::uint16_t>(r));
  }
  return {};
}

const B kFirstHalfOfWrite = {0x01, 0x03, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x01, 0x06, 0x00, 0x0A};
const B kSecondHalfOfWrite = {0x61, 0xDE, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x01};

INSTANTIATE_TEST_SUITE_P(
    AcrossSockets, Splices,
    ::testing::Values(
        SpliceCase{"TwoModbusSocketsAtOnce", DeviceProtocol::Modbus, kFirstHalfOfWrite, kSecondHalfOfWrite, false,
                   kAnotherSocketTid},
        SpliceCase{"ModbusSocketClosedThenANewOne", DeviceProtocol::Modbus, kFirstHalfOfWrite, kSecondHalfOfWrite, true,
                   kAnotherSocketTid},
        SpliceCase{"ModbusThenAnMqttConnect", DeviceProtocol::Mqtt, read_ending_in_write(kConnectEmptyId),
                   kConnectEmptyId, false, kAnotherSocketLater},
        SpliceCase{"ModbusThenABacnetReadProperty", DeviceProtocol::Bacnet, read_ending_in_write(read_property(16)),
                   read_property(16), false, kAnotherSocketLater}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// The issue's own bytes: a read ending 01 06 15 18, then a CONNECT 10 0C 00 04: register 5400.
TEST(Splices, TheVerifiedConnectSplice) {
  OneDevice device(2);
  ASSERT_FALSE(device.send(DeviceProtocol::Modbus, read_of(1, 1, 3, 0x0106, 0x1518), 0));
  EXPECT_TRUE(device.send(DeviceProtocol::Mqtt, kConnectEmptyId, 1));
}

// BACnet ReadProperty over every invoke id, ten objects each, one after the other on one socket.
TEST(PlainPolls, ReadPropertyOverEveryInvokeId) {
  OneDevice device;
  std::size_t refused = 0;
  for (std::uint32_t object = 0; object < 10; ++object) {
    for (std::uint32_t invoke = 0; invoke < 256; ++invoke) {
      B rp = read_property(static_cast<std::uint8_t>(invoke));
      rp[14] = static_cast<std::uint8_t>(object);
      if (auto r = device.send(DeviceProtocol::Bacnet, rp)) {
        ++refused;
        EXPECT_EQ(*r, std::string(kOtherFramingWrite) + " (the request can go again with another invoke id)");
      }
    }
  }
  std::cout << "2560 ReadProperty: " << refused << " refused\n";
  EXPECT_EQ(refused, 0u);
}

// An MQTT subscriber's opening: CONNECT, then 150 SUBSCRIBEs with ordinary topics and packet ids.
TEST(PlainPolls, ConnectAndSubscribes) {
  OneDevice device;
  const B connect = {0x10, 0x16, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x3C, 0x00, 0x0A,
                     'b', 'r', 'e', 'v', 'a', 'n', '-', 'p', 'g', '1'};
  ASSERT_FALSE(device.send(DeviceProtocol::Mqtt, connect));
  std::size_t refused = 0;
  for (std::uint16_t id = 1; id <= 150; ++id) {
    const std::string topic = "plant/line" + std::to_string(id % 7) + "/sensor" + std::to_string(id) + "/value";
    B body = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0,
              static_cast<std::uint8_t>(topic.size())};
    body.insert(body.end(), topic.begin(), topic.end());
    body.push_back(static_cast<std::uint8_t>(id % 2));
    B subscribe = cat({{0x82}, remaining(body.size()), body});
    if (device.send(DeviceProtocol::Mqtt, subscribe)) ++refused;
  }
  std::cout << "CONNECT and 150 SUBSCRIBEs: " << refused << " refused\n";
  EXPECT_EQ(refused, 0u);
}

}  // namespace
}  // namespace vt::devices

namespace vt::devices {
namespace {

// The bytes, on one computer's address: a discovery or property reads before polls, each
// send of another socket. A Modbus TCP server reads each connection alone, so no MBAP reader runs
// on what other sockets sent, and none of these polls is refused.
TEST(AcrossSockets, PollsAfterOtherProtocolsSendsGo) {
  const B who_is_broadcast = {0x81, 0x0B, 0x00, 0x08, 0x01, 0x00, 0x10, 0x08};
  const B who_is_unicast = {0x81, 0x0A, 0x00, 0x08, 0x01, 0x00, 0x10, 0x08};
  for (const B& who_is : {who_is_broadcast, who_is_unicast}) {
    OneDevice device(2);
    ASSERT_FALSE(device.send(DeviceProtocol::Bacnet, who_is, 0));
    EXPECT_FALSE(device.send(DeviceProtocol::Modbus, read_of(1, 1, 3, 0, 10), 1));
  }
  OneDevice device(2);
  for (std::uint8_t invoke : {std::uint8_t{0}, std::uint8_t{1}}) {
    B rp = {0x81, 0x0A, 0x00, 0x11, 0x01, 0x04, 0x00, 0x05, invoke, 0x0C, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x55};
    ASSERT_FALSE(device.send(DeviceProtocol::Bacnet, rp, 0));
  }
  for (std::uint16_t tid = 1; tid <= 20; ++tid) {
    auto refused = device.send(DeviceProtocol::Modbus, read_of(tid, 1, 3, 100, 16), 1);
    EXPECT_FALSE(refused) << "read " << tid << ": " << *refused;
  }
}

// Random well-formed sends of a page on one computer: Modbus reads (the usual poll shapes and any
// other), ReadProperty, Who-Is, CONNECT, SUBSCRIBE, PUBACK and PINGREQ, from 2 to 4 sockets to one
// address, interleaved. The refusals per MB of sends, by kind, beside the same sends of each
// socket alone.
TEST(AcrossSockets, RandomMixedSendsAreRefusedAboutAsOftenAsOnOneSocket) {
  std::mt19937 rng(72);
  auto pick = [&](unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng); };
  struct Send {
    std::string kind;
    DeviceProtocol protocol;
    B bytes;
  };
  struct Socket {
    DeviceProtocol protocol;
    std::uint16_t next_id;
    std::vector<Send> sends;
  };
  struct Tally {
    std::size_t sends = 0, bytes = 0, refused = 0, waited = 0;
  };
  std::map<std::string, Tally> joined, alone;
  auto ordinary_read = [&](std::uint16_t tid) {
    struct Shape {
      std::uint8_t unit, function;
      std::uint16_t address, quantity;
    };
    static constexpr Shape kShapes[] = {{1, 3, 0, 125}, {1, 1, 0, 16}, {247, 3, 0, 20},
                                        {1, 3, 0, 10},  {1, 4, 0, 8},  {1, 3, 100, 10}};
    if (pick(2) == 0) {
      const Shape& s = kShapes[pick(6)];
      return read_of(tid, s.unit, s.function, s.address, s.quantity);
    }
    if (pick(2) == 0) return read_of(tid, 1, 3, static_cast<std::uint16_t>(pick(201)), 16);
    const auto function = static_cast<std::uint8_t>(1 + pick(4));
    return read_of(tid, static_cast<std::uint8_t>(1 + pick(247)), function, static_cast<std::uint16_t>(pick(65536)),
                   static_cast<std::uint16_t>(1 + pick(function <= 2 ? 2000 : 125)));
  };
  auto next_send = [&](Socket& s) -> Send {
    const auto id = s.next_id++;
    switch (s.protocol) {
      case DeviceProtocol::Modbus:
        return {"Modbus read", s.protocol, ordinary_read(id)};
      case DeviceProtocol::Bacnet: {
        if (pick(10) == 0) {
          B who_is = {0x81, static_cast<std::uint8_t>(pick(2) ? 0x0A : 0x0B), 0x00, 0x08, 0x01, 0x00, 0x10, 0x08};
          if (pick(2)) {
            const auto low = static_cast<std::uint8_t>(pick(256));
            who_is = {0x81, who_is[1], 0x00, 0x0C, 0x01, 0x00, 0x10, 0x08, 0x09, low, 0x19,
                      static_cast<std::uint8_t>(low + pick(256 - low))};
          }
          return {"Who-Is", s.protocol, who_is};
        }
        static constexpr std::uint8_t kProperties[] = {0x55, 0x4D, 0x1C, 0x75, 0x6F};
        const auto object = static_cast<std::uint8_t>(pick(64));
        return {"ReadProperty", s.protocol,
                {0x81, 0x0A, 0x00, 0x11, 0x01, 0x04, 0x00, 0x05, static_cast<std::uint8_t>(id), 0x0C, 0x0C,
                 static_cast<std::uint8_t>(pick(3)), 0x00, 0x00, object, 0x19, kProperties[pick(5)]}};
      }
      case DeviceProtocol::Mqtt: {
        if (s.sends.empty()) {
          const std::string client = "brevan-panel-" + std::to_string(pick(1000));
          B connect = {0x10, static_cast<std::uint8_t>(12 + client.size()), 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02,
                       0x00, 0x3C, 0x00, static_cast<std::uint8_t>(client.size())};
          connect.insert(connect.end(), client.begin(), client.end());
          return {"CONNECT", s.protocol, connect};
        }
        const auto pid = static_cast<std::uint16_t>(1 + pick(65535));
        const unsigned k = pick(10);
        if (k < 3) {
          const std::string topic = "site/hall" + std::to_string(pick(4)) + "/line" + std::to_string(pick(8)) +
                                    "/meter" + std::to_string(pick(500)) + "/power";
          B body = {static_cast<std::uint8_t>(pid >> 8), static_cast<std::uint8_t>(pid), 0,
                    static_cast<std::uint8_t>(topic.size())};
          body.insert(body.end(), topic.begin(), topic.end());
          body.push_back(static_cast<std::uint8_t>(pick(3)));
          return {"SUBSCRIBE", s.protocol, cat({{0x82}, remaining(body.size()), body})};
        }
        if (k < 8) return {"PUBACK", s.protocol, {0x40, 0x02, static_cast<std::uint8_t>(pid >> 8), static_cast<std::uint8_t>(pid)}};
        return {"PINGREQ", s.protocol, {0xC0, 0x00}};
      }
    }
    return {};
  };
  // The full volume in the plain build; a fifth under the sanitizers, where each judgement of the
  // orders a gateway may carry is many times slower.
  const std::size_t total = testing::volume<std::size_t>(100'000, 20'000);
  std::size_t made = 0, waits = 0;
  std::chrono::steady_clock::duration waited{};
  while (made < total) {
    std::vector<Socket> sockets(2 + pick(3));
    for (auto& s : sockets) {
      s.protocol = static_cast<DeviceProtocol>(pick(3));
      s.next_id = static_cast<std::uint16_t>(1 + pick(65535));
    }
    OneDevice device(sockets.size());
    const std::size_t sends = 50 + pick(400);
    struct Waits {
      OneDevice& device;
      std::size_t& waits;
      std::chrono::steady_clock::duration& waited;
      ~Waits() { waits += device.waits(), waited += device.waited(); }
    } count_waits{device, waits, waited};
    for (std::size_t i = 0; i < sends && made < total; ++i, ++made) {
      const std::size_t k = pick(static_cast<unsigned>(sockets.size()));
      Send send = next_send(sockets[k]);
      Tally& t = joined[send.kind];
      ++t.sends;
      t.bytes += send.bytes.size();
      const std::size_t waits_before = device.waits();
      if (device.send(send.protocol, send.bytes, k)) ++t.refused;
      if (device.waits() > waits_before) ++t.waited;
      sockets[k].sends.push_back(std::move(send));
    }
    for (const auto& s : sockets) {
      OneDevice one;
      for (const auto& send : s.sends) {
        Tally& t = alone[send.kind];
        ++t.sends;
        t.bytes += send.bytes.size();
        if (one.send(send.protocol, send.bytes)) ++t.refused;
      }
    }
  }
  Tally all_joined, all_alone;
  auto per_mb = [](const Tally& t) { return t.bytes ? static_cast<double>(t.refused) * 1e6 / static_cast<double>(t.bytes) : 0.0; };
  for (const auto& [kind, t] : joined) {
    const Tally& a = alone[kind];
    std::cout << kind << ": " << t.sends << " sends, " << t.bytes << " bytes; refused " << t.refused << " ("
              << per_mb(t) << " per MB) on 2-4 sockets, " << a.refused << " (" << per_mb(a)
              << " per MB) each socket alone; " << t.waited << " waited until another order was past\n";
    all_joined.sends += t.sends, all_joined.bytes += t.bytes, all_joined.refused += t.refused;
    all_alone.sends += a.sends, all_alone.bytes += a.bytes, all_alone.refused += a.refused;
  }
  std::cout << "all: " << all_joined.refused << " refused of " << all_joined.sends << " (" << per_mb(all_joined)
            << " per MB) on 2-4 sockets, " << all_alone.refused << " (" << per_mb(all_alone) << " per MB) alone; "
            << waits << " waited until another order was past ("
            << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms in all)\n";
  // What joining adds is what a serial line hunting across sockets' bytes reads by chance: a
  // CRC-16 or an LRC that holds, about one in 65,536 candidate frames.
  EXPECT_LE(per_mb(all_joined), 2 * per_mb(all_alone) + 2.0);
  EXPECT_LT(all_joined.refused * 2000, all_joined.sends);
}

// A PUBACK whose fixed first bytes (40 02) end an RTU write that a SUBSCRIBE before it on the same
// socket began: its packet id takes no part, so the sentence does not offer it; any other request
// first moves the two apart, and then the PUBACK goes as it is.
TEST(Sentences, AWriteBegunByTheSocketsOwnEarlierBytes) {
  B tail;
  for (unsigned k = 0; k < (1u << 24) && tail.empty(); ++k) {
    const B f = rtu({static_cast<std::uint8_t>(0x21 + k % 90), 0x06, static_cast<std::uint8_t>(0x21 + (k >> 7) % 90),
                     static_cast<std::uint8_t>(0x21 + (k >> 14) % 90), static_cast<std::uint8_t>(0x41 + (k >> 21)),
                     static_cast<std::uint8_t>(k % 3)});
    if (f[6] == 0x40 && f[7] == 0x02) tail = B(f.begin(), f.begin() + 6);
  }
  ASSERT_FALSE(tail.empty());
  const B topic = cat({{'s', '/'}, B(tail.begin(), tail.end() - 1)});
  B body = {0x00, 0x07, 0x00, static_cast<std::uint8_t>(topic.size())};
  body.insert(body.end(), topic.begin(), topic.end());
  body.push_back(tail.back());
  const B subscribe = cat({{0x82}, remaining(body.size()), body});
  const B puback = {0x40, 0x02, 0x00, 0x07};
  OneDevice device;
  ASSERT_FALSE(device.send(DeviceProtocol::Mqtt, subscribe));
  auto refused = device.send(DeviceProtocol::Mqtt, puback);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, std::string(kOtherFramingWrite) +
                          " (the write begins in bytes sent before these: these can go after another request to "
                          "this device)");
  ASSERT_FALSE(device.send(DeviceProtocol::Mqtt, B{0xC0, 0x00}));
  EXPECT_FALSE(device.send(DeviceProtocol::Mqtt, puback));
}


// The ASCII write whose LRC is written "-0": an MQTT client id that ends in the frame and
// a read whose transaction id is CR LF, on two sockets to one computer. The read is refused.
TEST(Splices, AnAsciiWriteWhoseLrcHasASign) {
  const std::string id = ":0106000A00EF-0";
  B connect = {0x10, static_cast<std::uint8_t>(12 + id.size()), 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x3C,
               0x00, static_cast<std::uint8_t>(id.size())};
  connect.insert(connect.end(), id.begin(), id.end());
  OneDevice device(2);
  ASSERT_FALSE(device.send(DeviceProtocol::Mqtt, connect, 0));
  auto refused = device.send(DeviceProtocol::Modbus, read_of(0x0D0A, 1, 3, 0, 1), 1);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with(kOtherFramingWrite)) << *refused;
}

// Sends of several sockets to one device in the orders a gateway may carry them: each socket's in
// its order, any two that left within the hold of each other either way round. Times are in
// milliseconds on the test's clock; a send that only another order makes a write waits until
// that order is past, one that some order before it always makes a write is refused.
struct OrderCase {
  const char* name;
  struct Send {
    int at_ms;
    std::size_t socket;
    DeviceProtocol protocol;
    B bytes;
  };
  std::vector<Send> sends;  // the last is judged
  enum Outcome { Goes, Waits, Refused } outcome;
};

const B kOrderA = {0x01, 0x03, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x01, 0x06, 0x00, 0x0A};  // ends 01 06 00 0A
const B kOrderB = {0x61, 0xDE, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x01};  // value 61DE, CRC 0000

B connect_with_id(const std::string& id) {
  B c = {0x10, static_cast<std::uint8_t>(12 + id.size()), 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x3C, 0x00,
         static_cast<std::uint8_t>(id.size())};
  c.insert(c.end(), id.begin(), id.end());
  return c;
}

const OrderCase kOrderCases[] = {
    // The case: B, then A at once on another socket; the line may carry A first.
    {"AAfterBAtOnce", {{0, 1, P::Modbus, kOrderB}, {0, 0, P::Modbus, kOrderA}}, OrderCase::Waits},
    {"AAfterBHalfASecond", {{0, 1, P::Modbus, kOrderB}, {500, 0, P::Modbus, kOrderA}}, OrderCase::Waits},
    {"AAfterBLongAfter", {{0, 1, P::Modbus, kOrderB}, {1500, 0, P::Modbus, kOrderA}}, OrderCase::Goes},
    // A then B in that order is the spliced write the joined stream refuses already.
    {"BAfterA", {{0, 0, P::Modbus, kOrderA}, {1, 1, P::Modbus, kOrderB}}, OrderCase::Refused},
    // A, then a read of a third socket, then B: the read may reach the line before A, and A and B
    // meet; nothing waiting changes that.
    {"AThenAReadThenB",
     {{0, 0, P::Modbus, kOrderA}, {1, 2, P::Modbus, read_of(7, 1, 3, 0, 10)}, {2, 1, P::Modbus, kOrderB}},
     OrderCase::Refused},
    // Long after A, a read of another socket, then B at once: the read may still reach the line
    // after B, which leaves A and B side by side; once it can no longer, it stands between them.
    {"AThenAReadLongAfterThenB",
     {{0, 0, P::Modbus, kOrderA}, {1500, 2, P::Modbus, read_of(7, 1, 3, 0, 10)}, {1501, 1, P::Modbus, kOrderB}},
     OrderCase::Waits},
    {"AThenAReadThenBLongAfter",
     {{0, 0, P::Modbus, kOrderA}, {1500, 2, P::Modbus, read_of(7, 1, 3, 0, 10)}, {2600, 1, P::Modbus, kOrderB}},
     OrderCase::Goes},
    // A's own next read keeps its place after A, but may still come after B.
    {"AThenItsOwnReadThenB",
     {{0, 0, P::Modbus, kOrderA}, {1, 0, P::Modbus, read_of(7, 1, 3, 0, 10)}, {2, 1, P::Modbus, kOrderB}},
     OrderCase::Waits},
    // The "-0" ASCII write the other way round: the read first, then the CONNECT that opens it.
    {"AsciiOpenedAfterItsEnd",
     {{0, 1, P::Modbus, read_of(0x0D0A, 1, 3, 0, 1)}, {0, 0, P::Mqtt, connect_with_id(":0106000A00EF-0")}},
     OrderCase::Waits},
    // Plain reads of three sockets at once pass in every order.
    {"PlainReadsAtOnce",
     {{0, 0, P::Modbus, read_of(1, 1, 3, 0, 10)}, {0, 1, P::Modbus, read_of(2, 1, 4, 0, 8)},
      {0, 2, P::Modbus, read_of(3, 1, 3, 100, 16)}},
     OrderCase::Goes},
};

class OrdersTable : public ::testing::TestWithParam<OrderCase> {};

TEST_P(OrdersTable, AWriteInAnyOrderTheLineMayCarryNeverLeaves) {
  const auto& c = GetParam();
  DeviceStream stream;
  std::vector<ModbusFrameWatch> own(3);
  const auto start = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  for (std::size_t k = 0; k < c.sends.size(); ++k) {
    const auto& send = c.sends[k];
    const auto now = start + std::chrono::milliseconds(send.at_ms);
    const StreamSender sender{static_cast<std::uint32_t>(send.socket + 1), send.protocol, &own[send.socket]};
    StreamVerdict verdict = stream_check(stream, sender, send.bytes, true, now);
    if (k + 1 < c.sends.size()) {
      ASSERT_TRUE(verdict.goes()) << "send " << k;
      stream_commit(stream, sender, send.bytes, true, send.bytes.size(), now);
      continue;
    }
    switch (c.outcome) {
      case OrderCase::Goes:
        EXPECT_TRUE(verdict.goes()) << verdict.refused.value_or(verdict.if_not_then);
        break;
      case OrderCase::Refused:
        ASSERT_TRUE(verdict.refused);
        EXPECT_FALSE(verdict.not_before);
        break;
      case OrderCase::Waits: {
        ASSERT_FALSE(verdict.refused) << *verdict.refused;
        ASSERT_TRUE(verdict.not_before);
        // Until every earlier send of another socket is past its hold; then it goes.
        EXPECT_EQ(*verdict.not_before, start + std::chrono::milliseconds(c.sends[k - 1].at_ms) + kGatewayHold);
        EXPECT_TRUE(verdict.if_not_then.starts_with(kReorderedWrite)) << verdict.if_not_then;
        EXPECT_TRUE(stream_check(stream, sender, send.bytes, true, *verdict.not_before).goes());
        EXPECT_FALSE(stream_check(stream, sender, send.bytes, true, *verdict.not_before - std::chrono::milliseconds(1))
                         .goes());
        break;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Gateway, OrdersTable, ::testing::ValuesIn(kOrderCases),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// A refusal for another order names it, and offers the id when it takes part.
TEST(Sentences, AWriteOnlyAnotherOrderMakes) {
  OneDevice device(3);
  ASSERT_FALSE(device.send(DeviceProtocol::Modbus, kOrderA, 0));
  ASSERT_FALSE(device.send(DeviceProtocol::Modbus, read_of(7, 1, 3, 0, 10), 2));
  auto refused = device.send(DeviceProtocol::Modbus, kOrderB, 1);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, std::string(kReorderedWrite) + " (the read can go again with another transaction id)");
  auto again = kOrderB;
  again[1] ^= 1;
  EXPECT_FALSE(device.send(DeviceProtocol::Modbus, again, 1));
}

}  // namespace
}  // namespace vt::devices
