// A guarded window's main frame keeps its page: its navigations away from the site are stopped
// before any request leaves and handed to the window's rule as the main frame's.
//
// A navigation decision does not say which frame it is for, so the main frame is told apart
// where it is known: in the page, whose Navigation API reports (cancelably) every navigation
// of the top document that the document itself or a frame of its origin starts; and in the
// web process, which sees the main frame's request (a first one or a redirect hop) before it
// leaves, whoever started it (a frame of another origin following a link into `_top`).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>

#include "platform/gtk_app_impl.h"
#include "platform/webext/navigation.h"
#include "platform/webext/origin.h"

namespace vt::platform {
namespace {

constexpr const char* kNavigationApi = "NavigationAPI";
constexpr std::string_view kAwayPath = "/.away";

void enable_feature(WebKitSettings* settings, const char* id) {
  WebKitFeatureList* all = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(all, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), id) == 0)
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
  }
  webkit_feature_list_unref(all);
}

void answer_ask(WebKitUserMessage* message, bool guarded) {
  webkit_user_message_send_reply(message,
                                 webkit_user_message_new(fast::nav::kAsk, g_variant_new(fast::nav::kAskType, guarded)));
}

// Addresses that a person's action just asked for (a click, a key), or that the page's own
// document asked for, oldest first: a download of outside content may ask where to save only for
// one of these, once, and soon after.
struct PersonAsked {
  struct Entry {
    std::string uri;
    std::chrono::steady_clock::time_point at;
  };
  std::deque<Entry> entries;
};
constexpr const char* kPersonAsked = "vt-person-asked";
constexpr const char* kPageAsked = "vt-page-asked";
constexpr const char* kStaleAddress = "vt-stale-address";
constexpr const char* kOutsideFrames = "vt-outside-frames";
// The outside addresses the web process stopped in this document and the shell handed out with
// no one acting, oldest first.
constexpr const char* kUnaskedHandOuts = "vt-unasked-hand-outs";
constexpr std::size_t kUnaskedHandOutsMax = 64;
constexpr std::size_t kPersonAskedMax = 16;
constexpr std::chrono::seconds kPersonAskedFor{30};

bool web_address(const char* uri) {
  const char* scheme = uri ? g_uri_peek_scheme(uri) : nullptr;  // lower case, interned
  return scheme && (g_str_equal(scheme, "http") || g_str_equal(scheme, "https"));
}

// The address a message of the web process carries (`type` "(s)"), or none; the message's own.
const char* address_of(WebKitUserMessage* message, const char* type) {
  GVariant* params = webkit_user_message_get_parameters(message);
  const char* uri = nullptr;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(type))) g_variant_get(params, "(&s)", &uri);
  return uri;
}

PersonAsked& asked_list(WebKitWebView* view, const char* key) {
  auto* asked = static_cast<PersonAsked*>(g_object_get_data(G_OBJECT(view), key));
  if (!asked) {
    asked = new PersonAsked;
    g_object_set_data_full(G_OBJECT(view), key, asked, [](gpointer p) { delete static_cast<PersonAsked*>(p); });
  }
  return *asked;
}

void note_asked(WebKitWebView* view, const char* key, const char* uri) {
  auto& asked = asked_list(view, key).entries;
  asked.push_back({uri, std::chrono::steady_clock::now()});
  while (asked.size() > kPersonAskedMax) asked.pop_front();
}

// Whether `uri` is in the list, asked for a moment ago; that ask is used up.
bool take_asked(WebKitWebView* view, const char* key, const std::string& uri) {
  auto& asked = asked_list(view, key).entries;
  const auto now = std::chrono::steady_clock::now();
  for (auto it = asked.begin(); it != asked.end(); ++it) {
    if (it->uri != uri || now - it->at > kPersonAskedFor) continue;
    asked.erase(it);
    return true;
  }
  return false;
}

}  // namespace

void note_navigation(WebKitWebView* view, WebKitNavigationAction* action) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri || !webkit_navigation_action_is_user_gesture(action)) return;
  note_asked(view, kPersonAsked, uri);
}

void note_own_ask(WebKitWebView* view, const char* uri) {
  if (uri) note_asked(view, kPageAsked, uri);
}

