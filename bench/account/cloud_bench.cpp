// The website proxy through the real web view: a page's cloud.request GET of a large body from
// an HTTPS file server on loopback (openssl s_server -WWW with a test CA), beside the same
// page's readFile of the same file, alternating in one run. Prints both rates, their ratio
// (goal: at least 0.7) and how much the shell's resident memory grew during each proxied
// call against the body's size (goal: at most 1.2). Not a test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account_state.h"
#include "common/thread_name.h"
#include "platform/credential_store.h"
#include "platform/shell_app.h"
#include "support/website_double.h"

#include "../support/page_bench.h"

using namespace vt;
using namespace vt::platform;
namespace fs = std::filesystem;

namespace {

const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>cloud bench</title></head>
<body><script>
const MiB = 1024 * 1024;
const D = window.veltraneDesktop, ipc = window.__vtIpc;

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
      const name = "bench-" + mib + ".bin";
      const whole = a => { const v = new Uint8Array(a.buffer || a, a.byteOffset || 0, a.byteLength);
                           return v.byteLength === n && v[n - 1] === ((((n - 1) * 131) >>> 7) & 255); };
      const runs = {readFile: [], cloud: [], rssGrowth: []};
      // One unmeasured round of each first.
      await D.readFile(cfg.dir + "/" + name);
      await D.cloud.request({method: "GET", path: cfg.remote + name});
      for (let rep = 0; rep < cfg.reps; rep++) {
        runs.readFile.push(await timed(() => D.readFile(cfg.dir + "/" + name), whole));
        const before = await ipc.invoke("bench_rss_mark", {});
        runs.cloud.push(await timed(async () => {
          const r = await D.cloud.request({method: "GET", path: cfg.remote + name});
          if (r.status !== 200) throw new Error("status " + r.status);
          return r.body;
        }, whole));
        const peak = await ipc.invoke("bench_rss_peak", {});
        runs.rssGrowth.push(peak - before);
      }
      out.sizes.push({mib, runs});
    }
  } catch (e) {
    out.error = String(e && e.stack || e);
  }
  await ipc.invoke("bench_report", out);
})();
</script></body></html>)HTML";

constexpr const char* kRemoteFolder = "/api/v1/sync/";

std::vector<int> g_sizes = {64};
int g_reps = 5;
fs::path g_dir;
int g_status = 0;

// A value of /proc/self/status in bytes ("VmRSS", "VmHWM").
long long status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key + ":")) return std::atoll(line.c_str() + key.size() + 1) * 1024;
  return -1;
}

void serve(SchemeRequest req, SchemeResponder respond) {
  if (req.path == "/bench.html") return respond(bench::text_response(200, "text/html; charset=utf-8", kPage));
  if (req.path == "/bench/config") {
    nlohmann::json cfg{{"dir", (g_dir / "www" / "api" / "v1" / "sync").string()},
                       {"remote", kRemoteFolder},
                       {"sizes", g_sizes},
                       {"reps", g_reps}};
    return respond(bench::text_response(200, "application/json", cfg.dump()));
  }
  respond(bench::text_response(404, "text/plain; charset=utf-8", "Not found"));
}

void print_report(const nlohmann::json& report) {
  if (!report["error"].is_null()) {
    std::cout << "page failed: " << report["error"].get<std::string>() << "\n";
    g_status = 1;
    return;
  }
  nlohmann::json result = nlohmann::json::array();
  std::printf("%-40s %6s %12s %12s\n", "transfer", "MiB", "best MiB/s", "median MiB/s");
  for (const auto& size : report["sizes"]) {
    int mib = size["mib"].get<int>();
    auto reads = size["runs"]["readFile"].get<std::vector<double>>();
    auto clouds = size["runs"]["cloud"].get<std::vector<double>>();
    auto growth = size["runs"]["rssGrowth"].get<std::vector<double>>();
    std::printf("%-40s %6d %12.1f %12.1f\n", "readFile (floor)", mib, bench::rate(mib, bench::best(reads)),
                bench::rate(mib, bench::median(reads)));
    std::printf("%-40s %6d %12.1f %12.1f\n", "cloud.request GET over HTTPS", mib, bench::rate(mib, bench::best(clouds)),
                bench::rate(mib, bench::median(clouds)));
    const double ratio = bench::rate(mib, bench::median(clouds)) / bench::rate(mib, bench::median(reads));
    const double worst_growth = growth.empty() ? 0 : *std::max_element(growth.begin(), growth.end());
    const double body = static_cast<double>(mib) * 1024 * 1024;
    std::printf("ratio cloud / readFile (median rates): %.2f (goal >= 0.7)\n", ratio);
    std::printf("shell RSS growth during a cloud call: worst %.1f MiB = %.2f x the body (goal <= 1.2)\n",
                worst_growth / 1048576.0, worst_growth / body);
    result.push_back({{"mib", mib},
                      {"read_mib_s", bench::rate(mib, bench::median(reads))},
                      {"cloud_mib_s", bench::rate(mib, bench::median(clouds))},
                      {"ratio", ratio},
                      {"rss_growth_x_body", worst_growth / body}});
  }
  std::cout << "RESULT " << result.dump() << "\n";
}

