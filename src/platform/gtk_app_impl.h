#pragma once
// Private to the layer's GTK sources.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/gobject_ptr.h"
#include "platform/shell_app.h"

namespace vt::platform {

struct Window {
  std::string label;
  GtkWidget* window = nullptr;  // owned by GTK until destroyed
  WebKitWebView* view = nullptr;
  std::string key;
  bool invoke = false;
  bool shown = false;
};

// The page-side invoke object of a window that may call commands.
std::string invoke_script(const std::string& scheme, const std::string& key);
std::string random_key();
// A JavaScript string literal of any text.
std::string js_string(const std::string& s);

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

}  // namespace vt::platform
