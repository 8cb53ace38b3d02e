// Drives the window layer with a test handler: the page checks each facility and reports
// through an invoke; the probe prints "RESULT <json>" and quits.
#include <chrono>
#include <cstdio>
#include <future>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/thread_name.h"
#include "platform/dialogs.h"
#include "platform/shell_app.h"
#include "shell/process_start.h"
#include "shell/start_log.h"

using namespace vt;
using namespace vt::platform;

namespace {

// Puts the scheme handler, the invoke channel, the init script and eval to use in one window, with
// the page gathering what it sees into a single result. main registers the scheme, the load hook,
// the invoke handler and the callbacks before app.run takes over. The page can't finish until the
// load hook has run its script, since that sets __evalled and posts the key to the frame whose
// answer the page awaits. VT_PROBE_MODE picks other runs: "message" asks boxes from a worker
// thread, and "crash-thread" opens a blank window and throws on a worker thread.
const char* kPage = R"HTML(<!doctype html><html><head><title>probe</title></head><body>
<iframe id="f" src="veltrane://other/frame.html"></iframe>
<script>
const result = {};
result.initTop = window.__probeInit === true;
result.invokeObject = typeof window.__vtIpc;
const frameInfo = new Promise(resolve => {
  window.addEventListener("message", e => { if (e.data && e.data.frame) resolve(e.data); });
});
(async () => {
  try {
    result.json = await window.__vtIpc.invoke("echo", {a: 1, s: "x\u00e9"});
    const big = new Uint8Array(1 << 20);
    for (let i = 0; i < big.length; i++) big[i] = (i * 7 + (i >> 11)) & 255;
    const back = new Uint8Array(await window.__vtIpc.invoke("bytes", big));
    let same = back.length === big.length;
    for (let i = 0; same && i < big.length; i++) same = back[i] === ((big[i] ^ 0x5a) & 255);
    result.bytesRoundTrip = same;
    try { await window.__vtIpc.invoke("fail", {}); } catch (e) { result.error = e; }
    const nokey = await fetch("veltrane-ipc://localhost/count", {method: "POST", headers: {"content-type": "application/json"}, body: "{}"});
    result.noKeyStatus = nokey.status;
    const f = await frameInfo;
    result.frame = f;
    const missing = await fetch("/no/such/file.txt");
    result.missingStatus = missing.status;
    result.missingBody = await missing.text();
    result.missingType = missing.headers.get("content-type");
    for (let i = 0; i < 100 && window.__evalled !== 42; i++) await new Promise(r => setTimeout(r, 50));
    result.evalled = window.__evalled === 42;
    result.handlerCalls = await window.__vtIpc.invoke("calls", {});
  } catch (e) { result.exception = String(e); }
  await window.__vtIpc.invoke("report", result);
})();
</script></body></html>)HTML";

// A frame on another origin: no init script, and a call with the right key is still refused.
const char* kFrame = R"HTML(<!doctype html><html><body><script>
window.addEventListener("message", async e => {
  const info = {frame: true, initInFrame: window.__probeInit === true, invokeInFrame: typeof window.__vtIpc};
  try {
    const r = await fetch("veltrane-ipc://localhost/count", {method: "POST",
      headers: {"content-type": "application/json", "x-vt-key": e.data.key}, body: "{}"});
    info.crossOriginStatus = r.status;
  } catch (err) { info.crossOriginStatus = "blocked"; }
  parent.postMessage(info, "*");
});
</script></body></html>)HTML";

// With both count requests refused before they get here, the page's "calls" invoke answers 4:
// echo, bytes, fail and itself. A higher number means that a refused request reached the handler
// after all.
int g_calls = 0;  // invokes that reached the handler (main thread only)

// Mode "message": message boxes asked from a worker thread, one after another; each is
// announced by "ASK <n>" and its answer printed as "ANSWER <n> <index or none>".
std::promise<void> g_boxes_done;

void ask_message_boxes() {
  std::vector<MessageDialog> boxes;
  // Names a window that this probe never creates, so the box has to cope with a parent that can't
  // be found.
  boxes.push_back({"Gone parent", "x", MessageKind::Info, {"_OK"}, 0, "no-such-window"});
  // The quotes and the %s %n have to show as plain text. Used as a printf format, they would read
  // arguments that were never passed.
  boxes.push_back({"Box one", "The add-on \"A\" wants %s %n to run.", MessageKind::Info,
                   {"_Allow", "_Don't allow"}, 1, ""});
  boxes.push_back({"Box two", "Update?", MessageKind::Question, {"_Update", "Not now"}, 0, ""});
  boxes.push_back({"Box three", "Connect?", MessageKind::Warning, {"Connect", "Cancel"}, 0, "main"});
  boxes.push_back({"Box four", "Left open", MessageKind::Info, {"_OK"}, 0, ""});
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    // std::endl flushes, so whoever reads the output sees the announcement before the call below
    // waits for an answer.
    std::cout << "ASK " << i << std::endl;
    auto answer = run_message_dialog(boxes[i]);
    std::cout << "ANSWER " << i << " " << (answer ? std::to_string(*answer) : "none") << std::endl;
  }
  // Ends the wait in exit_requested. It may run once only, because a second set_value on the same
  // promise throws.
  g_boxes_done.set_value();
}

}  // namespace

