// The built-in pages' translation script, run in a bare script context with a stand-in page.
// Run with: node --test tests/shell/i18n_test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const builtin = new URL("../../resources/builtin/", import.meta.url);
const script = readFileSync(new URL("i18n.js", builtin), "utf8");
const realFiles = {
  "/.shell/lang/en.json": readFileSync(new URL("lang/en.json", builtin), "utf8"),
  "/.shell/lang/es-MX.json": readFileSync(new URL("lang/es-MX.json", builtin), "utf8"),
};

// A page with marked elements. `files` maps a URL to a text, or to null for a 404; a URL
// missing from it makes fetch fail.
function page({ stored, storageThrows, cookie = "", languages = ["en-US"], language, files = realFiles, loading } = {}) {
  const fetched = [];
  const marked = [
    { key: "desktop.carry.title", textContent: "" },
    { key: "no.such.key", textContent: "" },
  ].map((e) => ({ ...e, getAttribute: (name) => (name === "data-t" ? e.key : null) }));
  const listeners = [];
  const document = {
    cookie,
    readyState: loading ? "loading" : "complete",
    documentElement: { lang: "" },
    querySelectorAll: (sel) => (sel === "[data-t]" ? marked : []),
    addEventListener: (type, fn) => listeners.push([type, fn]),
  };
  const sandbox = {
    document,
    navigator: { languages, language },
    localStorage: {
      getItem(name) {
        if (storageThrows) throw new Error("SecurityError");
        return name === "veltrane.brevan.lang" ? stored ?? null : null;
      },
    },
    fetch(url) {
      fetched.push(url);
      if (!(url in files)) return Promise.reject(new TypeError("load failed"));
      const text = files[url];
      return Promise.resolve({ ok: text !== null, json: async () => JSON.parse(text) });
    },
  };
  sandbox.window = sandbox;
  const context = vm.createContext(sandbox);
  vm.runInContext(script, context);
  const parsed = () => listeners.filter(([t]) => t === "DOMContentLoaded").forEach(([, fn]) => fn());
  return { window: context, document, marked, fetched, parsed };
}

test("the language comes from storage, then the cookie, then the view's languages", async () => {
  const cases = [
    [{ stored: "es-MX", cookie: "vt_lang=en", languages: ["en-US"] }, "es-MX"],
    [{ cookie: "vt_lang=es" }, "es-MX"],
    [{ cookie: "vt_lang=ES" }, "es-MX"],
    [{ cookie: "vt_lang=es-AR" }, "es-MX"],
    [{ cookie: "theme=dark;  vt_lang=es%2DMX; x=1" }, "es-MX"],
    [{ cookie: "my_vt_lang=es; vt_lang=en", languages: ["es-MX"] }, "en"],
    [{ cookie: "vt_lang=%E0%A4%A", languages: ["es"] }, "es-MX"],
    [{ cookie: "vt_lang=", languages: ["es-MX"] }, "es-MX"],
    [{ languages: ["fr-FR"] }, "en"],
    [{ languages: ["fr-FR", "es-419"] }, "es-MX"],
    [{ languages: [], language: "es-MX" }, "es-MX"],
    [{ stored: "  EN  ", languages: ["es-MX"] }, "en"],
    [{ stored: "de", cookie: "vt_lang=es" }, "es-MX"],
    [{ stored: "", cookie: "vt_lang=es" }, "es-MX"],
    [{ storageThrows: true, cookie: "vt_lang=es" }, "es-MX"],
    [{ stored: "ESPAÑOL", languages: ["en"] }, "en"],
  ];
  for (const [options, want] of cases) {
    const p = page(options);
    const { locale } = await p.window.vtShellI18n.ready;
    assert.equal(locale, want, JSON.stringify(options));
    assert.equal(p.document.documentElement.lang, want, JSON.stringify(options));
    const expected = want === "en" ? ["/.shell/lang/en.json"] : ["/.shell/lang/en.json", `/.shell/lang/${want}.json`];
    assert.deepEqual(p.fetched, expected, JSON.stringify(options));
  }
});

test("t picks plural forms and fills placeholders", async () => {
  const en = await page({ languages: ["en"] }).window.vtShellI18n.ready;
  const es = await page({ languages: ["es-MX"] }).window.vtShellI18n.ready;
  const cases = [
    [en, "desktop.account.waiting.left", { n: 1 }, "The code works for 1 more minute."],
    [en, "desktop.account.waiting.left", { n: "1" }, "The code works for 1 more minute."],
    [en, "desktop.account.waiting.left", { n: 5 }, "The code works for 5 more minutes."],
    [en, "desktop.account.waiting.left", { n: 0 }, "The code works for 0 more minutes."],
    [en, "desktop.account.waiting.left", undefined, "The code works for {n} more minutes."],
    [es, "desktop.account.waiting.left", { n: 1 }, "El código vence en 1 minuto."],
    [es, "desktop.account.waiting.left", { n: 3 }, "El código vence en 3 minutos."],
    [en, "desktop.reason.expired", { n: 4 }, "The code ran out before it was approved. Ask for a new one."],
    [en, "no.such.key", { n: 1 }, "no.such.key"],
    [en, "@name", undefined, "@name"],
    [en, "toString", undefined, "toString"],
    [es, "desktop.account.cancel", undefined, "Cancelar"],
  ];
  for (const [i18n, key, fills, want] of cases) assert.equal(i18n.t(key, fills), want, `${i18n.locale} ${key}`);
});

