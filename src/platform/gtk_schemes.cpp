// Custom schemes and the page-to-host invoke.
#include <sys/random.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "platform/gtk_app_impl.h"
#include "platform/gtk_fast_bytes.h"
#include "platform/gtk_paced_stream.h"
#include "platform/invoke_body.h"

namespace vt::platform {


// Draws 24 bytes from the kernel and spells them as 48 lower-case hex characters. `build` makes
// one such key per window, and `on_invoke` compares it with the request's `x-vt-key` header.
// Throws rather than return a key made from a partly filled buffer.
std::string random_key() {
  unsigned char raw[24];
  std::size_t got = 0;
  // `getrandom` may return fewer bytes than asked, so each round fills from where the last one
  // ended.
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
  // The script does nothing in a subframe or on a second run in the same document. The caller's
  // headers are copied in before `x-vt-length` is set, so they may replace the content type but
  // not the length, which is counted from the bytes sent. A missing body is sent as `{}`.
  return "(()=>{if(window.top!==window||window.__vtIpc)return;const key=" + js_string(key) +
         ",base=" + js_string(scheme + "://localhost/") +
         R"JS(;
async function invoke(cmd,args,options){
  const headers={"x-vt-key":key};
  let body=args;
  if(typeof Blob!=="undefined"&&body instanceof Blob)body=await body.arrayBuffer();
  if(body instanceof ArrayBuffer||ArrayBuffer.isView(body)){headers["content-type"]="application/octet-stream";}
  else{headers["content-type"]="application/json";body=new TextEncoder().encode(JSON.stringify(body===undefined?{}:body));}
  const extra=options&&options.headers;
  if(extra&&typeof extra==="object")for(const k of Object.keys(extra))headers[k.toLowerCase()]=String(extra[k]);
  headers["x-vt-length"]=String(body.byteLength);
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
  // The reference keeps the request alive after the scheme callback returns, since the answer may
  // come later.
  explicit PendingRequest(WebKitURISchemeRequest* r) : request_(ref_object(r)) {}
  void finish(int status, const HeaderList& headers, Bytes body) {
    // The exchange lets the first answer through and drops later ones, even when two race. It does
    // not change threads: handlers' answers reach the main thread through `App::post`.
    if (done_.exchange(true)) return;
    // The bytes are moved to the heap and wrapped without a copy; the free function deletes them
    // when the last `GBytes` reference goes, which may be long after this returns.
    auto* heap = new Bytes(std::move(body));
    GBytesPtr bytes(g_bytes_new_with_free_func(
        heap->data(), heap->size(), [](gpointer p) { delete static_cast<Bytes*>(p); }, heap));
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    respond(status, headers, stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get())));
  }

  // Answers with the file's bytes, which WebKit reads in small pieces as it sends them on,
  // each read only once the view's web process has nearly caught up with the ones before.
  void finish(int status, const HeaderList& headers, FileBody file) {
    // The same flag as for a body in memory, so a request gets one answer of either kind.
    if (done_.exchange(true)) return;
    GObjectPtr<GInputStream> stream(
        paced_file_stream(std::move(file.fd), file.length, webkit_uri_scheme_request_get_web_view(request_.get())));
    respond(status, headers, stream.get(), static_cast<gint64>(file.length));
  }

 private:
  // Builds the response for both kinds of answer. Callers set `done_` first, because a request may
  // be finished once only.
  void respond(int status, const HeaderList& headers, GInputStream* stream, gint64 length) {
    GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream, length));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers) {
      // WebKit takes the content type apart from the other headers, so it is set here as well as
      // appended below. Appending keeps repeated names as separate headers.
      if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
        webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
      soup_message_headers_append(h, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), h);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request_.get(), response.get());
  }

  GObjectPtr<WebKitURISchemeRequest> request_;
  std::atomic<bool> done_{false};
};

