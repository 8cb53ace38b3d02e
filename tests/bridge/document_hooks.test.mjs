import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { makePage, makeIpc, settle, plain, list, deferred, rejection } from "./harness.mjs";

function link(page, href, attrs = {}) {
  const a = page.win.document.createElement("a");
  if (href !== null) a.setAttribute("href", href);
  for (const [k, v] of Object.entries(attrs)) a.setAttribute(k, v);
  return a;
}

function inDocument(page, el) {
  page.win.document.body.appendChild(el);
  return el;
}

describe("links out", () => {
  const cases = [
    ["https://example.com/docs", "https://example.com/docs"],
    ["http://example.com:8080/a?b#c", "http://example.com:8080/a?b#c"],
    ["mailto:help@example.com", "mailto:help@example.com"],
    ["HTTPS://Example.COM", "https://example.com/"],
    ["/apps/oskelt/index.html", null],
    ["help.html", null],
    ["veltrane://localhost/x", null],
    ["javascript:alert(1)", null],
    ["ftp://example.com/f", null],
    ["file:///etc/passwd", null],
    ["http://[bad", null]
  ];
  for (const [href, out] of cases) {
    test("click on " + href, async () => {
      const page = makePage();
      const a = inDocument(page, link(page, href));
      const ev = page.win.document.fire("click", a);
      await settle();
      assert.equal(ev.defaultPrevented, out !== null);
      assert.deepEqual(page.ipc.named("vt_open_url").map((c) => c.args.url), out === null ? [] : [out]);
    });
  }

  test("a page served from an http origin keeps its own origin's links", async () => {
    const page = makePage();
    Object.assign(page.win.location, { href: "http://localhost:8080/hub/", origin: "http://localhost:8080",
      protocol: "http:", host: "localhost:8080" });
    for (const href of ["/apps/x/", "http://localhost:8080/a", "http://localhost:8081/a", "https://localhost:8080/a"]) {
      page.win.document.fire("click", inDocument(page, link(page, href)));
    }
    await settle();
    assert.deepEqual(page.ipc.named("vt_open_url").map((c) => c.args.url),
      ["http://localhost:8081/a", "https://localhost:8080/a"]);
  });

  test("a click inside a link, an already prevented click, and a download link", async () => {
    const page = makePage();
    const a = inDocument(page, link(page, "https://example.com/"));
    const span = a.appendChild(page.win.document.createElement("span"));
    const text = { nodeType: 3, parentNode: span, parentElement: span };
    assert.equal(page.win.document.fire("click", text).defaultPrevented, true);
    page.win.document.fire("click", a, { pageHandler: (ev) => ev.preventDefault() });
    const dl = inDocument(page, link(page, "https://example.com/f.zip", { download: "" }));
    assert.equal(page.win.document.fire("click", dl).defaultPrevented, false);
    await settle();
    assert.equal(page.ipc.named("vt_open_url").length, 1);
  });

  test("window.open sends outside addresses out and opens the rest; empty means about:blank", async () => {
    const page = makePage({ ipc: makeIpc(() => { throw "error: no opener"; }) });
    const w = page.win;
    assert.equal(w.open("https://example.com/", "_blank"), null);
    assert.deepEqual(plain(w.open("/apps/oskelt/index.html", "x", "width=400")),
      { opened: ["/apps/oskelt/index.html", "x", "width=400"] });
    w.open();
    w.open("");
    w.open(null, "named");
    await settle();
    assert.deepEqual(page.opened.map(plain), [
      ["/apps/oskelt/index.html", "x", "width=400"], ["about:blank"], ["about:blank"], ["about:blank", "named"]
    ]);
    assert.deepEqual(page.ipc.named("vt_open_url").map((c) => plain(c.args)), [{ url: "https://example.com/" }]);
  });

  test("hooks are put on a document once, again at DOMContentLoaded only when missing", () => {
    const page = makePage();
    const d = page.win.document;
    assert.equal(d.__vtLinksOut, true);
    assert.equal(d.__vtSaveDownloads, true);
    d.fire("DOMContentLoaded", d);
    assert.equal(d.listenersFor("click").length, 2);
    assert.equal(d.listenersFor("fullscreenchange").length, 1);
  });
});

