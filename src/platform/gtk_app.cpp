// The window-shell layer over GTK 3 and WebKitGTK 4.1.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

#include "platform/gobject_ptr.h"
#include "platform/shell_app.h"

namespace vt::platform {
namespace {

App* g_app = nullptr;

std::string random_key() {
  unsigned char raw[24];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n <= 0) throw std::runtime_error("no random source");
    got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string js_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The page-side invoke object, injected first in a window that may call commands.
std::string invoke_script(const std::string& scheme, const std::string& key) {
  return "(()=>{if(window.top!==window||window.__vtIpc)return;const key=" + js_string(key) +
         ",base=" + js_string(scheme + "://localhost/") +
         R"JS(;
async function invoke(cmd,args,options){
  const headers={"x-vt-key":key};
  let body=args;
  if(typeof Blob!=="undefined"&&body instanceof Blob)body=await body.arrayBuffer();
  if(body instanceof ArrayBuffer||ArrayBuffer.isView(body)){headers["content-type"]="application/octet-stream";}
  else{headers["content-type"]="application/json";body=JSON.stringify(body===undefined?{}:body);}
  const extra=options&&options.headers;
  if(extra&&typeof extra==="object")for(const k of Object.keys(extra))headers[k.toLowerCase()]=String(extra[k]);
  let r;
  try{r=await fetch(base+cmd,{method:"POST",headers,body,cache:"no-store"});}
  catch(e){throw "error: the shell did not answer";}
  if(!r.ok)throw await r.text();
  const ct=r.headers.get("content-type")||"";
  if(ct.startsWith("application/json"))return JSON.parse(await r.text());
  return await r.arrayBuffer();
}
Object.defineProperty(window,"__vtIpc",{value:Object.freeze({invoke})});})();)JS";
}

struct Window {
  std::string label;
  GtkWidget* window = nullptr;  // owned by GTK until destroyed
  WebKitWebView* view = nullptr;
  std::string key;
  bool invoke = false;
  bool shown = false;
};

}  // namespace

struct App::Impl {
  AppOptions options;
  GObjectPtr<GtkApplication> gtk_app;
  std::map<std::string, SchemeHandler> schemes;
  InvokeHandler invoke_handler;
  Hooks hooks;
  AppCallbacks callbacks;
  std::map<std::string, std::unique_ptr<Window>> windows;
  GObjectPtr<WebKitWebContext> context;
  std::vector<GObjectPtr<WebKitWebContext>> own_contexts;
  bool started = false;
  bool bus = false;

  Window* by_label(const std::string& label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  Window* by_view(WebKitWebView* view) const {
    for (const auto& [_, w] : windows)
      if (w->view == view) return w.get();
    return nullptr;
  }

  void setup_context(WebKitWebContext* ctx);
  WebKitWebContext* shared_context();
  Window* build(const WindowOptions& o, WebKitWebView* related);
  void on_scheme(WebKitURISchemeRequest* request);
  void on_invoke(WebKitURISchemeRequest* request);
};

namespace {

// Answers a scheme request on the main thread, exactly once, from whatever thread answers.
class PendingRequest {
 public:
  explicit PendingRequest(WebKitURISchemeRequest* r) : request_(ref_object(r)) {}
  void finish(int status, const HeaderList& headers, Bytes body) {
    if (done_.exchange(true)) return;
    auto* heap = new Bytes(std::move(body));
    GBytesPtr bytes(g_bytes_new_with_free_func(
        heap->data(), heap->size(), [](gpointer p) { delete static_cast<Bytes*>(p); }, heap));
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(
        stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers) {
      if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
        webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
      soup_message_headers_append(h, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), h);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request_.get(), response.get());
  }

