// Building windows and their web views, and the page hooks.
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "platform/gtk_app_impl.h"
#include "platform/navigation_stay.h"
#include "platform/webext/navigation.h"
#include "platform/webext/origin.h"
#include "platform/window_hooks.h"

namespace vt::platform {
namespace {

// Set once by the shell before any window exists; read on the main thread.
std::function<void(const std::string&)>& page_close_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}
std::function<void(const std::string&)>& popup_built_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

}  // namespace

void set_page_close_hook(std::function<void(const std::string&)> hook) { page_close_hook() = std::move(hook); }
void set_popup_built_hook(std::function<void(const std::string&)> hook) { popup_built_hook() = std::move(hook); }

void set_window_decorated(const std::string& label, bool on) {
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    const auto* own = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), "vt-label"));
    if (own && label == own) gtk_window_set_decorated(GTK_WINDOW(l->data), on);
  }
  g_list_free(all);
}

int default_window_scale() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  return monitor ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
}

Window* App::Impl::window_of(GtkWidget* widget) {
  auto* impl = static_cast<App::Impl*>(g_object_get_data(G_OBJECT(widget), "vt-impl"));
  const auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "vt-label"));
  if (!impl || !label) return nullptr;
  Window* w = impl->by_label(label);
  return w && (w->window == widget || GTK_WIDGET(w->view) == widget) ? w : nullptr;
}

namespace {

// How long a closed window waits for its page's unload handlers before it goes all the same.
constexpr std::chrono::milliseconds kCloseBound{2000};

// The URI of a main-frame load the window refused and handed out, kept on the view so that
// its failure shows no error page and is not handed out a second time.
constexpr const char* kDiverted = "vt-diverted";

bool is_diverted(WebKitWebView* v, const char* uri) {
  const auto* diverted = static_cast<const char*>(g_object_get_data(G_OBJECT(v), kDiverted));
  return diverted && uri && std::strcmp(diverted, uri) == 0;
}

void set_diverted(WebKitWebView* v, const char* uri) {
  g_object_set_data_full(G_OBJECT(v), kDiverted, uri ? g_strdup(uri) : nullptr, g_free);
}

// Asks the window's rule about a load known to be the main frame's: its response arrived or it
// failed. Only now is the frame known, since the navigation decision does not say it. A refused
// load is handed out once and ends there, the page it would have replaced staying.
bool main_frame_load_refused(const Hooks& hooks, const std::string& window, WebKitWebView* v, const char* uri) {
  if (!uri) return false;
  if (is_diverted(v, uri)) return true;
  if (!hooks.on_navigate || hooks.on_navigate(NavigationRequest{window, uri, true})) return false;
  set_diverted(v, uri);
  return true;
}

// What a guarded window remembers of each navigation it lets go on, for its page's ask to stay.
constexpr std::size_t kLetGoKept = 64;

void note_let_go(Window& w, const std::string& uri, WebKitNavigationAction* action) {
  const bool history = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD;
  w.let_go.push_back(history ? std::string(kHistoryMove) : uri);
  while (w.let_go.size() > kLetGoKept) w.let_go.pop_front();
}

// A pop-up's own settings: its opener's, with the pop-up mark at the end of its user agent.
void mark_popup_settings(WebKitWebView* popup, WebKitSettings* opener) {
  GObjectPtr<WebKitSettings> own(webkit_settings_new());
  guint n = 0;
  GParamSpec** specs = g_object_class_list_properties(G_OBJECT_GET_CLASS(opener), &n);
  for (guint i = 0; i < n; ++i) {
    GParamSpec* spec = specs[i];
    if (!(spec->flags & G_PARAM_READABLE) || !(spec->flags & G_PARAM_WRITABLE) || (spec->flags & G_PARAM_CONSTRUCT_ONLY))
      continue;
    GValue value = G_VALUE_INIT;
    g_value_init(&value, spec->value_type);
    g_object_get_property(G_OBJECT(opener), spec->name, &value);
    g_object_set_property(G_OBJECT(own.get()), spec->name, &value);
    g_value_unset(&value);
  }
  g_free(specs);
  const gchar* agent = webkit_settings_get_user_agent(opener);
  std::string marked = std::string(agent ? agent : "") + kPopupAgentMark;
  webkit_settings_set_user_agent(own.get(), marked.c_str());
  webkit_web_view_set_settings(popup, own.get());
}

// A drag of files from another program: the only drags the shell takes from WebKit.
bool outside_file_drag(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  return false;
}

std::vector<std::string> dropped_paths(GtkSelectionData* data) {
  std::vector<std::string> paths;
  GStrvPtr uris(gtk_selection_data_get_uris(data));
  for (gchar** u = uris.get(); u && *u; ++u) {
    GCharPtr path(g_filename_from_uri(*u, nullptr, nullptr));
    if (path) paths.emplace_back(path.get());
  }
  return paths;
}

}  // namespace

