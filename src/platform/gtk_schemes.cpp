// Custom schemes and the page-to-host invoke.
#include <sys/random.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "platform/gtk_app_impl.h"
#include "platform/gtk_fast_bytes.h"

namespace vt::platform {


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

)JS" + fast_invoke_script() +  // large bodies and answers go through the web extension when present
         R"JS(Object.defineProperty(window,"__vtIpc",{value:Object.freeze({invoke:fastInvoke})});})();)JS";
}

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

// The path exactly as the request URI holds it: between the authority and any query or
// fragment, neither decoded nor cleaned of dot segments. Deciding what a path means is the
// handler's job; a parser here would hand it a different path (or "/" for one it rejects).
std::string uri_path(std::string_view uri) {
  std::size_t start = uri.find("://");
  if (start == std::string_view::npos) return "/";
  start = uri.find_first_of("/?#", start + 3);
  if (start == std::string_view::npos || uri[start] != '/') return "/";
  std::string_view rest = uri.substr(start);
  return std::string(rest.substr(0, rest.find_first_of("?#")));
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
      pending->finish(status, h, std::move(*shared).take_body());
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
  // Pages see the system's preferred languages (WebKit shows them only the first).
  const gchar* const* langs = g_get_language_names();
  std::vector<std::string> tags;
  for (const gchar* const* l = langs; l && *l; ++l) {
    std::string tag = *l;
    if (tag == "C" || tag == "POSIX" || tag.find('.') != std::string::npos || tag.find('@') != std::string::npos) continue;
    for (auto& c : tag)
      if (c == '_') c = '-';
    tags.push_back(tag);
  }
  if (!tags.empty()) {
    std::vector<const gchar*> list;
    for (const auto& t : tags) list.push_back(t.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(ctx, list.data());
  }
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, options.invoke_scheme.c_str());
  fast_bytes_context(ctx);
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

}  // namespace vt::platform
