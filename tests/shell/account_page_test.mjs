// The sign-in page's script with the real word loader and English file, over a stand-in page
// built from the page's own markup, a scripted account object and a hand-moved clock.
// Run with: node --test tests/shell/account_page_test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const builtin = new URL("../../resources/builtin/", import.meta.url);
const html = readFileSync(new URL("account.html", builtin), "utf8");
const i18n = readFileSync(new URL("i18n.js", builtin), "utf8");
const en = readFileSync(new URL("lang/en.json", builtin), "utf8");
const pageScript = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].at(-1)[1];

// ------------------------------------------------------------------ a small stand-in DOM

class Text {
  constructor(value) {
    this.value = String(value);
  }
  get textContent() {
    return this.value;
  }
}

class Element {
  constructor(doc, tag, attrs) {
    this.doc = doc;
    this.tagName = tag.toUpperCase();
    this.attrs = attrs;
    this.children = [];
    this.listeners = {};
  }
  getAttribute(name) {
    return this.attrs.has(name) ? this.attrs.get(name) : null;
  }
  setAttribute(name, value) {
    this.attrs.set(name, String(value));
  }
  get hidden() {
    return this.attrs.has("hidden");
  }
  set hidden(on) {
    if (on) this.attrs.set("hidden", "");
    else this.attrs.delete("hidden");
  }
  get textContent() {
    return this.children.map((c) => c.textContent).join("");
  }
  set textContent(v) {
    this.children = [new Text(v)];
  }
  get elements() {
    return this.children.filter((c) => c instanceof Element);
  }
  focus() {
    this.doc.activeElement = this;
  }
  addEventListener(type, fn) {
    (this.listeners[type] ||= []).push(fn);
  }
  click() {
    for (const fn of this.listeners.click || []) fn({ type: "click", target: this });
  }
  matches(simple) {
    const m = /^([a-z0-9]*)((?:\.[a-z0-9_-]+)*)((?:\[[a-z0-9_-]+(?:="[^"]*")?\])*)$/i.exec(simple);
    if (!m) throw new Error("selector not handled: " + simple);
    if (m[1] && m[1].toUpperCase() !== this.tagName) return false;
    const classes = (this.getAttribute("class") || "").split(/\s+/);
    for (const c of m[2].split(".").filter(Boolean)) if (!classes.includes(c)) return false;
    for (const [, name, value] of m[3].matchAll(/\[([a-z0-9_-]+)(?:="([^"]*)")?\]/gi)) {
      if (!this.attrs.has(name)) return false;
      if (value !== undefined && this.attrs.get(name) !== value) return false;
    }
    return true;
  }
  descendants() {
    return this.elements.flatMap((e) => [e, ...e.descendants()]);
  }
  // Simple selectors, and descendants of them ("a b"), as the browser reads them.
  querySelectorAll(selector) {
    const parts = selector.trim().split(/\s+(?=(?:[^"]*"[^"]*")*[^"]*$)/);
    let found = [this];
    for (const part of parts) {
      const next = new Set(found.flatMap((root) => root.descendants().filter((e) => e.matches(part))));
      found = this.descendants().filter((e) => next.has(e));
    }
    return found;
  }
  querySelector(selector) {
    return this.querySelectorAll(selector)[0] || null;
  }
}

// Builds the body's elements from the page's markup (its own, simple markup only).
function buildBody(doc) {
  const inner = /<body>([\s\S]*?)<script>/.exec(html)[1];
  const body = new Element(doc, "body", new Map());
  const stack = [body];
  for (const [, close, tag, rest, words] of inner.matchAll(/<(\/?)([a-z0-9]+)([^>]*)>|([^<]+)/gi)) {
    const top = stack.at(-1);
    if (words !== undefined) {
      if (words.trim()) top.children.push(new Text(words));
    } else if (close) {
      assert.equal(top.tagName, tag.toUpperCase(), "markup nesting");
      stack.pop();
    } else {
      const attrs = new Map();
      for (const [, name, value] of rest.matchAll(/([a-z0-9_-]+)(?:="([^"]*)")?/gi)) attrs.set(name, value ?? "");
      const el = new Element(doc, tag, attrs);
      top.children.push(el);
      stack.push(el);
    }
  }
  assert.equal(stack.length, 1, "every element closed");
  return body;
}

// ------------------------------------------------------------------ the page under test

const T0 = 1_700_000_000; // seconds

function page({ status = { state: "signed_out" }, bridge = true, answers = {} } = {}) {
  const calls = [];
  let listener = null;
  let nowMs = T0 * 1000;
  const intervals = new Map();
  let nextTimer = 1;
  const doc = {
    readyState: "complete",
    documentElement: { lang: "" },
    cookie: "",
    activeElement: null,
    listeners: {},
    addEventListener(type, fn) {
      (this.listeners[type] ||= []).push(fn);
    },
    querySelectorAll(sel) {
      return this.body.querySelectorAll(sel);
    },
    querySelector(sel) {
      return this.body.querySelector(sel);
    },
  };
  doc.body = buildBody(doc);
  const reply = (name, fallback) => () => {
    calls.push(name);
    const a = name in answers ? answers[name] : fallback;
    return typeof a === "function" ? a() : Promise.resolve(a);
  };
  const account = {
    status: reply("status", status),
    signIn: reply("signIn", null),
    cancel: reply("cancel", { state: "signed_out" }),
    signOut: reply("signOut", { state: "signed_out" }),
    openDevicePage: reply("openDevicePage", null),
    closeWindow: reply("closeWindow", null),
    onChange: (fn) => {
      listener = fn;
    },
  };
  const sandbox = {
    document: doc,
    navigator: { languages: ["en-US"] },
    localStorage: { getItem: () => null },
    fetch: (url) =>
      url === "/.shell/lang/en.json"
        ? Promise.resolve({ ok: true, json: async () => JSON.parse(en) })
        : Promise.reject(new TypeError("load failed")),
    setInterval: (fn, ms) => {
      const id = nextTimer++;
      intervals.set(id, { fn, ms, due: nowMs + ms });
      return id;
    },
    clearInterval: (id) => intervals.delete(id),
    Date: { now: () => nowMs },
  };
  if (bridge) sandbox.veltraneDesktop = { account };
  sandbox.window = sandbox;
  const context = vm.createContext(sandbox);
  vm.runInContext(i18n, context);
  vm.runInContext(pageScript, context);

  const settle = async () => {
    for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
  };
  const section = (name) => doc.body.querySelector(`[data-view="${name}"]`);
  return {
    doc,
    calls,
    settle,
    intervals,
    push: async (s) => {
      listener(s);
      await settle();
    },
    // Moves the clock on, running every interval that comes due on the way.
    advance: async (seconds) => {
      const until = nowMs + seconds * 1000;
      for (;;) {
        const next = [...intervals.values()].filter((t) => t.due <= until).sort((a, b) => a.due - b.due)[0];
        if (!next) break;
        nowMs = next.due;
        next.due += next.ms;
        next.fn();
      }
      nowMs = until;
      await settle();
    },
    shown: () => doc.body.querySelectorAll("[data-view]").filter((v) => !v.hidden).map((v) => v.getAttribute("data-view")),
    text: (sel) => doc.body.querySelector(sel).textContent,
    note: () => {
      const n = section("signed_out").querySelector("[data-reason]");
      return n.hidden ? null : n.textContent;
    },
    focused: () => doc.activeElement && doc.activeElement.getAttribute("data-act"),
    act: async (name, view) => {
      section(view).querySelector(`[data-act="${name}"]`).click();
      await settle();
    },
    key: async (key) => {
      for (const fn of doc.listeners.keydown || []) fn({ type: "keydown", key });
      await settle();
    },
  };
}

// ------------------------------------------------------------------ the tests

test("one section per state with its primary button focused; none for unknown and off", async () => {
  const cases = [
    [{ state: "signed_out" }, ["signed_out"], "sign-in"],
    [{ state: "waiting", code: "AB-12", expiresAt: T0 + 600 }, ["waiting"], "open"],
    [{ state: "signed_in", user: null }, ["signed_in"], "close"],
    [{ state: "unknown" }, [], null],
    [{ state: "off" }, [], null],
  ];
  for (const [status, shown, focused] of cases) {
    const p = page({ status });
    await p.settle();
    assert.deepEqual(p.calls, ["status"]);
    assert.deepEqual(p.shown(), shown, status.state);
    assert.equal(p.focused(), focused, status.state);
  }
  const p = page({ status: { state: "waiting", code: "AB-12", expiresAt: T0 + 600 } });
  await p.settle();
  assert.equal(p.text("[data-code]"), "AB-12");
  assert.equal(p.doc.body.querySelector("[data-code]").getAttribute("aria-live"), "polite");
  assert.equal(p.text('[data-view="waiting"] h1'.split(" ")[1]), "Sign in to brevan.veltrane.com");
  assert.equal(p.doc.body.querySelector('[data-act="open"]').textContent, "Open brevan.veltrane.com/device");
});

test("the reason note: the page's words for its reasons, else the status's message", async () => {
  const cases = [
    [{ reason: "keystore", message: "This computer's credential store refused the sign-in (no credential store)." },
      "This computer's credential store refused the sign-in."],
    [{ reason: "revoked", message: "ignored" },
      "This computer was signed out on brevan.veltrane.com. Sign in again to use your cloud drawings; nothing on this computer was lost."],
    [{ reason: "throttled", message: "x" }, "Too many codes in a short time. Try again in a few minutes."],
    [{ reason: "error", message: "The website is down for upkeep." }, "The website is down for upkeep."],
    [{ reason: "something_new", message: "Its own words." }, "Its own words."],
    [{ reason: "error", message: null }, null],
    [{ reason: null, message: null }, null],
  ];
  for (const [fields, note] of cases) {
    const p = page({ status: { state: "signed_out", ...fields } });
    await p.settle();
    assert.equal(p.note(), note, JSON.stringify(fields));
  }
});

test("the who line", async () => {
  const cases = [
    [{ name: "Ann Lee", email: "ann@example.test" }, "Ann Lee (ann@example.test)"],
    [{ name: null, email: "ann@example.test" }, "ann@example.test"],
    [{ name: "Ann Lee", email: null }, "Ann Lee"],
    [{ name: null, email: null }, "Signed in."],
    [null, "Signed in."],
    [{ name: 7, email: ["x"] }, "Signed in."],
  ];
  for (const [user, who] of cases) {
    const p = page({ status: { state: "signed_in", user } });
    await p.settle();
    assert.equal(p.text("[data-who]"), who, JSON.stringify(user));
  }
});

test("website and person texts go in as text only", async () => {
  const evil = "<img src=x onerror=alert(1)>";
  const p = page({ status: { state: "signed_in", user: { name: evil, email: null } } });
  await p.settle();
  const who = p.doc.body.querySelector("[data-who]");
  assert.equal(who.textContent, evil);
  assert.equal(who.elements.length, 0);
  await p.push({ state: "signed_out", reason: "error", message: evil });
  assert.equal(p.note(), evil);
  await p.push({ state: "waiting", code: evil, expiresAt: T0 + 60 });
  assert.equal(p.text("[data-code]"), evil);
  assert.equal(p.doc.body.querySelectorAll("img").length, 0);
});

test("the time left, from expiresAt and refreshed every 15 seconds", async () => {
  const left = (p) => p.text("[data-left]");
  const p = page({ status: { state: "waiting", code: "AB-12", expiresAt: T0 + 61 } });
  await p.settle();
  assert.equal(left(p), "The code works for 2 more minutes.");
  await p.advance(1);
  assert.equal(left(p), "The code works for 2 more minutes."); // no refresh before 15 s
  await p.advance(14);
  assert.equal(left(p), "The code works for 1 more minute.");
  await p.advance(45);
  assert.equal(left(p), "The code works for 1 more minute."); // 1 s left at the 60 s refresh
  await p.advance(15);
  assert.equal(left(p), "The code has run out.");
  await p.advance(30);
  assert.equal(left(p), "The code has run out.");

  const cases = [
    [60, "The code works for 1 more minute."],
    [121, "The code works for 3 more minutes."],
    [1, "The code works for 1 more minute."],
    [0, "The code has run out."],
    [-30, "The code has run out."],
  ];
  for (const [seconds, text] of cases) {
    const q = page({ status: { state: "waiting", code: "X", expiresAt: T0 + seconds } });
    await q.settle();
    assert.equal(left(q), text, String(seconds));
  }

  // A new status stops the old countdown; one without expiresAt shows no time.
  await p.push({ state: "waiting", code: "CD-34", expiresAt: T0 + 105 + 600 });
  assert.equal(p.intervals.size, 1);
  assert.equal(left(p), "The code works for 10 more minutes.");
  await p.push({ state: "waiting", code: "CD-34", expiresAt: null });
  assert.equal(p.intervals.size, 0);
  assert.equal(left(p), "");
  await p.push({ state: "signed_in", user: null });
  assert.equal(p.intervals.size, 0);
});

test("buttons call their commands and render the answers; a refusal shows as signed out", async () => {
  const p = page({
    answers: {
      signIn: { state: "waiting", code: "AB-12", expiresAt: T0 + 600 },
      cancel: () => Promise.reject(new Error("error: the store failed")),
    },
  });
  await p.settle();
  await p.act("sign-in", "signed_out");
  assert.deepEqual(p.shown(), ["waiting"]);
  assert.equal(p.focused(), "open");
  await p.act("open", "waiting");
  assert.deepEqual(p.shown(), ["waiting"]);
  await p.act("cancel", "waiting");
  assert.deepEqual(p.shown(), ["signed_out"]);
  assert.equal(p.note(), "the store failed");
  await p.act("close", "signed_out");
  await p.key("Enter");
  await p.key("Escape");
  assert.deepEqual(p.calls, ["status", "signIn", "openDevicePage", "cancel", "closeWindow", "closeWindow"]);

  const down = page({ answers: { signIn: () => Promise.reject(new Error("network: down")) } });
  await down.settle();
  await down.act("sign-in", "signed_out");
  assert.deepEqual(down.shown(), ["signed_out"]);
  assert.equal(down.note(), "down");

  const plain = page({ answers: { signIn: () => Promise.reject(new Error("The website did not give a code. Try again in a minute.")) } });
  await plain.settle();
  await plain.act("sign-in", "signed_out");
  assert.equal(plain.note(), "The website did not give a code. Try again in a minute.");
});

test("a device page that would not open keeps the live code and shows the failure beside it", async () => {
  const cases = [
    [new Error("error: no program to open links with"), "no program to open links with"],
    [new Error("error: xdg-open ended with status 4"), "xdg-open ended with status 4"],
    [new Error("no code is waiting"), "no code is waiting"],
    ["error: a bare refusal", "a bare refusal"],
  ];
  const waitingNote = (p) => {
    const n = p.doc.body.querySelector('[data-view="waiting"]').querySelector("[data-reason]");
    return n.hidden ? null : n.textContent;
  };
  for (const [refusal, note] of cases) {
    const p = page({
      status: { state: "waiting", code: "AB-12", expiresAt: T0 + 600 },
      answers: { openDevicePage: () => Promise.reject(refusal) },
    });
    await p.settle();
    assert.equal(waitingNote(p), null);
    await p.act("open", "waiting");
    assert.deepEqual(p.shown(), ["waiting"], note);
    assert.equal(p.text("[data-code]"), "AB-12", note);
    assert.equal(p.text("[data-left]"), "The code works for 10 more minutes.", note);
    assert.equal(waitingNote(p), note);
    assert.equal(p.note(), null, "the signed-out view's note stays empty");
    assert.deepEqual(p.calls, ["status", "openDevicePage"]);
    // The countdown goes on under the note, and the next status the shell pushes replaces both.
    await p.advance(300);
    assert.equal(p.text("[data-left]"), "The code works for 5 more minutes.", note);
    assert.equal(waitingNote(p), note);
    await p.push({ state: "signed_in", user: { name: "Ann", email: null } });
    assert.deepEqual(p.shown(), ["signed_in"]);
    assert.equal(waitingNote(p), null);
  }

  // A second try that opens leaves the note of the first as it was; only a status clears it.
  let tries = 0;
  const p = page({
    status: { state: "waiting", code: "AB-12", expiresAt: T0 + 600 },
    answers: { openDevicePage: () => (tries++ === 0 ? Promise.reject(new Error("error: busy")) : Promise.resolve(null)) },
  });
  await p.settle();
  await p.act("open", "waiting");
  await p.act("open", "waiting");
  assert.deepEqual(p.shown(), ["waiting"]);
  assert.equal(p.text("[data-code]"), "AB-12");
  await p.push({ state: "waiting", code: "CD-34", expiresAt: T0 + 600 });
  assert.equal(p.text("[data-code]"), "CD-34");
  assert.equal(waitingNote(p), null);
});

test("pushed statuses render; sign-out from the signed-in view", async () => {
  const p = page({ status: { state: "unknown" } });
  await p.settle();
  assert.deepEqual(p.shown(), []);
  await p.push({ state: "signed_in", user: { name: "Ann", email: null } });
  assert.deepEqual(p.shown(), ["signed_in"]);
  assert.equal(p.focused(), "close");
  await p.act("sign-out", "signed_in");
  assert.deepEqual(p.shown(), ["signed_out"]);
  assert.equal(p.note(), null);
  assert.equal(p.focused(), "sign-in");
});

test("outside the desktop app the page says so and nothing else", async () => {
  const p = page({ bridge: false });
  await p.settle();
  assert.equal(p.doc.body.textContent, "This window works only inside the Veltrane desktop app.");
  assert.equal(p.doc.body.elements.length, 0);
  assert.deepEqual(p.calls, []);
});
