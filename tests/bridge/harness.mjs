// A small fake page for running resources/bridge.js under node: a window made
// from a vm context, a recording invoke object, hand-driven timers and just
// enough DOM for the document hooks.
import vm from "node:vm";
import fs from "node:fs";

export const BRIDGE = fs.readFileSync(new URL("../../resources/bridge.js", import.meta.url), "utf8");

export const ORIGIN = "veltrane://localhost";
export const PAGE = ORIGIN + "/index.html";

// The shell's flags script, as the shell writes it.
export function flagsScript({ account = true, suite = true, live = true, mobile = false, nativeFullscreen = false } = {}) {
  return "window.__vtShellFlags=Object.freeze({account:" + account + ",suite:" + suite + ",live:" + live +
    ",mobile:" + mobile + ",nativeFullscreen:" + nativeFullscreen + "});window.vtEdition=window.vtEdition||\"desktop\";";
}

// Timers that run only when the test moves the clock.
export class Clock {
  constructor() {
    this.now = 0;
    this.tasks = [];
    this.seq = 0;
    this.thrown = [];
  }
  setTimeout(fn, ms = 0) {
    const id = ++this.seq;
    this.tasks.push({ id, at: this.now + Math.max(0, Number(ms) || 0), fn, every: 0 });
    return id;
  }
  setInterval(fn, ms = 0) {
    const id = ++this.seq;
    const every = Math.max(1, Number(ms) || 0);
    this.tasks.push({ id, at: this.now + every, fn, every });
    return id;
  }
  clear(id) {
    this.tasks = this.tasks.filter((t) => t.id !== id);
  }
  pending() {
    return this.tasks.length;
  }
  // Runs every task due up to now + ms, letting promises settle between them.
  async advance(ms) {
    const end = this.now + ms;
    for (;;) {
      await settle();
      const due = this.tasks.filter((t) => t.at <= end).sort((a, b) => a.at - b.at || a.id - b.id)[0];
      if (!due) break;
      this.now = due.at;
      if (due.every) due.at += due.every;
      else this.clear(due.id);
      try {
        due.fn();
      } catch (e) {
        this.thrown.push(e);
      }
    }
    this.now = end;
    await settle();
  }
}

// Lets every promise chain that is ready run to its end.
export async function settle(rounds = 20) {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setImmediate(r));
}