// The path exactly as the request URI holds it: between the authority and any query or
// fragment, neither decoded nor cleaned of dot segments. Deciding what a path means is the
// handler's job; a parser here would hand it a different path (or "/" for one it rejects).
std::string uri_path(std::string_view uri) {
  std::size_t start = uri.find("://");
  if (start == std::string_view::npos) return "/";
  // Skipping three characters passes the `://` itself, whose slashes would otherwise be taken for
  // the start of the path.
  start = uri.find_first_of("/?#", start + 3);
  if (start == std::string_view::npos || uri[start] != '/') return "/";
  std::string_view rest = uri.substr(start);
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

// Reads an invoke body on one of GLib's worker threads and hands it to `done` on the main
// thread. The stream is WebKit's and is let go on the main thread.
struct BodyRead {
  GObjectPtr<GInputStream> stream;
  std::uint64_t declared = 0;
  BodyLimit limit;
  // Empty until the worker has stored its result, and read on the main thread only after the task
  // has returned.
  std::optional<Result<Bytes>> body;
  std::function<void(Result<Bytes>)> done;
};

// Gives `read_declared_body` a reader that returns the number of bytes placed, or -1 on a stream
// error. `g_input_stream_read_all` keeps on until the buffer is full or the stream ends, so a
// short count means the end. A null stream reads as empty.
Result<Bytes> read_body(GInputStream* stream, std::uint64_t declared, const BodyLimit& limit) {
  return read_declared_body(declared, limit, [stream](std::uint8_t* into, std::size_t size) -> long long {
    if (!stream) return 0;
    gsize got = 0;
    if (!g_input_stream_read_all(stream, into, size, &got, nullptr, nullptr)) return -1;
    return static_cast<long long>(got);
  });
}

// A small body costs less to read at once than to hand to a thread and back.
constexpr std::uint64_t kReadAtOnce = 64 * 1024;

// Calls `done` before returning for a body of up to 65536 bytes, and later from the main loop for
// a longer one, so callers must be ready for both.
void read_body_off_main(GObjectPtr<GInputStream> stream, std::uint64_t declared, BodyLimit limit,
                        std::function<void(Result<Bytes>)> done) {
  if (declared <= kReadAtOnce) return done(read_body(stream.get(), declared, limit));
  // The task owns the job from `g_task_set_task_data` on and deletes it with its own end.
  auto* job = new BodyRead{std::move(stream), declared, std::move(limit), std::nullopt, std::move(done)};
  GTask* task = g_task_new(
      nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        auto* held = static_cast<BodyRead*>(g_task_get_task_data(G_TASK(result)));
        // Let go here and not left to the job's deletion, which happens on whichever thread drops
        // the task's last reference.
        held->stream.reset();
        held->done(std::move(*held->body));
      },
      nullptr);
  g_task_set_task_data(task, job, [](gpointer p) { delete static_cast<BodyRead*>(p); });
  g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
    auto* held = static_cast<BodyRead*>(data);
    // The result must be stored before the task returns, since returning is what schedules the
    // main-thread callback that reads it.
    held->body = read_body(held->stream.get(), held->declared, held->limit);
    g_task_return_boolean(t, TRUE);
  });
  // Drops only the creator's reference; the running task holds its own.
  g_object_unref(task);
}

}  // namespace

// Finds the handler by scheme and gives it the request with a callback. That callback shares
// `pending`, so the handler may answer after this returns and from another thread.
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
  // A view that belongs to no known window leaves `req.window` as it was.
  if (Window* w = by_view(webkit_uri_scheme_request_get_web_view(request))) req.window = w->label;
  it->second(std::move(req), [pending](SchemeResponse r) {
    // Shared so that the posted closure can be copied while the response itself is still moved
    // out.
    auto shared = std::make_shared<SchemeResponse>(std::move(r));
    App::post([pending, shared] {
      // A response with an open file is answered from the file, and its `body` is then ignored.
      if (shared->file.fd) return pending->finish(shared->status, shared->headers, std::move(shared->file));
      pending->finish(shared->status, shared->headers, std::move(shared->body));
    });
  });
}

