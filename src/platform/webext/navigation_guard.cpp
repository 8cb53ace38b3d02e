#include "platform/webext/navigation_guard.h"

#include <memory>
#include <string>

#include "platform/webext/extension.h"
#include "platform/webext/navigation.h"
#include "platform/webext/origin.h"
#include "platform/webext/outside_frames.h"

namespace vt::fast {
namespace {

using ext::Ref;

constexpr const char* kGuarded = "vt-nav-guarded";
// Set once the shell has said whether the page is guarded.
constexpr const char* kAnswered = "vt-nav-answered";
// The address of the last navigation of the main frame's document that the document itself
// started (a cancelable navigate event); taken by the next ask to unload, or else by the next
// change of the page's address.
constexpr const char* kAsked = "vt-nav-asked";
// That address once an ask to unload took it as the navigation under way, or the address of a
// move within the document: taken by the next change of the page's address.
constexpr const char* kGoing = "vt-nav-going";
// Set while the guard's own load of nav::kStopped is on its way to its ask to unload.
constexpr const char* kOwnLoad = "vt-nav-own-load";
// The address of a move through the page's history the shell let go on (nav::kHistoryAhead);
// taken by the next change of the page's address.
constexpr const char* kHistoryAhead = "vt-nav-history-ahead";

std::string& site_origin() {
  static std::string origin;
  return origin;
}

// Where the guard listens to the main frame's document: out of the page's reach.
WebKitScriptWorld* guard_world() {
  static WebKitScriptWorld* world = webkit_script_world_new_with_name("vt-navigation-guard");
  return world;
}

bool web_address(const char* uri) {
  const char* scheme = g_uri_peek_scheme(uri);  // lower case, interned
  return scheme && (g_str_equal(scheme, "http") || g_str_equal(scheme, "https"));
}

// The shell lets a mail address that came with no one acting go on while an outside frame is
// in the page, as the frame is known only here: the main frame's is handed out, a frame's not.
bool mail_address(const char* uri) {
  const char* scheme = g_uri_peek_scheme(uri);
  return scheme && g_str_equal(scheme, "mailto");
}

// Set on the page when its main frame starts a provisional load (or follows a redirect, or
// commits): the next request the page sends is that load's own when it is for the load's
// address. Taken by that next request, whatever it is, so nothing of it outlives the load.
constexpr const char* kStarting = "vt-nav-starting";
// The last request known as the main frame's, so that its redirect hops are known too.
constexpr const char* kMainHop = "vt-nav-main-hop";

// The extension is not told which frame a request is for. A top-level document's request says
// so in its fetch metadata, which WebKit sends to every potentially trustworthy address; that
// decides alone when present (a fetch, a frame and a worker name themselves otherwise). Without
// it (plain http to a host elsewhere), the main frame's request is the first one sent after its
// provisional load started for that address, or a redirect hop of such a request.
bool main_frame_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected) {
  const bool starting = g_object_get_data(G_OBJECT(page), kStarting) != nullptr;
  g_object_set_data(G_OBJECT(page), kStarting, nullptr);
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  const char* dest = headers ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr;
  if (dest) return g_ascii_strcasecmp(dest, "document") == 0;
  const char* uri = webkit_uri_request_get_uri(request);
  bool main = false;
  if (redirected) {
    const auto* hop = static_cast<const char*>(g_object_get_data(G_OBJECT(page), kMainHop));
    main = hop && g_strcmp0(hop, webkit_uri_response_get_uri(redirected)) == 0;
  } else {
    main = starting && g_strcmp0(webkit_web_page_get_uri(page), uri) == 0;
  }
  if (main) g_object_set_data_full(G_OBJECT(page), kMainHop, g_strdup(uri), g_free);
  return main;
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected, gpointer) {
  if (!g_object_get_data(G_OBJECT(page), kGuarded)) return FALSE;
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri) return FALSE;
  const bool main = main_frame_request(page, request, redirected);
  if (mail_address(uri) && !main) {
    webkit_uri_request_set_uri(request, nav::kStopped);
    return FALSE;
  }
  if (!main || !(web_address(uri) || mail_address(uri))) return FALSE;
  const std::string asked = uri;
  // Cancelling the request outright would commit an empty document in place of the page; a
  // request that fails at once leaves the page as it was.
  webkit_uri_request_set_uri(request, nav::kStopped);
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(nav::kAway, g_variant_new(nav::kAwayType, asked.c_str())), nullptr, nullptr,
      nullptr);
  return FALSE;
}

