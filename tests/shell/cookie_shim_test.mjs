// The document.cookie shim, run in bare script contexts that share one local storage, as the
// frames and windows of the shell's origin do.
// Run with: node --test tests/shell/cookie_shim_test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const shim = readFileSync(new URL("../../resources/cookie_shim.js", import.meta.url), "utf8");
const ORIGIN = "veltrane://localhost";

// One origin's local storage, shared by every page made over it.
function storageArea() {
  return new Map();
}

// A page at `path` of `origin`, in the run `run`, with the shim installed.
function page(area, { path = "/index.html", origin = ORIGIN, run = "run-1", now } = {}) {
  class Storage {
    getItem(k) {
      return area.has(k) ? area.get(k) : null;
    }
    setItem(k, v) {
      area.set(k, String(v));
    }
    removeItem(k) {
      area.delete(k);
    }
  }
  const document = { location: { pathname: path } };
  const sandbox = { document, Storage, localStorage: new Storage(), origin };
  sandbox.window = sandbox;
  sandbox.self = sandbox;
  const context = vm.createContext(sandbox);
  if (now !== undefined) vm.runInContext(`Date.now = () => ${now};`, context);
  vm.runInContext(`${shim}(${JSON.stringify({ origin: ORIGIN, run })});`, context);
  return {
    get cookie() {
      return document.cookie;
    },
    set cookie(v) {
      document.cookie = v;
    },
    run: (code) => vm.runInContext(code, context),
  };
}

test("a cookie set in one frame is read in another of the same origin", () => {
  const area = storageArea();
  const a = page(area);
  a.cookie = "vt_lang=es-MX; path=/";
  a.cookie = "theme = dark ";
  assert.equal(a.cookie, "vt_lang=es-MX; theme=dark");
  assert.equal(page(area, { path: "/apps/oskelt/index.html" }).cookie, "vt_lang=es-MX; theme=dark");
});

test("paths: the default is the page's folder, and only matching paths see a cookie", () => {
  const area = storageArea();
  page(area, { path: "/apps/oskelt/index.html" }).cookie = "a=1";
  page(area).cookie = "b=2; Path=/apps";
  page(area).cookie = "c=3; path=/";
  page(area).cookie = "d=4; path=relative"; // not a path: the page's own folder, "/"
  const cases = [
    ["/apps/oskelt/index.html", "a=1; b=2; c=3; d=4"],
    ["/apps/oskelt", "a=1; b=2; c=3; d=4"],
    ["/apps/oskeltx/index.html", "b=2; c=3; d=4"],
    ["/apps", "b=2; c=3; d=4"],
    ["/appsx", "c=3; d=4"],
    ["/index.html", "c=3; d=4"],
    ["blank", "c=3; d=4"], // a frame without a path of its own
  ];
  for (const [path, want] of cases) assert.equal(page(area, { path }).cookie, want, path);
});

test("the same name on two paths is two cookies, the longer path first", () => {
  const area = storageArea();
  const p = page(area, { path: "/apps/x/y.html" });
  p.cookie = "k=root; path=/";
  p.cookie = "k=deep; path=/apps/x";
  assert.equal(p.cookie, "k=deep; k=root");
  p.cookie = "k=root2; path=/"; // replaced in place: keeps its age
  p.cookie = "z=late; path=/";
  assert.equal(p.cookie, "k=deep; k=root2; z=late");
});

test("expiry: max-age and expires delete, max-age wins, and session cookies end with the run", () => {
  const area = storageArea();
  const t0 = Date.UTC(2030, 0, 1);
  const p = page(area, { now: t0 });
  p.cookie = "session=1";
  p.cookie = "kept=1; max-age=3600";
  p.cookie = "dated=1; expires=" + new Date(t0 + 86400000).toUTCString();
  p.cookie = "gone=1; max-age=0";
  p.cookie = "old=1; expires=Thu, 01 Jan 1970 00:00:00 GMT";
  p.cookie = "both=1; expires=Thu, 01 Jan 1970 00:00:00 GMT; max-age=60";
  assert.equal(p.cookie, "session=1; kept=1; dated=1; both=1");

  p.cookie = "kept=; max-age=-1";
  assert.equal(p.cookie, "session=1; dated=1; both=1");

  // The next run, two minutes later: the session cookie and the one-minute cookie are gone.
  const next = page(area, { run: "run-2", now: t0 + 120000 });
  assert.equal(next.cookie, "dated=1");
  // And a day later nothing is left.
  assert.equal(page(area, { run: "run-2", now: t0 + 2 * 86400000 }).cookie, "");
});

test("refused cookies: another host, http-only, control characters, oversized, empty", () => {
  const area = storageArea();
  const p = page(area);
  p.cookie = "a=1; domain=example.com";
  p.cookie = "b=1; HttpOnly";
  p.cookie = "c=1\x01";
  p.cookie = "d=" + "x".repeat(4096);
  p.cookie = "=";
  p.cookie = "   ";
  assert.equal(p.cookie, "");
  p.cookie = "e=1; domain=.LOCALHOST; secure; samesite=strict";
  p.cookie = "nameless";
  assert.equal(p.cookie, "e=1; nameless");
});

test("another origin keeps the web view's own document.cookie", () => {
  const area = storageArea();
  const other = page(area, { origin: "null" });
  other.cookie = "x=1";
  assert.equal(other.cookie, "x=1"); // a plain property: the shim is not there
  assert.equal(area.size, 0);
});

test("a damaged store counts as empty, and a page's own storage patches cannot see the shim's calls", () => {
  const area = storageArea();
  area.set("veltrane.shell.cookies", "{not json");
  const p = page(area);
  assert.equal(p.cookie, "");
  p.run("Storage.prototype.getItem = () => { throw new Error('patched'); };");
  p.cookie = "a=1";
  assert.equal(p.cookie, "a=1");
  const kept = JSON.parse(area.get("veltrane.shell.cookies"));
  assert.equal(kept.length, 1);
  assert.equal(kept[0].n, "a");
  assert.equal(kept[0].r, "run-1");
  p.cookie = "a=1; max-age=0";
  assert.equal(area.has("veltrane.shell.cookies"), false);
});

test("at most 180 cookies: the oldest go first", () => {
  const area = storageArea();
  const p = page(area);
  for (let i = 0; i < 185; i++) p.cookie = `c${i}=${i}; path=/`;
  const names = p.cookie.split("; ").map((s) => s.split("=")[0]);
  assert.equal(names.length, 180);
  assert.equal(names[0], "c5");
  assert.equal(names[179], "c184");
});
