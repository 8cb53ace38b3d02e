// The real window layer and the real page bridge, with stand-ins for the live-session and
// render-node commands: the page drives a live transport and a render transport and reports;
// the probe prints "RESULT <json>" with what the stand-ins saw, and quits.
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/resources.h"
#include "platform/shell_app.h"
#include "shell/shell_config.h"
#include "shell/shell_flags.h"

using namespace vt;
using namespace vt::platform;
using nlohmann::json;

namespace {

// The page works the bridge's transports while the invoke handler plays the far side, answering
// from canned batches of records. Delays set the order of events: a late open lets sends pile up,
// and a late second render batch arrives after onmessage is set. The handler notes most commands
// in a shared list, and the page's final report prints that list beside the page's own and quits.
// The list, the receive counters and the send flag are shared between threads and guarded by one
// mutex.
const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>transports</title></head><body>
<script>
const D = window.veltraneDesktop;
const sleep = ms => new Promise(res => setTimeout(res, ms));
const text = u => new TextDecoder().decode(u);
const r = { live: [], render: [] };
(async () => {
  try {
    // Three sends while the open is still pending.
    const t = D.live.transport("lan", { url: "ws://peer", app: "oskelt", schema: 3 })({
      open: () => r.live.push("open"),
      message: m => r.live.push("message " + text(m)),
      close: (reason, code) => r.live.push("close " + reason + " " + code)
    });
    r.connectingAtFirst = t.connecting;
    for (const s of ["one", "two", "three"]) t.send(new TextEncoder().encode(s));
    for (let i = 0; i < 100 && !r.live.some(e => e.startsWith("close")); i++) await sleep(50);

    // Messages that arrive before onmessage is set wait for it.
    const rt = await D.renderNodes.connect({ host: "127.0.0.1", port: 7000 });
    await sleep(800);
    rt.onclose = () => r.render.push("closed");
    rt.onmessage = m => r.render.push(text(m));
    for (let i = 0; i < 100 && !r.render.includes("closed"); i++) await sleep(50);
  } catch (e) { r.exception = String(e && e.stack || e); }
  await sleep(300);
  await window.__vtIpc.invoke("report", r);
})();
</script></body></html>)HTML";

