/*
 * Keeps documents of other origins from moving the top window, or a window of another tree, when
 * no person has acted. One script, in the guard's world, sandboxes the iframes of the site's own
 * documents. Two more, in the page's world of outside documents, wrap the history calls and the
 * ways to reach other windows. For an outside document that has already arrived in a frame, the
 * native code asks the fence of the document holding that frame for a verdict, then reloads or
 * empties the frame. The fence must therefore be installed first, and the page-world scripts must
 * run before the page's own.
 */
#include "platform/webext/outside_frames.h"

#include <string>

#include "platform/gobject_ptr.h"
#include "platform/webext/extension.h"

namespace vt::fast {
namespace {

// Called with the site's origin and `fenced`. Runs in the guard's world, so the page neither sees
// nor undoes it; the sandbox attribute it writes is the page's to read.
constexpr const char* kFence = R"JS(((origin, fenced) => {
  if (self.origin !== origin) return;
  const byClick = "allow-top-navigation-by-user-activation";
  const probe = document.createElement("iframe").sandbox;
  const known = t => { try { return probe.supports(t); } catch (e) { return false; } };
  // All a sandbox can give back but moving the top with no one acting (nor to a scheme of an
  // outside program).
  const all = ["allow-scripts", "allow-same-origin", "allow-forms", "allow-popups",
               "allow-popups-to-escape-sandbox", "allow-modals", "allow-downloads", "allow-pointer-lock",
               "allow-presentation", "allow-orientation-lock", "allow-storage-access-by-user-activation",
               byClick].filter(known).join(" ");
  // Whether a frame sent to `href` gets a document of the site: its pages and blob: pages,
  // about:blank and srcdoc (the origin of whoever made them) and javascript:.
  const site = href => {
    let u;
    try { u = new URL(href, document.baseURI); } catch (e) { return false; }
    if (u.protocol === "javascript:") return true;
    if (u.protocol === "about:") return u.pathname === "blank" || u.pathname === "srcdoc";
    if (u.protocol === "blob:") { try { u = new URL(u.pathname); } catch (e) { return false; } }
    return u.protocol + "//" + u.host === origin && !u.username && !u.password;
  };
  // Per element: the sandbox written here (null: none), the page's own (null: none), and whether
  // its document is on its way out of the site.
  const state = new WeakMap();
  const fence = el => {
    if (el.localName !== "iframe" || !("sandbox" in el)) return;
    const now = el.getAttribute("sandbox");
    let s = state.get(el);
    if (!s) state.set(el, s = { ours: null, theirs: now, away: false });
    else if (s.ours === null || now !== s.ours) { s.theirs = now; s.ours = null; }
    const outside = s.away || !(el.hasAttribute("srcdoc") || site(el.getAttribute("src") || "about:blank"));
    if (!outside || !fenced()) {
      if (s.ours === null) return;
      s.ours = null;
      if (s.theirs === null) el.removeAttribute("sandbox"); else el.setAttribute("sandbox", s.theirs);
      return;
    }
    const want = s.theirs === null ? all : s.theirs.split(/\s+/).filter(Boolean).map(t => t.toLowerCase())
        .filter(t => t !== "allow-top-navigation-to-custom-protocols")
        .map(t => t === "allow-top-navigation" ? byClick : t).join(" ");
    if (now === want) return;
    s.ours = want;
    el.setAttribute("sandbox", want);
  };
  const sweep = node => {
    if (node.nodeType !== 1) return;
    fence(node);
    for (const f of node.getElementsByTagName("iframe")) fence(f);
  };
  new MutationObserver(records => {
    for (const r of records) {
      if (r.type !== "attributes") { r.addedNodes.forEach(sweep); continue; }
      const s = state.get(r.target);
      if (s && r.attributeName !== "sandbox") s.away = false;
      fence(r.target);
    }
  }).observe(document, { childList: true, subtree: true, attributes: true,
                         attributeFilter: ["src", "srcdoc", "sandbox"] });
  // The parent's, for a frame of the site whose document leaves the site.
  window.__vtFenceAway = el => {
    let s = state.get(el);
    if (!s) { fence(el); s = state.get(el); }
    if (s) { s.away = true; fence(el); }
  };
  // An outside document (at `href`, of content type `type`) in a frame of this document that the
  // fence did not see on its way: "again" when its iframe is fenced only now (one that never had an
  // address of its own, sent elsewhere by the site's script or form; one inside a shadow root), so
  // that the document is to load again under the fence; "refuse" for one in an <object>, <embed>
  // or <frame>, which take no sandbox, when it is of a kind that runs scripts of its own (anything
  // but a PDF, an image other than SVG, plain text, audio or video); else "". A sandbox that
  // already keeps the top from moving with no one acting stays.
  const inert = type => type === "application/pdf" || type === "text/plain" ||
      /^(image\/(?!svg)|audio\/|video\/)/.test(type);
  window.__vtFenceEscaped = (el, href, type) => {
    if (site(href) || !fenced()) return "";
    if (el.localName === "iframe" && "sandbox" in el) {
      const now = el.getAttribute("sandbox");
      if (now !== null) {
        const tokens = now.toLowerCase().split(/\s+/);
        if (!tokens.includes("allow-top-navigation") && !tokens.includes("allow-top-navigation-to-custom-protocols"))
          return "";
      }
      window.__vtFenceAway(el);
      return el.getAttribute("sandbox") !== now ? "again" : "";
    }
    if (inert(String(type))) return "";
    console.error("not_allowed: the outside page " + href + " in an <" + el.localName + "> of this page was not " +
                  "loaded: it could move this window with no one acting, and only an <iframe> can be " +
                  "sandboxed against that");
    return "refuse";
  };
  // A frame of the site sent elsewhere (its link, its location, a form, its parent): WebKit tells
  // its document of a move to a fetch scheme before the move's document is made.
  if (window === top || !window.navigation) return;
  window.navigation.addEventListener("navigate", e => {
    if (e.destination.sameDocument || site(String(e.destination.url))) return;
    try { parent.__vtFenceAway(frameElement); } catch (x) {}
  });
}))JS";

