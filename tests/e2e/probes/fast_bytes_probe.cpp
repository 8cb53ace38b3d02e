// Drives the web-process extension end to end: a shell window with the real bridge, dispatcher,
// grant gate and file commands, a cross-origin frame in it, a pop-up, and a second window that
// goes away while its transfers are under way. Pages report through invokes of probe commands;
// the probe prints "RESULT <json>" on stdout. In the closing run it prints, after each round
// and once everything has settled, "COUNT <round> <open descriptors> <open arenas>" of its own.
//
// Environment: VT_PROBE_MODE ("pages", "close", "bodies" or "frames"), VT_FAST_DIR (the folder the pages may
// reach), VT_WEBEXT_DIR (the extension's folder), VT_FAST_SIZES (the sizes the pages read and
// write, comma-separated), VT_FAST_BIG (the size the closing window moves, and
// the large body in the bodies run).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_wiring.h"
#include "common/thread_name.h"
#include "files/grants.h"
#include "platform/shell_app.h"
#include "shell/invoke_handler.h"
#include "shell/shell_config.h"
#include "shell/shell_flags.h"
#include "shell/states.h"
#include "shell/windows.h"

using namespace vt;
using namespace vt::platform;

namespace {

// Checks each transfer's bytes by SHA-256, the errors of the fast path, and what a
// cross-origin frame and a pop-up can reach.
const char* kMainPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>fast</title></head>
<body><iframe id="f" src="veltrane://other/frame.html"></iframe><script>
const D = window.veltraneDesktop, ipc = window.__vtIpc;
const hex = b => Array.from(new Uint8Array(b), x => x.toString(16).padStart(2, "0")).join("");
const sha = async u => hex(await crypto.subtle.digest("SHA-256", u));
function gen(n, seed) {
  const out = new Uint8Array(n);
  let x = (seed * 2654435761) >>> 0 || 1;
  for (let i = 0; i < n; i++) { x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0; out[i] = x & 255; }
  return out;
}
const fromFrame = new Promise(r => addEventListener("message", e => { if (e.data && e.data.frame) r(e.data); }));
const fromPopup = new Promise(r => addEventListener("message", e => { if (e.data && e.data.popup) r(e.data); }));
(async () => {
  const out = {read: {}, write: {}};
  try {
    const cfg = await ipc.invoke("probe_config", {});
    out.entryLeftForPage = typeof window.__vtFastBytes;
    for (const n of cfg.sizes) {
      const r = await D.readFile(cfg.dir + "/r-" + n + ".bin");
      out.read[n] = {length: r.length, sha: await sha(r)};
      const w = gen(n, n + 1);
      await D.writeFile(cfg.dir + "/w-" + n + ".bin", w);
      out.write[n] = await sha(w);
    }
    const lock = gen(8193, 7);
    out.exclusive = [await D.createFileExclusive(cfg.dir + "/x.lock", lock),
                     await D.createFileExclusive(cfg.dir + "/x.lock", gen(5, 1))];
    out.exclusiveSha = await sha(lock);
    out.stat = await D.stat(cfg.dir + "/r-1.bin");
    try { await D.readFile("/etc/hostname"); out.notGranted = "read"; } catch (e) { out.notGranted = e.message; }
    try { await D.readFile(cfg.dir + "/missing.bin"); out.missing = "read"; } catch (e) { out.missing = e.message; }
    try { await ipc.invoke("vt_no_such_command", {}); } catch (e) { out.unknown = e; }
    // Views of other kinds and offsets carry exactly their own bytes.
    const big = gen(20000, 3);
    await D.writeFile(cfg.dir + "/view.bin", new DataView(big.buffer, 100, 10000));
    out.viewSha = await sha(big.subarray(100, 10100));
    out.viewBack = await sha(await D.readFile(cfg.dir + "/view.bin"));
    out.frame = await fromFrame;
    window.open("/popup.html", "_blank", "width=320,height=240");
    out.popup = await fromPopup;
  } catch (e) { out.exception = String(e && e.stack || e); }
  await ipc.invoke("probe_report", out);
})();
</script></body></html>)HTML";

