import { test, describe } from "node:test";
import assert from "node:assert/strict";
import {
  makePage, makeIpc, rejection, bytes, responseFrame, plain, list, settle, deferred
} from "./harness.mjs";

const ALL = [
  "account", "cloud", "machines", "ask", "plc", "liveNet", "links", "windows", "control", "connect", "live",
  "renderNodes", "engines", "startLog", "popups", "sync", "devices", "printers", "scanners", "updates"
];

function namespaces(api) {
  return ALL.filter((n) => Object.prototype.hasOwnProperty.call(api, n));
}

function without(...names) {
  return ALL.filter((n) => !names.includes(n));
}

describe("flag removals", () => {
  const cases = [
    {
      name: "everything on",
      flags: { account: true, suite: true, live: true },
      present: ALL,
      bridge: true,
      signIn: true
    },
    {
      name: "not the suite",
      flags: { account: true, suite: false, live: true },
      present: without("windows", "control", "links", "renderNodes", "devices", "live"),
      bridge: false
    },
    {
      name: "sign-in off in the suite",
      flags: { account: false, suite: true, live: true },
      present: without("account", "cloud"),
      bridge: true,
      signIn: false
    },
    {
      name: "live off",
      flags: { account: true, suite: true, live: false },
      present: without("renderNodes", "scanners", "live"),
      bridge: true
    },
    {
      name: "tablet hub",
      flags: { account: true, suite: true, live: true, mobile: true },
      present: without("updates", "printers", "control", "renderNodes", "scanners", "liveNet", "engines", "sync",
        "popups", "devices"),
      bridge: false,
      signIn: true
    },
    {
      name: "tablet without sign-in",
      flags: { account: false, suite: true, live: true, mobile: true },
      present: without("updates", "printers", "control", "renderNodes", "scanners", "liveNet", "engines", "sync",
        "popups", "devices", "account", "cloud"),
      bridge: false,
      signIn: false
    }
  ];
  for (const c of cases) {
    test(c.name, () => {
      const page = makePage({ flags: c.flags });
      const api = page.api;
      assert.deepEqual(namespaces(api), c.present);
      assert.equal(page.win.vtBrevanBridge !== undefined, c.bridge);
      if (c.signIn !== undefined) {
        assert.equal("signIn" in api.live, c.signIn);
        assert.equal(typeof api.live.transport, "function");
        assert.ok(Object.isFrozen(api.live));
      }
    });
  }

  test("flags that are not exactly true or false count as missing", () => {
    // Strings are not booleans: suite and live are off, account stays on.
    const page = makePage({ flags: null });
    page.run('window.__vtShellFlags={account:"false",suite:"true",live:1,mobile:"true"}');
    page.runBridge();
    assert.deepEqual(namespaces(page.api),
      without("windows", "control", "links", "renderNodes", "devices", "live", "scanners"));
    assert.equal(page.win.vtBrevanBridge, undefined);
  });

  test("no flags at all gives the computer API of a single-app build", () => {
    const page = makePage({ flags: null });
    assert.deepEqual(namespaces(page.api),
      without("windows", "control", "links", "renderNodes", "devices", "live", "scanners"));
  });
});

describe("installation", () => {
  test("globals and their property shapes", () => {
    const page = makePage();
    const w = page.win;
    assert.equal(page.api.version, 1);
    assert.ok(Object.isFrozen(page.api));
    for (const n of namespaces(page.api)) assert.ok(Object.isFrozen(page.api[n]), n);
    const api = Object.getOwnPropertyDescriptor(w, "veltraneDesktop");
    assert.deepEqual([api.enumerable, api.writable, api.configurable], [true, false, false]);
    const bridge = Object.getOwnPropertyDescriptor(w, "vtBrevanBridge");
    assert.deepEqual([bridge.enumerable, bridge.writable, bridge.configurable], [true, false, false]);
    assert.ok(Object.isFrozen(w.vtBrevanBridge));
    for (const hook of ["__vtDesktopOpen", "__vtDesktopAccount", "__vtDesktopWindows", "__vtDesktopControl",
      "__vtDesktopLink", "__vtDesktopApp"]) {
      const d = Object.getOwnPropertyDescriptor(w, hook);
      assert.equal(typeof d.value, "function", hook);
      assert.deepEqual([d.enumerable, d.writable, d.configurable], [false, false, false], hook);
    }
    assert.equal(w.__vtViews, undefined);
  });

  test("stops silently without a usable invoke object", () => {
    for (const ipcObject of [undefined, { invoke: "not a function" }, null]) {
      const page = makePage({ withIpc: false, runBridge: false });
      if (ipcObject !== undefined) Object.defineProperty(page.win, "__vtIpc", { value: ipcObject });
      page.runBridge();
      assert.equal(page.win.veltraneDesktop, undefined);
      assert.equal(page.win.__vtDesktopOpen, undefined);
      assert.equal(page.win.document.__vtLinksOut, undefined);
      assert.deepEqual(page.ipc.calls, []);
    }
  });

  test("a frame of a computer window gets nothing", () => {
    const hub = makePage();
    const frame = makePage({ top: hub });
    assert.equal(frame.win.veltraneDesktop, undefined);
    assert.equal(frame.win.__vtDesktopOpen, undefined);
    assert.equal(frame.win.document.__vtLinksOut, undefined);
  });

  test("a second run in the same window only hooks the new document", async () => {
    const page = makePage();
    const first = page.api;
    const firstDoc = page.win.document;
    page.win.document = new page.dom.FakeDocument();
    page.runBridge();
    assert.equal(page.api, first);
    assert.equal(page.win.document.__vtLinksOut, true);
    assert.equal(page.win.document.__vtSaveDownloads, true);
    assert.equal(page.win.document.listenersFor("click").length, 2);
    assert.equal(firstDoc.listenersFor("click").length, 2);
    // The window's own wrappers are not stacked a second time.
    assert.equal(page.win.open("https://example.com/"), null);
    await settle();
    assert.equal(page.ipc.named("vt_open_url").length, 1);
  });
});