 private:
  GObjectPtr<WebKitURISchemeRequest> request_;
  std::atomic<bool> done_{false};
};

std::string uri_path(const char* uri) {
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  if (!parsed) return "/";
  std::string path = g_uri_get_path(parsed);
  g_uri_unref(parsed);
  return path.empty() ? "/" : path;
}

Bytes read_stream(GInputStream* stream) {
  Bytes out;
  if (!stream) return out;
  constexpr gsize kChunk = 1 << 20;
  for (;;) {
    std::size_t at = out.size();
    out.resize(at + kChunk);
    gsize got = 0;
    if (!g_input_stream_read_all(stream, out.data() + at, kChunk, &got, nullptr, nullptr)) {
      out.resize(at);
      break;
    }
    out.resize(at + got);
    if (got < kChunk) break;
  }
  return out;
}

}  // namespace

void App::Impl::on_scheme(WebKitURISchemeRequest* request) {
  std::string scheme = webkit_uri_scheme_request_get_scheme(request);
  auto it = schemes.find(scheme);
  auto pending = std::make_shared<PendingRequest>(request);
  if (it == schemes.end()) {
    pending->finish(404, {{"Content-Type", "text/plain; charset=utf-8"}}, to_bytes("Not found"));
    return;
  }
  SchemeRequest req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  req.uri = webkit_uri_scheme_request_get_uri(request);
  req.path = uri_path(req.uri.c_str());
  if (Window* w = by_view(webkit_uri_scheme_request_get_web_view(request))) req.window = w->label;
  it->second(std::move(req), [pending](SchemeResponse r) {
    auto shared = std::make_shared<SchemeResponse>(std::move(r));
    App::post([pending, shared] { pending->finish(shared->status, shared->headers, std::move(shared->body)); });
  });
}

void App::Impl::on_invoke(WebKitURISchemeRequest* request) {
  auto pending = std::make_shared<PendingRequest>(request);
  HeaderList cors = {{"Access-Control-Allow-Origin", options.origin},
                     {"Access-Control-Expose-Headers", "*"},
                     {"Vary", "Origin"}};
  auto refuse = [&](const char* text) {
    HeaderList h = cors;
    h.emplace_back("Content-Type", "text/plain; charset=utf-8");
    pending->finish(403, h, to_bytes(text));
  };
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  if (method && std::strcmp(method, "OPTIONS") == 0) {
    // A preflight carries no key and reaches no handler.
    HeaderList h = cors;
    h.emplace_back("Access-Control-Allow-Methods", "POST");
    h.emplace_back("Access-Control-Allow-Headers", "*");
    h.emplace_back("Access-Control-Max-Age", "600");
    pending->finish(204, h, {});
    return;
  }
  Window* w = by_view(webkit_uri_scheme_request_get_web_view(request));
  if (!w || !w->invoke) return refuse("not_allowed: this window cannot call the shell");
  if (!origin || options.origin != origin) return refuse("not_allowed: wrong origin");
  const char* key = soup_message_headers_get_one(headers, "x-vt-key");
  if (!key || w->key != key) return refuse("not_allowed: wrong invoke key");
  if (!method || std::strcmp(method, "POST") != 0) return refuse("not_allowed: invoke is a POST");

  Invoke inv;
  inv.window = w->label;
  std::string path = uri_path(webkit_uri_scheme_request_get_uri(request));
  inv.command = path.substr(path.find_first_not_of('/') == std::string::npos ? path.size()
                                                                              : path.find_first_not_of('/'));
  const char* ct = soup_message_headers_get_one(headers, "Content-Type");
  inv.raw = ct && g_str_has_prefix(ct, "application/octet-stream");
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, headers);
  const char* name;
  const char* value;
  while (soup_message_headers_iter_next(&iter, &name, &value)) {
    GCharPtr lower(g_ascii_strdown(name, -1));
    if (g_str_has_prefix(lower.get(), "x-vt-") && std::strcmp(lower.get(), "x-vt-key") != 0)
      inv.headers[lower.get()] = value;
  }
  GObjectPtr<GInputStream> body(webkit_uri_scheme_request_get_http_body(request));
  inv.body = read_stream(body.get());
  if (!invoke_handler) return refuse("error: no handler");
  invoke_handler(std::move(inv), [pending, cors](InvokeReply reply) {
    auto shared = std::make_shared<InvokeReply>(std::move(reply));
    App::post([pending, cors, shared] {
      HeaderList h = cors;
      int status = 200;
      switch (shared->kind) {
        case InvokeReply::Kind::Json: h.emplace_back("Content-Type", "application/json"); break;
        case InvokeReply::Kind::Bytes: h.emplace_back("Content-Type", "application/octet-stream"); break;
        case InvokeReply::Kind::Error:
          status = 400;
          h.emplace_back("Content-Type", "text/plain; charset=utf-8");
          break;
      }
      pending->finish(status, h, std::move(shared->body));
    });
  });
}