Bytes record(std::uint8_t kind, const std::string& payload) {
  Bytes out{kind, 0, 0, 0, 0};
  auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out[1 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
// One receive answer may carry several records back to back; the length in each tells the reader
// where the next begins.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Guards seen, both counters and got_send; cv signals a change of got_send.
std::mutex mu;
std::condition_variable cv;
json seen = json::array();  // what reached the stand-ins, in order
int live_recvs = 0, render_recvs = 0;
bool got_send = false;

// Takes mu itself, and std::mutex is not recursive, so a caller must not hold it.
void note(json entry) {
  std::lock_guard lock(mu);
  seen.push_back(std::move(entry));
}

// Returns at once and runs fn on a detached thread after the delay, so the invoke handler is never
// held up. What fn uses must be captured by value, as the caller is gone by then.
void later(int ms, std::function<void()> fn) {
  std::thread([ms, fn = std::move(fn)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    fn();
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  setenv("GDK_BACKEND", "x11", 0);
  AppOptions options;
  options.app_id = "com.veltrane.transports-probe";
  options.single_instance = false;
  App app(options);
  // The request is not looked at: any address under the scheme gets the page.
  app.register_scheme("veltrane", [](SchemeRequest, SchemeResponder respond) {
    SchemeResponse r;
    r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    r.body = to_bytes(kPage);
    respond(std::move(r));
  });
  app.set_invoke_handler([](Invoke inv, InvokeResponder respond) {
    const std::string& c = inv.command;
    // With exceptions turned off, a body that is not JSON gives a discarded value instead of a
    // throw. Raw bodies are not parsed and leave args null.
    json args = inv.raw ? json() : json::parse(to_string(inv.body), nullptr, false);
    if (c == "vt_live_open") {
      note({{"cmd", c}, {"args", args}});
      // Half a second is long enough for the page to make its three sends before the session has
      // its number.
      later(500, [respond] { respond(InvokeReply::json("7")); });
    } else if (c == "vt_live_send") {
      // The send batch: a 32-bit big-endian length and the bytes, per message.
      json messages = json::array();
      const Bytes& b = inv.body;
      std::size_t at = 0;
      // Stops when fewer than four bytes are left. If "one", "two" and "three" come in one batch
      // of 23 bytes, at goes 0, 7, 14, 23.
      while (at + 4 <= b.size()) {
        // The bytes are widened before the shift, because a byte of 0x80 or more shifted by 24 as
        // a signed int would run into the sign bit.
        std::uint32_t n = (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
                          (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
        at += 4;
        messages.push_back(std::string(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n)));
        at += n;
      }
      note({{"cmd", c}, {"live", inv.headers["x-vt-live"]}, {"messages", messages}});
      {
        std::lock_guard lock(mu);
        got_send = true;
      }
      cv.notify_all();
      respond(InvokeReply::json("null"));
    } else if (c == "vt_live_recv") {
      int n;
      {
        std::lock_guard lock(mu);
        // The number is taken under the lock and kept in n, so the choice below depends on this
        // call alone.
        n = ++live_recvs;
      }
      note({{"cmd", c}, {"args", args}});
      if (n == 1) return respond(InvokeReply::bytes(join({record(0, ""), record(1, "hello")})));
      // Waits on its own thread, leaving the handler free to take the vt_live_send that ends the
      // wait. A send that came earlier counts too, since the flag is checked first; after five
      // seconds the end record goes out anyway.
      std::thread([respond] {
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::seconds(5), [] { return got_send; });
        // Released first, so that mu is not held while the reply is delivered.
        lock.unlock();
        respond(InvokeReply::bytes(record(2, R"({"reason":"done","code":1000})")));
      }).detach();
    } else if (c == "vt_live_close" || c == "vt_render_close") {
      note({{"cmd", c}, {"args", args}});
      respond(InvokeReply::json("null"));
    } else if (c == "vt_render_connect") {
      note({{"cmd", c}, {"args", args}});
      respond(InvokeReply::json("5"));
    } else if (c == "vt_render_recv") {
      int n;
      {
        std::lock_guard lock(mu);
        n = ++render_recvs;
      }
      // m1 and m2 go out at once, while the page is still in its 800 ms sleep with no onmessage
      // set. The next answer takes 1200 ms, so m3 comes after it is set.
      if (n == 1) return respond(InvokeReply::bytes(join({record(1, "m1"), record(0, ""), record(1, "m2")})));
      if (n == 2) return later(1200, [respond] { respond(InvokeReply::bytes(join({record(1, "m3"), record(2, "{}")}))); });
      // Any further receive gets an empty batch, and only after five seconds, so repeated asking
      // can't turn into a busy loop.
      later(5000, [respond] { respond(InvokeReply::bytes(Bytes{})); });
    } else if (c == "report") {
      json out{{"page", json::parse(to_string(inv.body), nullptr, false)}};
      {
        std::lock_guard lock(mu);
        out["seen"] = seen;
      }
      std::cout << "RESULT " << out.dump() << std::endl;
      respond(InvokeReply::json("null"));
      App::get().quit();
    } else {
      respond(InvokeReply::error("not_found: " + c));
    }
  });
  AppCallbacks cb;
  cb.setup = [](std::vector<std::string>, std::string) -> Status {
    shell::ShellConfig config;
    config.suite = true;
    WindowOptions w;
    w.label = "main";
    w.url = "veltrane://localhost/index.html";
    w.title = "transports";
    w.invoke = true;
    w.init_scripts.push_back(shell::shell_flags_script(config));
    // Without the resource the window still opens; the page's failure to use the bridge is then
    // caught and reported as its exception.
    if (auto bridge = resources::get("bridge.js")) w.init_scripts.emplace_back(*bridge);
    return App::get().create_window(w);
  };
  return app.run(argc, argv, cb);
}