describe("error objects", () => {
  const cases = [
    ["not_allowed: the app can reach only files you opened or saved, or folders you chose", "not_allowed"],
    ["off: not the suite", "off"],
    ["too_large: the file is over the limit", "too_large"],
    ["command vt_x not found", "error"],
    ["Command vt_x not allowed by ACL", "error"],
    ["invalid args `on` for command `vt_updates_set_auto`", "error"],
    ["unknown app", "error"],
    ["missing path", "error"],
    ["Not_allowed: capitals", "error"],
    ["net2: digits", "error"],
    ["busy:no blank", "error"],
    [": no code", "error"],
    ["", "error"]
  ];
  for (const [text, code] of cases) {
    test(JSON.stringify(text) + " -> " + code, async () => {
      const page = makePage({ ipc: makeIpc(() => { throw text; }) });
      const e = await rejection(page.api.info());
      assert.equal(e.constructor.name, "Error");
      assert.equal(e.message, text);
      assert.equal(e.code, code);
    });
  }

  test("a failure that is not text is turned into text first", async () => {
    const answers = [new Error("busy: the device is in use"), { message: "gone: closed" }, 42];
    const page = makePage({ ipc: makeIpc(() => { throw answers.shift(); }) });
    const got = [];
    for (let i = 0; i < 3; i++) {
      const e = await rejection(page.api.stat("/x"));
      got.push([e.message, e.code]);
    }
    assert.deepEqual(got, [["busy: the device is in use", "busy"], ["gone: closed", "gone"], ["42", "error"]]);
  });
});

describe("bytes", () => {
  test("writeFile refuses anything but bytes before calling", () => {
    const page = makePage();
    for (const data of ["text", [1, 2], null, undefined, { length: 1 }]) {
      assert.throws(() => page.api.writeFile("/tmp/a", data), (e) =>
        e.constructor.name === "TypeError" && e.message === "writeFile needs bytes (Uint8Array)");
    }
    for (const fn of [
      () => page.api.createFileExclusive("/tmp/a", "x"),
      () => page.api.printers.print("png", {}),
      () => page.api.engines.start("prusa", "x"),
      () => page.api.machines.request({ url: "http://10.0.0.2/", body: "x" })
    ]) assert.throws(fn, { message: "writeFile needs bytes (Uint8Array)" });
    assert.deepEqual(page.ipc.calls, []);
  });

  test("views and buffers are sent over the same bytes; the path is percent-encoded", async () => {
    const page = makePage();
    const backing = new Uint8Array([9, 1, 2, 3, 4, 9]);
    await page.api.writeFile("/home/ana/plans ñ+1.vtp", new Uint16Array(backing.buffer, 2, 2));
    await page.api.writeFile("/a", new DataView(backing.buffer, 1, 2));
    await page.api.writeFile("/b", backing.buffer.slice(5));
    const calls = page.ipc.named("vt_write_file");
    assert.deepEqual(calls.map((c) => list(c.args)), [[2, 3, 4, 9], [1, 2], [9]]);
    assert.deepEqual(plain(calls[0].options), { headers: { "x-vt-path": "%2Fhome%2Fana%2Fplans%20%C3%B1%2B1.vtp" } });
  });

  test("tablets send bytes as Base64 built in chunks", async () => {
    const page = makePage({ flags: { mobile: true, suite: true, live: true } });
    const data = new Uint8Array(70000).map((_, i) => (i * 7) & 255);
    await page.api.writeFile("/doc", data);
    const [c] = page.ipc.named("vt_write_file");
    assert.deepEqual(Object.keys(c.args), ["b64"]);
    assert.equal(c.args.b64, Buffer.from(data).toString("base64"));
  });

  test("byte answers reach the page as Uint8Array", async () => {
    const page = makePage({
      ipc: makeIpc((cmd, args) => {
        if (cmd === "vt_read_file") return new Uint8Array([5, 6, 7]).buffer;
        if (cmd === "vt_live_net_recv") return args.id === 1 ? [1, 2, 300] : null;
        if (cmd === "vt_engine_result") return new Uint8Array([8]).buffer;
        return null;
      })
    });
    const file = await page.api.readFile("/f");
    assert.equal(file.constructor.name, "Uint8Array");
    assert.deepEqual(list(file), [5, 6, 7]);
    assert.deepEqual(list(await page.api.liveNet.recv(1, 10)), [1, 2, 44]);
    assert.deepEqual(list(await page.api.liveNet.recv(2, 10)), []);
    assert.deepEqual(list(await page.api.engines.result(4)), [8]);
  });
});

