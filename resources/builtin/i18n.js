// Words of the shell's built-in pages. Picks the language, loads the language files, fills the
// elements marked with data-t and hands the page t() through window.vtShellI18n.ready.
(function () {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "vtShellI18n")) return;

  var AVAILABLE = ["en", "es-MX"];
  var FALLBACK = "en";

  function own(obj, key) {
    return obj !== null && typeof obj === "object" && Object.prototype.hasOwnProperty.call(obj, key);
  }

  function primary(tag) {
    return tag.split("-")[0].toLowerCase();
  }

  function match(candidate) {
    if (typeof candidate !== "string") return null;
    var c = candidate.trim();
    if (!c) return null;
    var i;
    for (i = 0; i < AVAILABLE.length; i++) if (AVAILABLE[i].toLowerCase() === c.toLowerCase()) return AVAILABLE[i];
    for (i = 0; i < AVAILABLE.length; i++) if (primary(AVAILABLE[i]) === primary(c)) return AVAILABLE[i];
    return null;
  }

  function storedLanguage() {
    try {
      return window.localStorage.getItem("veltrane.brevan.lang");
    } catch (e) {
      return null;
    }
  }

  function cookieLanguage() {
    var found;
    try {
      found = /(?:^|;[ \t]*)vt_lang=([^;]*)/.exec(String(document.cookie || ""));
    } catch (e) {
      return null;
    }
    if (!found) return null;
    try {
      return decodeURIComponent(found[1]);
    } catch (e) {
      return null; // not valid percent-encoding: no value
    }
  }

  function viewLanguages() {
    var nav = window.navigator || {};
    if (nav.languages && nav.languages.length) return Array.prototype.slice.call(nav.languages);
    return [nav.language];
  }

  function chooseLanguage() {
    var candidates = [storedLanguage(), cookieLanguage()].concat(viewLanguages());
    for (var i = 0; i < candidates.length; i++) {
      var tag = match(candidates[i]);
      if (tag) return tag;
    }
    return FALLBACK;
  }

  // A file that cannot be had counts as empty, so the page always gets its words or keys.
  function load(tag) {
    return Promise.resolve()
      .then(function () {
        return fetch("/.shell/lang/" + tag + ".json");
      })
      .then(function (answer) {
        return answer.ok ? answer.json() : {};
      })
      .then(
        function (value) {
          return value !== null && typeof value === "object" && !Array.isArray(value) ? value : {};
        },
        function () {
          return {};
        }
      );
  }

  function overlay(strings, file) {
    Object.keys(file).forEach(function (key) {
      // "@" keys describe the file; a null in a translation leaves the English text.
      if (key.charAt(0) !== "@" && file[key] !== null) strings.set(key, file[key]);
    });
  }

  function pluralCategory(locale, n) {
    if (n === undefined || n === null) return "other";
    try {
      return new Intl.PluralRules(locale).select(Number(n));
    } catch (e) {
      return "other";
    }
  }

  function makeTranslate(strings, locale) {
    return function t(key, fills) {
      key = String(key);
      var value = strings.has(key) ? strings.get(key) : null;
      if (value === null || value === undefined) return key;
      var given = fills !== null && typeof fills === "object" ? fills : {};
      if (typeof value === "object" && !Array.isArray(value)) {
        var hasN = own(given, "n");
        var choices = [];
        if (hasN) choices.push("=" + String(given.n));
        choices.push(pluralCategory(locale, hasN ? given.n : undefined), "other");
        var picked = null;
        for (var i = 0; i < choices.length && picked === null; i++)
          if (own(value, choices[i]) && typeof value[choices[i]] === "string") picked = value[choices[i]];
        if (picked === null) return key;
        value = picked;
      }
      if (typeof value !== "string") return key;
      return value.replace(/\{([A-Za-z0-9_]+)\}/g, function (whole, name) {
        return own(given, name) ? String(given[name]) : whole;
      });
    };
  }

  function documentParsed() {
    return new Promise(function (resolve) {
      if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", resolve, { once: true });
      else resolve();
    });
  }

  var locale = chooseLanguage();
  var files = [load("en")];
  if (locale !== "en") files.push(load(locale));

  var ready = Promise.all(files).then(function (loaded) {
    var strings = new Map();
    overlay(strings, loaded[0]);
    if (loaded[1]) overlay(strings, loaded[1]);
    var t = makeTranslate(strings, locale);
    try {
      document.documentElement.lang = locale;
    } catch (e) {
      // no document element to mark
    }
    var result = Object.freeze({ t: t, locale: locale });
    return documentParsed()
      .then(function () {
        var marked = document.querySelectorAll("[data-t]");
        for (var i = 0; i < marked.length; i++) marked[i].textContent = t(marked[i].getAttribute("data-t"));
      })
      .then(
        function () {
          return result;
        },
        function () {
          return result; // a page that cannot be filled still gets t()
        }
      );
  });

  Object.defineProperty(window, "vtShellI18n", {
    value: Object.freeze({ ready: ready }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