// Called with the site's origin and `fenced`, in the page's world before its scripts. What it
// uses at a call is taken now, so that nothing the page changes later (Reflect, Number,
// navigator.userActivation) is called by it.
constexpr const char* kHoldHistory = R"JS(((origin, fenced) => {
  if (window === top || self.origin === origin) return;
  const apply = Reflect.apply, toNumber = Number, getOwn = Object.getOwnPropertyDescriptor;
  const define = Object.defineProperty;
  const activation = getOwn(Navigator.prototype, "userActivation");
  const active = self.UserActivation && getOwn(UserActivation.prototype, "isActive");
  const nav = navigator;
  const acting = () => {
    try { return !!apply(active.get, apply(activation.get, nav, []), []); } catch (e) { return false; }
  };
  const hold = name => {
    const d = getOwn(History.prototype, name);
    if (!d || typeof d.value !== "function") return;
    const real = d.value;
    // go(0) reloads the frame's own document only.
    const step = {
      [name](delta) {
        const n = name === "go" ? toNumber(delta) | 0 : 1;  // as WebKit reads it
        if (n !== 0 && fenced() && !acting()) return;
        return name === "go" ? apply(real, this, [n]) : apply(real, this, []);
      }
    }[name];
    define(History.prototype, name, { value: step, writable: false, enumerable: d.enumerable, configurable: false });
  };
  hold("back");
  hold("forward");
  hold("go");
}))JS";

