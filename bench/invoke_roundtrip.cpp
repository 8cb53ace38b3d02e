// Page-driven benchmark: one page measures the round trip of a trivial shell command through
// the real invoke path and dispatcher, and the round trip of a bare custom-scheme echo that
// the main thread answers at once. Both run in the same page and the same process, in
// alternating blocks, so the shell's own cost shows as their ratio. With the web-process
// extension, a third path is the transport's own floor: the same page invoke object, the same
// extension message and the same answer message, but the handler answers at once (no argument
// reading, no dispatcher, no command).
//
// Usage: vt_bench_invoke [calls] [--no-extension]   (needs an X display; bench/run.sh gives one)
// The page's invoke takes the transport the program's windows take: the web-process extension
// when it is built, else the fetch to the invoke scheme; --no-extension measures the latter.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "app/command_wiring.h"
#include "common/thread_name.h"
#include "platform/shell_app.h"
#include "shell/invoke_handler.h"
#include "support/title_page.h"

using namespace vt;
using namespace vt::platform;

namespace {

// Answered by the bench's own handler in front of the dispatcher.
constexpr const char* kFloorCommand = "bench_floor";

// The page: warms both paths, then times blocks of sequential calls (a block's mean is one
// sample, since a single call is near the page clock's resolution) and a run with many calls
// in flight. It reports through its title.
const char* kScript = R"JS(
const CALLS = __CALLS__, BLOCK = 50, IN_FLIGHT = 16, RUNS = 7;
const invoke = () => window.__vtIpc.invoke("vt_device_name", {});
const floor = () => window.__vtIpc.invoke("bench_floor", {});
async function echo() {
  const r = await fetch("/echo", {method: "POST", headers: {"content-type": "application/json"}, body: "{}",
                                  cache: "no-store"});
  if (!r.ok) throw await r.text();
  return JSON.parse(await r.text());
}
async function concurrent(fn, n) {
  let next = 0;
  const t0 = performance.now();
  async function lane() { while (next < n) { next++; await fn(); } }
  await Promise.all(Array.from({length: IN_FLIGHT}, lane));
  return n / ((performance.now() - t0) / 1000);  // calls per second
}
const mean = (a) => a.reduce((x, y) => x + y, 0) / a.length;
reportInTitle({calls: CALLS, block: BLOCK, inFlight: IN_FLIGHT}, async (out) => {
  const name = await invoke();
  if (typeof name !== "string") throw "vt_device_name answered " + JSON.stringify(name);
  if ((await echo()) !== null) throw "the echo answered something else";
  await block(invoke, 200);
  await block(echo, 200);
  if ((await floor()) !== null) throw "the floor answered something else";
  await block(floor, 200);
  const paths = [[invoke, []], [echo, []], [floor, []]];
  for (let done = 0, turn = 0; done < CALLS; done += BLOCK, turn++) {
    // Rotate which path goes first, so that drift over the run hits all alike.
    for (let i = 0; i < 3; i++) { const [fn, samples] = paths[(turn + i) % 3]; samples.push(await block(fn, BLOCK)); }
  }
  const stats = (a) => ({medianUs: median(a), meanUs: mean(a), minUs: Math.min(...a)});
  out.invoke = stats(paths[0][1]);
  out.echo = stats(paths[1][1]);
  out.floor = stats(paths[2][1]);
  // In-flight runs, the three paths in turns, each path's figure the median of its runs.
  const rates = [[], [], []];
  for (let run = 0; run < RUNS; run++)
    for (let i = 0; i < 3; i++) { const k = (run + i) % 3; rates[k].push(await concurrent(paths[k][0], CALLS)); }
  out.runs = RUNS;
  out.invoke.perSecond = median(rates[0]);
  out.echo.perSecond = median(rates[1]);
  out.floor.perSecond = median(rates[2]);
  out.floorInFlightRuns = rates[2].map((f, i) => f / rates[0][i]);
});
)JS";

