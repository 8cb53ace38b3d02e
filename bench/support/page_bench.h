#pragma once
// What the page benchmarks share: their settings from the environment, the bytes they move,
// their pages' common script, plain scheme answers, the states and commands the file commands
// need, and the page's report at the end of a run.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_wiring.h"
#include "common/bytes.h"
#include "common/thread_name.h"
#include "files/atomic_write.h"
#include "files/file_commands.h"
#include "files/grants.h"
#include "platform/shell_app.h"
#include "shell/invoke_handler.h"
#include "shell/raw_body.h"
#include "shell/shell_config.h"
#include "shell/shell_flags.h"
#include "shell/states.h"
#include "shell/windows.h"

namespace vt::bench {

struct Settings {
  std::filesystem::path dir;  // where the files go
  int reps = 3;
  std::vector<int> sizes;  // MiB
};

// VT_BENCH_DIR (an absolute folder, made if missing), VT_BENCH_REPS and VT_BENCH_SIZES
// ("1,16,64"); none, with the reason said, when the folder is not given.
inline std::optional<Settings> settings_from_env(std::vector<int> default_sizes, int default_reps = 3) {
  const char* dir = std::getenv("VT_BENCH_DIR");
  if (!dir || !*dir || !std::filesystem::path(dir).is_absolute()) {
    std::cerr << "set VT_BENCH_DIR to an absolute folder for the files\n";
    return std::nullopt;
  }
  Settings s;
  s.dir = dir;
  s.reps = default_reps;
  std::filesystem::create_directories(s.dir);
  if (const char* reps = std::getenv("VT_BENCH_REPS")) s.reps = std::max(1, std::atoi(reps));
  s.sizes = std::move(default_sizes);
  if (const char* sizes = std::getenv("VT_BENCH_SIZES")) {
    std::vector<int> asked;
    std::stringstream in(sizes);
    std::string part;
    while (std::getline(in, part, ','))
      if (int v = std::atoi(part.c_str()); v > 0) asked.push_back(v);
    if (!asked.empty()) s.sizes = std::move(asked);
  }
  return s;
}

// The start of a page benchmark's main: this is the main thread, GDK takes X11 (the benchmarks run
// under Xvfb), and the settings are read.
inline std::optional<Settings> start_page_bench(std::vector<int> default_sizes, int default_reps = 3) {
  mark_main_thread();
  ::setenv("GDK_BACKEND", "x11", 0);
  return settings_from_env(std::move(default_sizes), default_reps);
}

// The same bytes every run, enough for the largest size.
inline Bytes make_source(const std::vector<int>& sizes_mib) {
  Bytes out(static_cast<std::size_t>(*std::max_element(sizes_mib.begin(), sizes_mib.end())) << 20);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((i * 131) >> 7);
  return out;
}

// Writes the first `mib` MiB of the source to `dir`/bench-<mib>.bin for each size.
inline void write_source_files(const std::filesystem::path& dir, const std::vector<int>& sizes_mib) {
  const Bytes source = make_source(sizes_mib);
  for (int mib : sizes_mib) {
    std::ofstream out(dir / ("bench-" + std::to_string(mib) + ".bin"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(source.data()), static_cast<std::streamsize>(std::size_t(mib) << 20));
  }
}

// The page's settings: the folder of its files, the sizes and the runs of each.
inline nlohmann::json page_config(const Settings& settings) {
  return {{"dir", settings.dir.string()}, {"sizes", settings.sizes}, {"reps", settings.reps}};
}

// The start of every page's script: its units, the bridge and the invoke object, the bytes it
// sends (`payload`), one timed call whose answer `check`, when given, must pass, and the run
// that ends in the report (`report`).
constexpr const char* kPageScriptStart = R"JS(
const MiB = 1024 * 1024;
const D = window.veltraneDesktop, ipc = window.__vtIpc;

function payload(n) {
  const words = new Uint32Array(n / 4);
  let x = 0x2545f491;
  for (let i = 0; i < words.length; i++) { x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0; words[i] = x; }
  return new Uint8Array(words.buffer);
}

// One timed call; `check` answers whether the bytes that came back are whole.
async function timed(fn, check) {
  const t0 = performance.now();
  const got = await fn();
  const ms = performance.now() - t0;
  if (check && !check(got)) throw new Error("short or wrong answer");
  return ms;
}

// Runs the page's measurements with the settings of "bench_config"; they fill `out.sizes`. Then
// hands `out` to "bench_report" with the error that stopped them, if one did.
async function report(measure) {
  const out = {sizes: [], error: null};
  try {
    await measure(await ipc.invoke("bench_config", {}), out);
  } catch (e) {
    out.error = String(e && e.stack || e);
  }
  await ipc.invoke("bench_report", out);
}
)JS";

// The page: `script` after the common start. It hands its figures to "bench_report".
inline std::string page_html(const std::string& title, const char* script) {
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>)" + title + "</title></head>\n<body><script>" +
         kPageScriptStart + script + "</script></body></html>";
}