// Takes a page's command through its checks in order: preflight, window, origin, key, method, then
// the declared length. Only then is the body read and the handler called. Refusals by `refuse` are
// 403; errors sent through `reply` are 400.
void App::Impl::on_invoke(WebKitURISchemeRequest* request) {
  auto pending = std::make_shared<PendingRequest>(request);
  // Sent on refusals too. Without these headers the page's `fetch` would fail outright, and the
  // script would throw its own "did not answer" text in place of the reason.
  HeaderList cors = {{"Access-Control-Allow-Origin", options.origin},
                     {"Access-Control-Expose-Headers", "*"},
                     {"Vary", "Origin"}};
  // Captures by reference, so it may be used only while `on_invoke` is running; `reply` below
  // copies what it needs because it outlives the call.
  auto refuse = [&](const char* text) {
    HeaderList h = cors;
    h.emplace_back("Content-Type", "text/plain; charset=utf-8");
    pending->finish(403, h, to_bytes(text));
  };
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  // Missing headers give a null origin, which is refused below before `headers` is used again.
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  if (method && std::strcmp(method, "OPTIONS") == 0) {
    // A preflight carries no key and reaches no handler.
    HeaderList h = cors;
    h.emplace_back("Access-Control-Allow-Methods", "POST");
    h.emplace_back("Access-Control-Allow-Headers", "*");
    h.emplace_back("Access-Control-Max-Age", "600");
    pending->finish(204, h, Bytes{});
    return;
  }
  Window* w = by_view(webkit_uri_scheme_request_get_web_view(request));
  if (!w || !w->invoke) return refuse("not_allowed: this window cannot call the shell");
  if (!origin || options.origin != origin) return refuse("not_allowed: wrong origin");
  const char* key = soup_message_headers_get_one(headers, "x-vt-key");
  // The key is the window's own, so one taken from another window of the same origin does not
  // match.
  if (!key || w->key != key) return refuse("not_allowed: wrong invoke key");
  if (!method || std::strcmp(method, "POST") != 0) return refuse("not_allowed: invoke is a POST");
  // Comes after the key check, so a report needs the same proof as a command. It is answered with
  // an empty 204 whether or not the window is guarded, and reaches no command handler.
  if (auto away = away_address(webkit_uri_scheme_request_get_uri(request))) {
    // A guarded page's report of a main-frame navigation it stopped before it began.
    if (w->guarded) main_frame_away(*w, *away);
    pending->finish(204, cors, Bytes{});
    return;
  }

  Invoke inv;
  inv.window = w->label;
  std::string path = uri_path(webkit_uri_scheme_request_get_uri(request));
  // Drops the leading slashes: `/files/read` gives `files/read`. A path of slashes alone gives an
  // empty command; `substr` would throw if handed `npos`, hence the use of `path.size()`.
  inv.command = path.substr(path.find_first_not_of('/') == std::string::npos ? path.size()
                                                                              : path.find_first_not_of('/'));
  const char* ct = soup_message_headers_get_one(headers, "Content-Type");
  // A prefix test, so a content type with parameters still counts as raw. The flag also takes part
  // in choosing the body limit.
  inv.raw = ct && g_str_has_prefix(ct, "application/octet-stream");
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, headers);
  const char* name;
  const char* value;
  while (soup_message_headers_iter_next(&iter, &name, &value)) {
    // Names are stored in lower case, so handlers need not care how they were sent; when a name
    // repeats, the last value stays.
    GCharPtr lower(g_ascii_strdown(name, -1));
    if (command_header(lower.get())) inv.headers[lower.get()] = value;
  }
  if (!invoke_handler) return refuse("error: no handler");

  auto reply = [pending, cors](InvokeReply r) {
    HeaderList h = cors;
    int status = 200;
    switch (r.kind) {
      case InvokeReply::Kind::Json: h.emplace_back("Content-Type", "application/json"); break;
      case InvokeReply::Kind::Bytes: h.emplace_back("Content-Type", "application/octet-stream"); break;
      case InvokeReply::Kind::Error:
        status = 400;
        h.emplace_back("Content-Type", "text/plain; charset=utf-8");
        break;
    }
    pending->finish(status, h, std::move(r).take_body());
  };
  // The body's length is known before it is read: one over the command's limit is refused
  // without reading any of it, and one within is read into a buffer of just that length.
  auto declared = parse_body_length(soup_message_headers_get_one(headers, kBodyLengthHeader));
  if (!declared) return reply(InvokeReply::error("invalid: the body's length is not declared"));
  BodyLimit limit = body_limit(inv.command, inv.raw);
  // A body of exactly the limit is allowed.
  if (*declared > limit.max) {
    g_log("vt-invoke", G_LOG_LEVEL_DEBUG, "%s from %s refused from its declared length, %llu bytes",
          inv.command.c_str(), inv.window.c_str(), static_cast<unsigned long long>(*declared));
    return reply(InvokeReply::error(limit.refusal));
  }
  GObjectPtr<GInputStream> body(webkit_uri_scheme_request_get_http_body(request));
  // Kept only to compare identities later, never to be used as a view; `w` itself is not kept
  // because the window may be destroyed during the read.
  WebKitWebView* view = w->view;
  read_body_off_main(std::move(body), *declared, std::move(limit),
                     [this, view, inv = std::move(inv), reply](Result<Bytes> bytes) mutable {
    // A window that went while its body was read calls nothing any more.
    Window* still = by_label(inv.window);
    if (!still || still->view != view) return reply(InvokeReply::error("not_allowed: this window cannot call the shell"));
    if (!bytes) return reply(InvokeReply::error(bytes.error()));
    inv.body = std::move(*bytes);
    g_log("vt-invoke", G_LOG_LEVEL_DEBUG, "%s from %s through the scheme, %zu bytes in", inv.command.c_str(),
          inv.window.c_str(), inv.body.size());
    // The handler may answer from any thread, so its reply is posted to the main loop before it
    // touches the request.
    invoke_handler(std::move(inv), [reply](InvokeReply r) {
      auto shared = std::make_shared<InvokeReply>(std::move(r));
      App::post([reply, shared] { reply(std::move(*shared)); });
    });
  });
}

