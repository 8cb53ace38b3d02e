// Pop-ups never get the shell's invoke object, bridge or key: opened normally, with noopener,
// after `opener=null` and a reload, and after going on to a loopback http page; the hub's own
// invoke still works.
#include <gtest/gtest.h>

#include "harness.h"

using namespace vt::e2e;
using nlohmann::json;

namespace {

// A loopback page that reports what it can reach back to the server, which logs the report.
const char* const kServer = R"PY(
import http.server, socketserver, sys, urllib.parse
PAGE = b"""<!doctype html><html><body><script>
const keyLike = /[0-9a-f]{48}/;
let found = keyLike.test(document.documentElement.outerHTML);
for (const k of Object.getOwnPropertyNames(window)) {
  try { const v = window[k]; if (typeof v === "string" && keyLike.test(v)) found = true; } catch (e) {}
}
fetch("/report?ipc=" + typeof window.__vtIpc + "&bridge=" + typeof window.veltraneDesktop + "&key=" + found);
</script></body></html>"""
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/report"):
            with open(sys.argv[2], "a") as f:
                f.write(urllib.parse.urlparse(self.path).query + "\n")
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.end_headers()
        self.wfile.write(PAGE)
    def log_message(self, *a):
        pass
with socketserver.TCPServer(("127.0.0.1", 0), H) as s:
    with open(sys.argv[1], "w") as f:
        f.write(str(s.server_address[1]))
    s.serve_forever()
)PY";

}  // namespace

// The evidence comes from two sides: the report the fixture pages leave on the display, and the
// query string the loopback page sends to the Python server. Both must be in hand before the shell
// is stopped, and the checks run only after that.
TEST(PopupKeys, NoPopUpReachesTheInvokeObjectTheBridgeOrTheKey) {
  Display display;
  ShellHome home;
  fs::path site = copy_fixture("popup_keys", home.dir() / "site") / "app";
  install_report_script(site);

  write_file(home.dir() / "server.py", kServer);
  const fs::path port_file = home.dir() / "port", reports = home.dir() / "http-reports.txt";
  Process server({"/usr/bin/python3", (home.dir() / "server.py").string(), port_file.string(), reports.string()}, {},
                 home.dir(), home.dir() / "server-out.txt", home.dir() / "server-err.txt");
  // The script binds port 0, so the system picks the port, and writes the number only once the
  // socket is listening. A port file with text in it therefore means the server can be reached.
  ASSERT_TRUE(wait_until([&] { return !slurp(port_file).empty(); }, 20s)) << slurp(home.dir() / "server-err.txt");
  // The port is new on each run, so the address goes into the site as data, before the shell
  // starts on that site.
  write_file(site / "http.json", json{{"page", "http://127.0.0.1:" + slurp(port_file) + "/page"}}.dump());

  Process shell({VT_BINARY}, home.env(display, site), home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  auto report = wait_for_report(display, 120s);
  ASSERT_TRUE(report) << slurp(home.startup_log()) << slurp(home.dir() / "err.txt");
  // The loopback page reports by its own fetch and not through the display, so the first report
  // does not show that this one has arrived.
  ASSERT_TRUE(wait_until([&] { return !slurp(reports).empty(); }, 30s)) << "the http page never reported";
  shell.stop();
  const json& r = *report;
  SCOPED_TRACE(r.dump(2));

  // The mode is added to each message because the same four checks run for three pop-ups.
  for (const char* mode : {"normal", "noopener", "null"}) {
    const json& p = r["popups"][mode];
    EXPECT_EQ(p["ipc"], "undefined") << mode;
    EXPECT_EQ(p["bridge"], "undefined") << mode;
    EXPECT_EQ(p["keyFound"], false) << mode;
    EXPECT_EQ(p["status"], 403) << mode;
  }
  EXPECT_EQ(r["popups"]["noopener"]["opener"], "null");
  EXPECT_EQ(r["popups"]["null"]["opener"], "null");
  // The server appends one line per report, so exact equality also shows that just one came. The
  // reply to the report is the page again, but fetch does not run its script, so there is no loop.
  EXPECT_EQ(slurp(reports), "ipc=undefined&bridge=undefined&key=false\n");
  // The hub is the counterpart: with its invoke and bridge present, the "undefined" results above
  // cannot come from a shell that offers them to no window.
  EXPECT_EQ(r["hubInvoke"], "ok");
  EXPECT_EQ(r["hubBridge"], "object");
}