void App::Impl::connect_window_events(GtkWidget* window, WebKitWebView* view) {
  g_signal_connect(window, "configure-event", G_CALLBACK(+[](GtkWidget* widget, GdkEventConfigure*, gpointer) -> gboolean {
    Window* w = window_of(widget);
    if (!w) return FALSE;
    Rect r;
    gtk_window_get_position(GTK_WINDOW(widget), &r.x, &r.y);
    gtk_window_get_size(GTK_WINDOW(widget), &r.w, &r.h);
    std::optional<Rect> before = w->last_rect;
    w->last_rect = r;
    bool moved = !before || before->x != r.x || before->y != r.y;
    bool resized = !before || before->w != r.w || before->h != r.h;
    if (moved) emit_window_event(*w, WindowEvent{WindowEventKind::Moved, {}});
    // The handlers may have closed the window.
    if (resized && (w = window_of(widget))) emit_window_event(*w, WindowEvent{WindowEventKind::Resized, {}});
    return FALSE;
  }), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
    Window* w = window_of(widget);
    if (!w) return FALSE;
    if (w->closing) return TRUE;
    emit_window_event(*w, WindowEvent{WindowEventKind::CloseRequested, {}});
    // The handlers may have closed the window already.
    auto* impl = static_cast<App::Impl*>(g_object_get_data(G_OBJECT(widget), "vt-impl"));
    if ((w = window_of(widget)) && impl) impl->begin_close(*w, kCloseBound);
    return TRUE;
  }), nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget* widget, GdkEventFocus*, gpointer) -> gboolean {
    if (Window* w = window_of(widget)) emit_window_event(*w, WindowEvent{WindowEventKind::Focused, {}});
    return FALSE;
  }), nullptr);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(+[](GtkWidget* widget, GdkEventFocus*, gpointer) -> gboolean {
    if (Window* w = window_of(widget)) emit_window_event(*w, WindowEvent{WindowEventKind::Unfocused, {}});
    return FALSE;
  }), nullptr);

  // A person's action, counted, so that outside content gets one window per action.
  g_signal_connect(view, "button-press-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
    if (Window* w = window_of(widget)) ++w->presses;
    return FALSE;
  }), nullptr);
  g_signal_connect(view, "key-press-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
    if (Window* w = window_of(widget)) ++w->presses;
    return FALSE;
  }), nullptr);

  // Files dragged in from outside: answered here before WebKit's own handlers run, so the
  // page gets no drop and WebKit never navigates to a dropped file. Drags inside the page
  // are WebKit's as before.
  GtkWidget* v = GTK_WIDGET(view);
  g_signal_connect(v, "drag-motion", G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, gint, gint, guint time, gpointer) -> gboolean {
    if (!outside_file_drag(c)) return FALSE;
    gdk_drag_status(c, GDK_ACTION_COPY, time);
    return TRUE;
  }), nullptr);
  g_signal_connect(v, "drag-leave", G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* c, guint, gpointer) {
    if (outside_file_drag(c)) g_signal_stop_emission_by_name(widget, "drag-leave");
  }), nullptr);
  g_signal_connect(v, "drag-drop", G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* c, gint, gint, guint time, gpointer) -> gboolean {
    if (!outside_file_drag(c)) return FALSE;
    Window* w = window_of(widget);
    if (!w) {
      gtk_drag_finish(c, FALSE, FALSE, time);
      return TRUE;
    }
    w->dropping = true;
    gtk_drag_get_data(widget, c, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
  }), nullptr);
  g_signal_connect(v, "drag-data-received", G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* c, gint, gint, GtkSelectionData* data, guint, guint time, gpointer) {
    Window* w = window_of(widget);
    if (!w || !w->dropping) return;
    w->dropping = false;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::string> paths = dropped_paths(data);
    gtk_drag_finish(c, !paths.empty(), FALSE, time);
    if (!paths.empty()) emit_window_event(*w, WindowEvent{WindowEventKind::FilesDropped, std::move(paths)});
  }), nullptr);
}