// Another origin inside the shell window: no entry point, nothing of the top reachable, and
// the window's own key does not help it.
const char* kFrame = R"HTML(<!doctype html><html><body><script>
addEventListener("message", async e => {
  if (!e.data || !e.data.key) return;
  const info = {frame: true, entry: typeof window.__vtFastBytes, ipc: typeof window.__vtIpc};
  try { info.topEntry = typeof top.__vtFastBytes; } catch (err) { info.topEntry = "blocked"; }
  try { await top.__vtIpc.invoke("vt_write_file", new Uint8Array(9), {headers: {"x-vt-path": e.data.marker}});
        info.topInvoke = "ran"; } catch (err) { info.topInvoke = "blocked"; }
  try {
    const r = await fetch("veltrane-ipc://localhost/vt_write_file", {method: "POST", body: new Uint8Array(9),
      headers: {"content-type": "application/octet-stream", "x-vt-key": e.data.key, "x-vt-path": e.data.marker}});
    info.schemeStatus = r.status;
  } catch (err) { info.schemeStatus = "blocked"; }
  parent.postMessage(info, "*");
});
</script></body></html>)HTML";

// A pop-up on the shell's own origin: no invoke object, no entry point, and neither the
// opener's entry point nor the invoke scheme lets it write.
const char* kPopup = R"HTML(<!doctype html><html><head><title>popup</title></head><body><script>
window.__probeGo = async (key, marker) => {
  const info = {popup: true, entry: typeof window.__vtFastBytes, ipc: typeof window.__vtIpc,
                openerEntry: typeof opener.__vtFastBytes};
  info.desktop = typeof window.veltraneDesktop;
  try {
    const r = await fetch("veltrane-ipc://localhost/vt_write_file", {method: "POST", body: new Uint8Array(9),
      headers: {"content-type": "application/octet-stream", "x-vt-key": key, "x-vt-path": marker}});
    info.schemeStatus = r.status;
    info.schemeText = await r.text();
  } catch (err) { info.schemeStatus = "blocked"; }
  if (window.__vtIpc) {
    try { await window.__vtIpc.invoke("vt_write_file", new Uint8Array(9), {headers: {"x-vt-path": marker}});
          info.ipcInvoke = "ran"; } catch (err) { info.ipcInvoke = String(err); }
  }
  opener.postMessage(info, "*");
};
</script></body></html>)HTML";

// The window that goes away midway: after a warm-up it reads and writes large files, and asks
// to be closed while a body is still on its way.
const char* kWorkerPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>worker</title></head>
<body><script>
const D = window.veltraneDesktop, ipc = window.__vtIpc;
(async () => {
  const cfg = await ipc.invoke("probe_config", {});
  const mode = new URLSearchParams(location.search).get("mode");
  const big = new Uint8Array(cfg.big);
  for (let i = 0; i < big.length; i += 4096) big[i] = i >> 12;
  if (mode === "whole") {
    await D.readFile(cfg.dir + "/big.bin");
    await D.writeFile(cfg.dir + "/w-big.bin", big);
    await ipc.invoke("probe_done", {});
    return;
  }
  // Each of these is answered only after the window is gone, or never sent at all.
  D.readFile(cfg.dir + "/big.bin");
  D.writeFile(cfg.dir + "/w-big.bin", big);
  ipc.invoke("probe_close_me", {});
  D.writeFile(cfg.dir + "/w-big2.bin", big);
})();
</script></body></html>)HTML";

// Invoke bodies through the invoke scheme (the extension is not loaded in this mode): what the
// shell's peak memory does for a large body refused from its length and one taken, then a body
// at the print command's limit and one byte past it. The probe resets its peak before each step.
const char* kBodiesPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>bodies</title></head>
<body><script>
const ipc = window.__vtIpc;
const job = {headers: {"x-vt-print": encodeURIComponent(JSON.stringify({printer: "none"}))}};
async function print(bytes) {
  try { await ipc.invoke("vt_print", bytes, job); return "taken"; } catch (e) { return String(e); }
}
(async () => {
  const out = {};
  try {
    const cfg = await ipc.invoke("probe_config", {});
    let big = new Uint8Array(cfg.big);
    for (let i = 0; i < big.length; i += 4096) big[i] = (i >> 12) & 255;
    out.beforeRefused = await ipc.invoke("probe_memory", {reset: true});
    out.bigRefused = await print(big);
    out.afterRefused = await ipc.invoke("probe_memory", {});
    out.beforeTaken = await ipc.invoke("probe_memory", {reset: true});
    out.bigTaken = await ipc.invoke("vt_write_file", big, {headers: {"x-vt-path": encodeURIComponent(cfg.dir + "/big.bin")}});
    out.afterTaken = await ipc.invoke("probe_memory", {});
    big = null;
    out.atLimit = await print(new Uint8Array(cfg.printLimit));
    out.overLimit = await print(new Uint8Array(cfg.printLimit + 1));
  } catch (e) { out.exception = String(e && e.stack || e); }
  await ipc.invoke("probe_report", out);
})();
</script></body></html>)HTML";