void on_ask_answer(GObject* source, GAsyncResult* result, gpointer) {
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
  if (!reply) return;
  GVariant* params = webkit_user_message_get_parameters(reply);
  gboolean guarded = FALSE;
  if (g_strcmp0(webkit_user_message_get_name(reply), nav::kAsk) == 0 && params &&
      g_variant_is_of_type(params, G_VARIANT_TYPE(nav::kAskType)))
    g_variant_get(params, nav::kAskType, &guarded);
  if (guarded) g_object_set_data(source, kGuarded, GINT_TO_POINTER(1));
  g_object_set_data(source, kAnswered, GINT_TO_POINTER(1));
  g_object_unref(reply);
}

WebKitFrame* main_frame_of(WebKitWebPage* page) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // one web process holds every frame of a page here
  return webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// An address whose document would not be the site's unless the site itself asked for it: an
// about: page takes its origin from whoever navigated, a data: page has none of its own, a
// blob: page has its maker's. The site's own blob: pages are the site's.
bool foreign_document(const char* uri) {
  const char* scheme = g_uri_peek_scheme(uri);
  if (!scheme) return false;
  if (g_str_equal(scheme, "blob")) return !on_origin(uri + 5, site_origin());
  return g_str_equal(scheme, "about") || g_str_equal(scheme, "data");
}

// The address the page's address stayed at after a stop, as told to the shell; and the retry
// that puts the page's address back once the page may move within its document again.
constexpr const char* kStale = "vt-nav-stale";
constexpr const char* kStaleRetry = "vt-nav-stale-retry";
constexpr guint kStaleRetryMs = 2000;

std::string steal_text(WebKitWebPage* page, const char* key) {
  std::unique_ptr<gchar, decltype(&g_free)> text(static_cast<gchar*>(g_object_steal_data(G_OBJECT(page), key)), &g_free);
  return text ? std::string(text.get()) : std::string();
}

// The main frame's document is asked to unload: whether the navigation under way is one it does
// not know as its own, which the shell is to judge (see navigation.h). The document knows its own
// navigations to about:, blob:, data: and web addresses (WebKit reports them to it before their
// decision, and none for the site's own scheme nor a move through history before this ask), and
// the guard's own load that fails in place.
bool unknown_navigation(WebKitWebPage* page) {
  const bool own_load = g_object_steal_data(G_OBJECT(page), kOwnLoad) != nullptr;
  const std::string asked = steal_text(page, kAsked);
  if (!asked.empty()) g_object_set_data_full(G_OBJECT(page), kGoing, g_strdup(asked.c_str()), g_free);
  const bool history = g_object_get_data(G_OBJECT(page), kHistoryAhead) != nullptr;
  return g_object_get_data(G_OBJECT(page), kGuarded) && asked.empty() && !own_load && !history;
}

void tell_stale(WebKitWebPage* page, const char* uri) {
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(nav::kStale, g_variant_new(nav::kStaleType, uri)), nullptr, nullptr, nullptr);
}

// A move within the main frame's document, to where it is, puts the page's address back to the
// document's.
void restore_address(WebKitWebPage* page) {
  WebKitFrame* main = main_frame_of(page);
  if (!main) return;
  Ref<JSCContext> ctx(webkit_frame_get_js_context_for_script_world(main, guard_world()));
  Ref<JSCValue> done(jsc_context_evaluate(ctx.get(), "try{history.replaceState(history.state,\"\")}catch(e){}", -1));
  jsc_context_clear_exception(ctx.get());
}

