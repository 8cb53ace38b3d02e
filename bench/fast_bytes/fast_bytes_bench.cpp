// readFile and writeFile of 1 to 256 MiB through the real web view (bridge, invoke object,
// web-process extension, dispatcher, grant gate, file commands, atomic write), each beside two
// floors measured in the same run: `cat` of the same file to /dev/null, and the page's own
// `new Uint8Array(n).set(source)`. The same transfers over the invoke scheme alone, and small
// invokes both ways, show what the extension changes; bytes to and from commands that only keep
// or hand them out show the transport alone. The same file fetched as a site file (one fetch,
// and four at once up to 64 MiB), beside its floor: the same bytes answered from memory over
// the same scheme. Prints MiB/s; not a test.
//
// Environment: VT_BENCH_DIR (absolute folder for the files), VT_BENCH_REPS (runs per transfer,
// default 3), VT_BENCH_SIZES (MiB, default "1,16,64,256"), VT_BENCH_SCHEME_MAX (largest size
// also sent over the scheme alone, default 64; 0 for none).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/parallel_fill.h"
#include "common/thread_name.h"
#include "platform/shell_app.h"
#include "shell/site_scheme.h"
#include "shell/windows.h"

#include "../support/page_bench.h"

// Serves a page that times file transfers and their floors, answers the extra commands and URLs
// the page needs for that, and prints the times it reports. Under the page's own scheme, /files/
// gives files from the bench folder and /memory/ the same number of bytes from g_source. The
// invoke handler tries the bench commands first, then the page report, then the ordinary file
// commands. g_source is filled before the app exists, because both the memory URL and bench_source
// copy from it. print_report turns lists of milliseconds into rates and ratios.
extern char** environ;

using namespace vt;
using namespace vt::platform;
namespace fs = std::filesystem;

