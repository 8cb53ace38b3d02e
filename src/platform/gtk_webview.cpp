// Building windows and their web views, and the page hooks.
#include <sys/random.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

#include "platform/gtk_app_impl.h"

namespace vt::platform {

Window* App::Impl::build(const WindowOptions& o, WebKitWebView* related) {
  auto win = std::make_unique<Window>();
  win->label = o.label;
  win->invoke = o.invoke;
  win->key = random_key();

  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  auto add_script = [&](const std::string& source) {
    WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), s);
    webkit_user_script_unref(s);
  };
  if (o.invoke) add_script(invoke_script(options.invoke_scheme, win->key));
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
  WebKitSettings* settings = webkit_web_view_get_settings(win->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  if (g_getenv("VT_DEVTOOLS")) webkit_settings_set_enable_developer_extras(settings, TRUE);

  win->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(win->window);
  gtk_window_set_title(gw, o.title.c_str());
  gtk_window_set_default_size(gw, o.width, o.height);
  if (o.min_width > 0 || o.min_height > 0) gtk_widget_set_size_request(view_widget, o.min_width, o.min_height);
  if (o.position) gtk_window_move(gw, o.position->first, o.position->second);
  if (o.maximized) gtk_window_maximize(gw);
  if (o.owner)
    if (Window* owner = by_label(*o.owner)) gtk_window_set_transient_for(gw, GTK_WINDOW(owner->window));
  gtk_container_add(GTK_CONTAINER(win->window), view_widget);
  if (gtk_app) gtk_application_add_window(gtk_app.get(), gw);
  g_object_set_data_full(G_OBJECT(win->window), "vt-label", g_strdup(o.label.c_str()), g_free);

  g_signal_connect(win->window, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    std::string label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "vt-label"));
    auto it = impl->windows.find(label);
    if (it == impl->windows.end() || it->second->window != widget) return;
    auto held = std::move(it->second);
    impl->windows.erase(it);
    if (impl->hooks.on_destroyed) impl->hooks.on_destroyed(label);
  }), this);
  g_signal_connect(win->view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    Window* w = impl->by_view(v);
    if (!w || !impl->hooks.on_load) return;
    if (e == WEBKIT_LOAD_STARTED) impl->hooks.on_load(w->label, LoadEvent::Started);
    if (e == WEBKIT_LOAD_FINISHED) impl->hooks.on_load(w->label, LoadEvent::Finished);
  }), this);
  g_signal_connect(win->view, "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    Window* w = impl->by_view(v);
    const char* t = webkit_web_view_get_title(v);
    if (w && impl->hooks.on_title) impl->hooks.on_title(w->label, t ? t : "");
  }), this);
  g_signal_connect(win->view, "decide-policy", G_CALLBACK(+[](WebKitWebView* v, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer data) -> gboolean {
    auto* impl = static_cast<App::Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    Window* w = impl->by_view(v);
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    NavigationRequest r;
    r.window = w ? w->label : "";
    r.uri = req ? webkit_uri_request_get_uri(req) : "";
    r.main_frame = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                   webkit_navigation_action_get_frame_name(action) == nullptr;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;  // the create signal decides
    if (!w || !impl->hooks.on_navigate) return FALSE;
    if (impl->hooks.on_navigate(r)) return FALSE;
    webkit_policy_decision_ignore(d);
    return TRUE;
  }), this);
  g_signal_connect(win->view, "create", G_CALLBACK(+[](WebKitWebView* v, WebKitNavigationAction* action, gpointer data) -> GtkWidget* {
    auto* impl = static_cast<App::Impl*>(data);
    Window* opener = impl->by_view(v);
    if (!opener || !impl->hooks.on_new_window) return nullptr;
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    std::string uri = req ? webkit_uri_request_get_uri(req) : "";
    auto label = impl->hooks.on_new_window(opener->label, uri);
    if (!label) return nullptr;
    WindowOptions popup;
    popup.label = *label;
    popup.visible = false;
    Window* w = impl->build(popup, v);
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
    }), impl);
    return GTK_WIDGET(w->view);
  }), this);
  g_signal_connect(win->view, "close", G_CALLBACK(+[](WebKitWebView* v, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    if (Window* w = impl->by_view(v)) gtk_widget_destroy(w->window);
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