void put_back_address(WebKitWebPage* page, const std::string& stopped);

// Set while the main frame's document waits for a load of the main frame to fail (see
// on_uri_changed); the load is started again until one has failed, as a later stop's load or a
// page's own navigation may cancel it before it does.
constexpr const char* kUnfailed = "vt-nav-unfailed";
// When the last such load started (ms of the monotonic clock).
constexpr const char* kFailStarted = "vt-nav-fail-started";
constexpr guint kFailRetryMs = 300;
constexpr gint64 kFailPatienceMs = 1500;

void start_failing_load(WebKitWebPage* page) {
  WebKitFrame* main = main_frame_of(page);
  if (!main) return;
  const gint64 now = g_get_monotonic_time() / 1000;
  const auto started = static_cast<gint64>(GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(page), kFailStarted)));
  // One on its way is given a while to fail before another takes its place.
  if (g_strcmp0(webkit_web_page_get_uri(page), nav::kStopped) == 0 && now - started < kFailPatienceMs) return;
  g_object_set_data(G_OBJECT(page), kFailStarted, GSIZE_TO_POINTER(static_cast<gsize>(now)));
  g_object_set_data(G_OBJECT(page), kOwnLoad, GINT_TO_POINTER(1));
  Ref<JSCContext> ctx(webkit_frame_get_js_context_for_script_world(main, guard_world()));
  const std::string go = std::string("location.replace(\"") + nav::kStopped + "\")";
  Ref<JSCValue> done(jsc_context_evaluate(ctx.get(), go.c_str(), -1));
  jsc_context_clear_exception(ctx.get());
}

gboolean failing_load_due(gpointer data) {
  Ref<WebKitWebPage> p(static_cast<WebKitWebPage*>(g_weak_ref_get(static_cast<GWeakRef*>(data))));
  if (!p || !g_object_get_data(G_OBJECT(p.get()), kUnfailed)) return G_SOURCE_REMOVE;
  start_failing_load(p.get());
  return G_SOURCE_CONTINUE;
}

GWeakRef* weak_page(WebKitWebPage* page) {
  GWeakRef* held = g_new0(GWeakRef, 1);
  g_weak_ref_init(held, page);
  return held;
}

void drop_weak_page(gpointer data) {
  g_weak_ref_clear(static_cast<GWeakRef*>(data));
  g_free(data);
}

// Starts a load of the main frame that fails at once in place (nav::kStopped), once the current
// call is done, and again until one has failed.
void fail_in_place_soon(WebKitWebPage* page) {
  if (g_object_get_data(G_OBJECT(page), kUnfailed)) return;
  g_object_set_data(G_OBJECT(page), kUnfailed, GINT_TO_POINTER(1));
  g_idle_add_full(
      G_PRIORITY_DEFAULT, +[](gpointer data) -> gboolean {
        failing_load_due(data);
        return G_SOURCE_REMOVE;
      },
      weak_page(page), drop_weak_page);
  g_timeout_add_full(G_PRIORITY_DEFAULT, kFailRetryMs, failing_load_due, weak_page(page), drop_weak_page);
}

// The shell saw a main-frame load of nav::kStopped fail (a stopped request, or the load that
// follows a stopped foreign document): the page's address, left at that load's or at the outside
// one, is put back. Or the shell let a step through the page's history go on (nav::kHistoryAhead).
gboolean on_view_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), nav::kHistoryAhead) == 0) {
    GVariant* params = webkit_user_message_get_parameters(message);
    const char* uri = nullptr;
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(nav::kHistoryAheadType)))
      g_variant_get(params, "(&s)", &uri);
    if (uri) g_object_set_data_full(G_OBJECT(page), kHistoryAhead, g_strdup(uri), g_free);
    return TRUE;
  }
  if (g_strcmp0(webkit_user_message_get_name(message), nav::kStoppedFailed) != 0) return FALSE;
  g_object_set_data(G_OBJECT(page), kUnfailed, nullptr);
  const char* uri = webkit_web_page_get_uri(page);
  if (uri && (g_str_equal(uri, nav::kStopped) || web_address(uri) || mail_address(uri) || foreign_document(uri))) {
    const std::string left = uri;
    put_back_address(page, left);
  }
  return TRUE;
}

