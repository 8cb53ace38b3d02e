// Page side of the desktop shell. Runs at the start of every document of a shell
// window, right after the shell flags, and gives the page `veltraneDesktop`, the
// hooks the shell calls by evaluating script, and the document hooks that keep
// links, downloads and full screen working inside a native window.
(function () {
  "use strict";

  var W = window;
  var givenFlags = W.__vtShellFlags;
  var flags = givenFlags && typeof givenFlags === "object" ? givenFlags : {};
  var mobile = flags.mobile === true;
  var suite = flags.suite === true;
  var liveOn = flags.live === true;
  var accountOff = flags.account === false;
  var nativeFullscreen = flags.nativeFullscreen === true;

  // The window outlived its first document: the API stays, the new document
  // only needs its hooks.
  if (W.veltraneDesktop !== undefined) {
    if (typeof W.__vtDocHooks === "function") {
      try { W.__vtDocHooks(); } catch (e) { /* a broken document must not break the page */ }
    }
    return;
  }

  // Frames get nothing, except the app views a tablet hub keeps in its own page.
  var hubViews = null;
  var viewId = null;
  var ipcHost = W;
  if (W.top !== W) {
    if (!mobile) return;
    try {
      if (W.parent === W.top && W.top.__vtViews) hubViews = W.top.__vtViews;
    } catch (e) {
      hubViews = null;
    }
    if (!hubViews) return;
    try { viewId = hubViews.idOf(W); } catch (e) { viewId = null; }
    if (typeof viewId !== "string" || !viewId) return;
    ipcHost = W.top;
  }

  var ipc = null;
  try { ipc = ipcHost.__vtIpc; } catch (e) { ipc = null; }
  if (!ipc || typeof ipc.invoke !== "function") return;
  var ipcInvoke = ipc.invoke;

  // ---------------------------------------------------------------- helpers

  var toTag = Object.prototype.toString;
  var hasOwn = Object.prototype.hasOwnProperty;
  var parseJson = JSON.parse;
  var stringifyJson = JSON.stringify;

  function noop() {}

  // A page handler's exception is reported without breaking the loop that called it.
  function later(e) {
    setTimeout(function () { throw e; }, 0);
  }

  function safely(fn, args) {
    try {
      fn.apply(undefined, args);
    } catch (e) {
      later(e);
    }
  }

  function txt(v) {
    return v === undefined || v === null ? "" : String(v);
  }

  function isObject(v) {
    return v !== null && typeof v === "object" && !Array.isArray(v);
  }

  function finiteOr(v, fallback) {
    var n = Number(v);
    return isFinite(n) ? n : fallback;
  }

  function clamp(v, low, high, fallback) {
    var n = Number(v);
    if (!n) n = fallback;
    return Math.min(Math.max(n, low), high);
  }

  function errorText(e) {
    if (typeof e === "string") return e;
    if (e !== null && typeof e === "object" && "message" in e) return String(e.message);
    return String(e);
  }

  function codeOf(text) {
    var m = /^([a-z_]+): /.exec(text);
    return m ? m[1] : "error";
  }

  function shellError(e) {
    var text = errorText(e);
    var err = new Error(text);
    err.code = codeOf(text);
    return err;
  }

  function isArrayBuffer(v) {
    return toTag.call(v) === "[object ArrayBuffer]";
  }

  function isBytes(v) {
    return ArrayBuffer.isView(v) || isArrayBuffer(v);
  }

  // What a method that takes bytes accepts: any view over bytes, or a buffer.
  function bytesIn(v) {
    if (ArrayBuffer.isView(v)) {
      if (toTag.call(v) === "[object Uint8Array]") return v;
      return new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
    }
    if (isArrayBuffer(v)) return new Uint8Array(v);
    throw new TypeError("writeFile needs bytes (Uint8Array)");
  }

  // Byte answers arrive as buffers; the device socket answers a list of numbers.
  function bytesOut(a) {
    if (isArrayBuffer(a)) return new Uint8Array(a);
    if (ArrayBuffer.isView(a)) return new Uint8Array(a.buffer, a.byteOffset, a.byteLength);
    if (Array.isArray(a)) return Uint8Array.from(a, function (b) { return b & 255; });
    return new Uint8Array(0);
  }

  function byteList(v) {
    return Array.from(v, function (b) { return b & 255; });
  }

  // One of each, made when first needed: neither keeps state between whole-text calls.
  var textEncoder = null;
  var textDecoder = null;

  function utf8Encode(text) {
    if (!textEncoder) textEncoder = new TextEncoder();
    return textEncoder.encode(text);
  }

  function utf8Decode(bytes) {
    if (!textDecoder) textDecoder = new TextDecoder();
    return textDecoder.decode(bytes);
  }

  // Tablets carry JSON only, so bytes travel as Base64 there.
  function base64(bytes) {
    var s = "";
    for (var i = 0; i < bytes.length; i += 32768) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
    }
    return btoa(s);
  }

  function wire(bytes) {
    return mobile ? { b64: base64(bytes) } : bytes;
  }

  var enc = encodeURIComponent;

  // A tablet view names itself on every live command so the hub's session knows it.
  function viewArgs(cmd, args, options) {
    if (viewId === null || cmd.indexOf("vt_live_") !== 0) return [args, options];
    if (isBytes(args) || (mobile && isObject(args) && typeof args.b64 === "string")) {
      var headers = {};
      var given = options && options.headers;
      if (given) for (var k in given) if (hasOwn.call(given, k)) headers[k] = given[k];
      headers["x-vt-view"] = viewId;
      return [args, { headers: headers }];
    }
    var out = {};
    if (isObject(args)) for (var key in args) if (hasOwn.call(args, key)) out[key] = args[key];
    out.view = viewId;
    return [out, options];
  }

  function invoke(cmd, args, options) {
    var shaped = viewArgs(cmd, args === undefined ? {} : args, options);
    try {
      return Promise.resolve(ipcInvoke.call(ipc, cmd, shaped[0], shaped[1]));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  // Used where a failure is handled inside the script.
  function raw(cmd, args, options) {
    return invoke(cmd, args, options);
  }

  function call(cmd, args, options) {
    return invoke(cmd, args, options).then(null, function (e) {
      throw shellError(e);
    });
  }

  function callBytes(cmd, args, options) {
    return call(cmd, args, options).then(bytesOut);
  }

  function answerIs(value) {
    return function (a) { return a === value; };
  }

  function listOr(a) {
    return Array.isArray(a) ? a : [];
  }

  function textOr(a) {
    return a === undefined || a === null ? "" : a;
  }

  // A frame the invoke object gave as its head and its body, two buffers of their own: the body
  // is the page's as it is. A head that is not exactly one frame head is read the plain way.
  function splitFrame(a) {
    if (!a || typeof a !== "object" || isArrayBuffer(a) || ArrayBuffer.isView(a)) return null;
    var head = a.head;
    var body = a.body;
    if (!isArrayBuffer(head) || !isArrayBuffer(body)) return null;
    var h = new Uint8Array(head);
    if (h.length >= 6 && 6 + new DataView(head).getUint32(2) === h.length) return { head: h, body: body };
    var whole = new Uint8Array(h.length + body.byteLength);
    whole.set(h);
    whole.set(new Uint8Array(body), h.length);
    return { whole: whole };
  }

  // Response frame: u16 status, u32 header length, header JSON, body.
  function readFrame(a, copyBody) {
    var split = splitFrame(a);
    if (split && split.head) {
      var h = split.head;
      var parsed;
      try {
        parsed = JSON.parse(utf8Decode(h.subarray(6)));
      } catch (e) {
        parsed = {};
      }
      return { status: (h[0] << 8) | h[1], headers: parsed, body: new Uint8Array(split.body) };
    }
    if (split) a = split.whole;
    var u = bytesOut(a);
    if (u.length < 6) return null;
    var dv = new DataView(u.buffer, u.byteOffset, u.byteLength);
    var status = dv.getUint16(0);
    var end = Math.min(6 + dv.getUint32(2), u.length);
    var headers;
    try {
      headers = JSON.parse(utf8Decode(u.subarray(6, end)));
    } catch (e) {
      headers = {};
    }
    return { status: status, headers: headers, body: copyBody ? u.slice(end) : u.subarray(end) };
  }

  function frameOrFail(a) {
    var f = readFrame(a, true);
    if (!f) throw shellError("network: short answer");
    return f;
  }

  // Page records of a long poll: u8 kind, u32 length, payload.
  function pageRecords(a) {
    var u = bytesOut(a);
    var dv = new DataView(u.buffer, u.byteOffset, u.byteLength);
    var out = [];
    var at = 0;
    while (u.length - at >= 5) {
      var kind = u[at];
      var n = dv.getUint32(at + 1);
      var start = at + 5;
      if (n > u.length - start) break;
      out.push({ kind: kind, payload: u.slice(start, start + n) });
      at = start + n;
    }
    return out;
  }

  // A long poll answers when records wait; an empty answer must not turn the
  // loop into a busy one.
  function pollAgain(next, recordCount) {
    if (recordCount > 0) next();
    else setTimeout(next, 250);
  }

  function closeRecord(payload) {
    var rec;
    try {
      rec = JSON.parse(utf8Decode(payload));
    } catch (e) {
      rec = {};
    }
    return isObject(rec) ? rec : {};
  }

  function defineHidden(target, name, value) {
    try {
      Object.defineProperty(target, name, { value: value });
    } catch (e) { /* already taken */ }
  }

  function defineShown(name, value) {
    try {
      Object.defineProperty(W, name, { value: value, enumerable: true });
    } catch (e) { /* already taken */ }
  }

  function takeAll(queue) {
    return queue.splice(0, queue.length);
  }

  // ------------------------------------------------------ listeners and hooks

  var listener = null;
  var linkListener = null;
  var appListener = null;
  var windowsListener = null;
  var accountListener = null;
  var controlListener = null;
  var openQueue = [];
  var linkQueue = [];
  var appQueue = [];
  var viewHost = null;

  function fnOrNull(cb) {
    return typeof cb === "function" ? cb : null;
  }

  function hookOpen(paths) {
    if (!Array.isArray(paths) || paths.length === 0) return;
    var copy = paths.slice();
    if (listener) safely(listener, [copy]);
    else openQueue.push(copy);
  }

  function itemsTo(items, cb, queue) {
    if (!Array.isArray(items) || items.length === 0) return;
    var texts = items.map(String);
    for (var i = 0; i < texts.length; i++) {
      if (cb) safely(cb, [texts[i]]);
      else queue.push(texts[i]);
    }
  }

  function hookLink(urls) {
    itemsTo(urls, linkListener, linkQueue);
  }

  function hookApp(slugs) {
    itemsTo(slugs, appListener, appQueue);
  }

  function hookWindows(event) {
    if (windowsListener) safely(windowsListener, [event]);
  }

  function hookAccount(status) {
    if (accountListener) safely(accountListener, [status]);
    if (viewHost) viewHost.passAccount(status);
  }

  function hookControl(id, message, session, answerCall) {
    // Called by the shell's web-process extension, the hook gets the call's own answer
    // function: the reply goes back with the call, as the same body vt_control_reply would take.
    function send(args) {
      if (typeof answerCall !== "function") {
        raw("vt_control_reply", args).then(null, noop);
        return;
      }
      var text;
      try {
        text = stringifyJson(args);
      } catch (e) {
        return;
      }
      if (typeof text === "string") answerCall(text);
    }
    // The shell hands the message over as JSON text: parsed here, every member (even one named
    // "__proto__") is an own key, as the shell's checks saw it.
    if (typeof message === "string") {
      try {
        message = parseJson(message);
      } catch (e) {
        send({
          id: id,
          answer: { jsonrpc: "2.0", id: null, error: { code: -32700, message: "Parse error" } }
        });
        return;
      }
    }
    if (!controlListener) {
      send({ id: id, answer: null, missing: true });
      return;
    }
    var replied = false;
    function reply(answer) {
      if (replied) return;
      replied = true;
      send({ id: id, answer: answer === undefined ? null : answer });
    }
    function failed() {
      var msgId = message !== null && typeof message === "object" && message.id !== undefined ? message.id : null;
      reply({ jsonrpc: "2.0", id: msgId, error: { code: -32603, message: "Internal error" } });
    }
    try {
      var out = controlListener(message, session, reply);
      // An async listener that fails must not leave the caller waiting.
      if (out && typeof out.then === "function") out.then(null, failed);
    } catch (e) {
      failed();
    }
  }

  // Queued items are handed over once, in order, to the first listener set.
  function drainTo(queue, cb) {
    var items = takeAll(queue);
    for (var i = 0; i < items.length; i++) safely(cb, [items[i]]);
  }

  // ------------------------------------------------------------ the namespaces

  function openDialog(o) {
    o = o || {};
    return call("vt_open_dialog", {
      opts: { multiple: !!o.multiple, filters: o.filters || [], title: o.title || null }
    });
  }

  function saveDialog(o) {
    o = o || {};
    return call("vt_save_dialog", {
      opts: { defaultPath: o.defaultPath || null, filters: o.filters || [], title: o.title || null }
    });
  }

  function writeFile(path, data) {
    var body = wire(bytesIn(data));
    return call("vt_write_file", body, { headers: { "x-vt-path": enc(txt(path)) } }).then(noop);
  }

  function cloudRequest(o) {
    o = o || {};
    var method = txt(o.method).toUpperCase() || "GET";
    var body = o.body;
    var bytes;
    var type;
    if (body === undefined || body === null) {
      bytes = new Uint8Array(0);
      type = o.contentType || "application/octet-stream";
    } else if (typeof body === "string") {
      bytes = utf8Encode(body);
      type = o.contentType || "text/plain; charset=utf-8";
    } else if (isBytes(body)) {
      bytes = bytesIn(body);
      type = o.contentType || "application/octet-stream";
    } else {
      var json = JSON.stringify(body);
      bytes = utf8Encode(json === undefined ? "null" : json);
      type = "application/json";
    }
    return call("vt_cloud_request", wire(bytes), {
      headers: { "x-vt-method": method, "x-vt-path": txt(o.path), "x-vt-content-type": String(type) },
      frames: true
    }).then(function (a) {
      var f = frameOrFail(a);
      return {
        status: f.status,
        headers: f.headers,
        body: f.body,
        json: function () { return JSON.parse(utf8Decode(f.body)); }
      };
    });
  }

  function machineRequest(step) {
    step = step || {};
    var bytes = step.body === undefined || step.body === null ? new Uint8Array(0) : bytesIn(step.body);
    var extra = step.headers === undefined || step.headers === null ? {} : step.headers;
    return call("vt_machine_request", wire(bytes), {
      headers: {
        "x-vt-method": txt(step.method).toUpperCase() || "GET",
        "x-vt-url": txt(step.url),
        "x-vt-machine": txt(step.machine),
        "x-vt-headers": JSON.stringify(extra)
      }
    }).then(function (a) {
      var f = frameOrFail(a);
      return { status: f.status, headers: f.headers, body: f.body };
    });
  }

  function scannerRequest(id, method, path, body) {
    return call("vt_scanner_request", {
      args: {
        id: txt(id),
        method: txt(method) || "GET",
        path: txt(path),
        body: body === undefined || body === null ? null : String(body)
      }
    }).then(function (a) {
      var f = readFrame(a, false);
      if (!f) throw new Error("network: short answer");
      return f;
    });
  }

  function hostFetch(url) {
    return call("vt_host_fetch", { url: txt(url) }).then(function (a) {
      var f = frameOrFail(a);
      function text() { return Promise.resolve(utf8Decode(f.body)); }
      return {
        ok: f.status >= 200 && f.status <= 299,
        status: f.status,
        text: text,
        json: function () { return text().then(JSON.parse); }
      };
    });
  }

  function engineHeader(value) {
    return enc(JSON.stringify(value));
  }

  var engines = {
    list: function () { return call("vt_engine_list"); },
    openList: function () { return call("vt_engine_open_list"); },
    project: function () { return call("vt_engine_project"); },
    pickProject: function () { return call("vt_engine_project_pick"); },
    find: function (engine) { return call("vt_engine_find", { engine: txt(engine) }); },
    pick: function (engine) { return call("vt_engine_pick", { engine: txt(engine) }); },
    forget: function (engine) { return call("vt_engine_forget", { engine: txt(engine) }); },
    status: function (job) { return call("vt_engine_status", { job: job }); },
    cancel: function (job) { return call("vt_engine_cancel", { job: job }); },
    result: function (job) { return callBytes("vt_engine_result", { job: job }); },
    start: function (engine, bytes, settings) {
      var body = wire(bytesIn(bytes));
      var job = { engine: txt(engine), settings: settings === undefined || settings === null ? {} : settings };
      return call("vt_engine_start", body, { headers: { "x-vt-engine": engineHeader(job) } });
    },
    bambuConnect: function (bytes, name) {
      var body = wire(bytesIn(bytes));
      var plate = name === undefined || name === null ? "plate" : String(name);
      return call("vt_engine_bambu_connect", body, { headers: { "x-vt-name": enc(plate) } });
    },
    open: function (program, bytes, o) {
      o = o || {};
      var body = wire(bytesIn(bytes));
      var job = { program: txt(program), kind: o.kind || "usd", name: o.name || "scene" };
      return call("vt_engine_open", body, { headers: { "x-vt-open": engineHeader(job) } });
    },
    send: function (bytes, o) {
      o = o || {};
      var body = wire(bytesIn(bytes));
      return call("vt_engine_send", body, { headers: { "x-vt-open": engineHeader({ name: o.name || "scene" }) } });
    },
    addonFind: function (decl) {
      return call("vt_engine_addon_find", {}, { headers: { "x-vt-engine": engineHeader(decl || {}) } });
    },
    addonPick: function (decl) {
      return call("vt_engine_addon_pick", {}, { headers: { "x-vt-engine": engineHeader(decl || {}) } });
    },
    addonStart: function (decl, bytes, settings) {
      var body = wire(bytesIn(bytes));
      var job = {};
      if (isObject(decl)) for (var k in decl) if (hasOwn.call(decl, k)) job[k] = decl[k];
      job.settings = settings === undefined || settings === null ? {} : settings;
      return call("vt_engine_addon_start", body, { headers: { "x-vt-engine": engineHeader(job) } });
    }
  };

  // ------------------------------------------------------------ live sessions

  function sendBatch(messages) {
    var total = 0;
    for (var i = 0; i < messages.length; i++) total += 4 + messages[i].length;
    var out = new Uint8Array(total);
    var at = 0;
    for (var j = 0; j < messages.length; j++) {
      var n = messages[j].length;
      out[at] = n >>> 24;
      out[at + 1] = (n >>> 16) & 255;
      out[at + 2] = (n >>> 8) & 255;
      out[at + 3] = n & 255;
      out.set(messages[j], at + 4);
      at += 4 + n;
    }
    return out;
  }

  // Runs `fn` after `rounds` rounds of jobs, without a promise for each, unless `still()` turns
  // false first. Taken before the page's scripts run, so a page cannot stand in for it.
  var queueJob = W.queueMicrotask;
  function afterJobs(rounds, still, fn) {
    (function step() {
      if (!still()) return;
      if (rounds-- <= 0) return fn();
      queueJob.call(W, step);
    })();
  }

  var laneOptions = { lane: true };

  function liveTransport(kind, o) {
    o = o || {};
    return function (handlers) {
      handlers = handlers || {};
      var id = null;
      var closed = false;
      var busy = false;
      var opened = false;
      var pollDue = false;
      var outgoing = [];
      // The send's two sets of options, made once the id is known; the invoke only reads them.
      var sendOptions = null;
      var takeOptions = null;
      var sentTake = false;

      function fire(name, args) {
        var fn = handlers[name];
        if (typeof fn === "function") safely(fn, args);
      }

      // Sends and polls take the page's channel where there is one, and the close a message: a
      // close waits for the batch in flight, so that the shell never sees it first.
      var closeDue = false;
      function closeShellEnd() {
        if (id === null) return;
        if (busy) {
          closeDue = true;
          return;
        }
        closeDue = false;
        raw("vt_live_close", { id: id }).then(null, noop);
      }

      function finish(reason, code) {
        if (closed) return;
        closed = true;
        outgoing = [];
        closeShellEnd();
        fire("close", [reason || "", code || 0]);
      }

      // One batch in flight at a time keeps the page's order. With no poll out, the send's answer
      // brings the records ready once the session handled the batch (a reply, mostly), and the
      // poll follows it.
      function flush() {
        if (busy || closed || id === null || outgoing.length === 0) return;
        busy = true;
        var batch = sendBatch(takeAll(outgoing));
        sentTake = pollDue;
        pollDue = false;
        raw("vt_live_send", wire(batch), sentTake ? takeOptions : sendOptions).then(sent, sendFailed);
      }

      // The answer of the one batch in flight.
      function sent(a) {
        busy = false;
        if (closeDue) closeShellEnd();
        if (sentTake && !closed) {
          if (a !== null && a !== undefined && takeRecords(a) > 0) pollAfterReactions();
          else receive();
        }
        flush();
      }

      function sendFailed() {
        sent(null);
      }

      // After records, the next poll waits for the page's reactions to them (a few rounds of
      // promise jobs) or its first send, whichever comes first. A message sent in answer then
      // reaches the shell ahead of the poll, and its reply can go back with that poll at once
      // instead of waking the shell's main thread on its own.
      function pollNow() {
        if (!pollDue) return;
        pollDue = false;
        receive();
      }

      function pollStillDue() {
        return pollDue;
      }

      function pollAfterReactions() {
        pollDue = true;
        afterJobs(9, pollStillDue, pollNow);
      }

      // Hands the records of a poll's (or a send's) answer to the page; answers how many.
      function takeRecords(a) {
        var records = pageRecords(a);
        for (var i = 0; i < records.length && !closed; i++) {
          var r = records[i];
          if (r.kind === 0) {
            if (!opened) {
              opened = true;
              fire("open", []);
            }
          } else if (r.kind === 1) {
            fire("message", [r.payload]);
          } else {
            var rec = closeRecord(r.payload);
            finish(rec.reason, rec.code);
          }
        }
        return records.length;
      }

      function receive() {
        if (closed) return;
        raw("vt_live_recv", { id: id }, laneOptions).then(function (a) {
          if (closed) return;
          if (takeRecords(a) > 0) pollAfterReactions();
          else pollAgain(receive, 0);
        }, function () {
          finish("gone", 0);
        });
      }

      raw("vt_live_open", {
        args: {
          kind: txt(kind),
          url: txt(o.url),
          app: txt(o.app),
          schema: o.schema === undefined ? null : Number(o.schema)
        }
      }).then(function (answer) {
        id = Number(answer);
        sendOptions = { headers: { "x-vt-live": String(id) }, lane: true };
        takeOptions = { headers: { "x-vt-live": String(id), "x-vt-live-take": "1" }, lane: true };
        if (closed) {
          raw("vt_live_close", { id: id }).then(null, noop);
          return;
        }
        flush();
        receive();
      }, function (e) {
        finish(errorText(e), 0);
      });

      return {
        send: function (bytes) {
          if (closed) return;
          var b = bytesIn(bytes);
          outgoing.push(b);
          flush();
          // Still waiting for the batch in flight: a copy, as the page may reuse its bytes.
          var last = outgoing.length - 1;
          if (last >= 0 && outgoing[last] === b) outgoing[last] = b.slice();
        },
        close: function () {
          if (closed) return;
          closed = true;
          outgoing = [];
          closeShellEnd();
        },
        get connecting() {
          return !opened && !closed;
        }
      };
    };
  }

  function adArgs(tag) {
    return tag !== null && typeof tag === "object" ? { room: txt(tag.room) } : { tag: txt(tag) };
  }

  function liveSignIn(aud) {
    return (async function () {
      var r = await cloudRequest({ method: "POST", path: "/api/v1/live/assertion", body: { aud: txt(aud) } });
      if (r.status !== 200) return null;
      var answer = r.json();
      var data = isObject(answer) && answer.data !== undefined && answer.data !== null ? answer.data : answer;
      if (!isObject(data) || typeof data.assertion !== "string") return null;
      var picture = null;
      if (data.picture_sha256) {
        var p = await cloudRequest({ method: "GET", path: "/api/v1/me/avatar?size=64" });
        if (p.status === 200 && p.body.length >= 1 && p.body.length <= 16384) picture = p.body;
      }
      return { assertion: data.assertion, picture: picture };
    })().then(null, function () {
      return null;
    });
  }

  var live = {
    encrypts: false,
    session: function () { return call("vt_live_session"); },
    advertise: function (tag, o) {
      var args = adArgs(tag);
      args.app = txt(o && o.app);
      return call("vt_live_advertise", { args: args });
    },
    unadvertise: function (tag) { return call("vt_live_unadvertise", { args: adArgs(tag) }); },
    browse: function (tag, ms) {
      var args = adArgs(tag);
      args.ms = clamp(ms, 100, 5000, 1500);
      return call("vt_live_browse", { args: args });
    },
    relay: function (url, ticket) {
      return call("vt_live_relay", { args: { url: txt(url), ticket: txt(ticket) } });
    },
    relayStop: function () { return call("vt_live_relay_stop"); },
    exportState: function () { return callBytes("vt_live_export"); },
    startFrom: function (bytes) { return call("vt_live_start_from", wire(bytesIn(bytes))); },
    signIn: liveSignIn,
    transport: liveTransport
  };

  // ------------------------------------------------------------- render nodes

  function renderTransport(n) {
    var ended = false;
    var closeFired = false;
    var onmessage = null;
    var onclose = null;
    var inbox = [];
    var sendQueue = [];
    var sending = false;

    // Messages wait until the page listens; the close comes after the last one.
    function deliver() {
      if (onmessage) {
        while (inbox.length) {
          var m = inbox.shift();
          try { onmessage(m); } catch (e) { /* the page's own fault */ }
        }
      }
      if (ended && !closeFired && inbox.length === 0 && onclose) {
        closeFired = true;
        try { onclose(); } catch (e) { /* the page's own fault */ }
      }
    }

    function finish() {
      if (ended) return;
      ended = true;
      sendQueue = [];
      raw("vt_render_close", { id: n }).then(null, noop);
      deliver();
    }

    function pump() {
      if (sending || ended || sendQueue.length === 0) return;
      sending = true;
      var message = sendQueue.shift();
      raw("vt_render_send", wire(message), { headers: { "x-vt-render": String(n) } }).then(function () {
        sending = false;
        pump();
      }, function () {
        sending = false;
        finish();
      });
    }

    function receive() {
      if (ended) return;
      raw("vt_render_recv", { id: n }).then(function (a) {
        if (ended) return;
        var records = pageRecords(a);
        for (var i = 0; i < records.length && !ended; i++) {
          var r = records[i];
          if (r.kind === 1) {
            inbox.push(r.payload);
            deliver();
          } else if (r.kind === 2) {
            finish();
          }
        }
        pollAgain(receive, records.length);
      }, finish);
    }

    var t = {
      send: function (bytes) {
        if (ended) return;
        sendQueue.push(bytesIn(bytes).slice());
        pump();
      },
      close: finish
    };
    Object.defineProperty(t, "onmessage", {
      enumerable: true,
      get: function () { return onmessage; },
      set: function (fn) {
        onmessage = fnOrNull(fn);
        deliver();
      }
    });
    Object.defineProperty(t, "onclose", {
      enumerable: true,
      get: function () { return onclose; },
      set: function (fn) {
        onclose = fnOrNull(fn);
        deliver();
      }
    });
    receive();
    return t;
  }

  var connectionListeners = [];
  var waitingConnections = [];
  var accepting = false;
  var nodeListeners = [];
  var nodePoll = null;
  var lastNodes = null;

  function acceptLoop() {
    if (accepting) return;
    accepting = true;
    (function next() {
      raw("vt_render_accept").then(function (a) {
        if (a === null || a === undefined) {
          accepting = false;
          return;
        }
        var t = renderTransport(Number(a));
        if (connectionListeners.length === 0) waitingConnections.push(t);
        else connectionListeners.slice().forEach(function (cb) { safely(cb, [t]); });
        next();
      }, function () {
        accepting = false;
      });
    })();
  }

  function browseNodes() {
    return call("vt_render_browse", { args: { ms: 1500 } }).then(listOr);
  }

  function pollNodes() {
    browseNodes().then(null, function () { return []; }).then(function (list) {
      if (nodeListeners.length === 0) return;
      var text = JSON.stringify(list);
      if (text === lastNodes) return;
      lastNodes = text;
      nodeListeners.slice().forEach(function (cb) { safely(cb, [list]); });
    });
  }

  var renderNodes = {
    advertise: function (tag) {
      return call("vt_render_advertise", { args: { tag: txt(tag) } }).then(function (a) {
        acceptLoop();
        return a;
      });
    },
    stopAdvertising: function () { return call("vt_render_unadvertise"); },
    onConnection: function (cb) {
      if (typeof cb !== "function") return noop;
      connectionListeners.push(cb);
      var waiting = takeAll(waitingConnections);
      for (var i = 0; i < waiting.length; i++) safely(cb, [waiting[i]]);
      return function () {
        var at = connectionListeners.indexOf(cb);
        if (at >= 0) connectionListeners.splice(at, 1);
      };
    },
    browse: browseNodes,
    onNodes: function (cb) {
      if (typeof cb !== "function") return noop;
      nodeListeners.push(cb);
      if (nodePoll === null) nodePoll = setInterval(pollNodes, 5000);
      pollNodes();
      var removed = false;
      return function () {
        if (removed) return;
        removed = true;
        var at = nodeListeners.indexOf(cb);
        if (at >= 0) nodeListeners.splice(at, 1);
        if (nodeListeners.length === 0) {
          if (nodePoll !== null) clearInterval(nodePoll);
          nodePoll = null;
          lastNodes = null;
        }
      };
    },
    connect: function (o) {
      o = o || {};
      return call("vt_render_connect", { args: { host: txt(o.host), port: finiteOr(o.port, 0) } }).then(function (a) {
        return renderTransport(Number(a));
      });
    }
  };

  // ------------------------------------------------------------ the API object

  var api = {
    version: 1,
    openDialog: openDialog,
    saveDialog: saveDialog,
    openFolderDialog: function (o) {
      o = o || {};
      return call("vt_open_folder_dialog", { opts: { title: o.title || null } });
    },
    readFile: function (path) { return callBytes("vt_read_file", { path: txt(path) }); },
    writeFile: writeFile,
    createFileExclusive: function (path, data) {
      var body = wire(bytesIn(data));
      return call("vt_create_file_exclusive", body, { headers: { "x-vt-path": enc(txt(path)) } }).then(answerIs(true));
    },
    removeFile: function (path) { return call("vt_remove_file", { path: txt(path) }).then(answerIs(true)); },
    deviceName: function () {
      return call("vt_device_name").then(function (a) { return a || ""; });
    },
    stat: function (path) { return call("vt_stat", { path: txt(path) }); },
    listDir: function (path) { return call("vt_list_dir", { path: txt(path) }); },
    launchFiles: function () { return call("vt_launch_files"); },
    onOpenFiles: function (cb) {
      listener = fnOrNull(cb);
      if (listener) drainTo(openQueue, listener);
    },
    info: function () { return call("vt_info"); },
    account: {
      status: function () { return call("vt_account_status"); },
      signIn: function () { return call("vt_account_sign_in"); },
      cancel: function () { return call("vt_account_cancel"); },
      signOut: function () { return call("vt_account_sign_out"); },
      openDevicePage: function () { return call("vt_account_open_device"); },
      open: function () { return call("vt_account_window"); },
      closeWindow: function () { return call("vt_close_window"); },
      onChange: function (cb) { accountListener = fnOrNull(cb); }
    },
    cloud: { request: cloudRequest },
    machines: {
      request: machineRequest,
      keySet: function (id, key) { return call("vt_machine_key_set", { id: txt(id), key: txt(key) }); },
      keyHas: function (id) { return call("vt_machine_key_has", { id: txt(id) }); },
      keyForget: function (id) { return call("vt_machine_key_forget", { id: txt(id) }); }
    },
    ask: {
      keySet: function (name, secret) { return call("vt_ask_key_set", { name: txt(name), secret: txt(secret) }); },
      keyHas: function (name) { return call("vt_ask_key_has", { name: txt(name) }); },
      keyDelete: function (name) { return call("vt_ask_key_delete", { name: txt(name) }); },
      call: function (o) {
        o = o || {};
        return call("vt_ask_call", {
          provider: txt(o.provider),
          baseUrl: txt(o.baseUrl),
          keyName: txt(o.keyName),
          request: {
            path: txt(o.path),
            headers: isObject(o.headers) ? o.headers : {},
            body: o.body === undefined ? null : o.body
          }
        });
      }
    },
    plc: {
      start: function (port) { return call("vt_plc_start", { port: Math.round(finiteOr(port, 0)) }); },
      poll: function () { return call("vt_plc_poll"); },
      stop: function () { return call("vt_plc_stop"); },
      disconnect: function () { return call("vt_plc_disconnect"); },
      respond: function (id, bytes) {
        return call("vt_plc_respond", {
          id: Number(id),
          bytes: bytes === undefined || bytes === null ? null : byteList(bytes)
        });
      },
      connect: function (host, port) {
        return call("vt_plc_connect", { host: txt(host), port: Math.round(finiteOr(port, 0)) });
      },
      exchange: function (bytes) { return call("vt_plc_exchange", { bytes: byteList(bytes || []) }); }
    },
    liveNet: {
      open: function (o) {
        o = o || {};
        return call("vt_live_net_open", {
          protocol: txt(o.protocol),
          host: txt(o.host),
          port: o.port === undefined || o.port === null ? null : Math.round(Number(o.port))
        }).then(Number);
      },
      send: function (id, bytes) {
        return call("vt_live_net_send", { id: Number(id), bytes: byteList(bytes || []) }).then(noop);
      },
      recv: function (id, waitMs) {
        return callBytes("vt_live_net_recv", { id: Number(id), waitMs: clamp(Math.round(Number(waitMs)), 1, 5000, 1000) });
      },
      close: function (id) { return call("vt_live_net_close", { id: Number(id) }).then(answerIs(true)); }
    },
    links: {
      launch: function () { return call("vt_links_launch"); },
      onOpen: function (cb) {
        linkListener = fnOrNull(cb);
        if (linkListener) drainTo(linkQueue, linkListener);
      }
    },
    windows: {
      open: function (o) {
        o = o || {};
        return call("vt_windows_open", {
          args: {
            app: txt(o.app),
            paths: Array.isArray(o.paths) ? o.paths.map(String) : [],
            search: txt(o.search)
          }
        });
      },
      list: function () { return call("vt_windows_list"); },
      focus: function (id) { return call("vt_windows_focus", { id: txt(id) }); },
      focusHub: function () { return call("vt_windows_focus_hub"); },
      launchApps: function () { return call("vt_launch_apps"); },
      closeSelf: function () { return call("vt_close_window"); },
      onChange: function (cb) { windowsListener = fnOrNull(cb); },
      onLaunchApp: function (cb) {
        appListener = fnOrNull(cb);
        if (appListener) drainTo(appQueue, appListener);
      }
    },
    control: {
      start: function () { return call("vt_control_start"); },
      stop: function () { return call("vt_control_stop"); },
      server: function () { return call("vt_control_server"); },
      newToken: function () { return call("vt_control_new_token"); },
      dropSession: function (id) { return call("vt_control_drop_session", { id: txt(id) }); },
      onRequest: function (cb) { controlListener = fnOrNull(cb); }
    },
    connect: {
      env: function () { return call("vt_connect_env"); },
      exists: function (path) { return call("vt_connect_exists", { path: txt(path) }); },
      read: function (path) { return call("vt_connect_read", { path: txt(path) }); },
      mkdirp: function (path) { return call("vt_connect_mkdirp", { path: txt(path) }); },
      write: function (path, text) { return call("vt_connect_write", { path: txt(path), text: txt(text) }); },
      rename: function (from, to) { return call("vt_connect_rename", { from: txt(from), to: txt(to) }); },
      which: function (cmd) { return call("vt_connect_which", { cmd: txt(cmd) }); },
      run: function (cmd, args) {
        return call("vt_connect_run", { cmd: txt(cmd), args: Array.isArray(args) ? args.map(String) : [] });
      }
    },
    live: live,
    renderNodes: renderNodes,
    engines: engines,
    startLog: {
      mark: function (stage) { return call("vt_startlog_mark", { stage: txt(stage) }).then(answerIs(true)); },
      summary: function () {
        return raw("vt_startlog_summary").then(function (a) {
          if (typeof a === "string") return JSON.parse(a);
          return isObject(a) ? a : null;
        }).then(null, function () {
          return null;
        });
      },
      text: function (previous) { return call("vt_startlog_text", { previous: !!previous }).then(textOr); }
    },
    popups: {
      restore: function () {
        return call("vt_popup_restore").then(function (a) { return Array.isArray(a) ? a.map(String) : []; });
      }
    },
    sync: {
      state: function (o) {
        o = o || {};
        var count = function (v) {
          var n = Math.floor(Number(v));
          return isNaN(n) ? 0 : Math.min(Math.max(n, 0), 1000000);
        };
        return call("vt_sync_badge", {
          state: o.state ? String(o.state) : "off",
          waiting: count(o.waiting),
          problems: count(o.problems)
        }).then(answerIs(true));
      }
    },
    devices: {
      hidList: function () { return call("vt_hid_list").then(listOr); },
      midiList: function () { return call("vt_midi_list").then(listOr); },
      hidBlocked: function () {
        return call("vt_hid_blocked").then(function (a) { return typeof a === "number" ? a : 0; });
      },
      hidRule: function () { return call("vt_hid_rule").then(textOr); },
      hidOpen: function (id) { return call("vt_hid_open", { id: txt(id) }); },
      hidClose: function (id) { return call("vt_hid_close", { id: txt(id) }); },
      hidRecv: function (id) { return call("vt_hid_recv", { id: txt(id) }); },
      midiOpen: function (id) { return call("vt_midi_open", { id: txt(id) }); },
      midiClose: function (id) { return call("vt_midi_close", { id: txt(id) }); },
      midiRecv: function (id) { return call("vt_midi_recv", { id: txt(id) }); }
    },
    printers: {
      list: function () { return call("vt_printers_list"); },
      print: function (bytes, job) {
        job = job || {};
        var body = wire(bytesIn(bytes));
        var ticket = {
          printer: txt(job.printer),
          copies: clamp(Math.round(Number(job.copies)), 1, 99, 1),
          paper: txt(job.paper),
          landscape: !!job.landscape,
          title: txt(job.title)
        };
        return call("vt_print", body, { headers: { "x-vt-print": enc(JSON.stringify(ticket)) } });
      }
    },
    scanners: {
      browse: function (ms) {
        return call("vt_scanners_browse", { args: { ms: clamp(ms, 200, 8000, 2500) } }).then(listOr);
      },
      request: scannerRequest
    },
    updates: {
      status: function () { return call("vt_updates_status"); },
      check: function () { return call("vt_updates_check"); },
      setAuto: function (on) { return call("vt_updates_set_auto", { on: !!on }); }
    }
  };

  // ------------------------------------------------------------ links out

  // Only http, https and mailto leave the shell; everything else stays inside.
  function outside(href) {
    var u;
    try {
      u = new URL(String(href), W.location.href);
    } catch (e) {
      return null;
    }
    if (u.protocol !== "http:" && u.protocol !== "https:" && u.protocol !== "mailto:") return null;
    var here = W.location;
    if (u.protocol === here.protocol && u.host === here.host) return null;
    return u.href;
  }

  function sendOut(url) {
    raw("vt_open_url", { url: url }).then(null, noop);
  }

  function linkFrom(target) {
    var el = target;
    if (el && el.nodeType !== 1) el = el.parentElement || el.parentNode;
    if (!el || typeof el.closest !== "function") return null;
    return el.closest("a[href],area[href]");
  }

  function linksOutClick(ev) {
    if (ev.defaultPrevented) return;
    var a = linkFrom(ev.target);
    if (!a || a.hasAttribute("download")) return;
    var url = outside(a.getAttribute("href"));
    if (url === null) return;
    ev.preventDefault();
    sendOut(url);
  }

  function linksOutDocument(d) {
    if (d.__vtLinksOut) return;
    d.__vtLinksOut = true;
    d.addEventListener("click", linksOutClick, false);
  }

  var openWrapped = false;
  function wrapWindowOpen(allowInside) {
    if (openWrapped) return;
    openWrapped = true;
    var before = W.open;
    W.open = function open(url) {
      var out = outside(url);
      if (out !== null) {
        sendOut(out);
        return null;
      }
      if (!allowInside || typeof before !== "function") return null;
      return before.apply(this === undefined ? W : this, arguments);
    };
  }

  // ---------------------------------------------------------- saved downloads

  var blobs = new Map();
  var downloadsWrapped = false;

  function wrapObjectUrls() {
    var U = W.URL;
    if (!U || typeof U.createObjectURL !== "function") return;
    var create = U.createObjectURL;
    var revoke = U.revokeObjectURL;
    U.createObjectURL = function createObjectURL(obj) {
      var url = create.apply(U, arguments);
      if (typeof W.Blob === "function" && obj instanceof W.Blob) blobs.set(String(url), obj);
      return url;
    };
    if (typeof revoke === "function") {
      U.revokeObjectURL = function revokeObjectURL(url) {
        var key = String(url);
        // Pages revoke right after the click; the save still needs the Blob.
        setTimeout(function () { blobs.delete(key); }, 60000);
        return revoke.apply(U, arguments);
      };
    }
  }

  function ownDownload(a) {
    if (!a || typeof a.hasAttribute !== "function" || !a.hasAttribute("download")) return false;
    var href = String(a.href || a.getAttribute("href") || "");
    return /^(blob|data):/i.test(href);
  }

  function saveDownload(a) {
    var name = a.getAttribute("download") || "download";
    var href = String(a.href || a.getAttribute("href") || "");
    var blob = blobs.get(href);
    (async function () {
      var data;
      if (blob) {
        data = await blob.arrayBuffer();
      } else {
        var r = await W.fetch(href);
        if (!r.ok) return;
        data = await r.arrayBuffer();
      }
      var path = await saveDialog({ defaultPath: name });
      if (path) await writeFile(path, new Uint8Array(data));
    })().then(null, noop);
  }

  function downloadClick(ev) {
    var el = ev.target;
    if (el && el.nodeType !== 1) el = el.parentElement || el.parentNode;
    if (!el || typeof el.closest !== "function") return;
    var a = el.closest("a[download]");
    if (!ownDownload(a)) return;
    ev.preventDefault();
    saveDownload(a);
  }

  function wrapAnchorClick() {
    var A = W.HTMLAnchorElement;
    if (!A || !A.prototype || typeof A.prototype.click !== "function") return;
    var click = A.prototype.click;
    // Pages often make, click and drop a link without ever adding it.
    A.prototype.click = function () {
      if (ownDownload(this) && !this.isConnected) {
        saveDownload(this);
        return;
      }
      return click.apply(this, arguments);
    };
  }

  function saveDownloadsWindow() {
    if (downloadsWrapped) return;
    downloadsWrapped = true;
    wrapObjectUrls();
    wrapAnchorClick();
  }

  function saveDownloadsDocument(d) {
    if (d.__vtSaveDownloads) return;
    d.__vtSaveDownloads = true;
    d.addEventListener("click", downloadClick, true);
  }

  // ------------------------------------------------------------- full screen

  var fullscreenDocs = new WeakSet();

  function followFullscreen(d) {
    if (fullscreenDocs.has(d)) return;
    fullscreenDocs.add(d);
    d.addEventListener("fullscreenchange", function () {
      raw("vt_set_fullscreen", { on: !!d.fullscreenElement }).then(null, noop);
    });
  }

  function delay(ms) {
    return new Promise(function (resolve) { setTimeout(resolve, ms); });
  }

  // The whole window as the page's full screen, for builds whose web view has none.
  function installNativeFullscreen() {
    var E = W.Element && W.Element.prototype;
    var D = W.Document && W.Document.prototype;
    if (!E || !D) return;
    var ownRequest = E.requestFullscreen;
    var ownExit = D.exitFullscreen;
    var elementDesc = Object.getOwnPropertyDescriptor(D, "fullscreenElement");
    var active = false;
    var watch = null;
    var resizeTimer = null;

    function ownElement(d) {
      return elementDesc && elementDesc.get ? elementDesc.get.call(d) : null;
    }
    function windowIsFull() {
      return raw("vt_is_fullscreen").then(answerIs(true), function () { return false; });
    }
    function announce() {
      var el = W.document.documentElement;
      try {
        el.dispatchEvent(new W.Event("fullscreenchange", { bubbles: true }));
      } catch (e) { /* nothing to tell */ }
    }
    function check() {
      windowIsFull().then(function (on) { if (!on) dropOut(); });
    }
    function onResize() {
      clearTimeout(resizeTimer);
      resizeTimer = setTimeout(check, 250);
    }
    function dropOut() {
      if (!active) return;
      active = false;
      clearInterval(watch);
      clearTimeout(resizeTimer);
      watch = null;
      W.removeEventListener("resize", onResize);
      announce();
    }

    E.requestFullscreen = function requestFullscreen() {
      var d = this.ownerDocument;
      if (d !== W.document || this !== d.documentElement) {
        if (typeof ownRequest === "function") return ownRequest.apply(this, arguments);
        return Promise.reject(new TypeError("Full screen is not available"));
      }
      if (active) return Promise.resolve();
      return raw("vt_set_fullscreen", { on: true }).then(null, noop).then(async function () {
        for (var i = 0; i < 40; i++) {
          if (i > 0) await delay(75);
          if (await windowIsFull()) {
            active = true;
            announce();
            watch = setInterval(check, 1000);
            W.addEventListener("resize", onResize);
            return;
          }
        }
        throw new TypeError("The window did not go full screen");
      });
    };
    D.exitFullscreen = function exitFullscreen() {
      if (active) {
        dropOut();
        raw("vt_set_fullscreen", { on: false }).then(null, noop);
        return Promise.resolve();
      }
      if (ownElement(this) && typeof ownExit === "function") return ownExit.apply(this, arguments);
      return Promise.reject(new TypeError("Not in full screen"));
    };
    Object.defineProperty(D, "fullscreenElement", {
      configurable: true,
      enumerable: true,
      get: function () {
        return active && this === W.document ? this.documentElement : ownElement(this);
      }
    });
    Object.defineProperty(D, "fullscreenEnabled", {
      configurable: true,
      enumerable: true,
      get: function () { return true; }
    });
    W.addEventListener("keydown", function (ev) {
      if (!active || ev.key !== "Escape") return;
      if (ev.ctrlKey || ev.altKey || ev.shiftKey || ev.metaKey) return;
      W.document.exitFullscreen();
    }, true);
  }

  // ---------------------------------------------------- document hooks (computers)

  var contentLoadedDocs = new WeakSet();

  function computerDocHooks() {
    var d = W.document;
    if (!d) return;
    linksOutDocument(d);
    saveDownloadsDocument(d);
    if (!nativeFullscreen) followFullscreen(d);
    if (!contentLoadedDocs.has(d)) {
      contentLoadedDocs.add(d);
      d.addEventListener("DOMContentLoaded", computerDocHooks);
    }
  }

  function installComputerHooks() {
    // Links out first, so the blank-window fix below wraps it.
    wrapWindowOpen(true);
    saveDownloadsWindow();
    if (nativeFullscreen) installNativeFullscreen();
    computerDocHooks();
    var linksOpen = W.open;
    W.open = function open(url) {
      var args = Array.prototype.slice.call(arguments);
      if (url === undefined || url === null || url === "") args[0] = "about:blank";
      return linksOpen.apply(this === undefined ? W : this, args);
    };
  }

  // ------------------------------------------------------ tablet views (hub side)

  function tabletDocHooks() {
    var d = W.document;
    if (!d || d.__vtHooked) return;
    d.__vtHooked = true;
    linksOutDocument(d);
    saveDownloadsDocument(d);
  }

  function makeViewHost() {
    var layer = null;
    var shown = null;
    var views = [];
    var counter = 0;
    var pushed = false;

    function find(id) {
      for (var i = 0; i < views.length; i++) if (views[i].id === id) return views[i];
      return null;
    }
    function notice(id, type, title) {
      var ev = { id: id, type: type };
      if (title !== undefined) ev.title = title;
      hookWindows(ev);
    }
    function ensureLayer() {
      var d = W.document;
      if (layer && layer.isConnected) return layer;
      layer = d.createElement("div");
      layer.setAttribute("data-vt-views", "");
      layer.style.cssText = "position:fixed;left:0;top:0;right:0;bottom:0;z-index:2147483600;display:none;background:#fff";
      (d.body || d.documentElement).appendChild(layer);
      return layer;
    }
    function titleOf(v) {
      try {
        return v.frame.contentDocument.title || v.title;
      } catch (e) {
        return v.title;
      }
    }
    function show(id) {
      if (id === shown) return;
      var fromHub = shown === null;
      shown = id;
      for (var i = 0; i < views.length; i++) views[i].frame.style.display = views[i].id === id ? "block" : "none";
      if (layer) layer.style.display = id === null ? "none" : "block";
      if (id !== null && fromHub) {
        try {
          W.history.pushState({ vtView: id }, "");
          pushed = true;
        } catch (e) {
          pushed = false;
        }
      }
      notice(id === null ? "main" : id, "focus");
    }
    function showHub() {
      if (shown === null) return;
      show(null);
      if (pushed) {
        pushed = false;
        try { W.history.back(); } catch (e) { /* no history here */ }
      }
    }
    W.addEventListener("popstate", function () {
      if (shown === null) return;
      pushed = false;
      show(null);
    });
    function addView(id, app, url, paths) {
      var frame = W.document.createElement("iframe");
      frame.setAttribute("allow", "fullscreen; clipboard-read; clipboard-write");
      frame.style.cssText = "border:0;width:100%;height:100%;display:none";
      var v = { id: id, app: app, frame: frame, paths: paths, title: app };
      frame.addEventListener("load", function () {
        v.title = titleOf(v);
        if (app !== null) notice(id, "title", v.title);
      });
      frame.src = url;
      views.push(v);
      ensureLayer().appendChild(frame);
      return v;
    }
    function unsaved(v) {
      try {
        var w = v.frame.contentWindow;
        var ev;
        try {
          ev = w.document.createEvent("BeforeUnloadEvent");
          ev.initEvent("beforeunload", false, true);
        } catch (e) {
          ev = new w.Event("beforeunload", { cancelable: true });
        }
        w.dispatchEvent(ev);
        return ev.defaultPrevented || (typeof ev.returnValue === "string" && ev.returnValue !== "");
      } catch (e) {
        return false;
      }
    }
    function open(o) {
      o = o || {};
      var app = txt(o.app);
      var search = txt(o.search);
      if (!/^[a-z0-9]{1,32}$/.test(app) || app === "brevan") return Promise.reject(shellError("unknown app"));
      if (search !== "" && !/^\?[\x21\x22\x24-\x5b\x5d-\x7e]{0,511}$/.test(search)) {
        return Promise.reject(shellError("bad search"));
      }
      var page = new URL("apps/" + app + "/index.html", W.location.href).href;
      var paths = Array.isArray(o.paths) ? o.paths.map(String) : [];
      return W.fetch(page, { method: "HEAD", cache: "no-store" }).then(function (r) {
        if (!r.ok) throw new Error("missing");
      }).then(function () {
        counter += 1;
        var id = "app-" + app + "-" + counter;
        addView(id, app, page + search, paths);
        notice(id, "opened");
        show(id);
        return { id: id };
      }, function () {
        throw shellError("unknown app " + app);
      });
    }
    function list() {
      var out = [{ id: "main", app: "brevan", title: txt(W.document.title), focused: shown === null }];
      for (var i = 0; i < views.length; i++) {
        var v = views[i];
        if (v.app !== null) out.push({ id: v.id, app: v.app, title: titleOf(v), focused: shown === v.id });
      }
      return Promise.resolve(out);
    }
    function focus(id) {
      id = txt(id);
      if (id === "main") {
        showHub();
        return Promise.resolve(null);
      }
      if (!find(id)) return Promise.reject(shellError("unknown window"));
      show(id);
      return Promise.resolve(null);
    }
    function close(id, force) {
      var v = find(txt(id));
      if (!v) return Promise.reject(shellError("unknown window"));
      if (!force && unsaved(v)) return Promise.resolve(false);
      if (shown === v.id) showHub();
      views.splice(views.indexOf(v), 1);
      try { v.frame.remove(); } catch (e) { /* already gone */ }
      if (v.app !== null) {
        raw("vt_live_view_closed", { view: v.id }).then(null, noop);
        notice(v.id, "closed");
      }
      return Promise.resolve(true);
    }
    function openAccount() {
      if (!find("account")) addView("account", null, new URL("/.shell/account.html", W.location.href).href, []);
      show("account");
      return Promise.resolve(null);
    }
    function takePaths(id) {
      var v = find(txt(id));
      if (!v) return [];
      var paths = v.paths;
      v.paths = [];
      return paths;
    }
    function idOf(w) {
      for (var i = 0; i < views.length; i++) {
        try {
          if (views[i].frame.contentWindow === w) return views[i].id;
        } catch (e) { /* detached */ }
      }
      return null;
    }
    function passAccount(status) {
      for (var i = 0; i < views.length; i++) {
        try {
          var w = views[i].frame.contentWindow;
          if (w && typeof w.__vtDesktopAccount === "function") w.__vtDesktopAccount(status);
        } catch (e) { /* the view is loading */ }
      }
    }
    return {
      open: open,
      list: list,
      focus: focus,
      focusHub: function () { showHub(); return Promise.resolve(null); },
      close: close,
      openAccount: openAccount,
      takePaths: takePaths,
      idOf: idOf,
      passAccount: passAccount
    };
  }

  function removeMember(obj, name) {
    delete obj[name];
  }

  // Tablets: the hub keeps app views in its own page; a view reaches the shell through it.
  function becomeTablet() {
    removeMember(api, "updates");
    removeMember(api, "printers");
    removeMember(api, "control");
    wrapWindowOpen(false);
    saveDownloadsWindow();
    defineHidden(W, "__vtDocHooks", tabletDocHooks);
    tabletDocHooks();
    if (viewId === null) {
      viewHost = makeViewHost();
      var host = viewHost;
      api.windows.open = host.open;
      api.windows.list = host.list;
      api.windows.focus = host.focus;
      api.windows.focusHub = host.focusHub;
      api.windows.close = host.close;
      api.account.open = host.openAccount;
      defineHidden(W, "__vtViews", Object.freeze({
        idOf: host.idOf,
        takePaths: host.takePaths,
        list: host.list,
        focus: host.focus,
        focusHub: host.focusHub,
        close: host.close,
        openAccount: host.openAccount
      }));
      return;
    }
    var hub = hubViews;
    var me = viewId;
    removeMember(api, "links");
    api.info = function () {
      return call("vt_info").then(function (a) {
        var out = {};
        if (isObject(a)) for (var k in a) if (hasOwn.call(a, k)) out[k] = a[k];
        out.windowId = me;
        return out;
      });
    };
    api.launchFiles = function () { return Promise.resolve(hub.takePaths(me)); };
    api.windows.open = function () { return Promise.reject(shellError("not_allowed: only the hub opens windows")); };
    api.windows.list = function () { return hub.list(); };
    api.windows.focus = function (id) { return hub.focus(id); };
    api.windows.focusHub = function () { return hub.focusHub(); };
    api.windows.closeSelf = function () { return hub.close(me, true); };
    api.account.open = function () { return hub.openAccount(); };
    api.account.closeWindow = function () { return hub.close(me, true); };
  }

  // ------------------------------------------------------------ installation

  defineHidden(W, "__vtDesktopOpen", hookOpen);
  defineHidden(W, "__vtDesktopAccount", hookAccount);
  defineHidden(W, "__vtDesktopWindows", hookWindows);
  defineHidden(W, "__vtDesktopControl", hookControl);
  defineHidden(W, "__vtDesktopLink", hookLink);
  defineHidden(W, "__vtDesktopApp", hookApp);

  if (mobile) becomeTablet();
  if (accountOff) {
    removeMember(api, "account");
    removeMember(api, "cloud");
  }
  if (!suite) {
    removeMember(api, "windows");
    removeMember(api, "control");
    removeMember(api, "links");
  }
  if (!suite || !liveOn || mobile) removeMember(api, "renderNodes");
  if (!liveOn || mobile) removeMember(api, "scanners");
  if (mobile) {
    removeMember(api, "liveNet");
    removeMember(api, "engines");
    removeMember(api, "sync");
    removeMember(api, "popups");
  }
  if (mobile || !suite) removeMember(api, "devices");
  if (!suite || !liveOn) {
    removeMember(api, "live");
  } else if (accountOff) {
    var liveCopy = {};
    for (var key in live) if (hasOwn.call(live, key) && key !== "signIn") liveCopy[key] = live[key];
    api.live = liveCopy;
  }

  for (var name in api) {
    if (hasOwn.call(api, name) && api[name] !== null && typeof api[name] === "object") Object.freeze(api[name]);
  }
  defineShown("veltraneDesktop", Object.freeze(api));

  if (suite && !mobile) defineShown("vtBrevanBridge", Object.freeze({ hostFetch: hostFetch }));

  if (mobile) return;
  // Computers: a later document of this window reinstalls its hooks through this.
  defineHidden(W, "__vtDocHooks", computerDocHooks);
  installComputerHooks();
})();