// Frame answers told ahead in many ways (VT_PROBE_FRAMES, a JSON list of cases; see
// answer_frame): the page checks each answer's bytes against what the shell made, and how it
// came (split into head and body, or whole). The pair is two framed answers in flight at once,
// answered in the opposite order.
const char* kFramesPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>frames</title></head>
<body><script>
const ipc = window.__vtIpc;
const byteAt = (seed, i) => (i * 131 + seed * 7 + (i >>> 9)) & 255;
function check(u, seed, from) {
  for (let i = 0; i < u.length; i++) if (u[i] !== byteAt(seed, from + i)) return "wrong at " + (from + i);
  return "ok";
}
async function one(c) {
  const a = await ipc.invoke("probe_frame", c, c.frames ? {frames: true} : undefined);
  if (a instanceof ArrayBuffer) return {how: "whole", length: a.byteLength, bytes: check(new Uint8Array(a), c.seed, 0)};
  const own = a.body instanceof ArrayBuffer && a.head instanceof ArrayBuffer;
  return {how: own ? "split" : "other", head: a.head.byteLength, body: a.body.byteLength,
          bytes: check(new Uint8Array(a.head), c.seed, 0) + "," + check(new Uint8Array(a.body), c.seed, a.head.byteLength)};
}
(async () => {
  const out = {cases: {}};
  try {
    const cfg = await ipc.invoke("probe_config", {});
    for (const c of cfg.frames) out.cases[c.name] = await one(c);
    const [a, b] = await Promise.all(cfg.pair.map(one));
    out.pair = [a, b];
  } catch (e) { out.exception = String(e && e.stack || e); }
  await ipc.invoke("probe_report", out);
})();
</script></body></html>)HTML";

// The process's memory in KiB from /proc/self/status: its resident set and its peak. With
// `reset`, the peak starts again from the resident set (Linux's clear_refs, value 5).
nlohmann::json memory(bool reset) {
  if (reset) {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
  }
  nlohmann::json out;
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) out["rss"] = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) out["hwm"] = std::stol(line.substr(6));
  }
  return out;
}

std::string g_mode;

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
std::string g_worker_mode;
int g_in_flight = 0;  // commands of the worker not yet answered (main thread only)
std::string g_dir;
std::size_t g_big = 0;
std::vector<std::size_t> g_sizes;
int g_popups = 0;
int g_popup_calls = 0;  // invokes that reached the handler from a pop-up

SchemeResponse page(const std::string& html) {
  SchemeResponse r;
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  r.body = to_bytes(html);
  return r;
}

void serve(SchemeRequest req, SchemeResponder respond) {
  bool other = req.uri.starts_with("veltrane://other/");
  if (other && req.path == "/frame.html") return respond(page(kFrame));
  if (!other && req.path == "/index.html") return respond(page(kMainPage));
  if (!other && req.path == "/popup.html") return respond(page(kPopup));
  if (!other && req.path == "/worker.html") return respond(page(kWorkerPage));
  if (!other && req.path == "/bodies.html") return respond(page(kBodiesPage));
  if (!other && req.path == "/frames.html") return respond(page(kFramesPage));
  if (!other && req.path == "/blank.html") return respond(page("<!doctype html><title>blank</title>"));
  SchemeResponse r;
  r.status = 404;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = to_bytes("Not found");
  respond(std::move(r));
}

void open_worker(const std::string& mode) {
  g_worker_mode = mode;
  WindowOptions w = shell::build_window("worker", "veltrane://localhost/worker.html?mode=" + mode, "worker");
  w.width = 400;
  w.height = 300;
  w.min_width = w.min_height = 0;
  if (Status s = App::get().create_window(w); !s) std::cout << "FAILED " << s.error() << std::endl;
}