// The main frame's provisional load has started (or was redirected, or committed): the
// page's address is now that load's.
void on_uri_changed(WebKitWebPage* page, GParamSpec*, gpointer) {
  g_object_set_data(G_OBJECT(page), kStarting, GINT_TO_POINTER(1));
  if (g_object_get_data(G_OBJECT(page), kStale)) {
    g_object_set_data(G_OBJECT(page), kStale, nullptr);
    tell_stale(page, "");
  }
  std::string asked = steal_text(page, kGoing);
  if (asked.empty()) asked = steal_text(page, kAsked);
  const std::string history = steal_text(page, kHistoryAhead);
  const char* uri = webkit_web_page_get_uri(page);
  if (!g_object_get_data(G_OBJECT(page), kGuarded) || !uri || !foreign_document(uri)) return;
  if (asked == uri || history == uri) return;
  // Outside content (a frame, a pop-up's page) sends the main frame to a page of its own: the
  // load stops before it commits, and the site's page stays with all it holds.
  WebKitFrame* main = main_frame_of(page);
  if (!main) return;
  const std::string stopped = uri;
  Ref<JSCContext> ctx(webkit_frame_get_js_context_for_script_world(main, guard_world()));
  Ref<JSCValue> done(jsc_context_evaluate(ctx.get(), "window.stop()", -1));
  // Stopped this way, before it commits, the foreign load leaves the main frame's document unable
  // to load anything (its files, the network, images) until a load of the main frame has failed;
  // so one that fails in place follows, out of the loader's own call.
  fail_in_place_soon(page);
  put_back_address(page, stopped);
}

// After a stop the page's address stays at the stopped one, and a page's address that does not
// change says nothing: a second load of that same address would go unseen. So it is put back.
void put_back_address(WebKitWebPage* page, const std::string& stopped) {
  restore_address(page);
  if (g_strcmp0(webkit_web_page_get_uri(page), stopped.c_str()) != 0) return;
  // WebKit lets a document move within itself only so many times in a while: until it may again,
  // the shell refuses that address to every frame of the page, and the move is tried again.
  g_object_set_data(G_OBJECT(page), kStale, GINT_TO_POINTER(1));
  tell_stale(page, stopped.c_str());
  if (g_object_get_data(G_OBJECT(page), kStaleRetry)) return;
  GWeakRef* held = g_new0(GWeakRef, 1);
  g_weak_ref_init(held, page);
  g_object_set_data(G_OBJECT(page), kStaleRetry, GINT_TO_POINTER(1));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kStaleRetryMs,
      +[](gpointer data) -> gboolean {
        Ref<WebKitWebPage> p(static_cast<WebKitWebPage*>(g_weak_ref_get(static_cast<GWeakRef*>(data))));
        if (!p) return G_SOURCE_REMOVE;
        if (g_object_get_data(G_OBJECT(p.get()), kStale)) restore_address(p.get());
        if (g_object_get_data(G_OBJECT(p.get()), kStale)) return G_SOURCE_CONTINUE;
        g_object_set_data(G_OBJECT(p.get()), kStaleRetry, nullptr);
        return G_SOURCE_REMOVE;
      },
      held,
      [](gpointer data) {
        g_weak_ref_clear(static_cast<GWeakRef*>(data));
        g_free(data);
      });
}

void send_to_view(WebKitWebPage* page, const char* name, GVariant* params) {
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(name, params), nullptr, nullptr, nullptr);
}