// Called with the site's origin, in the page's world before its scripts, in a document that is
// not the site's. A window of another tree (the one that opened this one, one that sent it a
// message, one found by its name) is given to it as a stand-in that does all one origin may do
// with another's window (postMessage, closed, focus, blur, close, length, top, parent, opener),
// but moves that window only with a person's action in this document; so do links, forms and
// window.open into a name that is not of this window's own tree. What it uses at a call is taken
// now, and nothing of it throws past a check: a check that fails refuses the move.
constexpr const char* kHoldOtherWindows = R"JS((origin => {
  if (self.origin === origin) return;
  const apply = Reflect.apply, getOwn = Object.getOwnPropertyDescriptor, define = Object.defineProperty;
  const freeze = Object.freeze, text = String, lower = String.prototype.toLowerCase;
  const known = new WeakMap(), knownGet = WeakMap.prototype.get, knownSet = WeakMap.prototype.set;
  const Refusal = DOMException;
  const activation = getOwn(Navigator.prototype, "userActivation");
  const active = self.UserActivation && getOwn(UserActivation.prototype, "isActive");
  const nav = navigator, me = window, ownTop = window.top, doc = document;
  const acting = () => {
    try { return !!apply(active.get, apply(activation.get, nav, []), []); } catch (e) { return false; }
  };
  const isWindow = v => { try { return v !== null && typeof v === "object" && v.window === v; } catch (e) { return false; } };
  // This window's own tree, the windows this document opened and those of its own origin (which
  // it can script anyway) are its own to move.
  const own = w => {
    try { if (w === ownTop || w.top === ownTop || w.opener === me) return true; } catch (e) { return false; }
    try { return typeof w.location.href === "string"; } catch (e) { return false; }
  };
  const refuse = () => { throw new Refusal("moving another window takes a person's action", "SecurityError"); };
  const standIn = w => {
    if (!isWindow(w) || own(w)) return w;
    let s = apply(knownGet, known, [w]);
    if (s) return s;
    const go = (how, url) => {
      if (!acting()) refuse();
      if (how === "replace") w.location.replace(url); else w.location.href = url;
    };
    const location = freeze({ __proto__: null, set href(url) { go("href", url); }, replace(url) { go("replace", url); } });
    s = freeze({
      __proto__: null,
      postMessage(...args) { return apply(w.postMessage, w, args); },
      get closed() { return w.closed; },
      get length() { return w.length; },
      focus() { w.focus(); },
      blur() { w.blur(); },
      close() { w.close(); },
      get location() { return location; },
      set location(url) { go("href", url); },
      get self() { return s; },
      get window() { return s; },
      get frames() { return s; },
      get top() { return standIn(w.top); },
      get parent() { return standIn(w.parent); },
      get opener() { return standIn(w.opener); },
    });
    apply(knownSet, known, [w, s]);
    return s;
  };
  const opener = getOwn(me, "opener");
  if (opener && opener.get)
    define(me, "opener", { get() { return standIn(apply(opener.get, me, [])); },
                           set(v) { apply(opener.set, me, [v]); }, enumerable: opener.enumerable, configurable: false });
  const source = getOwn(MessageEvent.prototype, "source");
  if (source && source.get)
    define(MessageEvent.prototype, "source", { get() { return standIn(apply(source.get, this, [])); },
                                               enumerable: source.enumerable, configurable: false });
  // A name of a window of this tree that this document can see (its own origin's).
  const named = (w, name, depth) => {
    try { if (w.name === name) return true; } catch (e) {}
    let n = 0;
    try { n = w.length; } catch (e) {}
    for (let i = 0; depth < 8 && i < n; i++) {
      let f = null;
      try { f = w[i]; } catch (e) {}
      if (f && named(f, name, depth + 1)) return true;
    }
    return false;
  };
  // `name` is a string already: read once, as what is checked is what goes on.
  const mayTarget = name => {
    const k = apply(lower, name, []);
    return k === "" || k === "_self" || k === "_parent" || k === "_top" || k === "_blank" || acting() ||
        named(ownTop, name, 0);
  };
  const open = getOwn(me, "open");
  if (open && typeof open.value === "function") {
    const real = open.value;
    define(me, "open", {
      value: function open(url, target, features) {
        if (arguments.length < 2 || target === undefined) return standIn(apply(real, me, arguments));
        const name = text(target);
        if (!mayTarget(name)) return null;
        return standIn(apply(real, me, arguments.length > 2 ? [url, name, features] : [url, name]));
      },
      writable: false, enumerable: open.enumerable, configurable: false });
  }
  const getAttr = Element.prototype.getAttribute, hasAttr = Element.prototype.hasAttribute;
  const closest = Element.prototype.closest, path = Event.prototype.composedPath;
  const prevent = Event.prototype.preventDefault, query = Document.prototype.querySelector;
  const submitter = self.SubmitEvent && getOwn(SubmitEvent.prototype, "submitter");
  const baseTarget = () => {
    const b = apply(query, doc, ["base[target]"]);
    return b ? apply(getAttr, b, ["target"]) : "";
  };
  const targetOf = (el, via) => {
    if (via && apply(hasAttr, via, ["formtarget"])) return apply(getAttr, via, ["formtarget"]);
    return apply(hasAttr, el, ["target"]) ? apply(getAttr, el, ["target"]) : baseTarget();
  };
  const hold = (e, find) => {
    let go = false;
    try { go = acting() || mayTarget(text(find(apply(path, e, [])))); } catch (x) {}
    if (!go) apply(prevent, e, []);
  };
  const listen = EventTarget.prototype.addEventListener;
  apply(listen, me, ["click", e => hold(e, p => {
    for (let i = 0; i < p.length; i++) {
      let link = null;
      try { link = apply(closest, p[i], ["a[*|href],area[href]"]); } catch (x) { continue; }
      return link ? targetOf(link, null) : "";
    }
    return "";
  }), true]);
  apply(listen, me, ["submit", e => hold(e, p => targetOf(p[0], submitter ? apply(submitter.get, e, []) : null)), true]);
  const submit = getOwn(HTMLFormElement.prototype, "submit");
  if (submit && typeof submit.value === "function") {
    const real = submit.value;
    define(HTMLFormElement.prototype, "submit", {
      value: function submit() {
        let go = false;
        try { go = mayTarget(text(targetOf(this, null))); } catch (x) {}
        if (go) return apply(real, this, []);
      },
      writable: false, enumerable: submit.enumerable, configurable: false });
  }
}))JS";