// Open descriptors, and the arenas among them (memfds without a name; WebKit's own have one).
// Files under /proc and /sys are left out: WebKit's memory-pressure monitor opens some there on
// its own schedule, and this count's own listing of /proc/self/fd is one.
std::pair<int, int> count_fds() {
  int all = 0, memfds = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    std::string target = std::filesystem::read_symlink(e.path(), link_ec).string();
    if (target.starts_with("/proc/") || target.starts_with("/sys/")) continue;
    ++all;
    if (target == "/memfd: (deleted)") ++memfds;
  }
  return {all, memfds};
}

// The closing run's rounds: one whole, then windows that go away midway, each counted once the
// worker is gone, its commands have answered and its web process had time to end.
const char* kRounds[] = {"whole", "midway", "midway"};
int g_round = 0;

void next_round();

// Runs `fn` on the main thread after a pause.
void later(std::chrono::milliseconds pause, std::function<void()> fn) {
  std::thread([pause, fn = std::move(fn)] {
    std::this_thread::sleep_for(pause);
    App::post(fn);
  }).detach();
}

int g_baseline = -1;

// A frame case: {size, seed, and optionally ahead: [told length, told head length], hold: true
// (answered only right after the next case)}. The answer is `size` bytes of the page's pattern;
// the shell tells its length ahead as given, or not at all.
struct Held {
  InvokeResponder respond;
  Bytes bytes;
};
std::optional<Held> g_held;

void answer_frame(const Invoke& inv, InvokeResponder respond) {
  auto c = nlohmann::json::parse(to_string(inv.body), nullptr, false);
  const std::size_t size = c.value("size", std::size_t{0});
  const unsigned seed = c.value("seed", 0u);
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + seed * 7 + (i >> 9)) & 255);
  if (c.contains("ahead") && inv.frame_ahead)
    inv.frame_ahead(c["ahead"][0].get<std::uint64_t>(), c["ahead"][1].get<std::uint64_t>());
  if (c.value("hold", false)) {
    g_held = Held{std::move(respond), std::move(bytes)};
    return;
  }
  respond(InvokeReply::bytes(std::move(bytes)));
  if (g_held) {
    // The held answer leaves after this one, on a later turn of the main loop.
    auto held = std::make_shared<Held>(std::move(*g_held));
    g_held.reset();
    App::post([held] { held->respond(InvokeReply::bytes(std::move(held->bytes))); });
  }
}

// Counts once the descriptors are back to the first round's number, or after 20 s: a web
// process or socket of the closed window may take a while to go on a loaded machine, while a
// leak stays.
void count_when_settled(int tries) {
  auto [all, memfds] = count_fds();
  if (g_baseline >= 0 && (all != g_baseline || memfds != 0) && tries < 20)
    return later(std::chrono::milliseconds(1000), [tries] { count_when_settled(tries + 1); });
  if (g_baseline < 0) g_baseline = all;
  std::cout << "COUNT " << kRounds[g_round] << " " << all << " " << memfds << std::endl;
  ++g_round;
  next_round();
}

void settle_then_count() {
  if (App::get().has_window("worker") || g_in_flight > 0) return later(std::chrono::milliseconds(100), settle_then_count);
  later(std::chrono::milliseconds(2000), [] { count_when_settled(0); });
}

void next_round() {
  if (g_round >= static_cast<int>(std::size(kRounds))) {
    std::cout << "DONE" << std::endl;
    App::get().quit();
    return;
  }
  open_worker(kRounds[g_round]);
  settle_then_count();
}

}  // namespace