// Calls `source`, a function of the guard's world, with `argument`.
void call_guard_function(JSCContext* ctx, const char* source, JSCValue* argument) {
  Ref<JSCValue> fn(jsc_context_evaluate(ctx, source, -1));
  if (jsc_value_is_function(fn.get()))
    Ref<JSCValue> called(jsc_value_function_call(fn.get(), JSC_TYPE_VALUE, argument, G_TYPE_NONE));
  jsc_context_clear_exception(ctx);
}

// The name the site gave a guarded page's main frame (`window.name`), kept here and not by WebKit:
// a window finds another by its name and may then move it, so the main frame's own name stays
// empty and no other window (an outside page in a pop-up above all) can find it. Its documents read
// and set the name as before, and it outlives their moves as WebKit's would.
constexpr const char* kKeptName = "vt-nav-kept-name";

bool hides_name(WebKitWebPage* page) {
  return g_object_get_data(G_OBJECT(page), kGuarded) || !g_object_get_data(G_OBJECT(page), kAnswered);
}

constexpr const char* kKeepName = R"JS(((hidden, held, kept, keep) => {
  const own = Object.getOwnPropertyDescriptor(window, "name");
  if (!own || !own.get || !own.set || !own.configurable) return;
  const apply = Reflect.apply, me = window;
  Object.defineProperty(me, "name", {
    get: function name() { return held() ? kept() : apply(own.get, me, []); },
    set: function name(v) { const s = `${v}`; if (hidden()) keep(s); else apply(own.set, me, [s]); },
    enumerable: own.enumerable, configurable: false });
}))JS";

// Whether the page keeps a name, and which (functions for a document's scripts).
Ref<JSCValue> name_held(JSCContext* ctx, WebKitWebPage* page) {
  return Ref<JSCValue>(jsc_value_new_function(
      ctx, nullptr,
      G_CALLBACK(+[](gpointer data) -> gboolean { return g_object_get_data(G_OBJECT(data), kKeptName) != nullptr; }),
      page, nullptr, G_TYPE_BOOLEAN, 0));
}

Ref<JSCValue> kept_name(JSCContext* ctx, WebKitWebPage* page) {
  return Ref<JSCValue>(jsc_value_new_function(
      ctx, nullptr, G_CALLBACK(+[](gpointer data) -> gchar* {
        const auto* name = static_cast<const gchar*>(g_object_get_data(G_OBJECT(data), kKeptName));
        return g_strdup(name ? name : "");
      }),
      page, nullptr, G_TYPE_STRING, 0));
}

