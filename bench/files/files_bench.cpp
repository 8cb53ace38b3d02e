// File transfer through the real web view: the page's readFile and writeFile (bridge, invoke,
// dispatcher, grant gate, file commands, atomic write) beside the same bytes over a bare custom
// scheme answered on the main thread, and over the invoke scheme with no command behind it.
// Prints MiB/s for each; not a test.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/thread_name.h"
#include "platform/shell_app.h"
#include "shell/windows.h"

#include "../support/page_bench.h"

using namespace vt;
using namespace vt::platform;
namespace fs = std::filesystem;

namespace {

const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>files bench</title></head>
<body><script>
const MiB = 1024 * 1024;
const D = window.veltraneDesktop, ipc = window.__vtIpc;

function payload(n) {
  const words = new Uint32Array(n / 4);
  let x = 0x2545f491;
  for (let i = 0; i < words.length; i++) { x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0; words[i] = x; }
  return new Uint8Array(words.buffer);
}

// One timed transfer; `check` answers whether the bytes that came back are whole.
async function timed(fn, check) {
  const t0 = performance.now();
  const got = await fn();
  const ms = performance.now() - t0;
  if (check && !check(got)) throw new Error("short or wrong answer");
  return ms;
}

(async () => {
  const out = {sizes: [], error: null};
  try {
    const cfg = await (await fetch("/bench/config", {cache: "no-store"})).json();
    for (const mib of cfg.sizes) {
      const n = mib * MiB;
      const bytes = payload(n);
      const path = cfg.dir + "/bench-" + mib + ".bin";
      const sameLength = a => (a.byteLength === n);
      const lastWord = a => { const v = new Uint8Array(a.buffer || a, a.byteOffset || 0, a.byteLength);
                              return v.byteLength === n && v[n - 1] === bytes[n - 1] && v[0] === bytes[0]; };
      const runs = {writeFile: [], readFile: [], schemePost: [], schemeGet: [], invokeSink: [], invokeSource: []};
      for (let rep = 0; rep < cfg.reps; rep++) {
        runs.writeFile.push(await timed(() => D.writeFile(path, bytes)));
        runs.readFile.push(await timed(() => D.readFile(path), lastWord));
        runs.schemePost.push(await timed(async () => (await fetch("/bare/sink", {method: "POST", body: bytes})).text()));
        runs.schemeGet.push(await timed(async () => (await fetch("/bare/source?n=" + n, {cache: "no-store"})).arrayBuffer(), sameLength));
        runs.invokeSink.push(await timed(() => ipc.invoke("bench_sink", bytes), a => a === n));
        runs.invokeSource.push(await timed(() => ipc.invoke("bench_source", {n}), sameLength));
      }
      await D.removeFile(path);
      out.sizes.push({mib, runs});
    }
  } catch (e) {
    out.error = String(e && e.stack || e);
  }
  await ipc.invoke("bench_report", out);
})();
</script></body></html>)HTML";

std::vector<int> g_sizes = {1, 16, 64};
int g_reps = 3;
fs::path g_dir;
Bytes g_source;  // what the bare source answers, cut to the asked length
int g_status = 0;