// Calls `source`, a function of `ctx`'s world, with the site's origin and `fenced`.
void call_with_origin(JSCContext* ctx, const char* source, const std::string& origin, JSCValue* fenced) {
  // Each script constant is one parenthesised arrow function, so evaluating it yields the function
  // and runs none of its body. The -1 says the source is NUL-terminated.
  ext::Ref<JSCValue> fn(jsc_context_evaluate(ctx, source, -1));
  // A source that fails to evaluate gives no function; the call is then skipped and the document
  // goes on without this script.
  if (jsc_value_is_function(fn.get())) {
    ext::Ref<JSCValue> site(jsc_value_new_string(ctx, origin.c_str()));
    // Arguments go as pairs of type and value, and G_TYPE_NONE has to close the list, or the
    // variadic call reads past its end. `fenced` is handed over as a function, not as a result:
    // the scripts call it again at each decision, so its answer may change during the document's
    // life.
    ext::Ref<JSCValue> done(
        jsc_value_function_call(fn.get(), JSC_TYPE_VALUE, site.get(), JSC_TYPE_VALUE, fenced, G_TYPE_NONE));
  }
  // An exception from the evaluation or the call stays recorded on the context. Clearing it on
  // both paths keeps a later caller on the same context from taking it for its own.
  jsc_context_clear_exception(ctx);
}

// Called in the guard's world of the page's main frame with a frame's element, its document's
// address and content type: what becomes of that document ("again", "refuse" or "").
constexpr const char* kEscaped = R"JS(((el, href, type) => {
  try {
    const fence = el.ownerDocument.defaultView.__vtFenceEscaped;
    return typeof fence === "function" ? String(fence(el, href, type)) : "";
  } catch (e) {
    return "";  // a frame of an outside document: that document's own fence holds it
  }
}))JS";

// Called likewise with the element of a refused document: sends its frame to an empty page of
// the site; false when the element shows the site no window.
constexpr const char* kEmpty = R"JS((el => {
  const w = el.contentWindow;
  if (!w) return false;
  w.location.replace("about:blank");
  return true;
}))JS";

}  // namespace