inline platform::SchemeResponse text_response(int status, const std::string& type, const std::string& body) {
  platform::SchemeResponse r;
  r.status = status;
  r.headers = {{"Content-Type", type}, {"Cache-Control", "no-store"}};
  r.body = to_bytes(body);
  return r;
}

// Grants the folder, makes the states the file commands and windows need as setup does, and
// answers the shell's own invoke handler.
inline platform::InvokeHandler file_commands_for(const std::filesystem::path& dir) {
  files::GrantList grants;
  grants.dirs.push_back(dir.string());
  shell::states().manage<files::Grants>(std::make_shared<files::Grants>(std::nullopt, grants));
  shell::states().manage<shell::ShellFlags>(
      std::make_shared<shell::ShellFlags>(shell::ShellFlags{shell::shell_flags_script(shell::ShellConfig{})}));
  app::bind_all_commands();
  return shell::invoke_handler();
}

// Answers some paths of a scheme on the main thread; false: not one of them.
using ServePaths = std::function<bool(platform::SchemeRequest&, const platform::SchemeResponder&)>;

// The app's options for a benchmark's page: no single instance, and the program's web-process
// extension when it is built (the program loads it from beside itself; a benchmark lives
// elsewhere).
inline platform::AppOptions page_app_options(std::string app_id) {
  platform::AppOptions options;
  options.app_id = std::move(app_id);
  options.single_instance = false;
#ifdef VT_BENCH_WEBEXT_DIR
  options.web_extensions_dir = VT_BENCH_WEBEXT_DIR;
#endif
  return options;
}

// The scheme of a page at /bench.html; other paths go to `serve` (false: not found).
inline platform::SchemeHandler page_scheme(std::string html, ServePaths serve = {}) {
  return [html = std::move(html), serve = std::move(serve)](platform::SchemeRequest req, platform::SchemeResponder respond) {
    if (req.path == "/bench.html") return respond(text_response(200, "text/html; charset=utf-8", html));
    if (serve && serve(req, respond)) return;
    respond(text_response(404, "text/plain; charset=utf-8", "Not found"));
  };
}