// Destroys a window that is closing, from the main loop, unless it went meanwhile. Holds a
// reference to the widget, so that a window built later cannot be taken for it.
void App::Impl::destroy_closing_later(GtkWidget* window, guint delay_ms) {
  auto* held = new GObjectPtr<GtkWidget>(ref_object(window));
  g_timeout_add_full(G_PRIORITY_DEFAULT, delay_ms, +[](gpointer d) -> gboolean {
    GtkWidget* widget = static_cast<GObjectPtr<GtkWidget>*>(d)->get();
    if (Window* w = window_of(widget); w && w->window == widget && w->closing) gtk_widget_destroy(widget);
    return G_SOURCE_REMOVE;
  }, held, +[](gpointer d) { delete static_cast<GObjectPtr<GtkWidget>*>(d); });
}

void App::Impl::begin_close(Window& w, std::chrono::milliseconds bound) {
  if (w.closing) return;
  w.closing = true;
  // Hidden first, so the page hears it is hidden before it is closed, as in a browser's tab.
  gtk_widget_hide(w.window);
  destroy_closing_later(w.window, static_cast<guint>(bound.count()));
  // Runs the page's beforeunload; the view then emits "close" (at once when it has no page).
  webkit_web_view_try_close(w.view);
  end_if_last_window();
}

void emit_window_event(Window& w, const WindowEvent& event) {
  // A copy: a handler may add handlers, and the window may be gone when the next one runs.
  std::vector<WindowEventHandler> handlers = w.event_handlers;
  std::string label = w.label;
  for (const auto& h : handlers)
    if (h) h(label, event);
}