// Works in two contexts: the frame's own, to read what the document is and to stop it, and the
// main frame's, where the fence judges the element. It has to be called before the document's own
// scripts run, since stopping it later would not undo what they did. Each early return leaves the
// document to load as it is, so a frame whose facts can't be read is not touched.
void fence_escaped_frame(WebKitFrame* frame, WebKitFrame* main, WebKitScriptWorld* guard, const std::string& origin) {
  // The guard's world has its own globals, so what is read through this context does not depend on
  // anything the page's scripts define.
  ext::Ref<JSCContext> own(webkit_frame_get_js_context_for_script_world(frame, guard));
  // The origin is asked of the document instead of being worked out from its address, because
  // about:blank, srcdoc and blob: documents take theirs from whoever made them, and a sandbox
  // without allow-same-origin makes it "null".
  ext::Ref<JSCValue> self_origin(jsc_context_evaluate(own.get(), "self.origin", -1));
  ext::Ref<JSCValue> href(jsc_context_evaluate(own.get(), "location.href", -1));
  // The type decides the verdict just for elements other than an iframe: a PDF in an <object> may
  // stay, an HTML page there is refused.
  ext::Ref<JSCValue> type(jsc_context_evaluate(own.get(), "document.contentType", -1));
  jsc_context_clear_exception(own.get());
  // The string checks matter because jsc_value_to_string also turns undefined into text, and
  // "undefined" would differ from the site's origin and pass for an outside document. The type
  // needs no such check, as the fence converts it with String().
  if (!self_origin || !jsc_value_is_string(self_origin.get()) || !href || !jsc_value_is_string(href.get()) || !type)
    return;
  {
    vt::platform::GCharPtr text(jsc_value_to_string(self_origin.get()));
    // This is an exact comparison, so `origin` must be written as the browser writes it: lower
    // case and without a default port. A document of the site in an opaque sandbox reports "null"
    // and gets past this line, but the fence then sees that its address is on the site and answers
    // "".
    if (origin == text.get()) return;
  }
  // The frame's element, whatever document or shadow root holds it: WebKit's own DOM calls do not
  // stop at the origin, as script would.
  ext::Ref<JSCValue> document(jsc_context_get_value(own.get(), "document"));
  // WebKit has deprecated its DOM API for GObject; the warnings are silenced for this stretch
  // alone, up to the matching end macro.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitDOMNode* node = document ? webkit_dom_node_for_js_value(document.get()) : nullptr;
  // The node's type is tested before the cast below, which relies on it being a document.
  if (!node || !WEBKIT_DOM_IS_DOCUMENT(node)) return;
  // The view is a new reference and is held in a Ref, while the node and the element are borrowed
  // pointers that must not be released here.
  ext::Ref<WebKitDOMDOMWindow> window(webkit_dom_document_get_default_view(WEBKIT_DOM_DOCUMENT(node)));
  WebKitDOMElement* element = window ? webkit_dom_dom_window_get_frame_element(window.get()) : nullptr;
  // A window that no element holds, such as a top-level one, has no frame element, so a main frame
  // passed in by mistake ends here.
  if (!element) return;
  // A DOM object has a separate JavaScript wrapper in each world, so the element is wrapped for
  // the main frame's guard world, where the check runs. It may belong to a nested document;
  // kEscaped finds the right fence through its ownerDocument, which works as long as that document
  // shares the main frame's origin.
  ext::Ref<JSCValue> el(
      webkit_frame_get_js_value_for_dom_object_in_script_world(main, WEBKIT_DOM_OBJECT(element), guard));
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!el) return;
  // From here on `top` is the main frame's context and `own` the outside document's. The verdict
  // and the first attempt at emptying run in `top`, the stopping and reloading in `own`.
  ext::Ref<JSCContext> top(webkit_frame_get_js_context_for_script_world(main, guard));
  ext::Ref<JSCValue> check(jsc_context_evaluate(top.get(), kEscaped, -1));
  // Empty means "leave it alone". It stays so when the check does not evaluate, when the holding
  // document has no fence, or when the answer is not a string.
  std::string verdict;
  if (check && jsc_value_is_function(check.get())) {
    // The order must match the parameters (el, href, type) of kEscaped. The address passed is the
    // one the document really has, which after a redirect or a scripted move can differ from the
    // iframe's src.
    ext::Ref<JSCValue> answer(jsc_value_function_call(check.get(), JSC_TYPE_VALUE, el.get(), JSC_TYPE_VALUE, href.get(),
                                                      JSC_TYPE_VALUE, type.get(), G_TYPE_NONE));
    // Without this test an answer of undefined would be turned into text and compared as if it
    // were a verdict.
    if (answer && jsc_value_is_string(answer.get())) {
      vt::platform::GCharPtr text(jsc_value_to_string(answer.get()));
      // The assignment copies the text, so the verdict outlives the buffer, which goes at the end
      // of this block.
      verdict = text.get();
    }
  }
  jsc_context_clear_exception(top.get());
  // For "again" the check has already had an effect: the fence has written the new sandbox on the
  // iframe. A sandbox applies to documents loaded after it is set, not to the one already there,
  // which is why the document has to load once more.
  if (verdict != "again" && verdict != "refuse") return;
  // None of the document's own scripts has run yet: it stops here. Its address loads again under
  // the fence; or, refused, an empty page of the site takes its place (the <embed>, which shows
  // the site no window, gets one of the document's own).
  const bool again = verdict == "again";
  // The stop comes first, because after the replace it would cancel the very load just begun. The
  // replace adds no history entry. The reload does not repeat for ever: an iframe with
  // "allow-scripts allow-top-navigation" now has "allow-scripts
  // allow-top-navigation-by-user-activation", so when the document arrives again the fence finds
  // neither of the two tokens it looks for and answers "".
  ext::Ref<JSCValue> stopped(
      jsc_context_evaluate(own.get(), again ? "window.stop();location.replace(location.href)" : "window.stop()", -1));
  jsc_context_clear_exception(own.get());
  // What follows is for "refuse", where no sandbox can be set and the document has to go.
  if (again) return;
  // The move is made from the site's side because about:blank takes the origin of the document
  // that sends the frame there.
  ext::Ref<JSCValue> empty(jsc_context_evaluate(top.get(), kEmpty, -1));
  // False until proven otherwise, so a script that fails to evaluate or throws leads to the
  // fallback below.
  bool emptied = false;
  if (empty && jsc_value_is_function(empty.get())) {
    ext::Ref<JSCValue> answer(jsc_value_function_call(empty.get(), JSC_TYPE_VALUE, el.get(), G_TYPE_NONE));
    // kEmpty answers false when the element has no contentWindow, and gives no boolean at all if
    // it throws; both count as not emptied.
    emptied = answer && jsc_value_is_boolean(answer.get()) && jsc_value_to_boolean(answer.get());
  }
  jsc_context_clear_exception(top.get());
  // Once the site has sent the frame away, a second move from the outside document would compete
  // with the first.
  if (emptied) return;
  // This runs inside the frame, so it needs no window from the element. It has to come after the
  // earlier window.stop(), which would otherwise cancel it.
  ext::Ref<JSCValue> own_empty(jsc_context_evaluate(own.get(), "location.replace(\"about:blank\")", -1));
  jsc_context_clear_exception(own.get());
}