// The page's run: it asks "bench_config" for its settings and hands its figures to "bench_report".
class PageReport {
 public:
  PageReport(const nlohmann::json& config, std::function<void(const nlohmann::json&)> print)
      : state_(std::make_shared<State>()) {
    state_->config = config.dump();
    state_->print = std::move(print);
  }
  // Answers "bench_config" with the settings, and "bench_report" by printing the report (unless it
  // cannot be read or holds the page's "error"), answering the page and ending the run: true.
  // Any other call: false.
  bool answer(const platform::Invoke& inv, const platform::InvokeResponder& respond) const {
    if (inv.command == "bench_config") {
      respond(platform::InvokeReply::json(state_->config));
      return true;
    }
    if (inv.command != "bench_report") return false;
    auto report = nlohmann::json::parse(to_string(inv.body), nullptr, false);
    if (report.is_discarded()) {
      std::cout << "unreadable report\n";
    } else if (report.contains("error") && !report["error"].is_null()) {
      const auto& e = report["error"];
      std::cout << "the bench page failed: " << (e.is_string() ? e.get<std::string>() : e.dump()) << "\n";
    } else {
      state_->print(report);
      state_->printed = true;
    }
    respond(platform::InvokeReply::json("null"));
    platform::App::get().quit();
    return true;
  }
  // 0 once the report was printed, else 1.
  int status() const { return state_->printed ? 0 : 1; }

 private:
  struct State {
    std::string config;
    std::function<void(const nlohmann::json&)> print;
    bool printed = false;
  };
  std::shared_ptr<State> state_;
};

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
inline double best(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
// A time below the page clock's resolution reads as zero: shown as "inf".
inline double rate(int mib, double ms) { return ms > 0 ? mib / (ms / 1000.0) : HUGE_VAL; }

// The rate table: a head line, then per row the label, the MiB, and the best and median MiB/s of
// runs given in milliseconds (each moving `moved` MiB; 0: `mib`). `width` is the label's column.
inline void print_rate_head(int width, const char* what) {
  std::printf("%-*s %6s %12s %12s\n", width, what, "MiB", "best MiB/s", "median MiB/s");
}
inline void print_rate_row(int width, const char* label, int mib, const std::vector<double>& ms, int moved = 0) {
  if (!moved) moved = mib;
  std::printf("%-*s %6d %12.1f %12.1f\n", width, label, mib, rate(moved, best(ms)), rate(moved, median(ms)));
}

// The shell's own share of a transfer, without any page: what the file commands do with the
// bytes once the transport has carried them.
inline void print_shell_share(const Settings& settings, const Bytes& source) {
  print_rate_head(46, "shell only, no page");
  for (int mib : settings.sizes) {
    const std::size_t n = static_cast<std::size_t>(mib) << 20;
    Bytes data(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(n));
    std::filesystem::path p = settings.dir / ("shell-" + std::to_string(mib) + ".bin");
    std::vector<double> reads, writes, copies;
    for (int i = 0; i < settings.reps; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      if (!files::atomic_write(p, data)) return;
      auto t1 = std::chrono::steady_clock::now();
      auto back = files::read_regular_file_shared(p.string());
      auto t2 = std::chrono::steady_clock::now();
      shell::Call call;
      call.raw = true;
      call.body = data;
      auto t3 = std::chrono::steady_clock::now();
      auto body = shell::body_bytes(call);
      auto t4 = std::chrono::steady_clock::now();
      if (!back || back->size() != n || !body) return;
      auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
      writes.push_back(ms(t0, t1));
      reads.push_back(ms(t1, t2));
      copies.push_back(ms(t3, t4));
    }
    print_rate_row(46, "atomic_write (flushed to disk)", mib, writes);
    print_rate_row(46, "read_regular_file_shared", mib, reads);
    print_rate_row(46, "body_bytes (the raw body's copy)", mib, copies);
    std::error_code ec;
    std::filesystem::remove(p, ec);
  }
}


// Runs the app with one 800 x 600 window on the benchmark's page until the page is done.
inline int run_page(platform::App& app, char* argv0, const char* title) {
  platform::AppCallbacks cb;
  cb.setup = [title](std::vector<std::string>, std::string) -> Status {
    platform::WindowOptions w = shell::build_window("main", "veltrane://localhost/bench.html", title);
    w.width = 800;
    w.height = 600;
    w.min_width = w.min_height = 0;
    return platform::App::get().create_window(w);
  };
  char* args[] = {argv0, nullptr};
  return app.run(1, args, cb);
}

}  // namespace vt::bench
