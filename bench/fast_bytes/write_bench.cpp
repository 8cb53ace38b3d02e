// writeFile of 64 MiB (or VT_BENCH_SIZES) through the real web view, beside its two floors
// measured in the same run, alternating: the page's own copy of the bytes into fresh memory
// (`new Uint8Array(n).set(source)`), and the shell's flushed atomic write of the same bytes
// already in its memory (`atomic_write`: temporary file, write, fsync, rename, folder fsync).
// The page's call is at best as fast as the slower floor when carrying the bytes and writing
// them overlap; the ratio slower floor / writeFile shows how close it comes (goal: 0.8).
//
// Environment: VT_BENCH_DIR (absolute folder for the files), VT_BENCH_REPS (rounds, default
// 9), VT_BENCH_SIZES (MiB, default "64").
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/thread_name.h"
#include "files/atomic_write.h"
#include "platform/shell_app.h"

#include "../support/page_bench.h"

using namespace vt;
using namespace vt::platform;
namespace fs = std::filesystem;

namespace {

const char* kScript = R"JS(
report(async (cfg, out) => {
  for (const mib of cfg.sizes) {
    const n = mib * MiB;
    const source = payload(n);
    const path = cfg.dir + "/write-" + mib + ".bin";
    const runs = {copy: [], writeFile: [], atomicWrite: []};
    const steps = [
      async () => runs.copy.push(await timed(async () => { const c = new Uint8Array(n); c.set(source); return c.length; })),
      async () => runs.writeFile.push(await timed(() => D.writeFile(path, source))),
      async () => runs.atomicWrite.push(await ipc.invoke("bench_atomic_write", {n})),
    ];
    await steps[1]();  // unmeasured: the first call warms the transport
    runs.writeFile.length = 0;
    for (let rep = 0; rep < cfg.reps; rep++) {
      // A different order each round, so that no path always follows the same one.
      const order = [[0, 1, 2], [1, 2, 0], [2, 0, 1], [2, 1, 0], [1, 0, 2], [0, 2, 1]][rep % 6];
      for (const i of order) await steps[i]();
    }
    const back = new Uint8Array(await D.readFile(path));
    if (back.length !== n || back[0] !== source[0] || back[n >> 1] !== source[n >> 1] || back[n - 1] !== source[n - 1])
      throw new Error("the file written holds other bytes");
    await D.removeFile(path);
    out.sizes.push({mib, runs});
  }
});
)JS";

Bytes g_source;

void print_report(const nlohmann::json& report) {
  nlohmann::json result = nlohmann::json::array();
  for (const auto& size : report["sizes"]) {
    const int mib = size["mib"].get<int>();
    const auto& runs = size["runs"];
    auto ms = [&](const char* key) { return runs[key].get<std::vector<double>>(); };
    const double copy = bench::median(ms("copy")), atomic = bench::median(ms("atomicWrite")),
                 write = bench::median(ms("writeFile"));
    const double slower = std::max(copy, atomic);
    const double ratio = write > 0 ? slower / write : 0;
    std::printf("%d MiB, %zu rounds (medians, best in brackets):\n", mib, ms("writeFile").size());
    std::printf("  floor: page copy into fresh memory  %8.1f ms (%6.1f)  %7.1f MiB/s\n", copy, bench::best(ms("copy")),
                bench::rate(mib, copy));
    std::printf("  floor: shell's flushed atomic write %8.1f ms (%6.1f)  %7.1f MiB/s\n", atomic,
                bench::best(ms("atomicWrite")), bench::rate(mib, atomic));
    std::printf("  writeFile from the page             %8.1f ms (%6.1f)  %7.1f MiB/s\n", write,
                bench::best(ms("writeFile")), bench::rate(mib, write));
    std::printf("  ratio slower floor / writeFile: %.2f (goal at least 0.8: %s)\n", ratio, ratio >= 0.8 ? "met" : "NOT met");
    result.push_back({{"mib", mib}, {"copyMs", copy}, {"atomicWriteMs", atomic}, {"writeFileMs", write},
                      {"ratio", ratio}, {"runs", runs}});
  }
  std::printf("RESULT %s\n", nlohmann::json{{"sizes", result}}.dump().c_str());
}

}  // namespace

int main(int, char** argv) {
  auto settings = bench::start_page_bench({64}, 9);
  if (!settings) return 2;
  const fs::path dir = settings->dir;
  g_source = bench::make_source(settings->sizes);

  App app(bench::page_app_options("com.veltrane.bench.write"));
  auto commands = bench::file_commands_for(dir);

  app.register_scheme("veltrane", bench::page_scheme(bench::page_html("write bench", kScript)));
  bench::PageReport report(bench::page_config(*settings), print_report);
  app.set_invoke_handler([commands, report, dir](Invoke inv, InvokeResponder respond) {
    if (inv.command == "bench_atomic_write") {
      // The shell's own write of bytes it holds already, off the main thread as the command runs.
      auto args = nlohmann::json::parse(to_string(inv.body), nullptr, false);
      std::size_t n = args.is_object() && args["n"].is_number_unsigned() ? args["n"].get<std::size_t>() : 0;
      std::thread([n, dir, respond] {
        const std::string_view bytes(reinterpret_cast<const char*>(g_source.data()), std::min(n, g_source.size()));
        const auto t0 = std::chrono::steady_clock::now();
        Status st = files::atomic_write(dir / "floor.bin", bytes);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        respond(st ? InvokeReply::json(std::to_string(ms)) : InvokeReply::error(st.error()));
      }).detach();
      return;
    }
    if (report.answer(inv, respond)) return;
    commands(std::move(inv), std::move(respond));
  });

  bench::run_page(app, argv[0], "write bench");
  std::error_code ec;
  fs::remove(dir / "floor.bin", ec);
  std::fflush(stdout);
  // The page's web process may outlive the loop; end without waiting on it.
  std::_Exit(report.status());
}