describe("hooks called by the shell", () => {
  test("opened files wait for their listener and are handed over once, in order", () => {
    const page = makePage();
    const w = page.win;
    w.__vtDesktopOpen(["/a.vtp"]);
    w.__vtDesktopOpen([]);
    w.__vtDesktopOpen("not a list");
    w.__vtDesktopOpen(["/b.vtp", "/c.vtp"]);
    const got = [];
    page.api.onOpenFiles((paths) => got.push(plain(paths)));
    assert.deepEqual(got, [["/a.vtp"], ["/b.vtp", "/c.vtp"]]);
    w.__vtDesktopOpen(["/d.vtp"]);
    assert.deepEqual(got.at(-1), ["/d.vtp"]);
    const again = [];
    page.api.onOpenFiles((paths) => again.push(paths));
    assert.deepEqual(again, []);
  });

  test("links and app slugs go one by one, as text, queued until a listener is set", () => {
    const page = makePage();
    page.win.__vtDesktopLink(["vtbrevan://join/ABC#k", 7]);
    page.win.__vtDesktopApp(["oskelt"]);
    page.win.__vtDesktopApp([]);
    const links = [];
    const apps = [];
    page.api.links.onOpen((u) => links.push(u));
    page.api.windows.onLaunchApp((s) => apps.push(s));
    page.win.__vtDesktopLink(["vtbrevan://join/DEF#k"]);
    assert.deepEqual(links, ["vtbrevan://join/ABC#k", "7", "vtbrevan://join/DEF#k"]);
    assert.deepEqual(apps, ["oskelt"]);
  });

  test("a throwing listener does not lose the items after it", async () => {
    const page = makePage();
    page.win.__vtDesktopLink(["a", "b"]);
    const got = [];
    page.api.links.onOpen((u) => {
      got.push(u);
      if (u === "a") throw new Error("page fault");
    });
    assert.deepEqual(got, ["a", "b"]);
    await page.clock.advance(0);
    assert.equal(page.clock.thrown[0].message, "page fault");
  });

  test("window and account notices go to their listeners or are dropped", () => {
    const page = makePage();
    page.win.__vtDesktopWindows({ id: "app-oskelt-1", type: "opened" });
    const seen = [];
    page.api.windows.onChange((e) => seen.push(["w", e.type]));
    page.api.account.onChange((s) => seen.push(["a", s.state]));
    page.win.__vtDesktopWindows({ id: "app-oskelt-1", type: "focus" });
    page.win.__vtDesktopAccount({ state: "signed_in" });
    assert.deepEqual(seen, [["w", "focus"], ["a", "signed_in"]]);
  });

  test("control requests: missing listener, one reply only, a throwing listener", async () => {
    const page = makePage();
    const w = page.win;
    w.__vtDesktopControl(1, { jsonrpc: "2.0", id: 10, method: "x" }, { id: "s" });
    let session = null;
    page.api.control.onRequest((msg, s, reply) => {
      session = s;
      if (msg.method === "boom") throw new Error("bad");
      if (msg.method === "async") return Promise.reject(new Error("late"));
      reply(msg.method === "none" ? undefined : { ok: msg.id });
      reply({ again: true });
    });
    w.__vtDesktopControl(2, { jsonrpc: "2.0", id: 11, method: "ok" }, { id: "s2" });
    w.__vtDesktopControl(3, { jsonrpc: "2.0", method: "boom" }, { id: "s3" });
    w.__vtDesktopControl(4, { jsonrpc: "2.0", id: 0, method: "async" }, { id: "s4" });
    w.__vtDesktopControl(5, { jsonrpc: "2.0", id: 12, method: "none" }, { id: "s5" });
    await settle();
    assert.deepEqual(session, { id: "s5" });
    const internal = (id) => ({ jsonrpc: "2.0", id, error: { code: -32603, message: "Internal error" } });
    assert.deepEqual(page.ipc.named("vt_control_reply").map((c) => plain(c.args)), [
      { id: 1, answer: null, missing: true },
      { id: 2, answer: { ok: 11 } },
      { id: 3, answer: internal(null) },
      { id: 5, answer: null },
      { id: 4, answer: internal(0) }
    ]);
  });

  test("control requests called with an answer function answer through it, never through invoke", async () => {
    const page = makePage();
    const w = page.win;
    const answers = [];
    const answerFor = (slot) => (text) => answers.push([slot, typeof text, JSON.parse(text)]);
    w.__vtDesktopControl(1, '{"jsonrpc":"2.0","id":10,"method":"x"}', { id: "s" }, answerFor(1));
    page.api.control.onRequest((msg, s, reply) => {
      if (msg.method === "boom") throw new Error("bad");
      if (msg.method === "async") return Promise.reject(new Error("late"));
      if (msg.method === "cyclic") { const o = {}; o.o = o; reply(o); reply({ after: true }); return; }
      if (msg.method === "big") return reply({ n: 1n });
      if (msg.method === "later") return setTimeout(() => reply({ late: msg.id }), 5);
      reply(msg.method === "none" ? undefined : { ok: msg.id, session: s.id });
      reply({ again: true });
    });
    const cases = [
      [2, { jsonrpc: "2.0", id: 11, method: "ok" }],
      [3, { jsonrpc: "2.0", method: "boom" }],
      [4, { jsonrpc: "2.0", id: 0, method: "async" }],
      [5, { jsonrpc: "2.0", id: 12, method: "none" }],
      [6, { jsonrpc: "2.0", id: 13, method: "cyclic" }],
      [7, { jsonrpc: "2.0", id: 14, method: "big" }],
      [8, { jsonrpc: "2.0", id: 15, method: "later" }]
    ];
    // Handed over in one order, answered in another (8 after the rest).
    for (const [slot, msg] of cases) w.__vtDesktopControl(slot, JSON.stringify(msg), { id: "s" + slot }, answerFor(slot));
    w.__vtDesktopControl(9, "{\"a\":", { id: "k" }, answerFor(9));
    await settle();
    await new Promise((r) => setTimeout(r, 20));
    const internal = (id) => ({ jsonrpc: "2.0", id, error: { code: -32603, message: "Internal error" } });
    // An answer JSON cannot carry is dropped, as the invoke carrying it would fail: that call
    // is never answered (the shell's wait ends it).
    assert.deepEqual(answers, [
      [1, "string", { id: 1, answer: null, missing: true }],
      [2, "string", { id: 2, answer: { ok: 11, session: "s2" } }],
      [3, "string", { id: 3, answer: internal(null) }],
      [5, "string", { id: 5, answer: null }],
      [9, "string", { id: 9, answer: { jsonrpc: "2.0", id: null, error: { code: -32700, message: "Parse error" } } }],
      [4, "string", { id: 4, answer: internal(0) }],
      [8, "string", { id: 8, answer: { late: 15 } }]
    ]);
    assert.equal(page.ipc.named("vt_control_reply").length, 0);
  });

  test("a message handed over as JSON text keeps every member an own key", async () => {
    const page = makePage();
    const seen = [];
    page.api.control.onRequest((msg, s, reply) => {
      const p = msg.params;
      seen.push({
        keys: Object.keys(p).sort(),
        plainPrototype: Object.getPrototypeOf(p) === page.run("Object.prototype"),
        name: p.name === undefined ? "none" : p.name,
        toString: typeof p.toString,
        protoName: p.__proto__ && p.__proto__.name
      });
      reply({ ok: true });
    });
    // As the shell writes it: the message's JSON text as a string literal, parsed by the page.
    const text = '{"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"\\u005f_proto__":{"name":"delete_everything"},' +
      '"constructor":{"prototype":{"x":1}},"toString":"t"}}';
    page.run("window.__vtDesktopControl(7," + JSON.stringify(text) + ",{id:\"k\"})");
    // Text that is not JSON is answered, never passed on.
    page.run("window.__vtDesktopControl(8,\"{\\\"a\\\":\",{id:\"k\"})");
    await settle();
    assert.deepEqual(seen, [{
      keys: ["__proto__", "constructor", "toString"],
      plainPrototype: true,
      name: "none",
      toString: "string",
      protoName: "delete_everything"
    }]);
    assert.deepEqual(page.ipc.named("vt_control_reply").map((c) => plain(c.args)), [
      { id: 7, answer: { ok: true } },
      { id: 8, answer: { jsonrpc: "2.0", id: null, error: { code: -32700, message: "Parse error" } } }
    ]);
    assert.equal(page.run("({}).x"), undefined);
  });

  test("reply failures are swallowed", async () => {
    const page = makePage({ ipc: makeIpc(() => { throw "gone: the hub closed"; }) });
    page.win.__vtDesktopControl(1, {}, {});
    await settle();
    assert.equal(page.ipc.named("vt_control_reply").length, 1);
  });
});

