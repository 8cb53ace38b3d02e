// A page's Modbus read round trip through the real web view: the page opens a "modbus" socket to a
// libmodbus device on loopback and times liveNet.send of a 12-byte read, then liveNet.recv until
// its whole answer is in (the command dispatch, the byte gate, the socket's and the address's frame
// watches, the write, the device waiting thread). The floor, in the same run: the same page times
// two trivial invokes (vt_device_name, through the same invoke path and dispatcher), and this
// program times the same read straight from a libmodbus client against a device of the same make,
// alternating with the page's blocks. Prints the median of each and floor = invokes + libmodbus
// read. The ratio round trip / floor is taken per round (its three blocks run back to back, the
// page's two in turns of order) and the median of those is the figure: this machine's speed drifts
// between rounds by more than the difference measured, and a round's blocks share its drift.
// Not a test.
//
// Usage: device_read_run.sh [build folder]   (VT_BENCH_REPS: rounds, default 40)
#include <modbus/modbus.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/live_net_sockets.h"
#include "platform/shell_app.h"

#include "../support/page_bench.h"

using namespace vt;
using namespace vt::platform;

namespace {

const char* kScript = R"JS(
report(async (cfg, out) => { try { await measure(cfg, out); } catch (e) { out.error = String(e && e.message || e); } });
async function measure(cfg, out) {
  const fail = (what) => (e) => { throw new Error(what + ": " + (e && (e.message || e.code) || JSON.stringify(e))); };
  const id = await D.liveNet.open({protocol: "modbus", host: "127.0.0.1", port: cfg.port}).catch(fail("open"));
  let tid = 0;
  // Holding registers 0 to 9: the answer is 9 + 20 bytes.
  const read = async () => {
    tid = (tid + 1) & 0xFFFF;
    await D.liveNet.send(id, [tid >> 8, tid & 255, 0, 0, 0, 6, 1, 3, 0, 0, 0, 10]).catch(fail("send"));
    let got = 0;
    while (got < 29) {
      const b = await D.liveNet.recv(id, 2000).catch(fail("recv"));
      if (!b.byteLength && !b.length) throw new Error("no answer");
      got += b.byteLength || b.length;
    }
    return got;
  };
  // The trivial shell command of the invoke benchmark, through the same invoke path and dispatcher.
  const trivial = async () => { await ipc.invoke("vt_device_name", {}); await ipc.invoke("vt_device_name", {}); };
  const BLOCK = 50;
  const block = async (fn) => {
    const t0 = performance.now();
    for (let i = 0; i < BLOCK; i++) await fn();
    return (performance.now() - t0) * 1000 / BLOCK;  // microseconds per call
  };
  await block(read);
  await block(trivial);
  out.read = [];
  out.trivial = [];
  out.libmodbus = [];
  for (let rep = 0; rep < cfg.reps; rep++) {
    if (rep % 2) {
      out.trivial.push(await block(trivial));
      out.read.push(await block(read));
    } else {
      out.read.push(await block(read));
      out.trivial.push(await block(trivial));
    }
    // The direct read's block runs here, between the page's.
    out.libmodbus.push(await ipc.invoke("bench_libmodbus", {}));
  }
}
)JS";

// The device: libmodbus serving one connection after another on loopback.
class Device {
 public:
  Device() {
    ctx_ = modbus_new_tcp("127.0.0.1", 0);
    map_ = modbus_mapping_new(0, 0, 100, 0);
    listener_ = modbus_tcp_listen(ctx_, 4);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int client = modbus_tcp_accept(ctx_, &listener_);
        if (client < 0) return;
        std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        for (;;) {
          const int n = modbus_receive(ctx_, query);
          if (n < 0) break;
          if (n > 0) modbus_reply(ctx_, query, n, map_);
        }
        ::close(client);
      }
    });
    thread_.detach();  // it serves until the program ends
  }
  std::uint16_t port() const { return port_; }

 private:
  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* map_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The same read straight from libmodbus: microseconds per read over a block of 50.
double libmodbus_block(modbus_t* client) {
  std::uint16_t registers[10];
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    if (modbus_read_registers(client, 0, 10, registers) != 10) return -1;
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / 50;
}

void print_report(const nlohmann::json& r) {
  const auto reads = r["read"].get<std::vector<double>>();
  const auto trivials = r["trivial"].get<std::vector<double>>();
  const auto directs = r["libmodbus"].get<std::vector<double>>();
  std::vector<double> ratios;
  for (std::size_t i = 0; i < reads.size() && i < trivials.size() && i < directs.size(); ++i)
    ratios.push_back(reads[i] / (trivials[i] + directs[i]));
  const double read = bench::median(reads);
  const double trivial = bench::median(trivials);
  const double direct = bench::median(directs);
  const double floor = trivial + direct;
  const double ratio = bench::median(ratios);
  std::printf("page read round trip (send, recv until the answer):   %8.1f us\n", read);
  std::printf("two trivial invokes from the same page:                %8.1f us\n", trivial);
  std::printf("the same read straight from libmodbus:                 %8.1f us\n", direct);
  std::printf("floor (two invokes + libmodbus read):                  %8.1f us\n", floor);
  std::printf("ratio round trip / floor, median of %2zu rounds:        %8.2f\n", ratios.size(), ratio);
  std::printf("ratio of the medians above:                            %8.2f\n", read / floor);
  std::cout << "RESULT " << nlohmann::json{{"read_us", read}, {"trivial_us", trivial}, {"libmodbus_us", direct},
                                           {"ratio", ratio}, {"ratio_of_medians", read / floor}}.dump()
            << "\n";
}

}  // namespace

int main(int, char** argv) {
  auto settings = bench::start_page_bench({}, 20);
  if (!settings) return 2;
  // Two devices of the same make, since one serves one connection at a time: the page's, and the
  // direct client's.
  Device device, direct;
  modbus_t* client = modbus_new_tcp("127.0.0.1", direct.port());
  if (!client || modbus_connect(client) != 0) {
    std::cerr << "cannot reach the libmodbus device\n";
    return 2;
  }
  App app(bench::page_app_options("com.veltrane.bench.device_read"));
  shell::states().manage<devices::LiveNetSockets>(std::make_shared<devices::LiveNetSockets>());
  auto commands = bench::file_commands_for(settings->dir);
  app.register_scheme("veltrane", bench::page_scheme(bench::page_html("device read bench", kScript)));
  auto config = bench::page_config(*settings);
  config["port"] = device.port();
  bench::PageReport report(config, print_report);
  app.set_invoke_handler([commands, report, client](Invoke inv, InvokeResponder respond) {
    if (report.answer(inv, respond)) return;
    if (inv.command == "bench_libmodbus") return respond(InvokeReply::json(std::to_string(libmodbus_block(client))));
    commands(std::move(inv), std::move(respond));
  });
  int rc = bench::run_page(app, argv[0], "device read bench");
  return rc != 0 ? rc : report.status();
}
