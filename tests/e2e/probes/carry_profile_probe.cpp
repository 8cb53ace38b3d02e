// Makes a web profile the way a former separate app (or the suite itself) left it: a window
// with its own web context on VT_PROBE_DATA_DIR, at the shell's origin, whose page stores
// local-storage items and IndexedDB records. VT_PROBE_MODE picks what is stored: "former" (a
// former app's data, values of every tagged kind) or "hub" (what the suite already has). The
// probe prints "RESULT <json>" from the page and quits once the storage is on disk.
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "platform/shell_app.h"

using namespace vt;
using namespace vt::platform;

namespace {

// Fills a web view's local storage and IndexedDB, then reports what the page can see there. main
// puts one of two seed() scripts into a page template, serves the page from memory on a custom
// scheme and opens one window on the chosen data directory. The page awaits seed(), lists its keys
// and databases, and sends them through the invoke bridge as "report". That invoke also drives the
// shutdown: print, answer, destroy the window, pause, quit.
const char* kFormer = R"JS(
async function seed() {
  localStorage.setItem("recent", JSON.stringify(["/old/a.vtd"]));
  localStorage.setItem("shared", "from the former app");
  localStorage.setItem("$dollar", "a key beginning with a dollar");
  await openWith("oskelt-work", 3, db => {
    const drafts = db.createObjectStore("drafts", {keyPath: "id"});
    drafts.createIndex("byName", "name", {unique: false});
    db.createObjectStore("loose");
  }, async db => {
    const tx = db.transaction(["drafts", "loose"], "readwrite");
    const drafts = tx.objectStore("drafts");
    drafts.put({id: 1, name: "the former app's first draft"});
    drafts.put({
      id: 2,
      name: "kinds",
      when: new Map([["made", new Date(1000)], ["saved", new Date(2000)]]),
      blob: new Blob(["hello"], {type: "text/plain"}),
      file: new File(["file body"], "plan.txt", {type: "text/plain", lastModified: 5}),
      floats: new Float32Array([1.5, 2.5]),
      view: new DataView(new Uint8Array([1, 2, 3]).buffer),
      buffer: new Uint8Array([9, 8]).buffer,
      nan: NaN,
      minusInf: -Infinity,
      big: 12345678901234567890n,
      "$weird": "dollar key",
      nested: {"$$two": 2},
      set: new Set([1, "a"]),
      undef: undefined,
    });
    const loose = tx.objectStore("loose");
    loose.put("loose value", "k1");
    loose.put({x: 1}, [1, "a"]);
    await done(tx);
  });
  await openWith("oskelt-prefs", 1, db => {
    db.createObjectStore("prefs", {autoIncrement: true});
  }, async db => {
    const tx = db.transaction("prefs", "readwrite");
    tx.objectStore("prefs").put("units: mm");
    await done(tx);
  });
  await openWith("veltrane-handoff", 1, db => db.createObjectStore("h"), async db => {
    const tx = db.transaction("h", "readwrite");
    tx.objectStore("h").put("never carried", "x");
    await done(tx);
  });
}
)JS";

// Collides with the former data on purpose-made points: the same "shared" key, the same
// "oskelt-work" database at version 5 instead of 3, and a "drafts" record with the same id 1 but
// another name. It has neither the "byName" index nor the "loose" store.
const char* kHub = R"JS(
async function seed() {
  localStorage.setItem("shared", "the suite's own");
  await openWith("oskelt-work", 5, db => {
    db.createObjectStore("drafts", {keyPath: "id"});
  }, async db => {
    const tx = db.transaction("drafts", "readwrite");
    tx.objectStore("drafts").put({id: 1, name: "the suite's own draft"});
    await done(tx);
  });
}
)JS";