std::string query_value(const std::string& uri, const std::string& key) {
  auto q = uri.find('?');
  if (q == std::string::npos) return {};
  std::string query = uri.substr(q + 1);
  std::string want = key + "=";
  for (std::size_t at = 0; at < query.size();) {
    auto end = query.find('&', at);
    std::string part = query.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (part.starts_with(want)) return part.substr(want.size());
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return {};
}


// The bare scheme: answered right here on the main thread, no worker, no command.
void serve(SchemeRequest req, SchemeResponder respond) {
  if (req.path == "/bench.html") return respond(bench::text_response(200, "text/html; charset=utf-8", kPage));
  if (req.path == "/bench/config") {
    nlohmann::json cfg{{"dir", g_dir.string()}, {"sizes", g_sizes}, {"reps", g_reps}};
    return respond(bench::text_response(200, "application/json", cfg.dump()));
  }
  if (req.path == "/bare/source") {
    std::size_t n = std::min<std::size_t>(std::strtoull(query_value(req.uri, "n").c_str(), nullptr, 10), g_source.size());
    SchemeResponse r;
    r.headers = {{"Content-Type", "application/octet-stream"}, {"Cache-Control", "no-store"}};
    r.body.assign(g_source.begin(), g_source.begin() + static_cast<std::ptrdiff_t>(n));
    return respond(std::move(r));
  }
  // The layer hands a scheme handler no body; the bytes have crossed to this process all the same.
  if (req.path == "/bare/sink") return respond(bench::text_response(200, "text/plain", "ok"));
  respond(bench::text_response(404, "text/plain; charset=utf-8", "Not found"));
}

void print_report(const nlohmann::json& report) {
  if (!report["error"].is_null()) {
    std::cout << "page failed: " << report["error"].get<std::string>() << "\n";
    g_status = 1;
    return;
  }
  struct Row {
    const char* key;
    const char* label;
  };
  const Row rows[] = {
      {"writeFile", "writeFile (bridge, dispatcher, atomic write)"},
      {"schemePost", "bare scheme POST, page to host"},
      {"invokeSink", "invoke POST, no command, page to host"},
      {"readFile", "readFile (bridge, dispatcher, file read)"},
      {"schemeGet", "bare scheme GET, host to page"},
      {"invokeSource", "invoke answer, no command, host to page"},
  };
  std::printf("%-46s %6s %12s %12s\n", "transfer", "MiB", "best MiB/s", "median MiB/s");
  for (const auto& size : report["sizes"]) {
    int mib = size["mib"].get<int>();
    for (const Row& row : rows) {
      std::vector<double> ms = size["runs"][row.key].get<std::vector<double>>();
      if (ms.empty()) continue;
      std::printf("%-46s %6d %12.1f %12.1f\n", row.label, mib, bench::rate(mib, bench::best(ms)),
                  bench::rate(mib, bench::median(ms)));
    }
  }
}

}  // namespace

int main(int, char** argv) {
  mark_main_thread();
  setenv("GDK_BACKEND", "x11", 0);
  auto settings = bench::settings_from_env({1, 16, 64});
  if (!settings) return 2;
  g_dir = settings->dir;
  g_reps = settings->reps;
  g_sizes = settings->sizes;
  g_source = bench::make_source(g_sizes);

  AppOptions options;
  options.app_id = "com.veltrane.bench.files";
  options.single_instance = false;
  App app(options);
  auto commands = bench::file_commands_for(g_dir);

  app.register_scheme("veltrane", serve);
  app.set_invoke_handler([commands](Invoke inv, InvokeResponder respond) {
    if (inv.command == "bench_sink") return respond(InvokeReply::json(std::to_string(inv.body.size())));
    if (inv.command == "bench_source") {
      auto args = nlohmann::json::parse(to_string(inv.body), nullptr, false);
      std::size_t n = args.is_object() && args["n"].is_number_unsigned() ? args["n"].get<std::size_t>() : 0;
      return respond(InvokeReply::bytes(
          Bytes(g_source.begin(), g_source.begin() + static_cast<std::ptrdiff_t>(std::min(n, g_source.size())))));
    }
    if (inv.command == "bench_report") {
      auto report = nlohmann::json::parse(to_string(inv.body), nullptr, false);
      if (report.is_discarded()) {
        std::cout << "unreadable report\n";
        g_status = 1;
      } else {
        print_report(report);
      }
      respond(InvokeReply::json("null"));
      App::get().quit();
      return;
    }
    commands(std::move(inv), std::move(respond));
  });

  int rc = bench::run_page(app, argv[0], "files bench");
  if (g_status == 0) bench::print_shell_share(*settings, g_source);
  return rc != 0 ? rc : g_status;
}
