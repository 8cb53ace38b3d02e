// document.cookie on the shell's own origin. The web view keeps no cookies for the shell's
// scheme, so they are kept in local storage (shared by every window and frame of the origin)
// with their path and expiry. A cookie without an expiry belongs to the run that set it and is
// gone in the next run. Called with {origin, run}.
(function (config) {
  "use strict";
  var ORIGIN = config.origin;
  var RUN = config.run;
  var ITEM = "veltrane.shell.cookies";
  var MAX_COOKIES = 180;
  var MAX_PAIR = 4096;
  var MAX_AGE_MS = 400 * 24 * 3600 * 1000;

  var here;
  try {
    here = self.origin;
  } catch (e) {
    return;
  }
  if (here !== ORIGIN || typeof document === "undefined") return;
  var HOST = ORIGIN.replace(/^[^:]*:\/\//, "").replace(/:\d+$/, "").toLowerCase();
  var doc = document;
  var storage;
  try {
    storage = window.localStorage;
  } catch (e) {
    return; // no storage: leave the web view's own (empty) cookies
  }
  if (!storage) return;

  var getItem = Storage.prototype.getItem;
  var setItem = Storage.prototype.setItem;
  var removeItem = Storage.prototype.removeItem;

  function valid(c) {
    return (
      c !== null &&
      typeof c === "object" &&
      typeof c.n === "string" &&
      typeof c.v === "string" &&
      typeof c.p === "string" &&
      typeof c.c === "number" &&
      (c.e === null || typeof c.e === "number") &&
      (c.e !== null || typeof c.r === "string")
    );
  }

  function live(c, now) {
    return c.e === null ? c.r === RUN : c.e > now;
  }

  // The kept cookies still alive; `dropped` tells whether any were left out.
  function load(now) {
    var raw = null;
    try {
      raw = getItem.call(storage, ITEM);
    } catch (e) {
      raw = null;
    }
    var out = { list: [], dropped: false };
    if (raw === null) return out;
    var parsed;
    try {
      parsed = JSON.parse(raw);
    } catch (e) {
      out.dropped = true;
      return out;
    }
    if (!Array.isArray(parsed)) {
      out.dropped = true;
      return out;
    }
    for (var i = 0; i < parsed.length; i++) {
      if (valid(parsed[i]) && live(parsed[i], now)) out.list.push(parsed[i]);
      else out.dropped = true;
    }
    return out;
  }

  function save(list) {
    try {
      if (list.length) setItem.call(storage, ITEM, JSON.stringify(list));
      else removeItem.call(storage, ITEM);
    } catch (e) {
      // storage full or gone: the cookie is not kept, as a browser drops one it cannot store
    }
  }

  // The document's path for matching, and the directory that a cookie without Path gets.
  function requestPath() {
    var p;
    try {
      p = doc.location ? doc.location.pathname : "";
    } catch (e) {
      p = "";
    }
    return typeof p === "string" && p.charAt(0) === "/" ? p : "/";
  }
  function defaultPath() {
    var p = requestPath();
    var last = p.lastIndexOf("/");
    return last <= 0 ? "/" : p.slice(0, last);
  }
  function pathMatches(cookiePath, path) {
    if (cookiePath === path) return true;
    if (path.indexOf(cookiePath) !== 0) return false;
    return cookiePath.charAt(cookiePath.length - 1) === "/" || path.charAt(cookiePath.length) === "/";
  }

  function trim(s) {
    return s.replace(/^[ \t]+|[ \t]+$/g, "");
  }
  // Control characters other than the tab make a browser refuse the whole cookie.
  function clean(s) {
    return !/[\x00-\x08\x0a-\x1f\x7f]/.test(s);
  }

  function read() {
    var now = Date.now();
    var path = requestPath();
    var list = load(now).list.filter(function (c) {
      return pathMatches(c.p, path);
    });
    list.sort(function (a, b) {
      return b.p.length - a.p.length || a.c - b.c;
    });
    return list
      .map(function (c) {
        return c.n === "" ? c.v : c.n + "=" + c.v;
      })
      .join("; ");
  }

  function write(text) {
    text = String(text);
    var semi = text.indexOf(";");
    var pair = semi < 0 ? text : text.slice(0, semi);
    var attrs = semi < 0 ? [] : text.slice(semi + 1).split(";");
    var eq = pair.indexOf("=");
    var name = eq < 0 ? "" : trim(pair.slice(0, eq));
    var value = trim(eq < 0 ? pair : pair.slice(eq + 1));
    if (name === "" && value === "") return;
    if (!clean(name) || !clean(value) || name.length + value.length > MAX_PAIR) return;

    var now = Date.now();
    var expires = null;
    var maxAge = null;
    var path = null;
    for (var i = 0; i < attrs.length; i++) {
      var a = attrs[i];
      var at = a.indexOf("=");
      var key = trim(at < 0 ? a : a.slice(0, at)).toLowerCase();
      var val = at < 0 ? "" : trim(a.slice(at + 1));
      if (key === "expires") {
        var t = Date.parse(val);
        if (!isNaN(t)) expires = t;
      } else if (key === "max-age") {
        if (/^-?[0-9]+$/.test(val)) {
          var secs = Number(val);
          maxAge = secs <= 0 ? -Infinity : now + Math.min(secs * 1000, MAX_AGE_MS);
        }
      } else if (key === "path") {
        path = val.charAt(0) === "/" ? val : null;
      } else if (key === "domain") {
        var d = val.replace(/^\./, "").toLowerCase();
        if (d !== "" && d !== HOST) return; // a cookie for another host is refused
      } else if (key === "httponly") {
        return; // a script may not set what only the server could
      }
    }
    var expiry = maxAge !== null ? maxAge : expires;
    if (expiry !== null && expiry > now + MAX_AGE_MS) expiry = now + MAX_AGE_MS;
    if (path === null) path = defaultPath();

    var loaded = load(now);
    var list = loaded.list;
    var changed = loaded.dropped;
    var created = now;
    for (var j = 0; j < list.length; j++) {
      if (list[j].n === name && list[j].p === path) {
        created = list[j].c;
        list.splice(j, 1);
        changed = true;
        break;
      }
    }
    if (expiry === null || expiry > now) {
      var entry = { n: name, v: value, p: path, c: created, e: expiry };
      if (expiry === null) entry.r = RUN;
      list.push(entry);
      list.sort(function (a, b) {
        return a.c - b.c;
      });
      while (list.length > MAX_COOKIES) list.shift(); // the oldest go first
      changed = true;
    }
    if (changed) save(list);
  }

  try {
    Object.defineProperty(doc, "cookie", {
      configurable: true,
      enumerable: true,
      get: function () {
        return read();
      },
      set: function (text) {
        write(text);
      },
    });
  } catch (e) {
    // the document refused the property: it keeps the web view's own behaviour
  }
})