// The site's own documents in the page (the main frame's and its frames') still reach the main
// frame by the name it keeps: their links, forms and window.open into that name go to `_top`. A
// target is changed only while WebKit follows it, and put back after.
constexpr const char* kReachByName = R"JS(((origin, held, kept) => {
  if (self.origin !== origin) return;
  const apply = Reflect.apply, getOwn = Object.getOwnPropertyDescriptor, me = window, doc = document;
  const named = name => typeof name === "string" && held() && name === kept();
  const getAttr = Element.prototype.getAttribute, setAttr = Element.prototype.setAttribute;
  const hasAttr = Element.prototype.hasAttribute, dropAttr = Element.prototype.removeAttribute;
  const closest = Element.prototype.closest, matches = Element.prototype.matches;
  const query = Document.prototype.querySelector, path = Event.prototype.composedPath, later = setTimeout;
  const submitterOf = self.SubmitEvent && getOwn(SubmitEvent.prototype, "submitter");
  const baseTarget = () => {
    const b = apply(query, doc, ["base[target]"]);
    return b ? apply(getAttr, b, ["target"]) : "";
  };
  // Points `el`'s own target (its `attr`) at the top when what it aims at is the kept name; answers
  // how to put it back, or null.
  const aim = (el, attr, inherited) => {
    const had = apply(hasAttr, el, [attr]) ? apply(getAttr, el, [attr]) : null;
    if (!named(had === null ? inherited() : had)) return null;
    apply(setAttr, el, [attr, "_top"]);
    return () => { if (had === null) apply(dropAttr, el, [attr]); else apply(setAttr, el, [attr, had]); };
  };
  const linkAim = el => aim(el, "target", baseTarget);
  const formAim = (form, via) => {
    if (via && apply(hasAttr, via, ["formtarget"])) return aim(via, "formtarget", () => "");
    return aim(form, "target", baseTarget);
  };
  const isLink = el => { try { return apply(matches, el, ["a[*|href],area[href]"]); } catch (x) { return false; } };
  const listen = EventTarget.prototype.addEventListener;
  // A click or submission in the document: put back once WebKit has followed it.
  apply(listen, me, ["click", e => {
    const p = apply(path, e, []);
    for (let i = 0; i < p.length; i++) {
      let link = null;
      try { link = apply(closest, p[i], ["a[*|href],area[href]"]); } catch (x) { continue; }
      const back = link && linkAim(link);
      if (back) later(back, 0);
      return;
    }
  }, true]);
  apply(listen, me, ["submit", e => {
    const back = formAim(apply(path, e, [])[0], submitterOf ? apply(submitterOf.get, e, []) : null);
    if (back) later(back, 0);
  }, true]);
  // A script's click on a link in no document, and a form's submit() (which fires no event): WebKit
  // follows them within the call.
  const around = (proto, key, aimOf) => {
    const d = getOwn(proto, key);
    if (!d || typeof d.value !== "function") return;
    const real = d.value;
    d.value = { [key](...args) {
      const back = aimOf(this, args);
      try { return apply(real, this, args); } finally { if (back) back(); }
    } }[key];
    Object.defineProperty(proto, key, d);
  };
  around(HTMLElement.prototype, "click", el => (isLink(el) ? linkAim(el) : null));
  around(EventTarget.prototype, "dispatchEvent", (el, args) => {
    let click = false;
    try { click = args[0] instanceof MouseEvent && args[0].type === "click"; } catch (x) {}
    return click && el instanceof Element && isLink(el) ? linkAim(el) : null;
  });
  around(HTMLFormElement.prototype, "submit", form => formAim(form, null));
  const open = getOwn(me, "open");
  if (open && typeof open.value === "function") {
    const real = open.value;
    open.value = function open(url, target, features) {
      const args = [];
      for (let i = 0; i < arguments.length; i++) args[i] = arguments[i];
      if (args.length > 1 && target !== undefined) {
        const name = `${target}`;
        args[1] = named(name) ? "_top" : name;
      }
      return apply(real, me, args);
    };
    Object.defineProperty(me, "open", open);
  }
}))JS";

void reach_main_frame_by_name(JSCContext* ctx, WebKitWebPage* page) {
  Ref<JSCValue> fn(jsc_context_evaluate(ctx, kReachByName, -1));
  if (fn && jsc_value_is_function(fn.get())) {
    Ref<JSCValue> origin(jsc_value_new_string(ctx, site_origin().c_str()));
    Ref<JSCValue> held(name_held(ctx, page));
    Ref<JSCValue> kept(kept_name(ctx, page));
    Ref<JSCValue> done(jsc_value_function_call(fn.get(), JSC_TYPE_VALUE, origin.get(), JSC_TYPE_VALUE, held.get(),
                                               JSC_TYPE_VALUE, kept.get(), G_TYPE_NONE));
  }
  jsc_context_clear_exception(ctx);
}