void note_frame_response(WebKitWebView* view, const char* uri) {
  if (web_address(uri)) g_object_set_data(G_OBJECT(view), kOutsideFrames, GINT_TO_POINTER(1));
}

bool stale_address(WebKitWebView* view, const char* uri) {
  const auto* stale = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kStaleAddress));
  return stale && uri && g_strcmp0(stale, uri) == 0;
}

void forget_frames(WebKitWebView* view) {
  g_object_set_data(G_OBJECT(view), kOutsideFrames, nullptr);
  g_object_set_data(G_OBJECT(view), kStaleAddress, nullptr);
  g_object_set_data(G_OBJECT(view), kUnaskedHandOuts, nullptr);
}

bool take_person_asked(WebKitWebView* view, const std::string& uri) { return take_asked(view, kPersonAsked, uri); }

bool take_own_ask(WebKitWebView* view, const std::string& uri) { return take_asked(view, kPageAsked, uri); }

bool hand_out_stopped(WebKitWebView* view, const std::string& uri) {
  if (take_person_asked(view, uri)) return true;
  auto* unasked = static_cast<std::deque<std::string>*>(g_object_get_data(G_OBJECT(view), kUnaskedHandOuts));
  if (!unasked) {
    unasked = new std::deque<std::string>;
    g_object_set_data_full(G_OBJECT(view), kUnaskedHandOuts, unasked,
                           [](gpointer p) { delete static_cast<std::deque<std::string>*>(p); });
  }
  if (std::find(unasked->begin(), unasked->end(), uri) != unasked->end()) return false;
  unasked->push_back(uri);
  while (unasked->size() > kUnaskedHandOutsMax) unasked->pop_front();
  return true;
}

bool has_outside_frames(WebKitWebView* view) { return g_object_get_data(G_OBJECT(view), kOutsideFrames) != nullptr; }

bool download_may_ask(WebKitWebView* view, const std::string& site_origin, const char* uri, bool guard_heard) {
  if (!uri) return false;
  const char* scheme = g_uri_peek_scheme(uri);
  if (!guard_heard && scheme && g_str_equal(scheme, "data")) return true;
  // The site's own files and blob: pages; a data: address says nothing of who made it.
  if (fast::on_origin(uri, site_origin) || (scheme && g_str_equal(scheme, "blob") && fast::on_origin(uri + 5, site_origin)))
    return true;
  return take_person_asked(view, uri) || take_own_ask(view, uri);
}

std::optional<std::string> away_address(std::string_view invoke_uri) {
  auto query = invoke_uri.find('?');
  auto start = invoke_uri.find("://");
  if (query == std::string_view::npos || start == std::string_view::npos) return std::nullopt;
  auto path = invoke_uri.find('/', start + 3);
  if (path == std::string_view::npos || path > query || invoke_uri.substr(path, query - path) != kAwayPath)
    return std::nullopt;
  GCharPtr text(g_uri_unescape_string(std::string(invoke_uri.substr(query + 1)).c_str(), nullptr));
  if (!text) return std::string();
  return std::string(text.get());
}