test("a placeholder is filled only from the fills' own members", async () => {
  const files = {
    "/.shell/lang/en.json": JSON.stringify({
      greet: "{who} has {count} {constructor} {n}",
      plural: { one: "one {n}", few: "few" },
      bad: 7,
    }),
  };
  const { t } = await page({ languages: ["en"], files }).window.vtShellI18n.ready;
  assert.equal(t("greet", { who: "Ana", count: 0 }), "Ana has 0 {constructor} {n}");
  assert.equal(t("greet", { who: "$&$1" }), "$&$1 has {count} {constructor} {n}");
  assert.equal(t("plural", { n: 1 }), "one 1");
  assert.equal(t("plural", { n: 2 }), "plural"); // neither its category nor "other"
  assert.equal(t("bad"), "bad");
});

test("missing files fall back to English, then to the keys", async () => {
  const en = realFiles["/.shell/lang/en.json"];
  const partial = JSON.stringify({ "desktop.carry.title": "Preparando", "desktop.carry.text": null });
  const cases = [
    [{ "/.shell/lang/en.json": en, "/.shell/lang/es-MX.json": null }, "Setting up Veltrane Brevan", "Bringing over"],
    [{ "/.shell/lang/en.json": en }, "Setting up Veltrane Brevan", "Bringing over"],
    [{ "/.shell/lang/en.json": en, "/.shell/lang/es-MX.json": "{not json" }, "Setting up Veltrane Brevan", "Bringing"],
    [{ "/.shell/lang/en.json": en, "/.shell/lang/es-MX.json": "[1,2]" }, "Setting up Veltrane Brevan", "Bringing"],
    [{ "/.shell/lang/en.json": en, "/.shell/lang/es-MX.json": partial }, "Preparando", "Bringing over"],
    [{}, "desktop.carry.title", "desktop.carry.text"],
    [{ "/.shell/lang/en.json": null, "/.shell/lang/es-MX.json": null }, "desktop.carry.title", "desktop.carry.text"],
  ];
  for (const [files, title, textStart] of cases) {
    const p = page({ languages: ["es-MX"], files });
    const { t, locale } = await p.window.vtShellI18n.ready;
    assert.equal(locale, "es-MX");
    assert.equal(p.document.documentElement.lang, "es-MX");
    assert.equal(t("desktop.carry.title"), title, JSON.stringify(files));
    assert.ok(t("desktop.carry.text").startsWith(textStart), JSON.stringify(files));
    assert.equal(p.marked[0].textContent, title);
    assert.equal(p.marked[1].textContent, "no.such.key");
  }
});

test("marked elements are filled once the document is parsed", async () => {
  const p = page({ languages: ["es-MX"], loading: true });
  let settled = false;
  p.window.vtShellI18n.ready.then(() => (settled = true));
  await new Promise((r) => setTimeout(r, 20));
  assert.equal(settled, false);
  assert.equal(p.marked[0].textContent, "");
  p.parsed();
  await p.window.vtShellI18n.ready;
  assert.equal(p.marked[0].textContent, "Preparando Veltrane Brevan");
});

test("the page cannot replace or change vtShellI18n", async () => {
  const p = page();
  const w = p.window;
  const original = w.vtShellI18n;
  const d = Object.getOwnPropertyDescriptor(w, "vtShellI18n");
  assert.equal(d.writable, false);
  assert.equal(d.enumerable, false);
  assert.equal(d.configurable, false);
  assert.ok(Object.isFrozen(original));
  assert.throws(() => vm.runInContext('"use strict"; window.vtShellI18n = {};', w));
  vm.runInContext("delete window.vtShellI18n;", w);
  assert.throws(() => vm.runInContext('"use strict"; window.vtShellI18n.ready = null;', w));
  vm.runInContext(script, w); // loading the script again changes nothing
  assert.equal(vm.runInContext("window.vtShellI18n", w), original);
  const result = await original.ready;
  assert.ok(Object.isFrozen(result));
  assert.deepEqual(Object.keys(result).sort(), ["locale", "t"]);
});

test("the language files hold the same keys and describe themselves", () => {
  const en = JSON.parse(realFiles["/.shell/lang/en.json"]);
  const es = JSON.parse(realFiles["/.shell/lang/es-MX.json"]);
  const keys = (o) => Object.keys(o).filter((k) => !k.startsWith("@"));
  assert.equal(keys(en).length, 25);
  assert.deepEqual(keys(es), keys(en));
  for (const k of keys(en)) assert.equal(typeof es[k], typeof en[k], k);
  assert.deepEqual(Object.keys(es["desktop.account.waiting.left"]), ["=1", "one", "other"]);
  assert.deepEqual(Object.keys(en["desktop.account.waiting.left"]), ["=1", "one", "other"]);
  assert.equal(en["@locale"], "en");
  assert.equal(en["@name"], "English");
  assert.deepEqual(Object.keys(en["@context"]).sort(), [
    "desktop.account.waiting.left",
    "desktop.carry.text",
    "desktop.reason.offline_signout",
  ]);
  assert.equal(es["@locale"], "es-MX");
  assert.equal(es["@name"], "Español (México) — borrador");
  assert.equal(typeof es["@note"], "string");
});