Window* App::Impl::build(const WindowOptions& o, WebKitWebView* related) {
  auto win = std::make_unique<Window>();
  win->label = o.label;
  win->invoke = o.invoke;
  win->key = random_key();

  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  // WebKit runs a pop-up's page on its opener's content manager whatever the pop-up is given, so
  // the top-frame scripts (invoke key, flags, bridge) hold back in a document that has an opener,
  // and in any document of a pop-up's view, which the shell marks in its user agent before the
  // view loads anything (a page cannot change that before document start). They run only in a
  // document of the site's own origin: a blob: or data: document that another origin made
  // there (an outside frame's link into `_top`) gets none of them.
  auto add_script = [&](const std::string& body) {
    const std::string source = "if(window.opener===null&&!navigator.userAgent.endsWith(" +
                               js_string(kPopupAgentMark) + ")&&self.origin===" + js_string(options.origin) + "){" +
                               body + "\n}";
    WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), s);
    webkit_user_script_unref(s);
  };
  for (const auto& s : o.all_frame_scripts) {
    WebKitUserScript* script = webkit_user_script_new(s.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);
  }
  win->guarded = o.guarded;
  if (o.invoke) add_script(invoke_script(options.invoke_scheme, win->key));
  if (o.invoke && o.guarded) add_script(guard_script(*win));
  for (const auto& s : o.init_scripts) add_script(s);

  WebKitWebContext* ctx = nullptr;
  if (o.data_dir) {
    GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
        "base-data-directory", o.data_dir->c_str(), "base-cache-directory",
        (*o.data_dir + "/cache").c_str(), nullptr));
    own_contexts.emplace_back(WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager.get(), nullptr)));
    ctx = own_contexts.back().get();
    setup_context(ctx);
  } else {
    ctx = shared_context();
  }
  GtkWidget* view_widget;
  if (related) {
    view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                          "user-content-manager", content.get(), nullptr));
  } else {
    view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                          "user-content-manager", content.get(), nullptr));
  }
  win->view = WEBKIT_WEB_VIEW(view_widget);
  fast_bytes_view(win->view);
  WebKitSettings* settings = webkit_web_view_get_settings(win->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  if (g_getenv("VT_DEVTOOLS")) webkit_settings_set_enable_developer_extras(settings, TRUE);
  guard_view(*win);
  watch_print(win->view);

  win->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(win->window);
  gtk_window_set_title(gw, o.title.c_str());
  gtk_window_set_default_size(gw, o.width, o.height);
  if (o.min_width > 0 || o.min_height > 0) gtk_widget_set_size_request(view_widget, o.min_width, o.min_height);
  if (!o.resizable) {
    // A window that cannot be resized takes its child's requested size, not its default.
    gtk_widget_set_size_request(view_widget, o.width, o.height);
    gtk_window_set_resizable(gw, FALSE);
  }
  if (o.centred && !o.position) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  // The position is in physical pixels; GTK moves windows in logical units.
  const int scale = std::max(1, gtk_widget_get_scale_factor(win->window));
  if (o.position) gtk_window_move(gw, o.position->first / scale, o.position->second / scale);
  if (o.maximized) gtk_window_maximize(gw);
  if (o.owner)
    if (Window* owner = by_label(*o.owner)) gtk_window_set_transient_for(gw, GTK_WINDOW(owner->window));
  gtk_container_add(GTK_CONTAINER(win->window), view_widget);
  if (gtk_app) gtk_application_add_window(gtk_app.get(), gw);
  g_object_set_data_full(G_OBJECT(win->window), "vt-label", g_strdup(o.label.c_str()), g_free);
  g_object_set_data_full(G_OBJECT(win->view), "vt-label", g_strdup(o.label.c_str()), g_free);
  g_object_set_data(G_OBJECT(win->window), "vt-impl", this);
  g_object_set_data(G_OBJECT(win->view), "vt-impl", this);

  g_signal_connect(win->window, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    std::string label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "vt-label"));
    auto it = impl->windows.find(label);
    if (it == impl->windows.end() || it->second->window != widget) return;
    auto held = std::move(it->second);
    impl->windows.erase(it);
    cancel_window_dialogs(*held);
    emit_window_event(*held, WindowEvent{WindowEventKind::Destroyed, {}});
    if (impl->hooks.on_destroyed) impl->hooks.on_destroyed(label);
  }), this);
  connect_window_events(win->window, win->view);
  g_signal_connect(win->view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    Window* w = impl->by_view(v);
    if (!w) return;
    if (e == WEBKIT_LOAD_STARTED) {
      set_diverted(v, nullptr);  // each load is asked anew
      w->let_go.clear();         // what was let go on before it is settled
      w->cancelled_load.clear();
    }
    if (e == WEBKIT_LOAD_COMMITTED) {
      forget_frames(v);  // a new document, none of its frames yet
      w->made_again.clear();
    }
    if (!impl->hooks.on_load) return;
    if (e == WEBKIT_LOAD_STARTED) impl->hooks.on_load(w->label, LoadEvent::Started);
    if (e == WEBKIT_LOAD_FINISHED) impl->hooks.on_load(w->label, LoadEvent::Finished);
  }), this);
  g_signal_connect(win->view, "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    Window* w = impl->by_view(v);
    const char* t = webkit_web_view_get_title(v);
    if (w && impl->hooks.on_title) impl->hooks.on_title(w->label, t ? t : "");
  }), this);
  g_signal_connect(win->view, "load-failed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent, const gchar* uri, GError*, gpointer data) -> gboolean {
    // A refused load that failed before any response (no such host, refused connection) is
    // handed out here; no error page takes the place of the page. A request the web process
    // stopped was handed out when it was stopped. A guarded window shows no error page at all:
    // its page stays as it was.
    auto* impl = static_cast<App::Impl*>(data);
    Window* w = impl->by_view(v);
    if (!w) return FALSE;
    if (w->guarded && fast::on_origin(uri, impl->options.origin)) w->cancelled_load = uri;  // see the ask to stay
    if (g_strcmp0(uri, fast::nav::kStopped) == 0) {
      if (w->guarded)
        webkit_web_view_send_message_to_page(v, webkit_user_message_new(fast::nav::kStoppedFailed, nullptr), nullptr,
                                             nullptr, nullptr);
      return w->guarded;
    }
    return main_frame_load_refused(impl->hooks, w->label, v, uri) || w->guarded;
  }), this);
  g_signal_connect(win->view, "decide-policy", G_CALLBACK(+[](WebKitWebView* v, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer data) -> gboolean {
    auto* impl = static_cast<App::Impl*>(data);
    Window* w = impl->by_view(v);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // The main frame's own response, in case its load got this far unasked.
      auto* resp = WEBKIT_RESPONSE_POLICY_DECISION(d);
      if (w && w->guarded && !webkit_response_policy_decision_is_main_frame_main_resource(resp)) {
        WebKitURIResponse* frame_response = webkit_response_policy_decision_get_response(resp);
        const char* frame_uri = frame_response ? webkit_uri_response_get_uri(frame_response) : nullptr;
        note_frame_response(v, frame_uri);
        if (frame_uri) std::erase(w->let_go, std::string(frame_uri));  // a frame's, known now
      }
      if (!w || !webkit_response_policy_decision_is_main_frame_main_resource(resp)) return FALSE;
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(resp);
      const char* uri = response ? webkit_uri_response_get_uri(response) : nullptr;
      if (!uri) return FALSE;
      if (!main_frame_load_refused(impl->hooks, w->label, v, uri)) return FALSE;
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    NavigationRequest r;
    r.window = w ? w->label : "";
    r.uri = req ? webkit_uri_request_get_uri(req) : "";
    // Without a target name the decision does not tell a frame's navigation from the main
    // frame's; a name targets a frame.
    if (webkit_navigation_action_get_frame_name(action) == nullptr)
      r.main_frame = std::nullopt;
    else
      r.main_frame = false;
    r.user_action = webkit_navigation_action_is_user_gesture(action);
    if (w && w->guarded) {
      note_navigation(v, action);
      r.outside_frames = has_outside_frames(v);
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // A link or form the page's own document clicked or sent into a new window: its window is
      // made once this decision is answered, after the page's call returned.
      if (w && w->guarded && w->own_open) note_own_ask(v, r.uri.c_str());
      return FALSE;  // the create signal decides
    }
    // The web process's own load that fails in place after a stop (see navigation.h); should
    // anything else ask for it in the main frame, the main frame's document holds it.
    if (w && w->guarded && r.uri == fast::nav::kStopped) {
      note_let_go(*w, r.uri, action);
      return FALSE;
    }
    if (w && w->guarded && stale_address(v, r.uri.c_str())) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    if (!w || !impl->hooks.on_navigate) return FALSE;
    if (impl->hooks.on_navigate(r)) {
      if (w->guarded) {
        note_let_go(*w, r.uri, action);
        if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD &&
            outside_only(r.uri, impl->options.origin) && r.uri != fast::nav::kStopped)
          webkit_web_view_send_message_to_page(
              v,
              webkit_user_message_new(fast::nav::kHistoryAhead,
                                      g_variant_new(fast::nav::kHistoryAheadType, r.uri.c_str())),
              nullptr, nullptr, nullptr);
      }
      return FALSE;
    }
    set_diverted(v, r.uri.c_str());  // already handed out, should its failure still be reported
    webkit_policy_decision_ignore(d);
    return TRUE;
  }), this);
  // A page that asks to stay as its window is closed is not asked back: the person (or the
  // program's end) closed it, and a question about a hidden window would go unanswered.
  g_signal_connect(win->view, "script-dialog", G_CALLBACK(+[](WebKitWebView* v, WebKitScriptDialog* dialog, gpointer data) -> gboolean {
    auto* impl = static_cast<App::Impl*>(data);
    Window* w = impl->by_view(v);
    if (!w || webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
    if (w->closing) {
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      return TRUE;
    }
    // The navigation guard's own ask (see navigation.h): the main frame's navigation, one of those
    // let go on since the last ask or main-frame load, ends here, before it begins, when outside
    // content may not bring any of them into the main frame.
    if (!w->guarded || g_strcmp0(webkit_script_dialog_get_message(dialog), fast::nav::kStayText) != 0) return FALSE;
    const std::string& origin = impl->options.origin;
    const bool stay = ends_before_it_begins(w->let_go, origin);
    w->let_go.clear();
    webkit_script_dialog_confirm_set_confirmed(dialog, !stay);
    // Outside content's navigation, asked for while a load of a page of the site was on its way,
    // ended that load as it began (WebKit stops a main frame's load when another is asked for):
    // that move is made again, as a plain load of its address, once this one has ended. Once: an
    // outside page that does so again each time would otherwise keep the window loading.
    if (stay && !w->cancelled_load.empty() && w->cancelled_load != w->made_again) {
      w->made_again = w->cancelled_load;
      App::post([impl, label = w->label, uri = w->cancelled_load] {
        if (Window* still = impl->by_label(label)) webkit_web_view_load_uri(still->view, uri.c_str());
      });
    }
    w->cancelled_load.clear();
    return TRUE;
  }), this);
  g_signal_connect(win->view, "create", G_CALLBACK(+[](WebKitWebView* v, WebKitNavigationAction* action, gpointer data) -> GtkWidget* {
    auto* impl = static_cast<App::Impl*>(data);
    Window* opener = impl->by_view(v);
    if (!opener || opener->closing || impl->ended || !impl->hooks.on_new_window) return nullptr;
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    std::string uri = req ? webkit_uri_request_get_uri(req) : "";
    // A window the page's own document did not ask for (an outside frame's window.open, a link
    // into a new window) opens, or goes to the system, only with a person's action: one for
    // each press (when the guard runs, which tells the page's own).
    if (opener->guarded && opener->guard_heard && !opener->own_open) {
      const bool pressed = webkit_navigation_action_is_user_gesture(action) && opener->press_spent != opener->presses;
      if (!pressed && !take_person_asked(v, uri) && !take_own_ask(v, uri)) return nullptr;
      if (pressed) opener->press_spent = opener->presses;
    }
    auto label = impl->hooks.on_new_window(opener->label, uri);
    if (!label) return nullptr;
    WindowOptions popup;
    popup.label = *label;
    popup.visible = false;
    popup.all_frame_scripts = impl->hooks.popup_frame_scripts;
    if (const gchar* t = gtk_window_get_title(GTK_WINDOW(opener->window))) popup.title = t;
    Window* w = impl->build(popup, v);
    mark_popup_settings(w->view, webkit_web_view_get_settings(v));
    gtk_widget_realize(w->window);  // its native window exists from the start, as the opener's does
    if (popup_built_hook()) popup_built_hook()(popup.label);
    g_signal_connect(w->view, "ready-to-show", G_CALLBACK(+[](WebKitWebView* pv, gpointer d2) {
      auto* impl2 = static_cast<App::Impl*>(d2);
      Window* pw = impl2->by_view(pv);
      if (!pw) return;
      WebKitWindowProperties* props = webkit_web_view_get_window_properties(pv);
      GdkRectangle g{};
      webkit_window_properties_get_geometry(props, &g);
      if (g.width > 0 && g.height > 0) gtk_window_resize(GTK_WINDOW(pw->window), g.width, g.height);
      if (g.x != 0 || g.y != 0) gtk_window_move(GTK_WINDOW(pw->window), g.x, g.y);
      gtk_widget_show_all(pw->window);
      pw->shown = true;
      if (impl2->hooks.on_popup_shown) impl2->hooks.on_popup_shown(pw->label);
    }), impl);
    // A pop-up's page may move and resize its own window (moveTo, resizeTo) once shown.
    g_signal_connect(webkit_web_view_get_window_properties(w->view), "notify::geometry",
                     G_CALLBACK(+[](WebKitWindowProperties* props, GParamSpec*, gpointer d2) {
      auto* pv = static_cast<WebKitWebView*>(g_object_get_data(G_OBJECT(props), "vt-view"));
      auto* impl2 = static_cast<App::Impl*>(d2);
      Window* pw = pv ? impl2->by_view(pv) : nullptr;
      if (!pw || !pw->shown) return;
      GdkRectangle g{};
      webkit_window_properties_get_geometry(props, &g);
      if (g.width > 0 && g.height > 0) gtk_window_resize(GTK_WINDOW(pw->window), g.width, g.height);
      gtk_window_move(GTK_WINDOW(pw->window), g.x, g.y);
    }), impl);
    g_object_set_data(G_OBJECT(webkit_web_view_get_window_properties(w->view)), "vt-view", w->view);
    return GTK_WIDGET(w->view);
  }), this);
  g_signal_connect(win->view, "close", G_CALLBACK(+[](WebKitWebView* v, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    Window* w = impl->by_view(v);
    // A window being closed: its page agreed; destroying the view runs its unload handlers.
    if (w && w->closing) return destroy_closing_later(w->window, 0);
    if (!w || !page_close_hook()) return;
    // Decided by the shell, and never inside the view's own callback.
    App::post([label = w->label] {
      if (page_close_hook()) page_close_hook()(label);
    });
  }), this);

  Window* raw = win.get();
  windows[o.label] = std::move(win);
  if (!related) {
    webkit_web_view_load_uri(raw->view, o.url.c_str());
    if (o.visible) {
      gtk_widget_show_all(raw->window);
      raw->shown = true;
    }
  }
  return raw;
}

}  // namespace vt::platform