std::string App::Impl::guard_script(const Window& w) const {
  std::string scheme, host;
  if (GUri* origin = g_uri_parse(options.origin.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    scheme = std::string(g_uri_get_scheme(origin)) + ":";
    host = g_uri_get_host(origin) ? g_uri_get_host(origin) : "";
    if (g_uri_get_port(origin) > 0) host += ":" + std::to_string(g_uri_get_port(origin));
    g_uri_unref(origin);
  }
  // Allowed here: the site and the page's own kinds of address (as the window's rule), and the
  // guard's own load that fails in place; anything else is stopped and reported, and the rule
  // decides what goes to the system. Downloads and moves within the document are left alone.
  // The page's window.open, and a link it clicks itself (into a new window), tell the web process
  // that the pop-up asked for meanwhile is the page's own (outside content's needs a person's
  // action).
  // Once per document: document.open() runs the top-frame scripts again in the same window,
  // whose navigation object still has the first listener.
  return "(()=>{const nav=window.navigation;if(!nav||typeof nav.addEventListener!==\"function\"||"
         "Object.prototype.hasOwnProperty.call(window,\"__vtNavGuard\"))return;"
         "Object.defineProperty(window,\"__vtNavGuard\",{value:true});const key=" +
         js_string(w.key) + ",away=" + js_string(options.invoke_scheme + "://localhost" + std::string(kAwayPath) + "?") +
         ",site=" + js_string(scheme) + ",host=" + js_string(host) + ",stopped=" + js_string(fast::nav::kStopped) +
         R"JS(,post=window.fetch.bind(window),Url=window.URL,enc=encodeURIComponent;
nav.addEventListener("navigate",e=>{
  if(!e.cancelable||e.hashChange||e.downloadRequest!=null)return;
  const to=String(e.destination.url);let u;
  try{u=new Url(to);}catch(x){return;}
  const p=u.protocol;
  if(to===stopped||p==="about:"||p==="blob:"||p==="data:"||p==="javascript:"||(p===site&&u.host===host&&!u.username&&!u.password))return;
  e.preventDefault();
  post(away+enc(to),{method:"POST",headers:{"x-vt-key":key},cache:"no-store"}).catch(()=>{});
});
const send=EventTarget.prototype.dispatchEvent.bind(window),Ev=window.Event;
const own=(on,name)=>{const f=on&&on[name];if(typeof f==="function")on[name]=function(){send(new Ev("vt-nav-own-open"));
  try{return f.apply(this===undefined?window:this,arguments);}finally{send(new Ev("vt-nav-own-opened"));}};};
own(window,"open");own(window.HTMLElement&&HTMLElement.prototype,"click");
})();)JS";
}

void App::Impl::main_frame_away(Window& w, const std::string& uri) {
  g_log("vt-navigation", G_LOG_LEVEL_DEBUG, "%s: the main frame's navigation away was stopped", w.label.c_str());
  // Already stopped: whatever the rule says, the page stays; what it refuses it may hand out.
  if (hooks.on_navigate) (void)hooks.on_navigate(NavigationRequest{w.label, uri, true});
}

void App::Impl::guard_view(Window& window) {
  if (window.guarded) enable_feature(webkit_web_view_get_settings(window.view), kNavigationApi);
  g_signal_connect(window.view, "user-message-received",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitUserMessage* message, gpointer data) -> gboolean {
    auto* impl = static_cast<App::Impl*>(data);
    Window* w = impl->by_view(v);
    const char* name = webkit_user_message_get_name(message);
    if (g_strcmp0(name, fast::nav::kAsk) == 0) {
      if (w) w->guard_heard = true;
      answer_ask(message, w && w->guarded);
      return TRUE;
    }
    if (g_strcmp0(name, fast::nav::kOwnOpen) == 0) {
      GVariant* params = webkit_user_message_get_parameters(message);
      gboolean on = FALSE;
      if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(fast::nav::kOwnOpenType)))
        g_variant_get(params, fast::nav::kOwnOpenType, &on);
      if (w && w->guarded) w->own_open = on;
      return TRUE;
    }
    if (g_strcmp0(name, fast::nav::kOwnAsk) == 0) {
      note_own_ask(v, w && w->guarded ? address_of(message, fast::nav::kOwnAskType) : nullptr);
      return TRUE;
    }
    if (g_strcmp0(name, fast::nav::kStale) == 0) {
      const char* uri = w && w->guarded ? address_of(message, fast::nav::kStaleType) : nullptr;
      g_object_set_data_full(G_OBJECT(v), kStaleAddress, uri && *uri ? g_strdup(uri) : nullptr, g_free);
      return TRUE;
    }
    if (g_strcmp0(name, fast::nav::kAway) != 0) return FALSE;
    const char* uri = w && w->guarded ? address_of(message, fast::nav::kAwayType) : nullptr;
    if (!uri) return TRUE;
    const std::string away = uri;
    if (hand_out_stopped(v, away)) impl->main_frame_away(*w, away);
    return TRUE;
  }), this);
  // An outside frame's password prompt would cover the whole window: such frames get their
  // refusal page instead.
  g_signal_connect(window.view, "authenticate",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitAuthenticationRequest* request, gpointer data) -> gboolean {
    Window* w = static_cast<App::Impl*>(data)->by_view(v);
    if (!w || !w->guarded) return FALSE;
    webkit_authentication_request_cancel(request);
    return TRUE;
  }), this);
}

}  // namespace vt::platform