// The seed script lands in the same script element as done() and openWith(), which it calls.
// openWith() resolves only after use() has finished and the connection is closed. IndexedDB runs
// the upgrade step only when the stored version is lower than the one asked for, so a second run
// on the same directory creates no stores. A failing seed() still sends a report, with "exception"
// in it, so the probe can end.
const char* kPage = R"HTML(<!doctype html><html><head><title>seed</title></head><body><script>
function done(tx) {
  return new Promise((resolve, reject) => {
    tx.oncomplete = resolve;
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error);
  });
}
function openWith(name, version, upgrade, use) {
  return new Promise((resolve, reject) => {
    const r = indexedDB.open(name, version);
    r.onupgradeneeded = () => upgrade(r.result);
    r.onerror = () => reject(r.error);
    r.onsuccess = async () => {
      try { await use(r.result); r.result.close(); resolve(); } catch (e) { reject(e); }
    };
  });
}
SEED
(async () => {
  const out = {};
  try {
    await seed();
    out.keys = Object.keys(localStorage).sort();
    out.dbs = (await indexedDB.databases()).map(d => d.name + "@" + d.version).sort();
  } catch (e) {
    out.exception = String(e && e.stack || e);
  }
  // Local storage reaches the disk a little after the write.
  setTimeout(() => window.__vtIpc.invoke("report", out), 1500);
})();
</script></body></html>)HTML";

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("VT_PROBE_DATA_DIR");
  const char* mode_env = std::getenv("VT_PROBE_MODE");
  // Checked before the pointer becomes a std::string below, which must not be built from null.
  if (!dir) {
    std::cerr << "VT_PROBE_DATA_DIR is not set" << std::endl;
    return 2;
  }
  std::string mode = mode_env ? mode_env : "former";
  std::string page = kPage;
  // The search is case-sensitive, so it passes over the lower-case "seed" in the title and stops
  // at the placeholder, whose length is 4. Any mode other than "hub" gets the former app's data.
  page.replace(page.find("SEED"), 4, mode == "hub" ? kHub : kFormer);
  std::string data_dir = dir;

  // The final 0 keeps a GDK_BACKEND that the caller has already set. This comes before the App is
  // built so that the choice is in place when the toolkit starts.
  setenv("GDK_BACKEND", "x11", 0);
  AppOptions options;
  options.app_id = "com.veltrane.carryprobe";
  options.single_instance = false;
  App app(options);
  app.register_scheme("veltrane", [page](SchemeRequest req, SchemeResponder respond) {
    SchemeResponse r;
    // Both the origin and the path must match; any other request gets the 404 below.
    if (req.uri.starts_with("veltrane://localhost/") && req.path == "/seed.html") {
      r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
      r.body = to_bytes(page);
    } else {
      r.status = 404;
      r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
      r.body = to_bytes("Not found");
    }
    respond(std::move(r));
  });
  app.set_invoke_handler([](Invoke inv, InvokeResponder respond) {
    if (inv.command != "report") return respond(InvokeReply::error("command " + inv.command + " not found"));
    // std::endl flushes, so a test reading through a pipe has the line before the shutdown starts.
    std::cout << "RESULT " << to_string(inv.body) << std::endl;
    // The answer goes out while the window still exists; the destruction is posted, so it runs
    // after this handler instead of inside it.
    respond(InvokeReply::json("null"));
    // Closing the window ends its web context, which writes what it still holds; then quit.
    App::post([] { App::get().destroy_window("seed"); });
    // The pause is on its own thread so that the main loop keeps running and can finish closing
    // the window; quit() is then posted back to that loop.
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      App::post([] { App::get().quit(); });
    }).detach();
  });
  AppCallbacks cb;
  cb.setup = [data_dir](std::vector<std::string>, std::string) -> Status {
    WindowOptions w;
    // The report handler destroys the window by this same label, so the two must stay equal.
    w.label = "seed";
    w.url = "veltrane://localhost/seed.html";
    w.title = "seed";
    w.invoke = true;
    w.data_dir = data_dir;
    return App::get().create_window(w);
  };
  // Passes on at most the program name, so the shell sees none of the probe's own arguments.
  return app.run(argc > 0 ? 1 : 0, argv, cb);
}