describe("saved downloads", () => {
  function saving({ path = "/home/ana/plan.csv", dialog } = {}) {
    const ipc = makeIpc((cmd) => {
      if (cmd === "vt_save_dialog") return dialog ? dialog.promise : path;
      return null;
    });
    return makePage({ ipc });
  }

  test("a link made, clicked outside the document and revoked at once still saves the Blob", async () => {
    const page = saving();
    const w = page.win;
    const url = w.URL.createObjectURL(new Blob(["a,b\n1,2\n"]));
    const a = link(page, url, { download: "plan.csv" });
    a.click();
    w.URL.revokeObjectURL(url);
    await settle();
    assert.deepEqual(plain(page.ipc.named("vt_save_dialog")[0].args),
      { opts: { defaultPath: "plan.csv", filters: [], title: null } });
    const [write] = page.ipc.named("vt_write_file");
    assert.equal(Buffer.from(write.args).toString(), "a,b\n1,2\n");
    assert.equal(decodeURIComponent(write.options.headers["x-vt-path"]), "/home/ana/plan.csv");
    assert.deepEqual(page.fetched, []);
  });

  test("a click on such a link in the document is stopped and saved", async () => {
    const page = saving();
    const url = page.win.URL.createObjectURL(new Blob([new Uint8Array([1, 2, 3])]));
    const a = inDocument(page, link(page, url, { download: "" }));
    const span = a.appendChild(page.win.document.createElement("span"));
    const ev = page.win.document.fire("click", span);
    assert.equal(ev.defaultPrevented, true);
    await settle();
    assert.equal(page.ipc.named("vt_save_dialog")[0].args.opts.defaultPath, "download");
    assert.deepEqual(list(page.ipc.named("vt_write_file")[0].args), [1, 2, 3]);
  });

  test("data: addresses are fetched; a cancelled dialog writes nothing", async () => {
    const page = makePage({
      ipc: makeIpc((cmd) => (cmd === "vt_save_dialog" ? null : null)),
      fetch: async () => new Response("hello")
    });
    link(page, "DATA:text/plain,hello", { download: "h.txt" }).click();
    await settle();
    assert.deepEqual(page.fetched.map((f) => f.url), ["data:text/plain,hello"]);
    assert.equal(page.ipc.named("vt_save_dialog").length, 1);
    assert.equal(page.ipc.named("vt_write_file").length, 0);
  });

  test("other links keep their own click", async () => {
    const page = saving();
    const cases = [
      link(page, "https://example.com/f.zip", { download: "f.zip" }),
      link(page, "blob:veltrane://localhost/x"),
      link(page, "/report.pdf", { download: "" })
    ];
    for (const a of cases) inDocument(page, a).click();
    for (const a of cases) assert.equal(page.win.document.fire("click", a).defaultPrevented, false);
    await settle();
    assert.equal(page.ipc.named("vt_save_dialog").length, 0);
  });

  test("a revoked Blob is forgotten after 60 s", async () => {
    const page = saving();
    const w = page.win;
    const url = w.URL.createObjectURL(new Blob(["x"]));
    w.URL.revokeObjectURL(url);
    assert.deepEqual(page.revoked, [url]);
    await page.clock.advance(59999);
    link(page, url, { download: "a" }).click();
    await settle();
    assert.equal(page.fetched.length, 0);
    await page.clock.advance(1);
    link(page, url, { download: "b" }).click();
    await settle();
    // Too late: the page's own revoke has made the address unreadable, and
    // nothing is saved rather than an error page.
    assert.deepEqual(page.fetched.map((f) => f.url), [url]);
    assert.equal(page.ipc.named("vt_save_dialog").length, 1);
    assert.equal(page.ipc.named("vt_write_file").length, 1);
  });

  test("the Blob is held while the dialog is open", async () => {
    const dialog = deferred();
    const page = saving({ dialog });
    const url = page.win.URL.createObjectURL(new Blob(["slow"]));
    link(page, url, { download: "s.txt" }).click();
    page.win.URL.revokeObjectURL(url);
    await page.clock.advance(120000);
    dialog.resolve("/tmp/s.txt");
    await settle();
    assert.equal(Buffer.from(page.ipc.named("vt_write_file")[0].args).toString(), "slow");
  });
});