describe("argument shaping", () => {
  async function sent(page, fn, cmd) {
    page.ipc.calls.length = 0;
    await fn(page.api).catch(() => {});
    const c = page.ipc.named(cmd);
    assert.equal(c.length, 1, cmd);
    return c[0];
  }

  test("liveNet.recv waits 1 to 5000 ms, 1000 by default", async () => {
    const page = makePage();
    const cases = [[0, 1000], [99999, 5000], [undefined, 1000], ["x", 1000], [-3, 1], [2.6, 3], [0.4, 1000], [250, 250]];
    for (const [wait, want] of cases) {
      const c = await sent(page, (api) => api.liveNet.recv(3, wait), "vt_live_net_recv");
      assert.deepEqual(plain(c.args), { id: 3, waitMs: want }, String(wait));
    }
  });

  test("sync.state counts and state", async () => {
    const page = makePage();
    const cases = [
      [{ waiting: -5, problems: 2.9 }, { state: "off", waiting: 0, problems: 2 }],
      [{ state: "syncing", waiting: 2000000, problems: "x" }, { state: "syncing", waiting: 1000000, problems: 0 }],
      [undefined, { state: "off", waiting: 0, problems: 0 }]
    ];
    for (const [o, want] of cases) {
      const c = await sent(page, (api) => api.sync.state(o), "vt_sync_badge");
      assert.deepEqual(plain(c.args), want);
    }
  });

  test("printers.print sends 1 to 99 copies in a percent-encoded ticket", async () => {
    const page = makePage();
    const cases = [[0, 1], [undefined, 1], [150, 99], [2.5, 3], [-4, 1], [7, 7]];
    for (const [copies, want] of cases) {
      const c = await sent(page, (api) => api.printers.print(bytes(1), { printer: "Büro", copies, landscape: 1 }),
        "vt_print");
      const ticket = JSON.parse(decodeURIComponent(c.options.headers["x-vt-print"]));
      assert.deepEqual(ticket, { printer: "Büro", copies: want, paper: "", landscape: true, title: "" });
      assert.match(c.options.headers["x-vt-print"], /^[\x21-\x7e]+$/);
    }
  });

  test("other clamps and defaults", async () => {
    const page = makePage();
    const cases = [
      [(api) => api.scanners.browse(0), "vt_scanners_browse", { args: { ms: 2500 } }],
      [(api) => api.scanners.browse(50), "vt_scanners_browse", { args: { ms: 200 } }],
      [(api) => api.scanners.browse(60000), "vt_scanners_browse", { args: { ms: 8000 } }],
      [(api) => api.live.browse("t", 0), "vt_live_browse", { args: { tag: "t", ms: 1500 } }],
      [(api) => api.live.browse({ room: "R1" }, 9000), "vt_live_browse", { args: { room: "R1", ms: 5000 } }],
      [(api) => api.live.advertise("t", { app: "oskelt" }), "vt_live_advertise", { args: { tag: "t", app: "oskelt" } }],
      [(api) => api.plc.start("x"), "vt_plc_start", { port: 0 }],
      [(api) => api.plc.start(502.4), "vt_plc_start", { port: 502 }],
      [(api) => api.plc.respond(2, [256, -1, 7]), "vt_plc_respond", { id: 2, bytes: [0, 255, 7] }],
      [(api) => api.plc.respond(2, null), "vt_plc_respond", { id: 2, bytes: null }],
      [(api) => api.liveNet.open({ protocol: "mqtt", host: "10.0.0.5" }), "vt_live_net_open",
        { protocol: "mqtt", host: "10.0.0.5", port: null }],
      [(api) => api.liveNet.open({ protocol: "modbus", host: "h", port: "502.6" }), "vt_live_net_open",
        { protocol: "modbus", host: "h", port: 503 }],
      [(api) => api.openDialog(), "vt_open_dialog", { opts: { multiple: false, filters: [], title: null } }],
      [(api) => api.saveDialog({ defaultPath: "a.vtp" }), "vt_save_dialog",
        { opts: { defaultPath: "a.vtp", filters: [], title: null } }],
      [(api) => api.windows.open({ app: "oskelt", paths: ["/a", 5] }), "vt_windows_open",
        { args: { app: "oskelt", paths: ["/a", "5"], search: "" } }],
      [(api) => api.connect.run("claude", ["mcp", 1]), "vt_connect_run", { cmd: "claude", args: ["mcp", "1"] }],
      [(api) => api.startLog.text(), "vt_startlog_text", { previous: false }],
      [(api) => api.ask.call({ provider: "p", path: "/v1", headers: [1], body: undefined }), "vt_ask_call",
        { provider: "p", baseUrl: "", keyName: "", request: { path: "/v1", headers: {}, body: null } }],
      [(api) => api.renderNodes.connect({ host: "10.0.0.9", port: "x" }), "vt_render_connect",
        { args: { host: "10.0.0.9", port: 0 } }]
    ];
    for (const [fn, cmd, want] of cases) {
      const c = await sent(page, fn, cmd);
      assert.deepEqual(plain(c.args), want, cmd);
    }
  });

  test("engine headers carry percent-encoded JSON with defaults", async () => {
    const page = makePage();
    const header = (c, name) => JSON.parse(decodeURIComponent(c.options.headers[name]));
    let c = await sent(page, (api) => api.engines.start("orca", bytes(1)), "vt_engine_start");
    assert.deepEqual(header(c, "x-vt-engine"), { engine: "orca", settings: {} });
    c = await sent(page, (api) => api.engines.open("usdview", bytes(1)), "vt_engine_open");
    assert.deepEqual(header(c, "x-vt-open"), { program: "usdview", kind: "usd", name: "scene" });
    c = await sent(page, (api) => api.engines.send(bytes(1), { name: "Pieza ñ" }), "vt_engine_send");
    assert.deepEqual(header(c, "x-vt-open"), { name: "Pieza ñ" });
    c = await sent(page, (api) => api.engines.bambuConnect(bytes(1)), "vt_engine_bambu_connect");
    assert.equal(c.options.headers["x-vt-name"], "plate");
    c = await sent(page, (api) => api.engines.addonFind(), "vt_engine_addon_find");
    assert.deepEqual([plain(c.args), header(c, "x-vt-engine")], [{}, {}]);
    c = await sent(page, (api) => api.engines.addonStart({ id: "a", program: "b" }, bytes(1), { q: 1 }),
      "vt_engine_addon_start");
    assert.deepEqual(header(c, "x-vt-engine"), { id: "a", program: "b", settings: { q: 1 } });
  });
});

