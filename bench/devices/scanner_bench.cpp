// A scan image through the real web view: the page browses for scanners, finds a stand-in eSCL
// scanner announced by python3-zeroconf in a second network namespace (joined to this
// program's by a veth pair; this side has an avahi-daemon of its own), and fetches its image with scanners.request (`vt_scanner_request`: the found map, the path rules,
// libcurl over the veth, the answer frame written into a memory file as it arrives). Alternating
// with it in the same run, the same page reads a file of the same size with readFile, the
// floor. Prints both rates and the ratio scan / readFile (goal: at least 0.8). Needs root for
// the namespaces, avahi-daemon and python3-zeroconf. Not a test.
#include <stdlib.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/thread_name.h"
#include "devices/scanners.h"
#include "platform/shell_app.h"
#include "support/mdns_daemon.h"
#include "support/private_lan.h"
#include "support/veth_pair.h"

#include "../support/page_bench.h"

using namespace vt;
using namespace vt::platform;
namespace fs = std::filesystem;

namespace {

const char* kScript = R"JS(
report(async (cfg, out) => {
  const rows = await D.scanners.browse(4000);
  for (const mib of cfg.sizes) {
    const n = mib * MiB;
    const row = rows.find(r => r.name === "Bench Scanner " + mib);
    if (!row) throw new Error("the browse did not find the scanner of " + mib + " MiB: " + JSON.stringify(rows));
    const path = cfg.dir + "/bench-" + mib + ".bin";
    // The file holds ((i * 131) >> 7) & 255 at i, the image i & 255.
    const file = a => { const v = new Uint8Array(a.buffer || a, a.byteOffset || 0, a.byteLength);
                        return v.byteLength === n && v[n - 1] === ((((n - 1) * 131) >>> 7) & 255); };
    const scan = async () => {
      const f = await D.scanners.request(row.id, "GET", "/" + row.rs + "/ScanJobs/7/NextDocument");
      if (f.status !== 200) throw new Error("status " + f.status);
      return f.body;
    };
    const image = v => v.byteLength === n && v[n - 1] === ((n - 1) & 255) && v[n >> 1] === ((n >> 1) & 255);
    // One unmeasured round of each first.
    await D.readFile(path);
    await scan();
    const runs = {readFile: [], scan: []};
    for (let rep = 0; rep < cfg.reps; rep++) {
      // The order turns each round.
      if (rep % 2) {
        runs.scan.push(await timed(scan, image));
        runs.readFile.push(await timed(() => D.readFile(path), file));
      } else {
        runs.readFile.push(await timed(() => D.readFile(path), file));
        runs.scan.push(await timed(scan, image));
      }
    }
    out.sizes.push({mib, runs});
  }
});
)JS";

void print_report(const nlohmann::json& report) {
  nlohmann::json result = nlohmann::json::array();
  bench::print_rate_head(46, "transfer");
  for (const auto& size : report["sizes"]) {
    int mib = size["mib"].get<int>();
    auto reads = size["runs"]["readFile"].get<std::vector<double>>();
    auto scans = size["runs"]["scan"].get<std::vector<double>>();
    bench::print_rate_row(46, "readFile (floor)", mib, reads);
    bench::print_rate_row(46, "scanners.request GET NextDocument", mib, scans);
    const double ratio = bench::rate(mib, bench::median(scans)) / bench::rate(mib, bench::median(reads));
    std::printf("ratio scan / readFile (median rates): %.2f (goal >= 0.8)\n", ratio);
    result.push_back({{"mib", mib},
                      {"read_mib_s", bench::rate(mib, bench::median(reads))},
                      {"scan_mib_s", bench::rate(mib, bench::median(scans))},
                      {"ratio", ratio}});
  }
  std::cout << "RESULT " << result.dump() << "\n";
}

}  // namespace

int main(int, char** argv) {
  auto settings = bench::start_page_bench({64});
  if (!settings) return 2;
  const std::vector<int>& sizes = settings->sizes;
  bench::write_source_files(settings->dir, sizes);

  // The network: this program in a, with its mDNS daemon; one stand-in scanner a size in b.
  std::unique_ptr<vt::testing::VethPair> net;
  std::unique_ptr<vt::testing::MdnsDaemon> mdns;
  try {
    net = std::make_unique<vt::testing::VethPair>();
    mdns = std::make_unique<vt::testing::MdnsDaemon>(net->a());
  } catch (const std::exception& e) {
    std::cerr << "namespaces or avahi-daemon cannot be had here (run as root): " << e.what() << "\n";
    return 2;
  }
  std::vector<std::unique_ptr<vt::testing::LanPeer>> scanners;
  {
    vt::testing::InNamespace in_b(net->b());
    for (int mib : sizes)
      scanners.push_back(std::make_unique<vt::testing::LanPeer>(
          net->b_ip(), std::vector<std::string>{"--image-bytes", std::to_string(std::size_t(mib) << 20)}));
  }
  vt::testing::ZeroconfPeer zeroconf(net->b(), net->b_ip());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string name = "Bench Scanner " + std::to_string(sizes[i]);
    auto ok = zeroconf.ask({{"op", "announce"},
                            {"type", "_uscan._tcp.local."},
                            {"name", name + "._uscan._tcp.local."},
                            {"port", scanners[i]->port()},
                            {"server", "bench-scanner-" + std::to_string(i) + ".local."},
                            {"addresses", {net->b_ip()}},
                            {"txt", {{"rs", "eSCL"}, {"uuid", "bench-" + std::to_string(sizes[i])}, {"ty", name}}}});
    if (scanners[i]->port() <= 0 || ok["ok"] != true) {
      std::cerr << "the stand-in scanner did not come up: " << ok.dump() << zeroconf.log() << "\n";
      return 2;
    }
  }
  // Every thread this program starts from here on (the web view's, the command workers') is in a.
  vt::testing::InNamespace in_a(net->a());
  setenv("DBUS_SYSTEM_BUS_ADDRESS", mdns->bus_address().c_str(), 1);

  App app(bench::page_app_options("com.veltrane.bench.scanner"));
  shell::states().manage<devices::Scanners>(std::make_shared<devices::Scanners>());
  auto commands = bench::file_commands_for(settings->dir);

  app.register_scheme("veltrane", bench::page_scheme(bench::page_html("scanner bench", kScript)));
  bench::PageReport report(bench::page_config(*settings), print_report);
  app.set_invoke_handler([commands, report](Invoke inv, InvokeResponder respond) {
    if (report.answer(inv, respond)) return;
    commands(std::move(inv), std::move(respond));
  });

  int rc = bench::run_page(app, argv[0], "scanner bench");
  return rc != 0 ? rc : report.status();
}