namespace {

// In each round writeFile comes first after the copy floor, because readFile, cat and the site
// fetches all use the file it leaves; the file is removed after the last round of its size. The
// four parallel fetches add ?k=1 to ?k=4 so that their URLs differ. Small calls are timed in
// blocks of 50 and the block's milliseconds become microseconds per call: 10 ms is 10 * 1000 / 50
// = 200. Answers are checked by length and, for file reads, by their first, middle and last bytes.
const char* kScript = R"JS(
// What the invoke object does without the extension: the invoke scheme alone.
async function scheme(key, cmd, body, headers) {
  const bytes = body instanceof Uint8Array;
  const sent = bytes ? body : new TextEncoder().encode(JSON.stringify(body));
  const h = Object.assign({"x-vt-key": key, "content-type": bytes ? "application/octet-stream" : "application/json"},
                          headers || {}, {"x-vt-length": String(sent.byteLength)});
  const r = await fetch("veltrane-ipc://localhost/" + cmd, {method: "POST", headers: h, body: sent, cache: "no-store"});
  if (!r.ok) throw await r.text();
  return (r.headers.get("content-type") || "").startsWith("application/json") ? JSON.parse(await r.text())
                                                                              : await r.arrayBuffer();
}

// One timed call with its answer: [milliseconds, answer].
async function timedAnswer(fn) {
  const t0 = performance.now();
  const got = await fn();
  return [performance.now() - t0, got];
}

// Fetches a URL and reads its body as a stream, keeping only its length.
async function fetched(url) {
  const r = await fetch(url, {cache: "no-store"});
  if (!r.ok) throw new Error(url + " answered " + r.status);
  const reader = r.body.getReader();
  let n = 0;
  for (;;) { const {done, value} = await reader.read(); if (done) return n; n += value.length; }
}

async function fetchedAll(urls, n) {
  const got = await Promise.all(urls.map(fetched));
  if (got.some(g => g !== n)) throw new Error("a fetch answered " + got + " bytes, not " + n);
  return got.length;
}

function same(got, source) {
  const v = new Uint8Array(got.buffer || got, got.byteOffset || 0, got.byteLength);
  const n = source.length;
  return v.length === n && (n === 0 || (v[0] === source[0] && v[n >> 1] === source[n >> 1] && v[n - 1] === source[n - 1]));
}

// Small calls, alternating blocks so that drift hits both paths alike; microseconds per call.
async function small(cfg, path) {
  const out = {invoke: [], scheme: []};
  const block = async (fn) => { const t0 = performance.now(); for (let i = 0; i < 50; i++) await fn();
                                return (performance.now() - t0) * 1000 / 50; };
  const viaInvoke = () => ipc.invoke("vt_stat", {path});
  const viaScheme = () => scheme(cfg.key, "vt_stat", {path});
  await block(viaInvoke); await block(viaScheme);
  for (let i = 0; i < 20; i++) {
    if (i % 2) { out.scheme.push(await block(viaScheme)); out.invoke.push(await block(viaInvoke)); }
    else { out.invoke.push(await block(viaInvoke)); out.scheme.push(await block(viaScheme)); }
  }
  return out;
}

report(async (cfg, out) => {
  await D.writeFile(cfg.dir + "/small.bin", new Uint8Array(16));
  out.small = await small(cfg, cfg.dir + "/small.bin");
  for (const mib of cfg.sizes) {
    const n = mib * MiB;
    const source = payload(n);
    const path = cfg.dir + "/bench-" + mib + ".bin";
    const runs = {copy: [], writeFile: [], readFile: [], cat: [], schemeWrite: [], schemeRead: [], sink: [], source: [],
                  siteFetch: [], memoryFetch: [], siteFetch4: [], memoryFetch4: []};
    for (let rep = 0; rep < cfg.reps; rep++) {
      runs.copy.push((await timedAnswer(async () => { const c = new Uint8Array(n); c.set(source); return c.length; }))[0]);
      runs.writeFile.push((await timedAnswer(() => D.writeFile(path, source)))[0]);
      const [ms, back] = await timedAnswer(() => D.readFile(path));
      if (!same(back, source)) throw new Error("readFile of " + mib + " MiB answered other bytes");
      runs.readFile.push(ms);
      runs.cat.push(await ipc.invoke("bench_cat", {path}));
      const site = "/files/bench-" + mib + ".bin", memory = "/memory/" + n;
      runs.siteFetch.push((await timedAnswer(() => fetchedAll([site], n)))[0]);
      runs.memoryFetch.push((await timedAnswer(() => fetchedAll([memory], n)))[0]);
      if (mib <= 64) {
        const four = (u) => [1, 2, 3, 4].map(k => u + "?k=" + k);
        runs.siteFetch4.push((await timedAnswer(() => fetchedAll(four(site), n)))[0]);
        runs.memoryFetch4.push((await timedAnswer(() => fetchedAll(four(memory), n)))[0]);
      }
      runs.sink.push((await timedAnswer(() => ipc.invoke("bench_sink", source)))[0]);
      const [tms, tback] = await timedAnswer(() => ipc.invoke("bench_source", {n}));
      if (tback.byteLength !== n) throw new Error("the bench source answered other bytes");
      runs.source.push(tms);
      if (mib <= cfg.schemeMax) {
        runs.schemeWrite.push((await timedAnswer(() => scheme(cfg.key, "vt_write_file", source,
                                                        {"x-vt-path": encodeURIComponent(path)})))[0]);
        const [sms, sback] = await timedAnswer(() => scheme(cfg.key, "vt_read_file", {path}));
        if (!same(sback, source)) throw new Error("the scheme's read of " + mib + " MiB answered other bytes");
        runs.schemeRead.push(sms);
      }
    }
    await D.removeFile(path);
    out.sizes.push({mib, runs});
  }
});
)JS";

// Set once in main before the app is built and afterwards only copied from by source_copy, so
// requests need no lock around it.
Bytes g_source;  // what bench_source answers, cut to the asked length