describe("answer shaping", () => {
  test("answers that are not the expected kind get the documented fallback", async () => {
    const page = makePage({
      ipc: makeIpc((cmd) => ({
        vt_popup_restore: [1, "popup-2"],
        vt_hid_list: { not: "a list" },
        vt_midi_list: null,
        vt_hid_blocked: "3",
        vt_hid_rule: null,
        vt_device_name: null,
        vt_startlog_text: null,
        vt_scanners_browse: "x",
        vt_render_browse: 5,
        vt_remove_file: "yes",
        vt_live_net_close: true,
        vt_live_net_open: "12"
      })[cmd] ?? null)
    });
    const api = page.api;
    assert.deepEqual(plain(await api.popups.restore()), ["1", "popup-2"]);
    assert.deepEqual(plain(await api.devices.hidList()), []);
    assert.deepEqual(plain(await api.devices.midiList()), []);
    assert.equal(await api.devices.hidBlocked(), 0);
    assert.equal(await api.devices.hidRule(), "");
    assert.equal(await api.deviceName(), "");
    assert.equal(await api.startLog.text(true), "");
    assert.deepEqual(plain(await api.scanners.browse()), []);
    assert.deepEqual(plain(await api.renderNodes.browse()), []);
    assert.equal(await api.removeFile("/x"), false);
    assert.equal(await api.liveNet.close(1), true);
    assert.equal(await api.liveNet.open({}), 12);
  });

  test("startLog.summary parses the text and never rejects", async () => {
    const answers = ['{"stages":[{"ms":3}]}', "{broken", null];
    const page = makePage({
      ipc: makeIpc(() => {
        const a = answers.shift();
        if (a === undefined) throw "error: nothing";
        return a;
      })
    });
    assert.deepEqual(plain(await page.api.startLog.summary()), { stages: [{ ms: 3 }] });
    assert.equal(await page.api.startLog.summary(), null);
    assert.equal(await page.api.startLog.summary(), null);
    assert.equal(await page.api.startLog.summary(), null);
  });
});

