// Render connections through the real web view: an app page echoes 1 MiB messages through a
// render connection to a Beast echo peer on loopback (page -> shell -> peer -> shell -> page),
// beside the same page writing a granted 1 MiB file and reading it back, alternating in one
// run. Prints both rates and their ratio (goal: at least 0.7). Not a test.
//
// Usage: vt_bench_render   (needs an X display; bench/devices/render_run.sh gives one)
// VT_BENCH_REPS sets the round trips of each (default 200).
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "common/thread_name.h"
#include "devices/render_nodes.h"
#include "platform/shell_app.h"
#include "shell/states.h"
#include "support/title_page.h"

using namespace vt;
using namespace vt::platform;
namespace fs = std::filesystem;
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {

// Times an echo through a render connection against a write and read of a file of the same size,
// and prints both as rates. main starts the echo peer first, because the page's script needs its
// port in place of __PORT__, just as it needs the run count and the file path. The page keeps one
// connection for the whole run and sends a message only after the previous answer came, so one
// waiting promise is enough. Its medians and best times reach print_report as JSON. The process
// then ends without unwinding main, since the peer's detached threads still use the peer.
const char* kScript = R"JS(
const MiB = 1024 * 1024, REPS = __REPS__, PORT = __PORT__, PATH = __PATH__;
const D = window.veltraneDesktop;
const bytes = new Uint8Array(MiB);
for (let i = 0; i < MiB; i++) bytes[i] = (i * 131) >>> 7;
const whole = (a) => { const v = new Uint8Array(a.buffer || a, a.byteOffset || 0, a.byteLength);
                       return v.byteLength === MiB && v[MiB - 1] === bytes[MiB - 1] && v[12345] === bytes[12345]; };
async function timed(fn) {
  const t0 = performance.now();
  const got = await fn();
  const ms = performance.now() - t0;
  if (!whole(got)) throw new Error("short or wrong answer");
  return ms;
}
reportInTitle({ reps: REPS }, async (out) => {
  const conn = await D.renderNodes.connect({ host: "127.0.0.1", port: PORT });
  let waiting = null;
  conn.onmessage = (m) => { const w = waiting; waiting = null; if (w) w.resolve(m); };
  conn.onclose = () => { const w = waiting; waiting = null; if (w) w.reject(new Error("closed")); };
  const echo = () => new Promise((resolve, reject) => { waiting = { resolve, reject }; conn.send(bytes); });
  const file = async () => { await D.writeFile(PATH, bytes); return D.readFile(PATH); };
  for (let i = 0; i < 5; i++) { await timed(echo); await timed(file); }
  const echoes = [], files = [];
  for (let i = 0; i < REPS; i++) {
    if (i % 2) { echoes.push(await timed(echo)); files.push(await timed(file)); }
    else { files.push(await timed(file)); echoes.push(await timed(echo)); }
  }
  conn.close();
  out.echoMs = median(echoes);
  out.fileMs = median(files);
  out.echoBestMs = Math.min(...echoes);
  out.fileBestMs = Math.min(...files);
});
)JS";

// Each round trip counts as 1 MiB, although the bytes travel both ways, so the two rates compare
// directly. The derived rates and the ratio are added to r, which is why it is not const.
void print_report(nlohmann::json& r) {
  const double echo = r["echoMs"].get<double>(), file = r["fileMs"].get<double>();
  std::printf("1 MiB round trips from one app page, %d of each, alternating\n", r["reps"].get<int>());
  std::printf("%-52s %12s %12s\n", "", "best MiB/s", "median MiB/s");
  std::printf("%-52s %12.1f %12.1f\n", "render echo (page -> peer -> page)", bench::rate(1, r["echoBestMs"].get<double>()),
              bench::rate(1, echo));
  std::printf("%-52s %12.1f %12.1f\n", "writeFile + readFile of a granted file (floor)",
              bench::rate(1, r["fileBestMs"].get<double>()), bench::rate(1, file));
  // The ratio is of rates, so the slower echo gives less than 1: medians of 5 ms for the echo and
  // 4 ms for the file give 200 / 250 = 0.80.
  const double ratio = bench::rate(1, echo) / bench::rate(1, file);
  std::printf("ratio echo / file (median rates): %.2f (goal >= 0.7)\n", ratio);
  r["echo_mib_s"] = bench::rate(1, echo);
  r["file_mib_s"] = bench::rate(1, file);
  r["ratio"] = ratio;
}

// The peer: echoes each binary message of each connection, one thread per connection.
class EchoPeer {
 public:
  // Port 0 lets the system pick a free port. The acceptor is bound and listening before the thread
  // starts, so port() is valid at once and an early connection waits in the queue. The thread
  // keeps this pointer and is never joined, so the peer must live until the process ends.
  EchoPeer() : acceptor_(io_, net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    std::thread([this] {
      set_thread_name("bench-echo");
      for (;;) {
        boost::system::error_code ec;
        net::ip::tcp::socket s(io_);
        acceptor_.accept(s, ec);
        if (ec) return;
        std::thread([s = std::move(s)]() mutable {
          // Beast's calls without an error code throw, and an exception leaving a thread would end
          // the whole program.
          try {
            websocket::stream<net::ip::tcp::socket> ws(std::move(s));
            ws.read_message_max(16 * 1024 * 1024);
            ws.accept();
            boost::beast::flat_buffer buf;
            for (;;) {
              ws.read(buf);
              ws.binary(ws.got_binary());
              ws.write(buf.data());
              // read appends to the buffer, so without this the second echo would carry the first
              // message too, 2 MiB in place of 1.
              buf.consume(buf.size());
            }
          } catch (const std::exception&) {
            // The page closed the connection.
          }
        }).detach();
      }
    }).detach();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Declared before acceptor_, which is constructed from it. It is never run, because the peer
  // makes only blocking calls.
  net::io_context io_;
  net::ip::tcp::acceptor acceptor_;
};

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  mark_main_thread();
  setenv("GDK_BACKEND", "x11", 0);
  int reps = 200;
  // Text that is not a number counts as 0 and, like any value under 10, becomes 10.
  if (const char* r = std::getenv("VT_BENCH_REPS")) reps = std::max(10, std::atoi(r));
  const auto scratch = bench::scratch_dir();
  if (!scratch) return 1;
  const fs::path dir = *scratch;
  EchoPeer peer;

  bench::TitlePage page;
  page.scheme = "bench-render";
  page.window_label = "app-oskelt-1";  // an app window: the render commands answer only those
  page.app_window = true;
  page.html = bench::title_page_html(kScript);
  // Each placeholder is 8 characters long, which is the length replaced. If one were absent from
  // the page, find would give npos and replace would throw.
  page.html.replace(page.html.find("__REPS__"), 8, std::to_string(reps));
  page.html.replace(page.html.find("__PORT__"), 8, std::to_string(peer.port()));
  // dump() writes the path as a quoted and escaped string, which the script can use as a literal.
  page.html.replace(page.html.find("__PATH__"), 8, nlohmann::json((dir / "bench-1.bin").string()).dump());
  App app(bench::title_page_options("com.veltrane.brevan.bench.render", page, dir / "web"));
  shell::states().manage(std::make_shared<devices::RenderNodes>(true));
  app.set_invoke_handler(bench::file_commands_for(dir));

  const int status = bench::run_title_page(app, page, argv[0], print_report);
  std::error_code ec;
  fs::remove_all(dir, ec);
  // _Exit flushes no stdio buffers, so a report sent to a pipe or file would be lost without this.
  std::fflush(stdout);
  std::_Exit(status);
}