void keep_main_frame_name(WebKitWebPage* page, WebKitFrame* frame, JSCContext* guard) {
  // A name WebKit holds already (a page opened under a name) is taken over once the page is known
  // to be guarded; until then it stays WebKit's.
  if (g_object_get_data(G_OBJECT(page), kGuarded) && !g_object_get_data(G_OBJECT(page), kKeptName)) {
    Ref<JSCValue> real(jsc_context_evaluate(guard, "(()=>{const n=window.name;window.name=\"\";return n})()", -1));
    if (real && jsc_value_is_string(real.get())) {
      std::unique_ptr<gchar, decltype(&g_free)> text(jsc_value_to_string(real.get()), &g_free);
      if (text && *text) g_object_set_data_full(G_OBJECT(page), kKeptName, g_strdup(text.get()), g_free);
    }
    jsc_context_clear_exception(guard);
  }
  Ref<JSCContext> ctx(webkit_frame_get_js_context(frame));
  Ref<JSCValue> hidden(jsc_value_new_function(
      ctx.get(), nullptr, G_CALLBACK(+[](gpointer data) -> gboolean { return hides_name(WEBKIT_WEB_PAGE(data)); }), page,
      nullptr, G_TYPE_BOOLEAN, 0));
  Ref<JSCValue> held(name_held(ctx.get(), page));
  Ref<JSCValue> kept(kept_name(ctx.get(), page));
  Ref<JSCValue> keep(jsc_value_new_function(
      ctx.get(), nullptr, G_CALLBACK(+[](const char* name, gpointer data) {
        g_object_set_data_full(G_OBJECT(data), kKeptName, g_strdup(name ? name : ""), g_free);
      }),
      page, nullptr, G_TYPE_NONE, 1, G_TYPE_STRING));
  Ref<JSCValue> fn(jsc_context_evaluate(ctx.get(), kKeepName, -1));
  if (fn && jsc_value_is_function(fn.get()))
    Ref<JSCValue> done(jsc_value_function_call(fn.get(), JSC_TYPE_VALUE, hidden.get(), JSC_TYPE_VALUE, held.get(),
                                               JSC_TYPE_VALUE, kept.get(), JSC_TYPE_VALUE, keep.get(), G_TYPE_NONE));
  jsc_context_clear_exception(ctx.get());
}

// Each new document of the main frame: keep its name, hear which navigations the document itself
// starts, ask to stay when it is to unload for one it did not, and tell the shell when its own
// window.open runs.
void on_window_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer guarded) {
  if (page != guarded || !webkit_frame_is_main_frame(frame)) return;
  g_object_set_data(G_OBJECT(page), kUnfailed, nullptr);  // a new document loads as any other
  Ref<JSCContext> ctx(webkit_frame_get_js_context_for_script_world(frame, guard_world()));
  if (hides_name(page)) keep_main_frame_name(page, frame, ctx.get());
  // WebKit reports the document's own navigations to about:, blob:, data: and web addresses
  // (cancelable), and every move through its history; none to the site's own scheme. A move within
  // the document (its own, or the guard's putting its address back) unloads nothing.
  Ref<JSCValue> heard(jsc_value_new_function(
      ctx.get(), nullptr, G_CALLBACK(+[](char* url, gboolean within, gpointer data) {
        auto* p = WEBKIT_WEB_PAGE(data);
        g_object_set_data_full(G_OBJECT(p), within ? kGoing : kAsked, g_strdup(url), g_free);
        const char* scheme = g_uri_peek_scheme(url);
        if (!within && g_object_get_data(G_OBJECT(p), kGuarded) && scheme &&
            (g_str_equal(scheme, "data") || g_str_equal(scheme, "blob")))
          send_to_view(p, nav::kOwnAsk, g_variant_new(nav::kOwnAskType, url));
      }),
      page, nullptr, G_TYPE_NONE, 2, G_TYPE_STRING, G_TYPE_BOOLEAN));
  call_guard_function(ctx.get(),
                      "(heard=>{const n=window.navigation;if(n)n.addEventListener(\"navigate\",e=>{"
                      "if(e.cancelable||e.navigationType===\"traverse\")"
                      "heard(String(e.destination.url),!!e.destination.sameDocument);});})",
                      heard.get());
  // Asked to unload for a navigation it does not know as its own, it asks to stay, for the shell
  // to judge: ended here the load never begins, so none of the document's loads in flight ends, as
  // it would at a stop after the load began. Not before a person has used it (WebKit would not let
  // it), nor when the page itself would have the person asked (as the bridge tells unsaved work:
  // an event of its own, which the page's listeners cancel or give a text).
  Ref<JSCValue> unknown(jsc_value_new_function(
      ctx.get(), nullptr, G_CALLBACK(+[](gpointer data) -> gboolean { return unknown_navigation(WEBKIT_WEB_PAGE(data)); }),
      page, nullptr, G_TYPE_BOOLEAN, 0));
  const std::string stay = std::string("(unknown=>{addEventListener(\"beforeunload\",e=>{"
                                       "if(!e.isTrusted||!unknown())return;"
                                       "const a=navigator.userActivation;if(a&&!a.hasBeenActive)return;"
                                       "try{const p=document.createEvent(\"BeforeUnloadEvent\");p.initEvent(\"beforeunload\",false,true);"
                                       "dispatchEvent(p);if(p.defaultPrevented||p.returnValue)return;}catch(x){return;}"
                                       "e.preventDefault();e.returnValue=\"") + nav::kStayText + "\";},true);})";
  call_guard_function(ctx.get(), stay.c_str(), unknown.get());
  // The page's own window.open (the guard's page script tells of it with these events, which no
  // other origin can send to this window).
  Ref<JSCValue> own_open(jsc_value_new_function(
      ctx.get(), nullptr, G_CALLBACK(+[](gboolean on, gpointer data) {
        auto* p = WEBKIT_WEB_PAGE(data);
        if (g_object_get_data(G_OBJECT(p), kGuarded)) send_to_view(p, nav::kOwnOpen, g_variant_new(nav::kOwnOpenType, on));
      }),
      page, nullptr, G_TYPE_NONE, 1, G_TYPE_BOOLEAN));
  call_guard_function(ctx.get(),
                      "(own=>{addEventListener(\"vt-nav-own-open\",()=>own(true),true);"
                      "addEventListener(\"vt-nav-own-opened\",()=>own(false),true);})",
                      own_open.get());
}

