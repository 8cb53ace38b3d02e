#pragma once
// Read-only sockets to plant and building devices (Modbus TCP, MQTT, BACnet/IP), held for the
// process by id. Pages reach a device only through the byte gate; a device that is neither on
// this computer nor on a private network is reached only after the person says so.
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "devices/device_send_gate.h"
#include "devices/device_streams.h"
#include "platform/dialogs.h"
#include "shell/command.h"

namespace vt::devices {

inline constexpr std::size_t kMaxDeviceSockets = 8;
inline constexpr std::uint16_t kBacnetPort = 47808;

struct DeviceSend;  // one send under way

// One open device socket, shared between the open set and the commands using it; the system
// socket closes when the last holder lets go.
struct DeviceSocket {
  UniqueFd fd;
  bool udp = false;
  DeviceAddress target;    // UDP only: where each datagram goes
  bool broadcast = false;  // the BACnet discovery socket
  DeviceProtocol protocol = DeviceProtocol::Modbus;
  std::atomic<bool> dropped{false};  // taken out of the open set

  // MQTT: the peer is spoken to as a broker only once its first bytes were a CONNACK. Until
  // then one short CONNECT is all that goes out. `broker` is 1 once they were, -1 once they were
  // not, 0 while unknown; `first` holds what receives already took of them (under `peer_mu`).
  std::mutex peer_mu;
  std::array<std::uint8_t, 4> first{};
  std::size_t first_got = 0;
  std::atomic<int> broker{0};
  bool connect_sent = false;  // by the send whose turn it is

  // Sends on one socket leave one after another, each whole; the ones behind wait here. Sends on
  // other sockets, to the same address too, never wait for these.
  std::mutex send_mu;
  bool sending = false;
  std::deque<std::shared_ptr<DeviceSend>> queued;

  // The stream of its device address, and its own (a server reads one connection alone), used by
  // the send whose turn it is, under the stream's lock.
  std::shared_ptr<DeviceStream> stream;
  ModbusFrameWatch watch;
};

// The open sockets, and (from DeviceStreams) every device address's stream.
struct LiveNetSockets : DeviceStreams {
  static constexpr const char* kStateName = "LiveNetSockets";

  std::mutex open_mu;
  std::map<std::uint32_t, std::shared_ptr<DeviceSocket>> open;
  // Opens under way (looking up, asking, connecting): each holds a place among the open sockets
  // from its call, so a page cannot keep workers waiting on connects beyond that number.
  std::size_t opening = 0;

  // Hosts (normalised) with the port and protocol the person allowed; only added to, never
  // saved. A yes for one port says nothing of another service on the same host.
  std::mutex consent_mu;
  std::set<std::tuple<std::string, std::uint16_t, DeviceProtocol>> consented;

  std::atomic<std::uint32_t> counter{0};

  // Shows the consent box and answers the chosen button (nothing when it was closed). Tests
  // answer it themselves; by default the native box is shown from the blocking pool.
  std::function<std::optional<std::size_t>(const platform::MessageDialog&)> ask = &platform::run_message_dialog;
  // The BACnet port the discovery socket tries first; tests move it.
  std::uint16_t discovery_port = kBacnetPort;
};

// The protocol a page names: "modbus", "mqtt", "bacnet" exactly.
std::optional<DeviceProtocol> device_protocol(std::string_view name);
std::string_view protocol_prompt_name(DeviceProtocol protocol);

// A page's host text, trimmed, unbracketed and lower-cased; or the refusal.
Result<std::string> device_host_ok(std::string_view host);
// Refused with a sentence, or accepted: true when the address is local (this computer or a
// private network).
Result<bool> device_addr_check(const DeviceAddress& address);
// IPv4 in network order, or a 16-byte IPv6 address (an IPv4-mapped one judged as IPv4).
Result<bool> device_addr_check_bytes(std::span<const std::uint8_t> address);

// Where to connect and whether the person must be asked first.
struct ResolvedDevice {
  DeviceAddress address;
  bool needs_prompt = false;
};
// Looks the host up (blocking) and picks the address: a local one (or, when remembered, any
// accepted one) wins at once; else the first that is not local, with a prompt.
Result<ResolvedDevice> resolve_device(const std::string& host, std::uint16_t port, bool remembered);

// The consent box for a device that is not local; it names the host, the port and the protocol.
platform::MessageDialog device_consent_dialog(std::string_view host, const DeviceAddress& address,
                                              DeviceProtocol protocol, const std::string& window);
bool ask_device_consent(LiveNetSockets& sockets, std::string_view host, const DeviceAddress& address,
                        DeviceProtocol protocol, const std::string& window);

// The BACnet discovery socket, registered.
Result<std::uint32_t> live_net_open_socket(LiveNetSockets& sockets);
// `reserved`: the socket takes the place its open took at its call.
Result<std::uint32_t> register_device_socket(LiveNetSockets& sockets, std::shared_ptr<DeviceSocket> socket,
                                             bool reserved = false);
Result<std::shared_ptr<DeviceSocket>> take_device_socket(LiveNetSockets& sockets, std::uint32_t id);
bool drop_device_socket(LiveNetSockets& sockets, std::uint32_t id);

// Commands. Open waits (lookup, consent) off the main thread; receive and send wait on the device
// waiting thread.
shell::CommandResult vt_live_net_open(LiveNetSockets& sockets, const std::string& window, const std::string& protocol,
                                      const std::string& host, std::optional<std::uint16_t> port);
// A receive answers `done` once: at once when bytes are there already or the id is unknown, else
// from the device waiting thread; it holds no thread while it waits. The form without `done`
// waits for the answer.
using RecvDone = std::function<void(shell::CommandResult)>;
void vt_live_net_recv(LiveNetSockets& sockets, std::uint32_t id, std::optional<std::uint64_t> wait_ms, RecvDone done);
shell::CommandResult vt_live_net_recv(LiveNetSockets& sockets, std::uint32_t id, std::optional<std::uint64_t> wait_ms);
// A send is gated at once; what passes goes out whole within 3 seconds of the call, or the send
// fails and the socket closes. It answers `done` once (at once, or from the device waiting
// thread) and holds no thread while the device is slow to take the bytes or to answer as a
// broker. The form without `done` waits for the answer.
using SendDone = std::function<void(shell::CommandResult)>;
void vt_live_net_send(LiveNetSockets& sockets, std::uint32_t id, std::vector<std::uint8_t> bytes, SendDone done);
shell::CommandResult vt_live_net_send(LiveNetSockets& sockets, std::uint32_t id, std::span<const std::uint8_t> bytes);
shell::CommandResult vt_live_net_close(LiveNetSockets& sockets, std::uint32_t id);

// The whole time one send may take.
inline constexpr std::chrono::milliseconds kSendTime{3000};

}  // namespace vt::devices