int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(s);
    return -1;
  }
  ::close(s);
  return ntohs(a.sin_port);
}

bool port_open(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// openssl's own HTTPS file server on loopback, serving `root`.
pid_t start_file_server(const fs::path& root, const vt::testing::TestCa::Leaf& leaf, int port) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    if (::chdir(root.c_str()) != 0) ::_exit(126);
    std::string accept = "127.0.0.1:" + std::to_string(port);
    ::execlp("openssl", "openssl", "s_server", "-WWW", "-quiet", "-accept", accept.c_str(), "-cert",
             leaf.cert.c_str(), "-key", leaf.key.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

}  // namespace

int main(int, char** argv) {
  mark_main_thread();
  setenv("GDK_BACKEND", "x11", 0);
  auto settings = bench::settings_from_env({64});
  if (!settings) return 2;
  g_dir = settings->dir;
  g_reps = settings->reps;
  g_sizes = settings->sizes;

  fs::path files = g_dir / "www" / "api" / "v1" / "sync";
  fs::create_directories(files);
  Bytes source = bench::make_source(g_sizes);
  for (int mib : g_sizes) {
    std::ofstream out(files / ("bench-" + std::to_string(mib) + ".bin"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(source.data()), static_cast<std::streamsize>(std::size_t(mib) << 20));
  }
  source = Bytes();

  vt::testing::TestCa ca(g_dir / "ca");
  auto leaf = ca.issue("site", "127.0.0.1");
  setenv("SSL_CERT_FILE", ca.cert().c_str(), 1);
  int port = free_port();
  pid_t server = start_file_server(g_dir / "www", leaf, port);
  for (int i = 0; i < 500 && !port_open(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!port_open(port)) {
    std::cerr << "openssl s_server did not start\n";
    return 2;
  }

  AppOptions options;
  options.app_id = "com.veltrane.bench.cloud";
  options.single_instance = false;
  options.web_extensions_dir = VT_WEBEXT_DIR;
  App app(options);
  auto commands = bench::file_commands_for(g_dir);
  account::AccountSettings s;
  s.site_url = "https://127.0.0.1:" + std::to_string(port);
  s.token_prefix = "vtb_";
  s.service = "com.veltrane.bench.cloud";
  s.version = "0";
  account::AccountLinks links;
  auto store = std::make_shared<ScriptedCredentialStore>();
  links.store = store;
  auto acct = std::make_shared<account::Account>(shell::ShellConfig{}, "bench", s, links);
  store->put(acct->token_key(), "vtb_bench");
  shell::states().manage<account::Account>(acct);

  app.register_scheme("veltrane", serve);
  app.set_invoke_handler([commands](Invoke inv, InvokeResponder respond) {
    if (inv.command == "bench_rss_mark") {
      // Resets the peak to what is resident now.
      std::ofstream("/proc/self/clear_refs") << "5";
      return respond(InvokeReply::json(std::to_string(status_bytes("VmRSS"))));
    }
    if (inv.command == "bench_rss_peak") return respond(InvokeReply::json(std::to_string(status_bytes("VmHWM"))));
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

  int rc = bench::run_page(app, argv[0], "cloud bench");
  ::kill(-server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  return rc != 0 ? rc : g_status;
}