void App::Impl::setup_context(WebKitWebContext* ctx) {
  auto scheme_cb = [](WebKitURISchemeRequest* r, gpointer data) {
    static_cast<App::Impl*>(data)->on_scheme(r);
  };
  auto invoke_cb = [](WebKitURISchemeRequest* r, gpointer data) {
    static_cast<App::Impl*>(data)->on_invoke(r);
  };
  for (const auto& [name, _] : schemes)
    webkit_web_context_register_uri_scheme(ctx, name.c_str(), scheme_cb, this, nullptr);
  webkit_web_context_register_uri_scheme(ctx, options.invoke_scheme.c_str(), invoke_cb, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, options.invoke_scheme.c_str());
  g_signal_connect(ctx, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer data) {
    auto* self = static_cast<App::Impl*>(data);
    g_signal_connect(d, "decide-destination", G_CALLBACK(+[](WebKitDownload* dl, gchar* suggested, gpointer data2) -> gboolean {
      auto* impl = static_cast<App::Impl*>(data2);
      Window* w = impl->by_view(webkit_download_get_web_view(dl));
      if (!w || !impl->hooks.on_download) {
        webkit_download_cancel(dl);
        return TRUE;
      }
      WebKitURIRequest* req = webkit_download_get_request(dl);
      std::string uri = req ? webkit_uri_request_get_uri(req) : "";
      auto held = std::make_shared<GObjectPtr<WebKitDownload>>(ref_object(dl));
      impl->hooks.on_download(w->label, uri, suggested ? suggested : "", [held](std::optional<std::string> dest) {
        App::post([held, dest] {
          if (dest) {
            webkit_download_set_allow_overwrite(held->get(), TRUE);
            webkit_download_set_destination(held->get(), dest->c_str());
          } else {
            webkit_download_cancel(held->get());
          }
        });
      });
      return TRUE;
    }), self);
  }), this);
}

WebKitWebContext* App::Impl::shared_context() {
  if (context) return context.get();
  GObjectPtr<WebKitWebsiteDataManager> manager;
  if (options.web_data_dir) {
    std::string cache = options.web_cache_dir.value_or(*options.web_data_dir + "/cache");
    manager.reset(webkit_website_data_manager_new("base-data-directory", options.web_data_dir->c_str(),
                                                  "base-cache-directory", cache.c_str(), nullptr));
  } else {
    manager.reset(webkit_website_data_manager_new(nullptr));
  }
  context.reset(WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager.get(), nullptr)));
  setup_context(context.get());
  return context.get();
}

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

App::App(AppOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  g_app = this;
}

App::~App() {
  impl_->windows.clear();
  g_app = nullptr;
}

App& App::get() {
  if (!g_app) throw std::logic_error("no application");
  return *g_app;
}
bool App::exists() { return g_app != nullptr; }

void App::register_scheme(const std::string& scheme, SchemeHandler handler) {
  impl_->schemes[scheme] = std::move(handler);
}
void App::set_invoke_handler(InvokeHandler handler) { impl_->invoke_handler = std::move(handler); }
void App::set_hooks(Hooks hooks) { impl_->hooks = std::move(hooks); }

bool App::single_instance_available() const {
  GErrorOut error;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  return bus != nullptr;
}