int main(int, char** argv) {
  mark_main_thread();
  setenv("GDK_BACKEND", "x11", 0);
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  g_mode = env("VT_PROBE_MODE");
  g_dir = env("VT_FAST_DIR");
  g_big = std::strtoull(env("VT_FAST_BIG").c_str(), nullptr, 10);
  std::stringstream sizes(env("VT_FAST_SIZES"));
  for (std::string part; std::getline(sizes, part, ',');) g_sizes.push_back(std::strtoull(part.c_str(), nullptr, 10));

  AppOptions options;
  options.app_id = "com.veltrane.probe.fast";
  options.single_instance = false;
  options.web_extensions_dir = env("VT_WEBEXT_DIR");
  App app(options);

  files::GrantList grants;
  grants.dirs.push_back(g_dir);
  shell::states().manage<files::Grants>(std::make_shared<files::Grants>(std::nullopt, grants));
  shell::states().manage<shell::ShellFlags>(
      std::make_shared<shell::ShellFlags>(shell::ShellFlags{shell::shell_flags_script(shell::ShellConfig{})}));
  app::bind_all_commands();
  auto commands = shell::invoke_handler();
  app.set_body_limits(shell::body_limit);

  app.register_scheme("veltrane", serve);
  Hooks hooks;
  hooks.on_new_window = [](const std::string&, const std::string&) -> std::optional<std::string> {
    return "popup-" + std::to_string(g_popups++);
  };
  hooks.on_load = [](const std::string& label, LoadEvent e) {
    if (e != LoadEvent::Finished) return;
    std::string key = App::get().invoke_key_for_tests("main");
    if (label == "main") {
      App::get().eval(label, "document.getElementById('f').contentWindow.postMessage({key: '" + key +
                                 "', marker: '" + g_dir + "/frame-marker.bin'}, '*');");
    } else if (label.starts_with("popup-")) {
      App::get().eval(label, "window.__probeGo('" + key + "', '" + g_dir + "/popup-marker.bin');");
    }
  };
  app.set_hooks(hooks);

  app.set_invoke_handler([commands](Invoke inv, InvokeResponder respond) {
    if (inv.window.starts_with("popup-")) ++g_popup_calls;
    if (inv.command == "probe_frame") return answer_frame(inv, std::move(respond));
    if (inv.command == "probe_config") {
      nlohmann::json cfg{{"dir", g_dir},
                         {"big", g_big},
                         {"sizes", g_sizes},
                         {"printLimit", shell::body_limit("vt_print", true).max}};
      if (g_mode == "frames") {
        auto frames = nlohmann::json::parse(env_text("VT_PROBE_FRAMES"), nullptr, false);
        cfg["frames"] = frames.value("cases", nlohmann::json::array());
        cfg["pair"] = frames.value("pair", nlohmann::json::array());
      }
      return respond(InvokeReply::json(cfg.dump()));
    }
    if (inv.command == "probe_memory") {
      auto args = nlohmann::json::parse(to_string(inv.body), nullptr, false);
      return respond(InvokeReply::json(memory(args.is_object() && args.value("reset", false)).dump()));
    }
    if (inv.command == "probe_report") {
      auto report = nlohmann::json::parse(to_string(inv.body), nullptr, false);
      report["popupCalls"] = g_popup_calls;
      std::cout << "RESULT " << report.dump() << std::endl;
      respond(InvokeReply::json("null"));
      App::get().quit();
      return;
    }
    if (inv.command == "probe_done") {
      respond(InvokeReply::json("null"));
      App::post([] { App::get().destroy_window("worker"); });
      return;
    }
    if (inv.command == "probe_close_me") {
      App::get().destroy_window(inv.window);
      return respond(InvokeReply::json("null"));
    }
    if (inv.window == "worker" && g_worker_mode == "midway") {
      // The answer reaches a window that is gone: it is destroyed first.
      ++g_in_flight;
      return commands(std::move(inv), [respond](InvokeReply reply) {
        auto shared = std::make_shared<InvokeReply>(std::move(reply));
        App::post([respond, shared] {
          App::get().destroy_window("worker");
          respond(std::move(*shared));
          --g_in_flight;
        });
      });
    }
    commands(std::move(inv), std::move(respond));
  });

  AppCallbacks cb;
  cb.setup = [](std::vector<std::string>, std::string) -> Status {
    std::string url = g_mode == "close"    ? "veltrane://localhost/blank.html"
                      : g_mode == "bodies" ? "veltrane://localhost/bodies.html"
                      : g_mode == "frames" ? "veltrane://localhost/frames.html"
                                           : "veltrane://localhost/index.html";
    WindowOptions w = shell::build_window("main", url, "fast");
    w.width = 800;
    w.height = 600;
    w.min_width = w.min_height = 0;
    return App::get().create_window(w);
  };
  cb.loop_ready = [] {
    if (g_mode == "close") next_round();
  };
  char* args[] = {argv[0], nullptr};
  return app.run(1, args, cb);
}
