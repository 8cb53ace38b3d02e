// The website proxy through the real web view: a page's cloud.request GET of a large body from
// an HTTPS file server on loopback (openssl s_server -WWW with a test CA), beside the same
// page's readFile of the same file, alternating in one run. Prints both rates, their ratio
// (goal: at least 0.7) and how much the shell's resident memory grew during each proxied
// call against the body's size (goal: at most 1.2). Not a test.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account_state.h"
#include "common/thread_name.h"
#include "platform/credential_store.h"
#include "platform/shell_app.h"
#include "../support/https_files.h"
#include "../support/page_bench.h"

using namespace vt;
using namespace vt::platform;
namespace fs = std::filesystem;

namespace {

// The two kinds of read take turns within each repetition. The memory mark and peak calls sit
// outside the timed callback, so they add nothing to the cloud time, and the mark must come before
// the request because it resets the peak. The check looks at the length and the last byte: for 64
// MiB that byte must be 254, since >>> first cuts the product to 32 bits.
const char* kScript = R"JS(
report(async (cfg, out) => {
  for (const mib of cfg.sizes) {
    const n = mib * MiB;
    const name = "bench-" + mib + ".bin";
    const whole = a => { const v = new Uint8Array(a.buffer || a, a.byteOffset || 0, a.byteLength);
                         return v.byteLength === n && v[n - 1] === ((((n - 1) * 131) >>> 7) & 255); };
    const runs = {readFile: [], cloud: [], rssGrowth: []};
    // One unmeasured round of each first.
    await D.readFile(cfg.dir + "/" + name);
    await D.cloud.request({method: "GET", path: cfg.remote + name});
    for (let rep = 0; rep < cfg.reps; rep++) {
      runs.readFile.push(await timed(() => D.readFile(cfg.dir + "/" + name), whole));
      const before = await ipc.invoke("bench_rss_mark", {});
      runs.cloud.push(await timed(async () => {
        const r = await D.cloud.request({method: "GET", path: cfg.remote + name});
        if (r.status !== 200) throw new Error("status " + r.status);
        return r.body;
      }, whole));
      const peak = await ipc.invoke("bench_rss_peak", {});
      runs.rssGrowth.push(peak - before);
    }
    out.sizes.push({mib, runs});
  }
});
)JS";

// Joined with the file name by the page, as in /api/v1/sync/bench-64.bin, so it must match the
// folders main creates under the server's www root.
constexpr const char* kRemoteFolder = "/api/v1/sync/";

// A value of /proc/self/status in bytes ("VmRSS", "VmHWM").
long long status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The colon is part of the match, so a longer name with the same start is not taken. atoll skips
  // the blanks after it and stops at the unit; the kernel counts in KiB, so 2048 kB becomes
  // 2097152.
  while (std::getline(in, line))
    if (line.starts_with(key + ":")) return std::atoll(line.c_str() + key.size() + 1) * 1024;
  // The file could not be read or has no such line.
  return -1;
}

void print_report(const nlohmann::json& report) {
  nlohmann::json result = nlohmann::json::array();
  bench::print_rate_head(40, "transfer");
  for (const auto& size : report["sizes"]) {
    int mib = size["mib"].get<int>();
    auto reads = size["runs"]["readFile"].get<std::vector<double>>();
    auto clouds = size["runs"]["cloud"].get<std::vector<double>>();
    auto growth = size["runs"]["rssGrowth"].get<std::vector<double>>();
    bench::print_rate_row(40, "readFile (floor)", mib, reads);
    bench::print_rate_row(40, "cloud.request GET over HTTPS", mib, clouds);
    // Cloud is on top, so higher is better: 800 MiB/s against 1000 gives 0.80.
    const double ratio = bench::rate(mib, bench::median(clouds)) / bench::rate(mib, bench::median(reads));
    // The worst run rather than the median, so that a single spike still shows. An empty list has
    // no element to dereference, hence the 0.
    const double worst_growth = growth.empty() ? 0 : *std::max_element(growth.begin(), growth.end());
    const double body = static_cast<double>(mib) * 1024 * 1024;
    // Each run in order: the spread tells a real gain from noise.
    auto each = [](const char* label, const std::vector<double>& ms) {
      std::printf("%s ms:", label);
      for (double m : ms) std::printf(" %.0f", m);
      std::printf("\n");
    };
    each("readFile", reads);
    each("cloud   ", clouds);
    std::printf("ratio cloud / readFile (median rates): %.2f (goal >= 0.7)\n", ratio);
    std::printf("shell RSS growth during a cloud call: worst %.1f MiB = %.2f x the body (goal <= 1.2)\n",
                worst_growth / 1048576.0, worst_growth / body);
    // Each inner pair starts with a string, so the JSON library builds an object here, not an
    // array of arrays.
    result.push_back({{"mib", mib},
                      {"read_mib_s", bench::rate(mib, bench::median(reads))},
                      {"cloud_mib_s", bench::rate(mib, bench::median(clouds))},
                      {"ratio", ratio},
                      {"rss_growth_x_body", worst_growth / body}});
  }
  std::cout << "RESULT " << result.dump() << "\n";
}

}  // namespace

int main(int, char** argv) {
  auto settings = bench::start_page_bench({64});
  if (!settings) return 2;
  const fs::path dir = settings->dir;

  fs::path files = dir / "www" / "api" / "v1" / "sync";
  fs::create_directories(files);
  bench::write_source_files(files, settings->sizes);

  // Declared outside the try block so that the server lives on while the page runs.
  std::unique_ptr<bench::HttpsFiles> server;
  try {
    server = std::make_unique<bench::HttpsFiles>(dir / "www", dir / "ca");
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }

  App app(bench::page_app_options("com.veltrane.bench.cloud"));
  auto commands = bench::file_commands_for(dir);
  account::AccountSettings s;
  s.site_url = server->origin();
  s.token_prefix = "vtb_";
  s.service = "com.veltrane.bench.cloud";
  s.version = "0";
  account::AccountLinks links;
  auto store = std::make_shared<ScriptedCredentialStore>();
  links.store = store;
  auto acct = std::make_shared<account::Account>(shell::ShellConfig{}, "bench", s, links);
  // The key comes from the account, so the account has to exist first. It shares this store
  // through links, and the token starts with the prefix set above.
  store->put(acct->token_key(), "vtb_bench");
  shell::states().manage<account::Account>(acct);

  nlohmann::json config = bench::page_config(*settings);
  config["dir"] = files.string();
  config["remote"] = kRemoteFolder;
  app.register_scheme("veltrane", bench::page_scheme(bench::page_html("cloud bench", kScript)));
  bench::PageReport report(config, print_report);
  app.set_invoke_handler([commands, report](Invoke inv, InvokeResponder respond) {
    if (inv.command == "bench_rss_mark") {
      // Resets the peak to what is resident now.
      std::ofstream("/proc/self/clear_refs") << "5";
      // The temporary stream above is closed at the end of its statement, so the reset has reached
      // the kernel before this reading is taken.
      return respond(InvokeReply::json(std::to_string(status_bytes("VmRSS"))));
    }
    // The high-water mark also catches memory that was already freed again when the call ended.
    if (inv.command == "bench_rss_peak") return respond(InvokeReply::json(std::to_string(status_bytes("VmHWM"))));
    if (report.answer(inv, respond)) return;
    // Last, because it gives away both the call and its responder; the branches above must have
    // declined first.
    commands(std::move(inv), std::move(respond));
  });

  int rc = bench::run_page(app, argv[0], "cloud bench");
  server->stop();
  // A failure to run the page takes precedence over the report's own status.
  return rc != 0 ? rc : report.status();
}