// Prepares a context, the shared one or one with its own data directory, before any view uses it.
// `this` is passed to the callbacks unowned, so the `Impl` must outlive their use, and a scheme
// added to `schemes` afterwards is not registered here.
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
    // GLib lists variants of each locale. From `de_DE.UTF-8`, `de_DE`, `de.UTF-8`, `de` and `C`,
    // only `de-DE` and `de` remain, in that order.
    if (tag == "C" || tag == "POSIX" || tag.find('.') != std::string::npos || tag.find('@') != std::string::npos) continue;
    for (auto& c : tag)
      if (c == '_') c = '-';
    tags.push_back(tag);
  }
  if (!tags.empty()) {
    std::vector<const gchar*> list;
    // The list points into `tags`, which must not change until WebKit has been given it.
    for (const auto& t : tags) list.push_back(t.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(ctx, list.data());
  }
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  // Lets a page of another origin reach the invoke scheme by `fetch` under the usual CORS rules,
  // which `on_invoke` answers.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, options.invoke_scheme.c_str());
  fast_bytes_context(ctx);
  g_signal_connect(ctx, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer data) {
    auto* self = static_cast<App::Impl*>(data);
    g_signal_connect(d, "decide-destination", G_CALLBACK(+[](WebKitDownload* dl, gchar* suggested, gpointer data2) -> gboolean {
      auto* impl = static_cast<App::Impl*>(data2);
      Window* w = impl->by_view(webkit_download_get_web_view(dl));
      if (!w || !impl->hooks.on_download) {
        // With no window or hook to ask, the download is cancelled; TRUE tells WebKit the signal
        // was handled, so it picks no destination itself.
        webkit_download_cancel(dl);
        return TRUE;
      }
      WebKitURIRequest* req = webkit_download_get_request(dl);
      std::string uri = req ? webkit_uri_request_get_uri(req) : "";
      // Outside content in a guarded window (an outside frame's attachment) shows the Save
      // dialog only when a person asked for it in that frame; else the download just ends.
      if (w->guarded && !download_may_ask(w->view, impl->options.origin, uri.c_str(), w->guard_heard)) {
        webkit_download_cancel(dl);
        return TRUE;
      }
      // The reference keeps the download alive until the hook answers, which may be well after
      // this handler has returned. An answer without a path cancels it.
      auto held = std::make_shared<GObjectPtr<WebKitDownload>>(ref_object(dl));
      impl->hooks.on_download(w->label, uri, suggested ? suggested : "", [held](std::optional<std::string> dest) {
        App::post([held, dest] {
          if (dest) {
            // Without this, WebKit fails the download when the chosen file already exists.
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

// Made on first use and kept for every later window without its own data directory.
WebKitWebContext* App::Impl::shared_context() {
  if (context) return context.get();
  GObjectPtr<WebKitWebsiteDataManager> manager;
  if (options.web_data_dir) {
    // With no cache directory given, the cache goes inside the data directory: `/x` gives
    // `/x/cache`. A cache directory given without a data directory is not used.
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