describe("full screen", () => {
  test("the window follows the page's element full screen", async () => {
    const page = makePage({ ipc: makeIpc(() => { throw "error: gone"; }) });
    const d = page.win.document;
    d.fullscreenElement = d.body;
    d.dispatchEvent({ type: "fullscreenchange" });
    d.fullscreenElement = null;
    d.dispatchEvent({ type: "fullscreenchange" });
    await settle();
    assert.deepEqual(page.ipc.named("vt_set_fullscreen").map((c) => plain(c.args)), [{ on: true }, { on: false }]);
  });

  function nativePage(isFull) {
    const ipc = makeIpc((cmd) => (cmd === "vt_is_fullscreen" ? isFull() : null));
    const page = makePage({ ipc, flags: { suite: true, live: true, nativeFullscreen: true }, runBridge: false });
    class PageElement extends page.dom.FakeElement {}
    class PageDocument extends page.dom.FakeDocument {}
    PageElement.prototype.requestFullscreen = function () { return "own:" + this.localName; };
    Object.defineProperty(PageDocument.prototype, "fullscreenElement", { configurable: true, get() { return null; } });
    page.win.Element = PageElement;
    page.win.Document = PageDocument;
    const d = page.win.document;
    Object.setPrototypeOf(d, PageDocument.prototype);
    Object.setPrototypeOf(d.documentElement, PageElement.prototype);
    Object.setPrototypeOf(d.body, PageElement.prototype);
    d.body.localName = "body";
    d.documentElement.ownerDocument = d;
    d.body.ownerDocument = d;
    delete d.fullscreenElement;
    const events = [];
    d.documentElement.dispatchEvent = (ev) => events.push(ev.type);
    page.runBridge();
    return { page, d, events };
  }

  test("native mode: the whole window, watched until it leaves", async () => {
    let full = false;
    const { page, d, events } = nativePage(() => full);
    assert.equal(d.fullscreenEnabled, true);
    assert.equal(d.body.requestFullscreen(), "own:body");
    const entering = d.documentElement.requestFullscreen();
    await page.clock.advance(150);
    full = true;
    await page.clock.advance(75);
    await entering;
    assert.equal(d.fullscreenElement, d.documentElement);
    assert.deepEqual(events, ["fullscreenchange"]);
    assert.deepEqual(page.ipc.named("vt_set_fullscreen").map((c) => plain(c.args)), [{ on: true }]);
    // The person leaves full screen some other way: the watch notices.
    full = false;
    await page.clock.advance(1000);
    assert.equal(d.fullscreenElement, null);
    assert.deepEqual(events, ["fullscreenchange", "fullscreenchange"]);
    const e = await rejection(d.exitFullscreen());
    assert.equal(e.message, "Not in full screen");
  });

  test("native mode: Escape leaves; a window that never goes full screen rejects", async () => {
    let full = true;
    const { page, d } = nativePage(() => full);
    await d.documentElement.requestFullscreen();
    page.winEvents.dispatchEvent({ type: "keydown", key: "Escape", shiftKey: true });
    assert.equal(d.fullscreenElement, d.documentElement);
    page.winEvents.dispatchEvent({ type: "keydown", key: "Escape" });
    await settle();
    assert.equal(d.fullscreenElement, null);
    assert.deepEqual(page.ipc.named("vt_set_fullscreen").map((c) => plain(c.args)), [{ on: true }, { on: false }]);
    full = false;
    const asks = page.ipc.named("vt_is_fullscreen").length;
    const entering = rejection(d.documentElement.requestFullscreen());
    await page.clock.advance(40 * 75);
    const e = await entering;
    assert.equal(e.constructor.name, "TypeError");
    assert.equal(e.message, "The window did not go full screen");
    assert.equal(page.ipc.named("vt_is_fullscreen").length - asks, 40);
  });
});

