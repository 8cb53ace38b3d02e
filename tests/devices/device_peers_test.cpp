// The device sockets and the PLC listener and client against independent peers on loopback:
// a pymodbus server and client, mbpoll, and a mosquitto broker with its command-line clients.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "devices/live_net_sockets.h"
#include "devices/plc.h"
#include "support/rerun_self.h"
#include "support/scratch_dir.h"
#include "support/tcp_relay.h"

namespace vt::devices {
namespace {

using B = std::vector<std::uint8_t>;

const std::string kPython = "/usr/bin/python3";
const std::string kPeers = VT_DEVICE_PEERS;

// Runs the check through the shell and counts exit status 0 alone as present, so a missing program
// and a failed Python import look the same.
bool have(const std::string& check) { return std::system((check + " >/dev/null 2>&1").c_str()) == 0; }

// A peer program, ended when the test is.
class Peer {
 public:
  // The first element must be a path to the program, because execv does not search PATH. The
  // peer's output and errors both go to the file named by out, which is emptied first.
  explicit Peer(std::vector<std::string> argv, const std::string& out = "/dev/null") {
    std::vector<char*> args;
    // The pointers lead into argv, which is the constructor's own copy and so stays valid until
    // the exec.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    // The child must not leave this block by returning, or a second process would go on running
    // the tests. If the exec fails it ends with status 127.
    if (pid_ == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Peer() {
    // A failed fork leaves -1 here, and kill with -1 would signal every process this user may
    // signal. After the signal, waitpid blocks until the peer is gone, so no zombie stays behind.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // Two copies would both signal and wait for the same process id, which may belong to another
  // process by the second time.
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

 private:
  pid_t pid_ = -1;
};

// Binding with port 0 lets the kernel choose a free port, which getsockname then reads back. The
// socket closes on return so that the peer can bind that port itself.
std::uint16_t free_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Waits (bounded) until something listens on the port.
bool listening(std::uint16_t port) {
  // 400 tries with pauses of 25 ms give the peer about ten seconds. The try that succeeds is a
  // real connection, which the peer sees open and close.
  for (int i = 0; i < 400; ++i) {
    // Each try needs a new socket, since the state of one whose connect failed is unspecified.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// Errors are merged into the output, so when the script fails its message shows up in the
// comparison.
std::string read_registers(std::uint16_t port, int address, int count) {
  return testing::run_text(kPython + " " + kPeers + "/modbus_read.py " + std::to_string(port) + " " +
                           std::to_string(address) + " " + std::to_string(count) + " 2>&1");
}

B bytes_of(const shell::CommandResult& r) {
  B out;
  for (const auto& v : r->json()) out.push_back(v.get<std::uint8_t>());
  return out;
}

// Receives until `n` bytes came (bounded by the polls' waits).
B receive(LiveNetSockets& s, std::uint32_t id, std::size_t n) {
  B out;
  // TCP may split a reply, so the pieces are joined. An empty piece uses up a try and an error
  // ends the loop. The result can be shorter than n, or longer, because the last piece is added
  // whole.
  for (int i = 0; i < 20 && out.size() < n; ++i) {
    auto r = vt_live_net_recv(s, id, 500);
    if (!r.ok()) break;
    auto got = bytes_of(r);
    out.insert(out.end(), got.begin(), got.end());
  }
  return out;
}

// A relay between the shell and a peer that records what the shell sent.
class RecordingRelay {
 public:
  explicit RecordingRelay(std::uint16_t upstream) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_.get(), 1);
    socklen_t len = sizeof a;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread starts after listen, so a client can connect to port() at once and waits in the
    // queue until accept runs. The relay serves a single connection.
    thread_ = std::thread([this, upstream] {
      UniqueFd shell(::accept(listener_.get(), nullptr, nullptr));
      UniqueFd peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in u{};
      u.sin_family = AF_INET;
      u.sin_port = htons(upstream);
      u.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (!shell || ::connect(peer.get(), reinterpret_cast<sockaddr*>(&u), sizeof u) != 0) return;
      vt::testing::relay_both_ways(shell.get(), peer.get(), 10000, [this](const std::uint8_t* p, std::size_t n) {
        std::lock_guard lock(mu_);
        seen_.insert(seen_.end(), p, p + n);
      });
    });
  }
  // A std::thread destroyed while still joinable ends the program, so the join must happen here if
  // the test did not call finish().
  ~RecordingRelay() { finish(); }
  std::uint16_t port() const { return port_; }
  // What the shell sent, once its connection ended.
  B finish() {
    // The check allows a second call: a test calls finish() for the bytes, and the destructor
    // calls it again.
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  B seen_;
  std::thread thread_;
};

class ModbusPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests can rely on server_
    // being set.
    if (!have(kPython + " -c 'import pymodbus.server, pymodbus.client'")) GTEST_SKIP() << "python3-pymodbus missing";
    port_ = free_port();
    server_ = std::make_unique<Peer>(std::vector<std::string>{kPython, kPeers + "/modbus_server.py", std::to_string(port_)});
    ASSERT_TRUE(listening(port_));
  }
  std::uint16_t port_ = 0;
  std::unique_ptr<Peer> server_;
};

TEST_F(ModbusPeers, ADeviceSocketReadsAndNeverWrites) {
  RecordingRelay relay(port_);
  LiveNetSockets s;
  // Any dialog is answered at once with choice 0, so no user is needed.
  s.ask = [](const platform::MessageDialog&) { return std::optional<std::size_t>(0); };
  auto opened = vt_live_net_open(s, "main", "modbus", "127.0.0.1", relay.port());
  ASSERT_TRUE(opened.ok()) << opened.error();
  const auto id = opened->json().get<std::uint32_t>();
  // Transaction 0x42 asks unit 1, by function 3, for three registers from address 0. The reply has
  // 15 bytes: its length field of 9 covers the unit, the function, the byte count and six data
  // bytes, after six bytes of header.
  ASSERT_TRUE(vt_live_net_send(s, id, B{0, 0x42, 0, 0, 0, 6, 1, 3, 0, 0, 0, 3}).ok());
  EXPECT_EQ(receive(s, id, 15), (B{0, 0x42, 0, 0, 0, 9, 1, 3, 6, 0, 100, 0, 101, 0, 102}));
  // Both writes aim at register 0, the second at register 1 as well, so if either got through, the
  // read of registers 0 to 2 below would no longer show 100 and 101.
  const B write_single = {0, 0x43, 0, 0, 0, 6, 1, 6, 0, 0, 0x12, 0x34};
  const B write_multiple = {0, 0x44, 0, 0, 0, 11, 1, 16, 0, 0, 0, 2, 4, 0xAB, 0xCD, 0, 7};
  for (const B& write : {write_single, write_multiple}) {
    EXPECT_EQ(vt_live_net_send(s, id, write).error(),
              "only the four Modbus reads (functions 1 to 4) are sent: Brevan never writes to a device");
  }
  // This client goes straight to the server and not through the relay, so its traffic does not mix
  // with the recorded bytes.
  EXPECT_EQ(read_registers(port_, 0, 3), "[100, 101, 102]");
  // The socket is closed before finish(), which waits for the relay thread, and that thread runs
  // on while the connection is open.
  vt_live_net_close(s, id).value();
  EXPECT_EQ(relay.finish(), (B{0, 0x42, 0, 0, 0, 6, 1, 3, 0, 0, 0, 3}));
}

TEST_F(ModbusPeers, ThePlcClientWritesAndReads) {
  PlcClient client;
  ASSERT_TRUE(vt_plc_connect(client, "127.0.0.1", port_).ok());
  const B write_single = {0, 1, 0, 0, 0, 6, 1, 6, 0, 5, 0x12, 0x34};
  auto single = vt_plc_exchange(client, write_single);
  ASSERT_TRUE(single.ok()) << single.error();
  EXPECT_EQ(bytes_of(single), write_single);
  auto multiple = vt_plc_exchange(client, B{0, 2, 0, 0, 0, 11, 1, 16, 0, 10, 0, 2, 4, 0xAB, 0xCD, 0, 7});
  ASSERT_TRUE(multiple.ok()) << multiple.error();
  // The reply to function 16 repeats the start address 10 and the count 2 without the data, so the
  // length falls from 11 to 6.
  EXPECT_EQ(bytes_of(multiple), (B{0, 2, 0, 0, 0, 6, 1, 16, 0, 10, 0, 2}));
  for (std::uint8_t function : {std::uint8_t{23}, std::uint8_t{8}}) {
    EXPECT_EQ(vt_plc_exchange(client, B{0, 3, 0, 0, 0, 6, 1, function, 0, 0, 0, 1}).error(),
              "function code not allowed (reads and plain writes only)");
  }
  auto read = vt_plc_exchange(client, B{0, 4, 0, 0, 0, 6, 1, 3, 0, 5, 0, 1});
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(bytes_of(read), (B{0, 4, 0, 0, 0, 5, 1, 3, 2, 0x12, 0x34}));
  // A second client sees what landed.
  EXPECT_EQ(read_registers(port_, 5, 1), "[4660]");
  // Registers hold the high byte first: 0xAB, 0xCD reads as 43981, and 0x12, 0x34 above as 4660.
  EXPECT_EQ(read_registers(port_, 10, 2), "[43981, 7]");
  vt_plc_disconnect(client).value();
}

// The page side of an emulated PLC: answers reads of holding registers from a table.
class PageServesRegisters {
 public:
  // The thread uses the hub by reference, so the hub must outlive this object.
  explicit PageServesRegisters(PlcHub& hub) : hub_(hub) {
    thread_ = std::thread([this] {
      while (!stop_) {
        for (const auto& row : vt_plc_poll(hub_)->json()) {
          auto req = row.at("bytes").get<B>();
          // Stays empty for any request other than a plain read of holding registers. The hub is
          // still told so under the request's id.
          std::optional<B> answer;
          if (req.size() == 12 && req[7] == 3) {
            // Start and count are two bytes each, high byte first. For two registers from address
            // 2 the length field is 3 + 2 * 2 = 7: unit, function, byte count and four data bytes.
            // It fits its single byte up to 126 registers.
            unsigned start = req[8] * 256u + req[9], count = req[10] * 256u + req[11];
            B a = {req[0], req[1], 0, 0, 0, static_cast<std::uint8_t>(3 + 2 * count), req[6], 3,
                   static_cast<std::uint8_t>(2 * count)};
            for (unsigned i = 0; i < count; ++i) {
              // The value tells the address, so an answer from the wrong place shows: register 2
              // holds 1002, sent as 0x03, 0xEA.
              unsigned v = 1000 + start + i;
              a.push_back(static_cast<std::uint8_t>(v >> 8));
              a.push_back(static_cast<std::uint8_t>(v));
            }
            answer = a;
          }
          vt_plc_respond(hub_, row.at("id").get<std::uint64_t>(), answer).value();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~PageServesRegisters() {
    // The flag must be set before the join, or the loop would not end. The thread notices it after
    // its current round.
    stop_ = true;
    thread_.join();
  }

 private:
  PlcHub& hub_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(PlcListenerPeers, PymodbusAndMbpollReadThePagesRegisters) {
  PlcHub hub;
  auto started = vt_plc_start(hub, 0);
  ASSERT_TRUE(started.ok());
  const auto port = started->json().at("port").get<std::uint16_t>();
  {
    // The inner block ends the page's thread before the hub is stopped, so it does not poll a
    // stopped hub.
    PageServesRegisters page(hub);
    if (have(kPython + " -c 'import pymodbus.client'")) {
      EXPECT_EQ(read_registers(port, 0, 4), "[1000, 1001, 1002, 1003]");
    }
    if (have("command -v mbpoll")) {
      // mbpoll counts registers from 1, so its 3 and 4 are addresses 2 and 3 and hold 1002 and
      // 1003.
      std::string out = testing::run_text("mbpoll -m tcp -a 1 -t 4 -r 3 -c 2 -1 -p " + std::to_string(port) +
                                          " 127.0.0.1 2>&1");
      EXPECT_NE(out.find("[3]: \t1002"), std::string::npos) << out;
      EXPECT_NE(out.find("[4]: \t1003"), std::string::npos) << out;
    }
  }
  vt_plc_stop(hub).value();
}

// MQTT packets.
B connect_packet(std::uint8_t flags, const B& extra = {}) {
  // The second byte is filled in below with the number of bytes after it, 14 when extra is empty.
  // As a single length byte reaches 127 at most, extra may have up to 113 bytes. It follows the
  // client id "vt", where MQTT expects the will.
  B p = {0x10, 0, 0, 4, 'M', 'Q', 'T', 'T', 4, flags, 0, 60, 0, 2, 'v', 't'};
  p.insert(p.end(), extra.begin(), extra.end());
  p[1] = static_cast<std::uint8_t>(p.size() - 2);
  return p;
}

TEST(MqttPeers, ASubscriberReadsAndNeverPublishes) {
  if (!have("command -v mosquitto && command -v mosquitto_pub && command -v mosquitto_sub")) {
    GTEST_SKIP() << "mosquitto or its clients are missing";
  }
  testing::ScratchDir dir;
  const std::uint16_t port = free_port();
  const std::string conf = (dir.path() / "mosquitto.conf").string();
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // broker reads it.
  std::ofstream(conf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\n";
  Peer broker({"/usr/sbin/mosquitto", "-c", conf});
  ASSERT_TRUE(listening(port));
  const std::string p = " -h 127.0.0.1 -p " + std::to_string(port);

  // A watcher of every topic, known to be subscribed once it saw a marker.
  const std::string seen = (dir.path() / "seen.txt").string();
  Peer watcher({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", "#", "-v"}, seen);
  auto saw = [&](const std::string& line) {
    // The marker is published again on each round, because one sent before the watcher had
    // subscribed is lost. The line must begin with "marker ", whose seven characters are cut off
    // to get the message: "marker start" publishes "start".
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(seen);
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().find(line) != std::string::npos) return true;
      (void)std::system(("mosquitto_pub" + p + " -t marker -m " + line.substr(7)).c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  };
  ASSERT_TRUE(saw("marker start"));

  LiveNetSockets s;
  auto opened = vt_live_net_open(s, "main", "mqtt", "localhost", port);
  ASSERT_TRUE(opened.ok()) << opened.error();
  const auto id = opened->json().get<std::uint32_t>();
  B run = connect_packet(0x02);
  const B subscribe = {0x82, 12, 0, 1, 0, 7, 'p', 'l', 'a', 'n', 't', '/', '#', 0};
  // CONNECT and SUBSCRIBE go out in one send, so the socket must accept several packets in one
  // buffer. The nine bytes expected back are a four-byte CONNACK and a five-byte SUBACK.
  run.insert(run.end(), subscribe.begin(), subscribe.end());
  ASSERT_TRUE(vt_live_net_send(s, id, run).ok());
  EXPECT_EQ(receive(s, id, 9), (B{0x20, 2, 0, 0, 0x90, 3, 0, 1, 0}));

  ASSERT_EQ(std::system(("mosquitto_pub" + p + " -t plant/temp -m 21.5").c_str()), 0);
  // The remaining length of 16 is two bytes of topic length, ten of "plant/temp" and four of
  // "21.5".
  B publish = {0x30, 16, 0, 10};
  for (char c : std::string("plant/temp21.5")) publish.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(receive(s, id, publish.size()), publish);

  B page_publish = {0x30, 8, 0, 3, 'o', 'u', 't', 'o', 'f', 'f'};
  EXPECT_EQ(vt_live_net_send(s, id, page_publish).error(), "PUBLISH is never sent: Brevan only reads");
  auto second = vt_live_net_open(s, "main", "mqtt", "127.0.0.1", port);
  ASSERT_TRUE(second.ok());
  // Topic "w" and message "bye", each after its length; the first length's high byte is the
  // leading 0. Flags 0x06 below set the will bit beside the clean session bit 0x02.
  B will = {0, 1, 'w', 0, 3, 'b', 'y', 'e'};
  EXPECT_EQ(vt_live_net_send(s, second->json().get<std::uint32_t>(), connect_packet(0x06, will)).error(),
            "CONNECT with a will message is refused: a will is a publish, and Brevan never publishes");
  vt_live_net_close(s, second->json().get<std::uint32_t>()).value();
  // The refusals left the first socket usable.
  ASSERT_TRUE(vt_live_net_send(s, id, B{0xC0, 0}).ok());
  // The broker's PINGRESP shows that the connection is still open and in step after the refused
  // packet.
  EXPECT_EQ(receive(s, id, 2), (B{0xD0, 0}));
  vt_live_net_close(s, id).value();

  // Seeing the end marker first gives a publish that had slipped through time to reach the
  // watcher's file before it is searched.
  ASSERT_TRUE(saw("marker end"));
  std::ifstream in(seen);
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(line.starts_with("marker ") || line == "plant/temp 21.5") << line;
  }
}

}  // namespace
}  // namespace vt::devices