// A copy of the first `n` source bytes in memory faulted in beforehand, so that the transport
// alone is measured and not the allocation of the answer.
Bytes source_copy(std::size_t n) {
  // Asking for more than there is gives a shorter answer and not an error; the page compares
  // lengths and stops the run on a difference.
  n = std::min(n, g_source.size());
  Bytes out;
  // reserve only sets the capacity aside. Its pages are touched next, and assign then fits in that
  // capacity, so it neither reallocates nor meets untouched memory.
  out.reserve(n);
  populate_in_parts(out.data(), n);
  out.assign(g_source.begin(), g_source.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

// Milliseconds of `cat path > /dev/null`, spawn to exit.
double time_cat(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // argv needs pointers to mutable characters, so the program name is held in a string of its own.
  std::string prog = "/bin/cat";
  char* argv[] = {prog.data(), const_cast<char*>(path.c_str()), nullptr};
  // The clock starts once the redirection is prepared, so it covers only the spawn, cat's run and
  // its exit.
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself and no child exists then, so there is nothing to
  // wait for.
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  auto t1 = std::chrono::steady_clock::now();
  // A cat that failed, for instance on a missing file, could look very fast, so its time is
  // replaced by -1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// Prints the small calls first, then for each size one row per kind of transfer and the ratios to
// the floors. The keys in rows must match those of runs in the page's script, as they are looked
// up by name.
void print_report(const nlohmann::json& report) {
  const auto& small = report["small"];
  std::printf("small invoke (vt_stat), microseconds per call, median of 20 blocks of 50:\n");
  std::printf("  through the extension %8.1f   over the invoke scheme %8.1f\n",
              bench::median(small["invoke"].get<std::vector<double>>()), bench::median(small["scheme"].get<std::vector<double>>()));
  struct Row {
    const char* key;
    const char* label;
  };
  const Row rows[] = {
      {"writeFile", "writeFile (extension)"},
      {"schemeWrite", "writeFile over the invoke scheme alone"},
      {"readFile", "readFile (extension)"},
      {"schemeRead", "readFile over the invoke scheme alone"},
      {"sink", "transport only: bytes to a command that keeps them"},
      {"source", "transport only: bytes from a command that has them"},
      {"siteFetch", "site file fetched"},
      {"memoryFetch", "floor: the same bytes from memory, fetched"},
      {"siteFetch4", "site file fetched, four at once (x4 MiB)"},
      {"memoryFetch4", "floor: from memory, four at once (x4 MiB)"},
      {"copy", "floor: page's new Uint8Array(n).set(source)"},
      {"cat", "floor: cat of the file to /dev/null"},
  };
  std::printf("\n");
  bench::print_rate_head(46, "transfer");
  nlohmann::json verdicts = nlohmann::json::object();
  for (const auto& size : report["sizes"]) {
    int mib = size["mib"].get<int>();
    const auto& runs = size["runs"];
    for (const Row& row : rows) {
      auto ms = runs[row.key].get<std::vector<double>>();
      // The scheme lists stay empty above schemeMax, and the lists of four fetches above 64 MiB.
      // Such a row is left out, and no median of nothing is taken.
      if (ms.empty()) continue;
      // A key ending in 4 stands for four copies fetched together, so at 64 MiB the row counts 256
      // MiB as moved.
      const int moved = std::string(row.key).ends_with("4") ? 4 * mib : mib;
      bench::print_rate_row(46, row.label, mib, ms, moved);
    }
    // Dividing the floor's time by the site's gives the ratio of their rates: 15 ms from memory
    // and 20 ms from the site is 0.75. An empty list gives 0, which marks the pair as not
    // measured.
    auto fetch_ratio = [&](const char* site, const char* floor) {
      auto a = runs[site].get<std::vector<double>>(), b = runs[floor].get<std::vector<double>>();
      return a.empty() || b.empty() ? 0.0 : bench::median(b) / bench::median(a);
    };
    const double site_ratio = fetch_ratio("siteFetch", "memoryFetch"), site4_ratio = fetch_ratio("siteFetch4", "memoryFetch4");
    std::printf("%-46s %6d %12s %12.2f\n", "site fetch / memory floor (medians)", mib, "", site_ratio);
    if (site4_ratio > 0) std::printf("%-46s %6d %12s %12.2f\n", "four at once / memory floor (medians)", mib, "", site4_ratio);
    // Times again, so the floor is on top: a copy of 8 ms and a read of 10 ms give 0.80, which
    // just meets the target below.
    double read_ratio = bench::median(runs["copy"].get<std::vector<double>>()) / bench::median(runs["readFile"].get<std::vector<double>>());
    double write_rate = bench::rate(mib, bench::median(runs["writeFile"].get<std::vector<double>>()));
    std::printf("%-46s %6d %12s %12.2f\n", "readFile / page copy floor (medians)", mib, "", read_ratio);
    std::printf("\n");
    verdicts[std::to_string(mib)] = {{"readOverCopyFloor", read_ratio}, {"writeMiBps", write_rate},
                                     {"siteOverMemoryFloor", site_ratio}, {"site4OverMemoryFloor", site4_ratio}};
  }
  // The targets are set for 64 MiB alone, so a run whose sizes leave it out prints no verdict. A
  // missed target is only printed.
  if (verdicts.contains("64")) {
    double ratio = verdicts["64"]["readOverCopyFloor"].get<double>();
    double write = verdicts["64"]["writeMiBps"].get<double>();
    std::printf("64 MiB: writeFile %.1f MiB/s (target 300: %s), readFile %.2f x the copy floor (target 0.8: %s)\n",
                write, write >= 300 ? "met" : "NOT met", ratio, ratio >= 0.8 ? "met" : "NOT met");
  }
  // The page's own report with every single time, not the medians and ratios worked out above.
  std::printf("RESULT %s\n", report.dump().c_str());
}

}  // namespace

int main(int, char** argv) {
  auto settings = bench::start_page_bench({1, 16, 64, 256});
  if (!settings) return 2;
  const fs::path dir = settings->dir;
  int scheme_max = 64;
  // The page sends a size over the scheme only if it is at most this number. Text that is not a
  // number becomes 0, which switches those transfers off.
  if (const char* max = std::getenv("VT_BENCH_SCHEME_MAX")) scheme_max = std::atoi(max);
  g_source = bench::make_source(settings->sizes);

  App app(bench::page_app_options("com.veltrane.bench.fastbytes"));
  auto commands = bench::file_commands_for(dir);

  // The function passed here handles the two extra path prefixes and returns true once it has
  // responded; false means that it has not answered the request.
  app.register_scheme("veltrane", bench::page_scheme(bench::page_html("fast bytes bench", kScript),
                                                     [dir](SchemeRequest& req, const SchemeResponder& respond) {
                                                       if (req.path.starts_with("/files/")) {
                                                         // Drops "/files" but keeps the slash after it, so
                                                         // /files/bench-16.bin becomes /bench-16.bin, looked
                                                         // up in the folder the page writes to.
                                                         req.path = req.path.substr(6);
                                                         respond(shell::serve_site(shell::Site{dir, {}}, req));
                                                         return true;
                                                       }
                                                       if (req.path.starts_with("/memory/")) {
                                                         auto r = bench::text_response(200, "application/octet-stream", "");
                                                         // The number starts after the 8 characters of
                                                         // "/memory/": /memory/1048576 asks for 1 MiB. Text
                                                         // without a leading number gives 0 and an empty
                                                         // body.
                                                         r.body = source_copy(std::strtoull(req.path.c_str() + 8, nullptr, 10));
                                                         respond(std::move(r));
                                                         return true;
                                                       }
                                                       return false;
                                                     }));
  nlohmann::json config = bench::page_config(*settings);
  // Must be set before the handler below is made, because the handler captures its own copy of
  // config.
  config["schemeMax"] = scheme_max;
  bench::PageReport report(config, print_report);
  // The settings here, with the invoke key of the page's window for its calls over the scheme.
  app.set_invoke_handler([commands, report, config](Invoke inv, InvokeResponder respond) {
    if (inv.command == "bench_config") {
      // The captured settings are const and the key depends on the window that asks, so each
      // answer fills in a fresh copy.
      nlohmann::json cfg = config;
      cfg["key"] = App::get().invoke_key_for_tests(inv.window);
      return respond(InvokeReply::json(cfg.dump()));
    }
    // Only the length goes back, so the measured time is that of the bytes on their way in.
    if (inv.command == "bench_sink") return respond(InvokeReply::json(std::to_string(inv.body.size())));
    if (inv.command == "bench_source") {
      // With exceptions turned off, broken JSON gives a value that is not an object. That, a
      // missing n and a negative n all end as 0 and an empty answer.
      auto args = nlohmann::json::parse(to_string(inv.body), nullptr, false);
      std::size_t n = args.is_object() && args["n"].is_number_unsigned() ? args["n"].get<std::size_t>() : 0;
      return respond(InvokeReply::bytes(source_copy(n)));
    }
    if (inv.command == "bench_cat") {
      auto args = nlohmann::json::parse(to_string(inv.body), nullptr, false);
      std::string path = args.is_object() && args["path"].is_string() ? args["path"].get<std::string>() : "";
      // Waiting for cat would hold up the thread that runs this handler, so a thread of its own
      // waits and responds. It holds copies of path and respond because it outlives this call. The
      // answer is cat's own time, without the cost of the invoke.
      std::thread([path, respond] { respond(InvokeReply::json(std::to_string(time_cat(path)))); }).detach();
      return;
    }
    // report only looks at inv and says whether it has answered. inv and respond may be moved from
    // only after that, in the last call.
    if (report.answer(inv, respond)) return;
    commands(std::move(inv), std::move(respond));
  });

  bench::run_page(app, argv[0], "fast bytes bench");
  if (report.status() == 0) bench::print_shell_share(*settings, g_source);
  // _Exit skips the flushing of stdio, so the report has to be pushed out first.
  std::fflush(stdout);
  // The page's web process may outlive the loop; end without waiting on it.
  std::_Exit(report.status());
}