// Each new document of any frame of the page: outside frames in the site's documents move the
// main frame only with a person's action, and outside documents move other windows only so. Until
// the shell has answered, the page is taken as guarded.
void on_any_window_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer guarded) {
  if (page != guarded) return;
  auto fenced_in = [page](JSCContext* ctx) {
    return jsc_value_new_function(
        ctx, nullptr, G_CALLBACK(+[](gpointer data) -> gboolean {
          auto* p = G_OBJECT(data);
          return g_object_get_data(p, kGuarded) || !g_object_get_data(p, kAnswered);
        }),
        page, nullptr, G_TYPE_BOOLEAN, 0);
  };
  Ref<JSCContext> ctx(webkit_frame_get_js_context_for_script_world(frame, guard_world()));
  Ref<JSCValue> fenced(fenced_in(ctx.get()));
  fence_outside_frames(ctx.get(), site_origin(), fenced.get());
  Ref<JSCContext> own(webkit_frame_get_js_context(frame));
  hold_other_windows(own.get(), site_origin());
  if (hides_name(page)) reach_main_frame_by_name(own.get(), page);
  if (webkit_frame_is_main_frame(frame)) return;
  if (WebKitFrame* main = main_frame_of(page)) fence_escaped_frame(frame, main, guard_world(), site_origin());
  Ref<JSCValue> own_fenced(fenced_in(own.get()));
  hold_outside_history(own.get(), site_origin(), own_fenced.get());
}

}  // namespace

void guard_main_frame(WebKitWebPage* page, const std::string& origin) {
  site_origin() = origin;
  g_signal_connect(page, "notify::uri", G_CALLBACK(on_uri_changed), nullptr);
  g_signal_connect_object(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_cleared),
                          page, G_CONNECT_DEFAULT);
  g_signal_connect_object(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_any_window_cleared),
                          page, G_CONNECT_DEFAULT);
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_view_message), nullptr);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(nav::kAsk, nullptr), nullptr, on_ask_answer,
                                       nullptr);
}

}  // namespace vt::fast