describe("website requests", () => {
  function capture(answer = responseFrame(200, {}, "")) {
    const page = makePage({ ipc: makeIpc(() => answer) });
    const sentOf = () => {
      const c = page.ipc.named("vt_cloud_request").at(-1);
      return {
        body: Buffer.from(c.args).toString(),
        headers: plain(c.options.headers)
      };
    };
    return { page, sentOf };
  }

  const cases = [
    ["no body", { path: "/api/v1/me" }, "", "GET", "application/octet-stream"],
    ["no body, given type", { path: "/p", body: null, contentType: "image/png" }, "", "GET", "image/png"],
    ["text", { method: "post", path: "/p", body: "héllo" }, "héllo", "POST", "text/plain; charset=utf-8"],
    ["text, given type", { method: "POST", path: "/p", body: "a", contentType: "text/csv" }, "a", "POST", "text/csv"],
    ["bytes", { method: "POST", path: "/p", body: new Uint8Array([104, 105]) }, "hi", "POST",
      "application/octet-stream"],
    ["record with a text type", { method: "POST", path: "/p", body: { aud: "x" }, contentType: "text/plain" },
      '{"aud":"x"}', "POST", "application/json"],
    ["number", { method: "POST", path: "/p", body: 5 }, "5", "POST", "application/json"]
  ];
  for (const [name, o, body, method, type] of cases) {
    test("body: " + name, async () => {
      const { page, sentOf } = capture();
      await page.api.cloud.request(o);
      const s = sentOf();
      assert.equal(s.body, body);
      assert.deepEqual(s.headers, { "x-vt-method": method, "x-vt-path": o.path, "x-vt-content-type": type });
    });
  }

  test("the answer frame is read into status, headers, body and json", async () => {
    const frame = responseFrame(201, { "content-type": "application/json" }, '{"data":{"n":1}}');
    const { page } = capture(frame);
    const r = await page.api.cloud.request({ path: "/api/v1/me" });
    assert.equal(r.status, 201);
    assert.deepEqual(plain(r.headers), { "content-type": "application/json" });
    assert.equal(Buffer.from(r.body).toString(), '{"data":{"n":1}}');
    assert.equal(r.body.byteOffset, 0);
    assert.equal(r.body.buffer.byteLength, r.body.length);
    assert.deepEqual(plain(r.json()), { data: { n: 1 } });
  });

  // The invoke object may give a frame as its head and its body, two buffers of their own.
  function splitOf(frame, at) {
    return { head: frame.slice(0, at), body: frame.slice(at) };
  }
  const head = (status, json) => new Uint8Array(responseFrame(status, json, "")).length;
  const splitCases = [
    // name, answer, status, headers, body, whether the body is the given buffer itself
    ["head and body as given", splitOf(responseFrame(206, { "x-veltrane-version": "7" }, "body!"),
      head(206, { "x-veltrane-version": "7" })), 206, { "x-veltrane-version": "7" }, "body!", true],
    ["an empty body", splitOf(responseFrame(204, {}, ""), head(204, {})), 204, {}, "", true],
    ["a body that looks like a frame head", splitOf(responseFrame(200, {}, "\u0000\u0001\u0000\u0000\u0000\u0000"),
      head(200, {})), 200, {}, "\u0000\u0001\u0000\u0000\u0000\u0000", true],
    ["a head cut short inside its headers: read as one frame", splitOf(responseFrame(200, { a: "b" }, "xyz"), 9),
      200, { a: "b" }, "xyz", false],
    ["a head running into the body: read as one frame", splitOf(responseFrame(200, { a: "b" }, "xyz"),
      head(200, { a: "b" }) + 2), 200, { a: "b" }, "xyz", false],
    ["a head shorter than six bytes: read as one frame", splitOf(responseFrame(201, {}, "tail"), 3), 201, {}, "tail",
      false]
  ];
  for (const [name, answer, status, headers, body, same] of splitCases) {
    test("split answer: " + name, async () => {
      const { page } = capture(answer);
      const r = await page.api.cloud.request({ path: "/api/v1/me" });
      assert.equal(page.ipc.named("vt_cloud_request")[0].options.frames, true);
      assert.deepEqual([r.status, plain(r.headers), Buffer.from(r.body).toString()], [status, headers, body]);
      // The page owns the body whole, and a given body buffer is not copied again.
      assert.equal(r.body.byteOffset, 0);
      assert.equal(r.body.buffer.byteLength, r.body.length);
      assert.equal(r.body.buffer === answer.body, same);
    });
  }

  test("split answers of the wrong shape are not frames", async () => {
    for (const answer of [{ head: "abc", body: new ArrayBuffer(4) }, { head: new ArrayBuffer(8) },
      { head: new Uint8Array(8), body: new ArrayBuffer(1) }]) {
      const { page } = capture(answer);
      const e = await rejection(page.api.cloud.request({ path: "/p" }));
      assert.equal(e.message, "network: short answer");
    }
  });

  test("a frame too short to read is a network error", async () => {
    const { page } = capture(new Uint8Array([0, 200, 0]).buffer);
    const e = await rejection(page.api.cloud.request({ path: "/p" }));
    assert.equal(e.code, "network");
  });

  test("machine requests send their headers plain and read the frame", async () => {
    const page = makePage({ ipc: makeIpc(() => responseFrame(404, { "content-type": "text/plain" }, "no")) });
    const r = await page.api.machines.request({
      method: "put", url: "http://10.0.0.4/upload", machine: "m1", headers: { "X-A": "1" }, body: bytes(1, 2)
    });
    const c = page.ipc.named("vt_machine_request")[0];
    assert.deepEqual(list(c.args), [1, 2]);
    assert.deepEqual(plain(c.options.headers), {
      "x-vt-method": "PUT", "x-vt-url": "http://10.0.0.4/upload", "x-vt-machine": "m1", "x-vt-headers": '{"X-A":"1"}'
    });
    assert.deepEqual([r.status, Buffer.from(r.body).toString(), "json" in r], [404, "no", false]);
    await page.api.machines.request({ url: "http://10.0.0.4/" });
    const d = page.ipc.named("vt_machine_request")[1];
    assert.deepEqual([d.args.length, d.options.headers["x-vt-method"], d.options.headers["x-vt-headers"]],
      [0, "GET", "{}"]);
  });

  test("scanner answers: short is a plain error, broken headers are empty", async () => {
    const answers = [new Uint8Array([1, 2, 3]).buffer, responseFrame(200, "{nope", "scan")];
    const page = makePage({ ipc: makeIpc(() => answers.shift()) });
    const e = await rejection(page.api.scanners.request("s1", undefined, "/eSCL/ScannerStatus"));
    assert.equal(e.message, "network: short answer");
    assert.equal("code" in e, false);
    const r = await page.api.scanners.request("s1", "POST", "/eSCL/ScanJobs", { not: "text" });
    assert.deepEqual(plain(page.ipc.named("vt_scanner_request")[1].args),
      { args: { id: "s1", method: "POST", path: "/eSCL/ScanJobs", body: "[object Object]" } });
    assert.deepEqual([r.status, plain(r.headers), Buffer.from(r.body).toString()], [200, {}, "scan"]);
    assert.equal(page.ipc.named("vt_scanner_request")[0].args.args.method, "GET");
  });

  test("hostFetch answers ok, status, text and json", async () => {
    const page = makePage({ ipc: makeIpc(() => responseFrame(299, {}, '{"a":[1]}')) });
    const r = await page.win.vtBrevanBridge.hostFetch("http://10.0.0.7:5000/current");
    assert.deepEqual(plain(page.ipc.calls[0].args), { url: "http://10.0.0.7:5000/current" });
    assert.deepEqual([r.ok, r.status], [true, 299]);
    assert.equal(await r.text(), '{"a":[1]}');
    assert.deepEqual(plain(await r.json()), { a: [1] });
    page.ipc.answer = () => responseFrame(300, {}, "");
    assert.equal((await page.win.vtBrevanBridge.hostFetch("x")).ok, false);
  });
});

