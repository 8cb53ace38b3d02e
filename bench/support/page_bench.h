#pragma once
// What the page benchmarks share: their settings from the environment, the bytes they move,
// plain scheme answers, and the states and commands the file commands need.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "files/atomic_write.h"
#include "files/file_commands.h"
#include "files/grants.h"
#include "platform/shell_app.h"
#include "shell/command_wiring.h"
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
inline std::optional<Settings> settings_from_env(std::vector<int> default_sizes) {
  const char* dir = std::getenv("VT_BENCH_DIR");
  if (!dir || !*dir || !std::filesystem::path(dir).is_absolute()) {
    std::cerr << "set VT_BENCH_DIR to an absolute folder for the files\n";
    return std::nullopt;
  }
  Settings s;
  s.dir = dir;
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

// The same bytes every run, enough for the largest size.
inline Bytes make_source(const std::vector<int>& sizes_mib) {
  Bytes out(static_cast<std::size_t>(*std::max_element(sizes_mib.begin(), sizes_mib.end())) << 20);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((i * 131) >> 7);
  return out;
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
  shell::bind_all_commands();
  return shell::invoke_handler();
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
inline double best(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
// A time below the page clock's resolution reads as zero: shown as "inf".
inline double rate(int mib, double ms) { return ms > 0 ? mib / (ms / 1000.0) : HUGE_VAL; }


// The shell's own share of a transfer, without any page: what the file commands do with the
// bytes once the transport has carried them.
inline void print_shell_share(const Settings& settings, const Bytes& source) {
  std::printf("%-46s %6s %12s %12s\n", "shell only, no page", "MiB", "best MiB/s", "median MiB/s");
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
    std::printf("%-46s %6d %12.1f %12.1f\n", "atomic_write (flushed to disk)", mib, rate(mib, best(writes)),
                rate(mib, median(writes)));
    std::printf("%-46s %6d %12.1f %12.1f\n", "read_regular_file_shared", mib, rate(mib, best(reads)), rate(mib, median(reads)));
    std::printf("%-46s %6d %12.1f %12.1f\n", "body_bytes (the raw body's copy)", mib, rate(mib, best(copies)),
                rate(mib, median(copies)));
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