void print_report(nlohmann::json& r) {
  const auto& inv = r["invoke"];
  const auto& ech = r["echo"];
  const auto& flo = r["floor"];
  double seq_ratio = inv["medianUs"].get<double>() / ech["medianUs"].get<double>();
  double conc_ratio = ech["perSecond"].get<double>() / inv["perSecond"].get<double>();
  double floor_ratio = inv["medianUs"].get<double>() / flo["medianUs"].get<double>();
  double floor_conc_ratio = flo["perSecond"].get<double>() / inv["perSecond"].get<double>();
  std::printf("round trips from one page, %d calls each, sequential (block of %d = one sample)\n",
              r["calls"].get<int>(), r["block"].get<int>());
  std::printf("  invoke vt_device_name     median %8.1f us   mean %8.1f us   best block %8.1f us\n",
              inv["medianUs"].get<double>(), inv["meanUs"].get<double>(), inv["minUs"].get<double>());
  std::printf("  custom-scheme echo        median %8.1f us   mean %8.1f us   best block %8.1f us\n",
              ech["medianUs"].get<double>(), ech["meanUs"].get<double>(), ech["minUs"].get<double>());
  std::printf("  bare round trip (floor)   median %8.1f us   mean %8.1f us   best block %8.1f us\n",
              flo["medianUs"].get<double>(), flo["meanUs"].get<double>(), flo["minUs"].get<double>());
  std::printf("  ratio invoke / echo       %.2f\n", seq_ratio);
  std::printf("  ratio invoke / floor      %.2f   (goal with the extension: at most 1.2)\n", floor_ratio);
  std::printf("with %d calls in flight (median of %d runs of %d calls each)\n", r["inFlight"].get<int>(),
              r["runs"].get<int>(), r["calls"].get<int>());
  std::printf("  invoke vt_device_name     %8.0f calls/s\n", inv["perSecond"].get<double>());
  std::printf("  custom-scheme echo        %8.0f calls/s\n", ech["perSecond"].get<double>());
  std::printf("  bare round trip (floor)   %8.0f calls/s\n", flo["perSecond"].get<double>());
  std::printf("  ratio (time per call)     %.2f   invoke / echo\n", conc_ratio);
  std::printf("  ratio (time per call)     %.2f   invoke / floor   (goal: at most 1.3; runs:", floor_conc_ratio);
  for (const auto& x : r["floorInFlightRuns"]) std::printf(" %.2f", x.get<double>());
  std::printf(")\n");
  r["ratioInvokeEcho"] = seq_ratio;
  r["ratioInvokeFloor"] = floor_ratio;
  r["ratioInvokeFloorInFlight"] = floor_conc_ratio;
}

}  // namespace

int main(int argc, char** argv) {
  mark_main_thread();
  int calls = 2000;
  bool extension = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-extension") extension = false;
    else calls = std::atoi(a.c_str());
  }
  if (calls < 50) calls = 50;
  setenv("GDK_BACKEND", "x11", 0);

  // A private web-data folder, so that a run leaves nothing behind.
  const auto scratch = bench::scratch_dir();
  if (!scratch) return 1;
  const std::filesystem::path data_dir = *scratch;

  bench::TitlePage page;
  page.scheme = "bench-echo";
  page.html = bench::title_page_html(kScript);
  page.html.replace(page.html.find("__CALLS__"), 9, std::to_string(calls));
  // Called on the main thread; answers there, at once.
  page.serve = [](const SchemeRequest& req, const SchemeResponder& respond) {
    if (req.path != "/echo") return false;
    respond(bench::text_response(200, "application/json", "null"));
    return true;
  };
  AppOptions options = bench::title_page_options("com.veltrane.brevan.bench", page, data_dir);
  // A folder with no module in it: the windows then invoke through the scheme.
  if (!extension) options.web_extensions_dir = (data_dir / "no-extension").string();
  std::printf("invoke transport: %s\n", extension ? "the program's own (web extension when built)" : "scheme fetch");
  App app(options);
  // The shell's real command path: the dispatcher with the shell's bindings.
  app::bind_all_commands();
  // The floor's command is answered here, at once, on the main thread that received it; every
  // other call goes on to the shell's own handler.
  app.set_invoke_handler([shell_handler = shell::invoke_handler()](Invoke inv, InvokeResponder respond) {
    if (inv.command == kFloorCommand) return respond(InvokeReply::json("null"));
    shell_handler(std::move(inv), std::move(respond));
  });

  const int status = bench::run_title_page(app, page, argv[0], print_report);
  std::error_code ec;
  std::filesystem::remove_all(data_dir, ec);
  // The page's web process may outlive the loop; end without waiting on it.
  std::fflush(stdout);
  std::_Exit(status);
}