int main(int argc, char** argv) {
  mark_main_thread();
  startlog::log_stage("run: begin");
  shell::install_panic_hooks();
  const char* mode_env = std::getenv("VT_PROBE_MODE");
  std::string mode = mode_env ? mode_env : "layer";
  // The last argument, 0, keeps a GDK_BACKEND that the caller has already set. This has to come
  // before the app is built, while GDK has yet to read it.
  setenv("GDK_BACKEND", "x11", 0);
  AppOptions options;
  options.app_id = "com.veltrane.probe";
  App app(options);
  app.register_scheme("veltrane", [](SchemeRequest req, SchemeResponder respond) {
    // Request and responder are captured by value because the handler returns at once and the
    // detached thread outlives it.
    std::thread([req, respond] {
      SchemeResponse r;
      bool other = req.uri.starts_with("veltrane://other/");
      if (req.path == "/index.html" && !other) {
        r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
        r.body = to_bytes(kPage);
      } else if (req.path == "/frame.html" && other) {
        r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
        r.body = to_bytes(kFrame);
      } else {
        // The page fetches /no/such/file.txt and reports this status, the body and the content
        // type, so all three are visible in the result.
        r.status = 404;
        r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
        r.body = to_bytes("Not found");
      }
      respond(std::move(r));
    }).detach();
  });
  Hooks hooks;
  hooks.on_load = [](const std::string& label, LoadEvent e) {
    // The script looks up the iframe by its id, so it has to wait until the document has loaded.
    if (e != LoadEvent::Finished) return;
    // Hand the frame the window's own key, so that only the origin check can refuse it.
    App::get().eval(label, "window.__evalled = 42; document.getElementById('f').contentWindow.postMessage({key: '" +
                               App::get().invoke_key_for_tests(label) + "'}, '*');");
  };
  app.set_hooks(hooks);
  app.set_invoke_handler([mode](Invoke inv, InvokeResponder respond) {
    // Counted before the command is looked at, so a "count" request that got through would show in
    // the number although no branch below knows that command.
    ++g_calls;
    if (inv.command == "echo") return respond(InvokeReply::json(to_string(inv.body)));
    if (inv.command == "bytes") {
      std::thread([inv = std::move(inv), respond] {  // answered late, from another thread
        // Inside this lambda inv is const, so the flip works on a copy. The page's byte 1 is 0x07
        // and goes back as 0x5d, which the page checks by applying the same XOR to its own array.
        Bytes out = inv.body;
        for (auto& b : out) b ^= 0x5a;
        respond(InvokeReply::bytes(std::move(out)));
      }).detach();
      return;
    }
    if (inv.command == "fail") return respond(InvokeReply::error("not_allowed: refused on purpose"));
    if (inv.command == "calls") return respond(InvokeReply::json(std::to_string(g_calls)));
    if (inv.command == "key") return respond(InvokeReply::json("null"));
    if (inv.command == "report") {
      std::cout << "RESULT " << to_string(inv.body) << std::endl;
      // The reply is given before quit is asked for, so the page's last invoke is answered too.
      respond(InvokeReply::json("null"));
      if (mode == "layer") App::get().quit();
      return;
    }
    respond(InvokeReply::error("command " + inv.command + " not found"));
  });
  AppCallbacks cb;
  cb.setup = [](std::vector<std::string> args, std::string cwd) -> Status {
    nlohmann::json first{{"args", args}, {"cwd", cwd}};
    std::cout << "FIRST " << first.dump() << std::endl;
    WindowOptions w;
    w.label = "main";
    w.url = "veltrane://localhost/index.html";
    w.title = "probe";
    w.invoke = true;
    // The page reports this flag as initTop and the frame as initInFrame, which shows where init
    // scripts run.
    w.init_scripts = {"window.__probeInit = true;"};
    return App::get().create_window(w);
  };
  cb.second_start = [](std::vector<std::string> argv_list, std::string cwd) {
    nlohmann::json second{{"argv", argv_list}, {"cwd", cwd}};
    std::cout << "SECOND " << second.dump() << std::endl;
  };
  cb.loop_ready = [mode] {
    std::cout << "READY" << std::endl;
    // The boxes are asked on a detached thread so that this callback returns and the main loop
    // stays free to show them.
    if (mode == "message") std::thread(ask_message_boxes).detach();
    if (mode == "crash-thread") {
      // An exception that leaves a thread's function calls std::terminate, so this ends the whole
      // process and not just the thread.
      std::thread([] {
        set_thread_name("vt-doomed");
        throw std::runtime_error("deliberate failure on a worker thread");
      }).detach();
    }
  };
  // The wait is limited to five seconds, so a box that never returns can't hold up the exit. When
  // all the boxes are already answered, the future is ready and the wait ends at once.
  cb.exit_requested = [mode] {
    // A box still open answers as closed; let its asker print that before the end.
    if (mode == "message") g_boxes_done.get_future().wait_for(std::chrono::seconds(5));
    std::cout << "EXIT" << std::endl;
  };
  if (mode == "crash-thread") {
    // Replaces the setup above, so this mode prints no FIRST line and has no page to send a
    // report. The log file is opened before the window is made.
    cb.setup = [](std::vector<std::string>, std::string) -> Status {
      startlog::open_file(shell::app_data_path("startup.log"));
      WindowOptions w;
      w.label = "main";
      w.url = "about:blank";
      return App::get().create_window(w);
    };
  }
  return app.run(argc, argv, cb);
}