// Takes no `fenced`, as this hold does not depend on it, and the script leaves top windows in: it
// returns early just for documents of the site's origin. It must run in the page's own world, or
// the page's scripts would still see the original opener, MessageEvent source, open and submit.
// With no person acting, window.open(url, "help") returns null unless a visible window of this
// tree has the name "help", while "_blank" goes through. The replaced properties can't be
// redefined, so a second run in one document throws and the first stays.
void hold_other_windows(JSCContext* page, const std::string& origin) {
  ext::Ref<JSCValue> fn(jsc_context_evaluate(page, kHoldOtherWindows, -1));
  if (fn && jsc_value_is_function(fn.get())) {
    ext::Ref<JSCValue> site(jsc_value_new_string(page, origin.c_str()));
    // A single argument, the site's origin, matches the script's one parameter; that is why this
    // function does not go through call_with_origin, which passes two.
    ext::Ref<JSCValue> done(jsc_value_function_call(fn.get(), JSC_TYPE_VALUE, site.get(), G_TYPE_NONE));
  }
  // Also drops the exception of a second run, so that it does not show up as one of the page's
  // own.
  jsc_context_clear_exception(page);
}

// Frames share one session history with the top window, so history.back() in a frame can take the
// whole page back. The script replaces back, forward and go in outside subframes and leaves top
// windows alone. While `fenced` holds and no person acts, a step is dropped without an error. The
// distance is converted once and that number is passed on: go("2.7") counts as 2 and is held, go()
// becomes 0, a reload of the frame, and goes through. It must run in the page's world before its
// scripts, which could otherwise keep the original functions.
void hold_outside_history(JSCContext* page, const std::string& origin, JSCValue* fenced) {
  call_with_origin(page, kHoldHistory, origin, fenced);
}

// Needs to run in each document of the site that may hold frames, before they are parsed: the
// observer reports later changes and makes no first pass. It remembers the page's own sandbox
// beside the one it wrote, and puts the former back when the frame returns to the site or `fenced`
// no longer holds, though it notices such a change just at the next change to that iframe. Its own
// write is observed too, but the value then equals the wanted one and the loop ends. The two
// __vtFence functions it leaves on the window serve child frames and fence_escaped_frame.
void fence_outside_frames(JSCContext* guard, const std::string& origin, JSCValue* fenced) {
  call_with_origin(guard, kFence, origin, fenced);
}

}  // namespace vt::fast