int App::run(int argc, char** argv, AppCallbacks callbacks) {
  impl_->callbacks = std::move(callbacks);
  auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE);
  impl_->bus = impl_->options.single_instance && single_instance_available();
  if (!impl_->bus) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  impl_->gtk_app.reset(gtk_application_new(impl_->options.app_id.c_str(), flags));
  g_signal_connect(impl_->gtk_app.get(), "command-line", G_CALLBACK(+[](GApplication* app, GApplicationCommandLine* cl, gpointer data) -> int {
    auto* impl = static_cast<App::Impl*>(data);
    gint n = 0;
    GStrvPtr args(g_application_command_line_get_arguments(cl, &n));
    std::vector<std::string> argv_list;
    for (gint i = 0; i < n; ++i) argv_list.emplace_back(args.get()[i]);
    const gchar* cwd = g_application_command_line_get_cwd(cl);
    std::string cwd_text = cwd ? cwd : "";
    if (!impl->started) {
      impl->started = true;
      g_application_hold(app);  // until setup has built its windows
      std::vector<std::string> rest(argv_list.empty() ? argv_list.begin() : argv_list.begin() + 1, argv_list.end());
      Status s = impl->callbacks.setup ? impl->callbacks.setup(std::move(rest), cwd_text) : Status{};
      g_application_release(app);
      if (!s.ok()) {
        if (impl->callbacks.start_failed) impl->callbacks.start_failed(s.error());
        g_application_quit(app);
        return 1;
      }
      g_idle_add_full(G_PRIORITY_LOW, +[](gpointer d) -> gboolean {
        auto* i2 = static_cast<App::Impl*>(d);
        if (i2->callbacks.loop_ready) i2->callbacks.loop_ready();
        return G_SOURCE_REMOVE;
      }, impl, nullptr);
    } else if (impl->callbacks.second_start) {
      impl->callbacks.second_start(std::move(argv_list), cwd_text);
    }
    return 0;
  }), impl_.get());
  g_signal_connect(impl_->gtk_app.get(), "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    if (impl->callbacks.exit_requested) impl->callbacks.exit_requested();
  }), impl_.get());
  return g_application_run(G_APPLICATION(impl_->gtk_app.get()), argc, argv);
}

void App::post(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      heap, +[](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

Status App::create_window(const WindowOptions& options) {
  if (impl_->by_label(options.label)) return err("a window with the label `" + options.label + "` already exists");
  impl_->build(options, nullptr);
  return {};
}

bool App::has_window(const std::string& label) const { return impl_->by_label(label) != nullptr; }

std::vector<std::string> App::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, _] : impl_->windows) out.push_back(label);
  return out;
}

void App::eval(const std::string& label, const std::string& script) {
  if (Window* w = impl_->by_label(label))
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void App::close_window(const std::string& label) {
  if (Window* w = impl_->by_label(label)) gtk_window_close(GTK_WINDOW(w->window));
}

void App::destroy_window(const std::string& label) {
  if (Window* w = impl_->by_label(label)) gtk_widget_destroy(w->window);
}

void App::focus_window(const std::string& label) {
  if (Window* w = impl_->by_label(label)) {
    gtk_window_deiconify(GTK_WINDOW(w->window));
    gtk_window_present(GTK_WINDOW(w->window));
  }
}

void App::set_title(const std::string& label, const std::string& title) {
  if (Window* w = impl_->by_label(label)) gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
}

void App::set_fullscreen(const std::string& label, bool on) {
  if (Window* w = impl_->by_label(label)) {
    if (on) gtk_window_fullscreen(GTK_WINDOW(w->window));
    else gtk_window_unfullscreen(GTK_WINDOW(w->window));
  }
}

std::optional<bool> App::is_fullscreen(const std::string& label) const {
  Window* w = impl_->by_label(label);
  if (!w) return std::nullopt;
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  if (!gdk) return false;
  return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

std::optional<Rect> App::window_rect(const std::string& label) const {
  Window* w = impl_->by_label(label);
  if (!w) return std::nullopt;
  Rect r;
  gtk_window_get_position(GTK_WINDOW(w->window), &r.x, &r.y);
  gtk_window_get_size(GTK_WINDOW(w->window), &r.w, &r.h);
  return r;
}

void App::quit() {
  if (impl_->gtk_app) g_application_quit(G_APPLICATION(impl_->gtk_app.get()));
}

}  // namespace vt::platform