describe("tablet views", () => {
  function hubWithView() {
    const hubIpc = makeIpc((cmd, args) => {
      if (cmd === "vt_info") return { windowId: "main", app: "brevan" };
      if (cmd === "vt_live_session") return { ok: true };
      if (cmd === "vt_live_view_closed") throw "command vt_live_view_closed not found";
      return null;
    });
    const hub = makePage({
      ipc: hubIpc,
      flags: { suite: true, live: true, mobile: true },
      fetch: async (url) => new Response(null, { status: url.includes("/apps/oskelt/") ? 200 : 404 })
    });
    return { hub, hubIpc };
  }

  test("the hub checks the app and the search before it asks the site", async () => {
    const { hub } = hubWithView();
    const cases = [
      [{ app: "brevan" }, "unknown app"],
      [{ app: "Oskelt" }, "unknown app"],
      [{ app: "a".repeat(33) }, "unknown app"],
      [{ app: "oskelt", search: "x=1" }, "bad search"],
      [{ app: "oskelt", search: "?a#b" }, "bad search"],
      [{ app: "oskelt", search: "?a\\b" }, "bad search"],
      [{ app: "oskelt", search: "?" + "a".repeat(512) }, "bad search"],
      [{ app: "pardume" }, "unknown app pardume"]
    ];
    for (const [o, message] of cases) {
      const e = await rejection(hub.api.windows.open(o));
      assert.deepEqual([e.message, e.code], [message, "error"], JSON.stringify(o));
    }
    assert.deepEqual(hub.fetched.map((f) => [f.url, f.init.method]),
      [["veltrane://localhost/apps/pardume/index.html", "HEAD"]]);
  });

  test("a view is opened, shown, used by its page through the hub, and closed", async () => {
    const { hub, hubIpc } = hubWithView();
    const notices = [];
    hub.api.windows.onChange((n) => notices.push(plain(n)));
    const opened = await hub.api.windows.open({ app: "oskelt", search: "?doc=1", paths: ["/a.vtp"] });
    assert.deepEqual(plain(opened), { id: "app-oskelt-1" });
    assert.deepEqual(notices, [{ id: "app-oskelt-1", type: "opened" }, { id: "app-oskelt-1", type: "focus" }]);
    assert.equal(hub.win.history.pushed.length, 1);
    const layer = hub.win.document.body.children.find((c) => c.hasAttribute("data-vt-views"));
    assert.equal(layer.style.display, "block");
    assert.match(layer.style.cssText, /z-index:2147483600/);
    const frame = layer.children[0];
    assert.equal(frame.getAttribute("allow"), "fullscreen; clipboard-read; clipboard-write");
    assert.equal(frame.src, "veltrane://localhost/apps/oskelt/index.html?doc=1");

    // The view's own page runs the bridge inside the hub's page.
    const view = makePage({ flags: { suite: true, live: true, mobile: true }, withIpc: false, runBridge: false, top: hub });
    frame.contentWindow = view.win;
    view.runBridge();
    const api = view.api;
    assert.equal("links" in api, false);
    assert.deepEqual(plain(await api.info()), { windowId: "app-oskelt-1", app: "brevan" });
    assert.deepEqual(plain(await api.launchFiles()), ["/a.vtp"]);
    assert.deepEqual(plain(await api.launchFiles()), []);
    await api.live.session();
    await api.live.startFrom(new Uint8Array([1, 2]));
    const session = hubIpc.named("vt_live_session")[0];
    assert.deepEqual(plain(session.args), { view: "app-oskelt-1" });
    const start = hubIpc.named("vt_live_start_from")[0];
    assert.deepEqual(plain(start.args), { b64: "AQI=" });
    assert.deepEqual(plain(start.options), { headers: { "x-vt-view": "app-oskelt-1" } });
    await api.stat("/a.vtp");
    assert.deepEqual(plain(hubIpc.named("vt_stat")[0].args), { path: "/a.vtp" });
    const refused = await rejection(api.windows.open({ app: "oskelt" }));
    assert.deepEqual([refused.message, refused.code], ["not_allowed: only the hub opens windows", "not_allowed"]);

    // Account changes reach the view too.
    const statuses = [];
    api.account.onChange((s) => statuses.push(s.state));
    hub.win.__vtDesktopAccount({ state: "signed_out" });
    assert.deepEqual(statuses, ["signed_out"]);

    // Unsaved work keeps the view unless forced.
    view.win.document.createEvent = () => ({
      initEvent() {},
      defaultPrevented: false,
      returnValue: ""
    });
    view.win.dispatchEvent = (ev) => {
      ev.returnValue = "unsaved";
    };
    assert.equal(await hub.api.windows.close("app-oskelt-1"), false);
    const list = await hub.api.windows.list();
    assert.deepEqual(plain(list).map((w) => [w.id, w.app, w.focused]), [["main", "brevan", false], ["app-oskelt-1", "oskelt", true]]);
    assert.equal(await api.windows.closeSelf(), true);
    await settle();
    assert.deepEqual(notices.slice(2), [{ id: "main", type: "focus" }, { id: "app-oskelt-1", type: "closed" }]);
    assert.deepEqual(plain(hubIpc.named("vt_live_view_closed")[0].args), { view: "app-oskelt-1" });
    assert.equal(layer.children.length, 0);
    assert.equal(layer.style.display, "none");
    const e = await rejection(hub.api.windows.focus("app-oskelt-1"));
    assert.equal(e.message, "unknown window");
  });

  test("tablet documents: window.open never opens; outside links still go out", async () => {
    const { hub } = hubWithView();
    assert.equal(hub.win.open("/apps/oskelt/index.html"), null);
    assert.equal(hub.win.open("https://example.com/"), null);
    await settle();
    assert.deepEqual(hub.opened, []);
    assert.equal(hub.ipc.named("vt_open_url").length, 1);
    assert.equal(hub.win.document.__vtHooked, true);
    assert.equal(typeof hub.win.__vtDocHooks, "function");
    assert.equal(typeof hub.win.__vtViews, "object");
  });

  test("a frame the hub did not make as a view gets nothing", () => {
    const { hub } = hubWithView();
    const stray = makePage({ flags: { suite: true, live: true, mobile: true }, withIpc: false, top: hub });
    assert.equal(stray.win.veltraneDesktop, undefined);
  });
});