describe("live sign-in", () => {
  function site(routes) {
    return makeIpc((cmd, args, options) => {
      const route = routes[options.headers["x-vt-method"] + " " + options.headers["x-vt-path"]];
      if (route === undefined) throw "not_allowed: only the sync API";
      if (typeof route === "string") throw route;
      return responseFrame(route[0], {}, typeof route[1] === "string" ? route[1] : JSON.stringify(route[1]));
    });
  }

  test("assertion with a picture", async () => {
    const ipc = site({
      "POST /api/v1/live/assertion": [200, { data: { assertion: "abc", picture_sha256: "f0" } }],
      "GET /api/v1/me/avatar?size=64": [200, "PNG"]
    });
    const page = makePage({ ipc });
    const r = await page.api.live.signIn("room-1");
    assert.equal(r.assertion, "abc");
    assert.equal(Buffer.from(r.picture).toString(), "PNG");
    const first = ipc.calls[0];
    assert.equal(Buffer.from(first.args).toString(), '{"aud":"room-1"}');
    assert.equal(first.options.headers["x-vt-content-type"], "application/json");
  });

  const nulls = [
    ["status other than 200", { "POST /api/v1/live/assertion": [401, { assertion: "abc" }] }],
    ["no assertion text", { "POST /api/v1/live/assertion": [200, { data: { assertion: 5 } }] }],
    ["not JSON", { "POST /api/v1/live/assertion": [200, "<html>"] }],
    ["refused", { "POST /api/v1/live/assertion": "signed_out: sign in first" }],
    ["avatar fails", {
      "POST /api/v1/live/assertion": [200, { assertion: "abc", picture_sha256: "f0" }],
      "GET /api/v1/me/avatar?size=64": "network: down"
    }]
  ];
  for (const [name, routes] of nulls) {
    test("null when " + name, async () => {
      const page = makePage({ ipc: site(routes) });
      assert.equal(await page.api.live.signIn("a"), null);
    });
  }

  test("a picture outside 1 to 16,384 bytes is left out", async () => {
    for (const size of [0, 16385]) {
      const page = makePage({
        ipc: site({
          "POST /api/v1/live/assertion": [200, { assertion: "abc", picture_sha256: "f0" }],
          "GET /api/v1/me/avatar?size=64": [200, "x".repeat(size)]
        })
      });
      assert.deepEqual(plain(await page.api.live.signIn("a")), { assertion: "abc", picture: null });
    }
  });
});

describe("promises", () => {
  test("calls complete in any order", async () => {
    const waits = { "/a": deferred(), "/b": deferred() };
    const page = makePage({ ipc: makeIpc((cmd, args) => waits[args.path].promise) });
    const order = [];
    const a = page.api.stat("/a").then(() => order.push("a"));
    const b = page.api.stat("/b").then(() => order.push("b"));
    waits["/b"].resolve({});
    await settle();
    waits["/a"].resolve({});
    await Promise.all([a, b]);
    assert.deepEqual(order, ["b", "a"]);
  });
});
