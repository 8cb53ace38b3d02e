// Page-driven benchmark: one app page hosts a live session and measures the round trip of a
// "ping" to its "pong" over its own local connection (the bridge's transport, the send batch on
// the page's channel, the session's pass and the send's answer or the long poll), against the
// round trip of the trivial command `vt_device_name` from the same page (a message through both
// main loops), in alternating blocks of the same run.
//
// Usage: vt_bench_live_page [pings]   (needs an X display; bench/live/page_run.sh gives one)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_wiring.h"
#include "common/thread_name.h"
#include "live/live_sessions.h"
#include "platform/shell_app.h"
#include "shell/invoke_handler.h"
#include "shell/states.h"
#include "support/title_page.h"

using namespace vt;
using namespace vt::platform;

namespace {

// The page speaks the session's MessagePack with a small writer of its own (maps of short texts
// and small unsigned integers, ASCII written as it stands), so that it needs no library.
const char* kScript = R"JS(
const PINGS = __PINGS__, BLOCK = 50, RUNS = 5;
const encoder = new TextEncoder(), decoder = new TextDecoder();
function mp(v) {
  const out = [];
  const str = (s) => {
    let ascii = true;
    for (let i = 0; i < s.length && ascii; i++) ascii = s.charCodeAt(i) < 128;
    if (!ascii) { const b = encoder.encode(s); out.push(0xa0 | b.length, ...b); return; }
    out.push(0xa0 | s.length);
    for (let i = 0; i < s.length; i++) out.push(s.charCodeAt(i));
  };
  const put = (x) => {
    if (typeof x === "string") return str(x);
    if (typeof x === "number") {
      if (x < 128) return out.push(x);
      return out.push(0xce, (x >>> 24) & 255, (x >>> 16) & 255, (x >>> 8) & 255, x & 255);
    }
    const keys = Object.keys(x);
    out.push(0x80 | keys.length);
    for (const k of keys) { str(k); put(x[k]); }
  };
  put(v);
  return new Uint8Array(out);
}
const hasText = (bytes, s) => decoder.decode(bytes).includes(s);
let waiting = null;
const conn = window.veltraneDesktop.live.transport("local", { app: "oskelt" })({
  open() { run(); },
  message(bytes) {
    if (waiting && hasText(bytes, waiting.type)) { const w = waiting; waiting = null; w.resolve(); }
  },
  close(reason) { document.title = "DONE " + JSON.stringify({ error: "closed: " + reason }); }
});
function expect(type) { return new Promise((resolve) => { waiting = { type, resolve }; }); }
let n = 1;
async function ping() { const p = expect("pong"); conn.send(mp({ t: "ping", n: n++ })); await p; }
const invoke = () => window.__vtIpc.invoke("vt_device_name", {});
function run() {
  return reportInTitle({ pings: PINGS, block: BLOCK }, async (out) => {
    const welcome = expect("welcome");
    conn.send(mp({ t: "hello", b: { v: 1, schema: 1, role: "host", app: "oskelt", name: "bench" } }));
    await welcome;
    await block(ping, 200);
    await block(invoke, 200);
    // Each run's figure is the median of its blocks; the result is the median of the runs.
    const runs = [];
    let pingBest = Infinity, invokeBest = Infinity;
    for (let run = 0; run < RUNS; run++) {
      const pings = [], invokes = [];
      for (let done = 0, turn = 0; done < PINGS; done += BLOCK, turn++) {
        if (turn % 2) { pings.push(await block(ping, BLOCK)); invokes.push(await block(invoke, BLOCK)); }
        else { invokes.push(await block(invoke, BLOCK)); pings.push(await block(ping, BLOCK)); }
      }
      runs.push({ pingUs: median(pings), invokeUs: median(invokes) });
      pingBest = Math.min(pingBest, ...pings);
      invokeBest = Math.min(invokeBest, ...invokes);
    }
    out.runs = runs.length;
    out.pingUs = median(runs.map((r) => r.pingUs));
    out.invokeUs = median(runs.map((r) => r.invokeUs));
    out.runRatios = runs.map((r) => r.pingUs / r.invokeUs);
    out.pingBestUs = pingBest;
    out.invokeBestUs = invokeBest;
  });
}
)JS";

void print_report(nlohmann::json& r) {
  const double ping = r["pingUs"].get<double>(), invoke = r["invokeUs"].get<double>();
  std::printf("round trips from one app page, %d runs of %d of each, sequential (block of %d = one sample)\n",
              r["runs"].get<int>(), r["pings"].get<int>(), r["block"].get<int>());
  std::printf("  ping -> pong (local connection)  median %8.1f us   best block %8.1f us\n", ping,
              r["pingBestUs"].get<double>());
  std::printf("  invoke vt_device_name (floor)    median %8.1f us   best block %8.1f us\n", invoke,
              r["invokeBestUs"].get<double>());
  std::vector<double> ratios;
  for (const auto& x : r["runRatios"]) ratios.push_back(x.get<double>());
  std::sort(ratios.begin(), ratios.end());
  const std::size_t m = ratios.size() / 2;
  const double ratio = ratios.size() % 2 ? ratios[m] : (ratios[m - 1] + ratios[m]) / 2;
  std::printf("  ratio ping / invoke              %.2f   median of the runs' ratios (goal: at most 1.3; runs:", ratio);
  for (double x : r["runRatios"]) std::printf(" %.2f", x);
  std::printf(")\n");
  r["ratio"] = ratio;
}

}  // namespace

int main(int argc, char** argv) {
  mark_main_thread();
  int pings = argc > 1 ? std::max(100, std::atoi(argv[1])) : 2000;
  setenv("GDK_BACKEND", "x11", 0);
  const auto scratch = bench::scratch_dir();
  if (!scratch) return 1;
  const std::filesystem::path data_dir = *scratch;

  bench::TitlePage page;
  page.scheme = "bench-live";
  page.window_label = "app-oskelt-1";  // an app window: the live commands answer only those
  page.app_window = true;
  page.html = bench::title_page_html(kScript);
  page.html.replace(page.html.find("__PINGS__"), 9, std::to_string(pings));
  App app(bench::title_page_options("com.veltrane.brevan.bench", page, data_dir));
  shell::states().manage(std::make_shared<live::LiveSessions>(data_dir, true));
  app::bind_all_commands();
  app.set_invoke_handler(shell::invoke_handler());

  const int status = bench::run_title_page(app, page, argv[0], print_report);
  std::error_code ec;
  std::filesystem::remove_all(data_dir, ec);
  std::fflush(stdout);
  std::_Exit(status);
}