// A promise the test resolves or rejects by hand.
export function deferred() {
  let resolve, reject;
  const promise = new Promise((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

// Records every invoke; `answer(cmd, args, options)` gives the answer (a value,
// a promise, or a thrown string for a refusal). Unanswered commands get null.
export function makeIpc(answer = () => null) {
  const calls = [];
  const ipc = {
    calls,
    answer,
    named(cmd) {
      return calls.filter((c) => c.cmd === cmd);
    },
    invoke(cmd, args, options) {
      calls.push({ cmd, args, options });
      try {
        return Promise.resolve(ipc.answer(cmd, args, options));
      } catch (e) {
        return Promise.reject(e);
      }
    }
  };
  return ipc;
}

// ----------------------------------------------------------------- fake DOM

function matchesOne(el, sel) {
  const m = /^([a-z]+)?(?:\[([a-z-]+)\])?$/.exec(sel.trim());
  if (!m) throw new Error("selector not supported by the fake: " + sel);
  if (m[1] && el.localName !== m[1]) return false;
  if (m[2] && !el.hasAttribute(m[2])) return false;
  return true;
}

export class FakeEventTarget {
  constructor() {
    this.listeners = [];
  }
  addEventListener(type, fn, opts) {
    const capture = typeof opts === "boolean" ? opts : !!(opts && opts.capture);
    this.listeners.push({ type, fn, capture });
  }
  removeEventListener(type, fn, opts) {
    const capture = typeof opts === "boolean" ? opts : !!(opts && opts.capture);
    this.listeners = this.listeners.filter((l) => !(l.type === type && l.fn === fn && l.capture === capture));
  }
  listenersFor(type, capture) {
    return this.listeners.filter((l) => l.type === type && (capture === undefined || l.capture === capture));
  }
  dispatchEvent(ev) {
    for (const l of this.listenersFor(ev.type)) l.fn.call(this, ev);
    return !ev.defaultPrevented;
  }
}

export class FakeEvent {
  constructor(type, init = {}) {
    this.type = type;
    this.bubbles = !!init.bubbles;
    this.cancelable = init.cancelable !== false;
    this.defaultPrevented = false;
    this.target = null;
    Object.assign(this, init);
  }
  preventDefault() {
    this.defaultPrevented = true;
  }
}

export function makeDom(win) {
  class FakeElement extends FakeEventTarget {
    constructor(doc, tag, attrs = {}) {
      super();
      this.ownerDocument = doc;
      this.localName = tag.toLowerCase();
      this.tagName = tag.toUpperCase();
      this.nodeType = 1;
      this.attrs = { ...attrs };
      this.parentNode = null;
      this.children = [];
      this.style = {};
    }
    getAttribute(n) {
      return Object.prototype.hasOwnProperty.call(this.attrs, n) ? this.attrs[n] : null;
    }
    hasAttribute(n) {
      return Object.prototype.hasOwnProperty.call(this.attrs, n);
    }
    setAttribute(n, v) {
      this.attrs[n] = String(v);
    }
    get parentElement() {
      return this.parentNode && this.parentNode.nodeType === 1 ? this.parentNode : null;
    }
    appendChild(child) {
      child.parentNode = this;
      this.children.push(child);
      return child;
    }
    remove() {
      if (!this.parentNode) return;
      this.parentNode.children = this.parentNode.children.filter((c) => c !== this);
      this.parentNode = null;
    }
    get isConnected() {
      for (let n = this; n; n = n.parentNode) if (n === this.ownerDocument.documentElement) return true;
      return false;
    }
    closest(selectors) {
      const list = selectors.split(",");
      for (let n = this; n && n.nodeType === 1; n = n.parentNode) {
        if (list.some((s) => matchesOne(n, s))) return n;
      }
      return null;
    }
    get href() {
      const h = this.getAttribute("href");
      if (h === null) return "";
      try {
        return new URL(h, win.location.href).href;
      } catch {
        return h;
      }
    }
    // The browser's click: an event that runs through the document's listeners.
    click() {
      if (this.isConnected) this.ownerDocument.fire("click", this);
    }
  }
  class FakeAnchor extends FakeElement {}

  class FakeDocument extends FakeEventTarget {
    constructor() {
      super();
      this.nodeType = 9;
      this.title = "Hub";
      this.fullscreenElement = null;
      this.documentElement = new FakeElement(this, "html");
      this.documentElement.parentNode = null;
      this.body = this.documentElement.appendChild(new FakeElement(this, "body"));
    }
    createElement(tag) {
      return tag.toLowerCase() === "a" ? new FakeAnchor(this, tag) : new FakeElement(this, tag);
    }
    // Capture listeners, the target's own, then bubbling listeners.
    fire(type, target, init = {}) {
      const ev = new FakeEvent(type, { bubbles: true, ...init });
      ev.target = target;
      for (const l of this.listenersFor(type, true)) l.fn.call(this, ev);
      if (init.pageHandler) init.pageHandler(ev);
      for (const l of this.listenersFor(type, false)) l.fn.call(this, ev);
      return ev;
    }
  }
  return { FakeElement, FakeAnchor, FakeDocument };
}

// ----------------------------------------------------------------- the page

// Builds a window and runs the flags script (unless flags is null) and the bridge.
export function makePage({ flags = {}, ipc = makeIpc(), withIpc = true, top = null, fetch = null, runBridge = true } = {}) {
  const clock = new Clock();
  const sandbox = {};
  const ctx = vm.createContext(sandbox);
  const win = vm.runInContext("this", ctx);
  const dom = makeDom(win);
  const opened = [];
  const objectUrls = new Map();
  let urlSeq = 0;
  const revoked = [];

  class PageURL extends URL {}
  PageURL.createObjectURL = (obj) => {
    const u = "blob:" + ORIGIN + "/blob-" + ++urlSeq;
    objectUrls.set(u, obj);
    return u;
  };
  PageURL.revokeObjectURL = (u) => {
    revoked.push(u);
    objectUrls.delete(u);
  };

  const fetched = [];
  const winEvents = new FakeEventTarget();
  Object.assign(win, {
    window: win,
    location: { href: PAGE, origin: ORIGIN, protocol: "veltrane:", host: "localhost" },
    setTimeout: (fn, ms) => clock.setTimeout(fn, ms),
    queueMicrotask: (fn) => queueMicrotask(fn),
    clearTimeout: (id) => clock.clear(id),
    setInterval: (fn, ms) => clock.setInterval(fn, ms),
    clearInterval: (id) => clock.clear(id),
    URL: PageURL,
    TextEncoder,
    TextDecoder,
    btoa,
    atob,
    Blob,
    addEventListener: winEvents.addEventListener.bind(winEvents),
    removeEventListener: winEvents.removeEventListener.bind(winEvents),
    dispatchEvent: winEvents.dispatchEvent.bind(winEvents),
    history: {
      pushed: [],
      backs: 0,
      pushState(state) {
        this.pushed.push(state);
      },
      back() {
        this.backs += 1;
      }
    },
    HTMLAnchorElement: dom.FakeAnchor,
    Event: FakeEvent,
    open(...args) {
      opened.push(args);
      return { opened: args };
    },
    fetch: async (url, init) => {
      fetched.push({ url: String(url), init });
      if (fetch) return fetch(String(url), init);
      const blob = objectUrls.get(String(url));
      if (blob) return new Response(blob);
      return new Response(null, { status: 404 });
    }
  });
  win.document = new dom.FakeDocument();
  win.top = top ? top.win : win;
  win.parent = top ? top.win : win;
  if (withIpc) Object.defineProperty(win, "__vtIpc", { value: Object.freeze({ invoke: ipc.invoke }) });

  const page = {
    win,
    ctx,
    ipc,
    clock,
    dom,
    opened,
    fetched,
    revoked,
    winEvents,
    run(code) {
      return vm.runInContext(code, ctx);
    },
    runBridge() {
      vm.runInContext(BRIDGE, ctx, { filename: "bridge.js" });
    },
    get api() {
      return win.veltraneDesktop;
    }
  };
  if (flags !== null) page.run(flagsScript(flags));
  if (runBridge) page.runBridge();
  return page;
}

// The error code the page sees for a rejected call.
export async function rejection(promise) {
  try {
    await promise;
  } catch (e) {
    return e;
  }
  throw new Error("expected a rejection");
}

export function bytes(...values) {
  return new Uint8Array(values);
}

// Page records as the shell sends them: u8 kind, u32 big-endian length, payload.
export function records(...items) {
  const parts = items.map(([kind, payload]) => {
    const body = typeof payload === "string" ? new TextEncoder().encode(payload) : new Uint8Array(payload || []);
    const head = new Uint8Array(5);
    head[0] = kind;
    new DataView(head.buffer).setUint32(1, body.length);
    return Buffer.concat([head, body]);
  });
  const all = Buffer.concat(parts);
  return all.buffer.slice(all.byteOffset, all.byteOffset + all.length);
}

// A response frame: u16 status, u32 header length, header JSON, body.
export function responseFrame(status, headers, body) {
  const h = Buffer.from(typeof headers === "string" ? headers : JSON.stringify(headers));
  const b = typeof body === "string" ? Buffer.from(body) : Buffer.from(body || []);
  const head = Buffer.alloc(6);
  head.writeUInt16BE(status, 0);
  head.writeUInt32BE(h.length, 2);
  const all = Buffer.concat([head, h, b]);
  return all.buffer.slice(all.byteOffset, all.byteOffset + all.length);
}

export function plain(v) {
  return JSON.parse(JSON.stringify(v));
}

export function list(u8) {
  return Array.from(u8);
}
