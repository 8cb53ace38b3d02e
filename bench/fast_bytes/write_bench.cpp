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

const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>write bench</title></head>
<body><script>
const MiB = 1024 * 1024;
const D = window.veltraneDesktop, ipc = window.__vtIpc;

function payload(n) {
  const words = new Uint32Array(n / 4);
  let x = 0x2545f491;
  for (let i = 0; i < words.length; i++) { x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0; words[i] = x; }
  return new Uint8Array(words.buffer);
}

async function timed(fn) { const t0 = performance.now(); await fn(); return performance.now() - t0; }

(async () => {
  const out = {sizes: [], error: null};
  try {
    const cfg = await ipc.invoke("bench_config", {});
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
  } catch (e) {
    out.error = String(e && e.stack || e);
  }
  await ipc.invoke("bench_report", out);
})();
</script></body></html>)HTML";

int g_status = 1;
Bytes g_source;

void print_report(const nlohmann::json& report) {
  if (!report["error"].is_null()) {
    std::cout << "the bench page failed: " << report["error"].get<std::string>() << "\n";
    return;
  }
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
  g_status = 0;
}

}  // namespace

int main(int, char** argv) {
  mark_main_thread();
  setenv("GDK_BACKEND", "x11", 0);
  if (!std::getenv("VT_BENCH_REPS")) setenv("VT_BENCH_REPS", "9", 1);
  auto settings = bench::settings_from_env({64});
  if (!settings) return 2;
  const fs::path dir = settings->dir;
  g_source = bench::make_source(settings->sizes);

  AppOptions options;
  options.app_id = "com.veltrane.bench.write";
  options.single_instance = false;
  options.web_extensions_dir = VT_WEBEXT_DIR;
  App app(options);
  auto commands = bench::file_commands_for(dir);

  app.register_scheme("veltrane", [](SchemeRequest req, SchemeResponder respond) {
    if (req.path == "/bench.html") return respond(bench::text_response(200, "text/html; charset=utf-8", kPage));
    respond(bench::text_response(404, "text/plain; charset=utf-8", "Not found"));
  });
  app.set_invoke_handler([commands, settings, dir](Invoke inv, InvokeResponder respond) {
    if (inv.command == "bench_config") {
      nlohmann::json cfg{{"dir", dir.string()}, {"sizes", settings->sizes}, {"reps", settings->reps}};
      return respond(InvokeReply::json(cfg.dump()));
    }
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
    if (inv.command == "bench_report") {
      auto report = nlohmann::json::parse(to_string(inv.body), nullptr, false);
      if (report.is_discarded()) std::cout << "unreadable report\n";
      else print_report(report);
      respond(InvokeReply::json("null"));
      App::get().quit();
      return;
    }
    commands(std::move(inv), std::move(respond));
  });

  bench::run_page(app, argv[0], "write bench");
  std::error_code ec;
  fs::remove(dir / "floor.bin", ec);
  std::fflush(stdout);
  // The page's web process may outlive the loop; end without waiting on it.
  std::_Exit(g_status);
}
