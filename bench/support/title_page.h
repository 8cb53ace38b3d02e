#pragma once
// What the benchmarks share whose page runs in one window on a scheme of the benchmark's own
// and reports through its title: "DONE " and a JSON object.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/resources.h"
#include "platform/shell_app.h"
#include "page_bench.h"

namespace vt::bench {

constexpr int kTitlePageTimeLimitSeconds = 600;

// A fresh folder under the temporary folder for the run's web data and files; none, said, when
// it cannot be made.
inline std::optional<std::filesystem::path> scratch_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vt-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return std::nullopt;
  }
  return std::filesystem::path(tmpl);
}

// The start of every title page's script: medians, blocks of sequential calls, and the run that
// ends in the title's report (`reportInTitle`).
constexpr const char* kTitleScriptStart = R"JS(
const median = (a) => { const s = [...a].sort((x, y) => x - y); const m = s.length >> 1;
                        return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
// Microseconds per call of `count` sequential calls.
async function block(fn, count) {
  const t0 = performance.now();
  for (let i = 0; i < count; i++) await fn();
  return (performance.now() - t0) * 1000 / count;
}
// Runs the page's measurements, which fill `out`, then reports `out` in the title with the error
// that stopped them, if one did.
async function reportInTitle(out, measure) {
  try {
    await measure(out);
  } catch (e) {
    out.error = String(e && e.stack || e);
  }
  document.title = "DONE " + JSON.stringify(out);
}
)JS";

// The page: `script` after the common start.
inline std::string title_page_html(const char* script) {
  return std::string(R"(<!doctype html><html><head><meta charset="utf-8"><title>bench</title></head>)") +
         "\n<body><script>" + kTitleScriptStart + script + "</script></body></html>";
}

struct TitlePage {
  std::string scheme;  // the page is <scheme>://localhost/index.html, the one origin that may invoke
  std::string html;
  std::string window_label = "main";
  // An app window, with the shell flags and the bridge as the program gives them: the commands
  // of some concerns answer only app windows.
  bool app_window = false;
  ServePaths serve;  // other paths of the scheme

  std::string origin() const { return scheme + "://localhost"; }
};

// The app's options for the page (see page_app_options), with the web data in `web_data_dir`.
inline platform::AppOptions title_page_options(std::string app_id, const TitlePage& page,
                                               const std::filesystem::path& web_data_dir) {
  platform::AppOptions options = page_app_options(std::move(app_id));
  options.origin = page.origin();
  options.web_data_dir = web_data_dir.string();
  return options;
}

// Serves the page and runs the app with one 800 x 600 window on it until the page reports or
// the time limit passes. A report without "error" goes to `print`, which may add to it before it
// is printed as the last line, `RESULT {...}`. Answers the exit status: 0 once that is printed.
inline int run_title_page(platform::App& app, const TitlePage& page, char* argv0,
                          std::function<void(nlohmann::json&)> print) {
  using namespace platform;
  app.register_scheme(page.scheme, [html = page.html, serve = page.serve](SchemeRequest req, SchemeResponder respond) {
    if (req.path == "/" || req.path == "/index.html")
      return respond(text_response(200, "text/html; charset=utf-8", html));
    if (serve && serve(req, respond)) return;
    respond(text_response(404, "text/plain; charset=utf-8", "Not found"));
  });
  auto status = std::make_shared<int>(1);
  Hooks hooks;
  hooks.on_title = [status, print = std::move(print)](const std::string&, const std::string& title) {
    if (!title.starts_with("DONE ")) return;
    const std::string text = title.substr(5);
    auto r = nlohmann::json::parse(text, nullptr, false);
    if (r.is_discarded() || r.contains("error")) {
      std::cerr << "the bench page failed: " << text << std::endl;
    } else {
      print(r);
      std::printf("RESULT %s\n", r.dump().c_str());
      std::fflush(stdout);
      *status = 0;
    }
    App::get().quit();
  };
  app.set_hooks(std::move(hooks));

  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(kTitlePageTimeLimitSeconds));
    std::cerr << "the bench page did not report within " << kTitlePageTimeLimitSeconds << " s" << std::endl;
    App::post([] { App::get().quit(); });
  }).detach();

  AppCallbacks cb;
  cb.setup = [&page](std::vector<std::string>, std::string) -> Status {
    WindowOptions w;
    w.label = page.window_label;
    w.url = page.origin() + "/index.html";
    w.title = "bench";
    w.width = 800;
    w.height = 600;
    w.invoke = true;
    if (page.app_window) {
      w.init_scripts.emplace_back(
          "window.__vtShellFlags=Object.freeze({account:false,suite:true,live:true,mobile:false,"
          "nativeFullscreen:false});");
      if (auto bridge = resources::get("bridge.js")) w.init_scripts.emplace_back(*bridge);
    }
    return App::get().create_window(w);
  };
  char* args[] = {argv0, nullptr};
  app.run(1, args, cb);
  return *status;
}

}  // namespace vt::bench
