// The shell's side of its web-process extension. The extension sends each invoke as a small
// message to the calling window's web view, with a body longer than a few kilobytes in a memfd
// arena; the answer goes back the same way. Everything the invoke scheme checks is checked here
// too (a shell window that may invoke, on the shell's origin, with its key), and the call then
// goes to the same invoke handler.
#include <gio/gunixfdlist.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "platform/folders.h"
#include "platform/gtk_app_impl.h"
#include "platform/gtk_fast_bytes.h"
#include "platform/invoke_body.h"
#include "platform/page_channel.h"
#include "common/arena.h"
#include "platform/webext/origin.h"
#include "platform/webext/protocol.h"
#include "platform/webext/trust.h"

namespace vt::platform {
namespace {

constexpr const char* kLogDomain = "vt-fast";

// An answer ready to send: inline, or in a sealed arena.
struct Outgoing {
  fast::Kind kind = fast::Kind::Error;
  Bytes inline_bytes;
  UniqueFd arena;
  std::uint64_t arena_length = 0;
};

// Built on whatever thread answers, so that a large answer is copied off the main thread.
Outgoing outgoing(InvokeReply reply) {
  Outgoing out;
  out.kind = wire_kind(reply.kind);
  if (reply.data().size() <= fast::kInlineMax) {
    out.inline_bytes = std::move(reply).take_body();
    return out;
  }
  if (reply.shared) {
    // Sealed already: the page gets the same memory file and maps it.
    out.arena = UniqueFd(fcntl(reply.shared.fd(), F_DUPFD_CLOEXEC, 0));
    if (!out.arena) {
      out.kind = fast::Kind::Error;
      out.inline_bytes = to_bytes(std::string("error: the answer could not be passed: ") + std::strerror(errno));
      return out;
    }
    out.arena_length = reply.shared.size();
    return out;
  }
  // Sealed against writes before it leaves: the page maps or reads it, never changes it.
  auto arena = arena::sealed_copy(reply.body.data(), reply.body.size(), arena::kReadOnly | F_SEAL_SEAL);
  if (!arena) {
    out.kind = fast::Kind::Error;
    out.inline_bytes = to_bytes(arena.error());
    return out;
  }
  out.arena = std::move(*arena);
  out.arena_length = reply.body.size();
  return out;
}

// The answer as kAnswerType parameters (floating), with its arena's descriptor in `fds`; the
// list holds its own copy, and ours closes when `out` goes.
GVariant* answer_params(const Outgoing& out, GObjectPtr<GUnixFDList>& fds) {
  if (out.arena) {
    fds.reset(g_unix_fd_list_new());
    if (g_unix_fd_list_append(fds.get(), out.arena.get(), nullptr) < 0) {
      fds.reset();
      Outgoing failed;
      failed.inline_bytes = to_bytes("error: the answer could not be passed");
      return answer_params(failed, fds);
    }
  }
  GVariant* inline_bytes = g_variant_new_fixed_array(
      G_VARIANT_TYPE_BYTE, out.inline_bytes.empty() ? static_cast<const void*>("") : out.inline_bytes.data(),
      out.inline_bytes.size(), 1);
  return g_variant_new("(y@ayt)", static_cast<guint8>(out.kind), inline_bytes, static_cast<guint64>(out.arena_length));
}

void send_answer(WebKitUserMessage* message, Outgoing out) {
  GObjectPtr<GUnixFDList> fds;
  GVariant* params = answer_params(out, fds);
  webkit_user_message_send_reply(message, webkit_user_message_new_with_fd_list(fast::kAnswer, params, fds.get()));
}

void refuse(WebKitUserMessage* message, const std::string& text) {
  Outgoing out;
  out.inline_bytes = to_bytes(text);
  send_answer(message, std::move(out));
}

// Invokes waiting for their answer, by number, with the view that sent them. Main thread
// only: the messages are created, answered and released there.
struct Waiting {
  GObjectPtr<WebKitUserMessage> message;
  WebKitWebView* view = nullptr;
};
std::map<std::uint64_t, Waiting>& waiting() {
  static auto* w = new std::map<std::uint64_t, Waiting>();
  return *w;
}
std::uint64_t g_next_id = 1;

// Views whose page said hello, so that it has the extension: only they take page calls; any
// other gets the message unhandled, which would read as a call taken and never answered.
std::set<WebKitWebView*>& greeted() {
  static auto* g = new std::set<WebKitWebView*>();
  return *g;
}

// Drops what a view that is going away still waits for; late answers then find nothing.
void forget_view(WebKitWebView* view) {
  auto& w = waiting();
  for (auto it = w.begin(); it != w.end();) it = it->second.view == view ? w.erase(it) : std::next(it);
  greeted().erase(view);
  drop_page_channel(view);
}

// Whether the page's answers may be taken: as on_page_answer checks each answer that comes as
// a message, kept current for the channel's thread.
bool view_answerable(Window* w, WebKitWebView* view, const std::string& origin) {
  return w && w->invoke && w->view == view && fast::on_origin(webkit_web_view_get_uri(view), origin);
}

// A new channel for a greeted window's page, its other end for the hello answer; the page's
// earlier channel, if any, closes. Nothing when it cannot be made: calls then take messages.
UniqueFd open_page_channel(Window* w, WebKitWebView* view, const std::string& origin, const InvokeHandler& handler,
                           const BodyLimits& limits) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {};
  UniqueFd ours(ends[0]), theirs(ends[1]);
  // Set before the page has its end, so before any invoke can come on the channel.
  auto self = std::make_shared<std::weak_ptr<PageChannel>>();
  // An answer too long for the channel goes to the page as a message, in an arena, while the
  // view still has that channel.
  auto large = [view, self](std::uint64_t lane_id, InvokeReply reply) {
    auto out = std::make_shared<Outgoing>(outgoing(std::move(reply)));
    App::post([view, self, lane_id, out] {
      auto channel = self->lock();
      if (!channel || channel->closed() || page_channel_of(view) != channel) return;
      GObjectPtr<GUnixFDList> fds;
      GVariant* params = g_variant_new("(t@(yayt))", static_cast<guint64>(lane_id), answer_params(*out, fds));
      webkit_web_view_send_message_to_page(
          view, webkit_user_message_new_with_fd_list(fast::kLaneAnswer, params, fds.get()), nullptr, nullptr, nullptr);
    });
  };
  auto channel = PageChannel::open(std::move(ours), w->label, PageChannel::Lane{w->key, handler, limits, large});
  if (!channel) return {};
  *self = channel;
  channel->set_answerable(view_answerable(w, view, origin));
  set_page_channel(w->label, view, std::move(channel));
  g_log(kLogDomain, G_LOG_LEVEL_DEBUG, "a page channel for %s", w->label.c_str());
  return theirs;
}

struct PageCallWait {
  std::function<void(PageAnswer)> done;
  std::string origin;
  std::function<Window*(WebKitWebView*)> window_of;  // while the application lives
};

void on_page_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PageCallWait> wait(static_cast<PageCallWait*>(data));
  auto* view = WEBKIT_WEB_VIEW(source);
  GError* error = nullptr;
  GObjectPtr<WebKitUserMessage> reply(webkit_web_view_send_message_to_page_finish(view, result, &error));
  if (error) g_error_free(error);
  PageAnswer answer;
  GVariant* params = reply ? webkit_user_message_get_parameters(reply.get()) : nullptr;
  if (!params || g_strcmp0(webkit_user_message_get_name(reply.get()), fast::kPageCall) != 0 ||
      !g_variant_is_of_type(params, G_VARIANT_TYPE(fast::kPageAnswerType)))
    return wait->done(std::move(answer));  // gone
  gboolean made = FALSE;
  const char* text = nullptr;
  g_variant_get(params, "(b&s)", &made, &text);
  if (!made) {
    answer.kind = PageAnswer::Kind::NotTaken;
    return wait->done(std::move(answer));
  }
  // Checked as an invoke from that page would be: still a window that may call the shell, on
  // the shell's origin.
  Window* w = App::exists() ? wait->window_of(view) : nullptr;
  if (w && w->invoke && w->view == view && fast::on_origin(webkit_web_view_get_uri(view), wait->origin)) {
    answer.kind = PageAnswer::Kind::Answered;
    answer.text = text;
    answer.window = w->label;
  }
  wait->done(std::move(answer));
}

// The body of an invoke message: inline, or copied out of its arena before anything reads it.
Result<Bytes> message_body(WebKitUserMessage* message, GVariant* inline_bytes, std::uint64_t arena_length) {
  gsize inline_size = 0;
  const void* inline_data = g_variant_get_fixed_array(inline_bytes, &inline_size, 1);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  int fd_count = fds ? g_unix_fd_list_get_length(fds) : 0;
  if (arena_length == 0) {
    if (fd_count != 0 || inline_size > fast::kInlineMax) return err("invalid: malformed invoke message");
    const auto* p = static_cast<const std::uint8_t*>(inline_data);
    return Bytes(p, p + inline_size);
  }
  if (fd_count != 1 || inline_size != 0) return err("invalid: malformed invoke message");
  UniqueFd fd(g_unix_fd_list_get(fds, 0, nullptr));
  if (!fd) return err("invalid: malformed invoke message");
  // Sealed against shrinking and growing, so the copy is never cut short; the page may still
  // write into it, which is why only the copy is used.
  return arena::copy_out(fd.get(), arena_length, arena::kFixedSize);
}

// A raw body the extension still fills as it is sent: its arena and its progress socket. The
// command reads it as it comes; nothing is copied here.
Result<std::shared_ptr<IncomingBytes>> incoming_body(WebKitUserMessage* message, GVariant* inline_bytes,
                                                     std::uint64_t arena_length) {
  gsize inline_size = 0;
  (void)g_variant_get_fixed_array(inline_bytes, &inline_size, 1);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (!fds || g_unix_fd_list_get_length(fds) != 2 || inline_size != 0 || arena_length <= fast::kInlineMax)
    return err("invalid: malformed invoke message");
  UniqueFd arena(g_unix_fd_list_get(fds, 0, nullptr));
  UniqueFd progress(g_unix_fd_list_get(fds, 1, nullptr));
  if (!arena || !progress) return err("invalid: malformed invoke message");
  return IncomingBytes::open(std::move(arena), arena_length, std::move(progress));
}

// Answers whether the message was one of ours.
bool on_message(Window* w, const std::string& origin, const InvokeHandler& handler, const BodyLimits& limits,
                WebKitWebView* view, WebKitUserMessage* message) {
  const char* name = webkit_user_message_get_name(message);
  if (g_strcmp0(name, fast::kHello) == 0) {
    // A pop-up, or a view that is no shell window, gets no entry point at all.
    gboolean enabled = w && w->invoke;
    GObjectPtr<GUnixFDList> fds;
    if (enabled) {
      greeted().insert(view);
      if (UniqueFd theirs = open_page_channel(w, view, origin, handler, limits)) {
        fds.reset(g_unix_fd_list_new());
        // The list holds its own copy; ours closes here, so only the page holds that end.
        if (g_unix_fd_list_append(fds.get(), theirs.get(), nullptr) < 0) {
          fds.reset();
          drop_page_channel(view);
        }
      }
    }
    webkit_user_message_send_reply(
        message, webkit_user_message_new_with_fd_list(fast::kHello, g_variant_new("(b)", enabled), fds.get()));
    return true;
  }
  if (g_strcmp0(name, fast::kInvoke) != 0) return false;
  GVariant* params = webkit_user_message_get_parameters(message);
  bool well_formed = params && g_variant_is_of_type(params, G_VARIANT_TYPE(fast::kInvokeType));
  const char* key = nullptr;
  const char* command = nullptr;
  GVariantIter* headers = nullptr;
  gboolean raw = FALSE;
  GVariant* inline_bytes = nullptr;
  guint64 arena_length = 0;
  guint64 number = 0;
  if (well_formed)
    g_variant_get(params, "(&s&sa{ss}b@aytt)", &key, &command, &headers, &raw, &inline_bytes, &arena_length,
                  &number);
  std::unique_ptr<GVariantIter, decltype(&g_variant_iter_free)> headers_held(headers, g_variant_iter_free);
  std::unique_ptr<GVariant, decltype(&g_variant_unref)> inline_held(inline_bytes, g_variant_unref);
  auto refused = [&](const std::string& text) {
    g_log(kLogDomain, G_LOG_LEVEL_DEBUG, "%s from %s refused: %s", command ? command : "a message",
          w ? w->label.c_str() : "an unknown view", text.c_str());
    refuse(message, text);
    return true;
  };
  if (!w || !w->invoke) return refused("not_allowed: this window cannot call the shell");
  if (!fast::on_origin(webkit_web_view_get_uri(view), origin)) return refused("not_allowed: wrong origin");
  if (!well_formed) return refused("invalid: malformed invoke message");
  if (w->key != key) return refused("not_allowed: wrong invoke key");

  Invoke inv;
  inv.command = command;
  inv.window = w->label;
  inv.raw = raw;
  const char* header_name = nullptr;
  const char* header_value = nullptr;
  while (g_variant_iter_next(headers, "{&s&s}", &header_name, &header_value)) {
    GCharPtr lower(g_ascii_strdown(header_name, -1));
    if (command_header(lower.get())) inv.headers[lower.get()] = header_value;
  }
  // Refused from its length alone, before the arena is copied out or waited for.
  gsize inline_size = 0;
  g_variant_get_fixed_array(inline_bytes, &inline_size, 1);
  BodyLimit limit = limits ? limits(inv.command, inv.raw) : default_body_limit();
  if (std::max<std::uint64_t>(arena_length, inline_size) > limit.max) return refused(limit.refusal);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (fds && g_unix_fd_list_get_length(fds) == 2) {
    // Only raw bodies come this way: JSON is read whole before anything looks at it.
    if (!raw) return refused("invalid: malformed invoke message");
    auto incoming = incoming_body(message, inline_bytes, arena_length);
    if (!incoming) return refused(incoming.error());
    inv.incoming = std::move(*incoming);
  } else {
    auto body = message_body(message, inline_bytes, arena_length);
    if (!body) return refused(body.error());
    inv.body = std::move(*body);
  }
  if (!handler) return refused("error: no handler");
  g_log(kLogDomain, G_LOG_LEVEL_DEBUG, "%s from %s through the extension, %zu bytes in", inv.command.c_str(),
        inv.window.c_str(), inv.incoming ? inv.incoming->size() : inv.body.size());

  std::uint64_t id = g_next_id++;
  waiting()[id] = Waiting{ref_object(message), view};
  auto tell_ahead = [id, number](std::uint64_t size, std::uint64_t head) {
    if (size <= fast::kInlineMax) return;
    App::post([id, number, size, head] {
      auto it = waiting().find(id);
      if (it == waiting().end()) return;  // answered already, or the view went
      webkit_web_view_send_message_to_page(
          it->second.view, webkit_user_message_new(fast::kSizeAhead, g_variant_new("(ttt)", number, size, head)),
          nullptr, nullptr, nullptr);
    });
  };
  inv.size_ahead = [tell_ahead](std::uint64_t size) { tell_ahead(size, 0); };
  inv.frame_ahead = tell_ahead;
  auto respond = [id](InvokeReply reply) {
    auto out = std::make_shared<Outgoing>(outgoing(std::move(reply)));
    App::post([id, out] {
      auto it = waiting().find(id);
      if (it == waiting().end()) return;  // the window went; the arena closes with `out`
      GObjectPtr<WebKitUserMessage> held = std::move(it->second.message);
      waiting().erase(it);
      send_answer(held.get(), std::move(*out));
    });
  };
  try {
    handler(std::move(inv), respond);
  } catch (const std::exception& e) {
    respond(InvokeReply::error(std::string("error: ") + e.what()));
  }
  return true;
}

}  // namespace

void App::call_page(const std::string& label, PageCall call, std::function<void(PageAnswer)> done) {
  Window* w = impl_->by_label(label);
  PageAnswer answer;
  if (!w || !w->view) {
    answer.kind = PageAnswer::Kind::NoWindow;
    return done(std::move(answer));
  }
  if (!w->invoke || !greeted().contains(w->view)) {
    answer.kind = PageAnswer::Kind::NotTaken;
    return done(std::move(answer));
  }
  auto* wait = new PageCallWait{std::move(done), impl_->options.origin,
                                [impl = impl_.get()](WebKitWebView* v) { return impl->by_view(v); }};
  webkit_web_view_send_message_to_page(
      w->view,
      webkit_user_message_new(fast::kPageCall, g_variant_new("(ss)", call.hook.c_str(), call.args_json.c_str())),
      nullptr, on_page_answer, wait);
}

std::optional<std::string> fast_bytes_dir(const AppOptions& options) {
  if (options.web_extensions_dir) return options.web_extensions_dir;
  auto exe = exe_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return (exe->parent_path() / "webext").string();
}

void App::Impl::fast_bytes_context(WebKitWebContext* ctx) {
  auto dir = fast_bytes_dir(options);
  if (!dir) return;
  // Code in this folder runs in every page: load it only from where nobody else can write.
  auto trusted = fast::trusted_module_dir(*dir, fast::kModuleName);
  if (!trusted) {
    if (!trusted.error().starts_with("not_found:"))
      g_log(kLogDomain, G_LOG_LEVEL_MESSAGE, "the web extension is not loaded: %s", trusted.error().c_str());
    return;
  }
  const std::string real = trusted->string();
  webkit_web_context_set_web_extensions_directory(ctx, real.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(ctx, g_variant_new("(s)", options.origin.c_str()));
  if (webkit_web_context_get_sandbox_enabled(ctx)) webkit_web_context_add_path_to_sandbox(ctx, real.c_str(), TRUE);
}

void App::Impl::fast_bytes_view(WebKitWebView* view) {
  g_signal_connect(view, "user-message-received",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitUserMessage* message, gpointer data) -> gboolean {
                     auto* impl = static_cast<App::Impl*>(data);
                     return on_message(impl->by_view(v), impl->options.origin, impl->invoke_handler,
                                       impl->body_limits, v, message);
                   }),
                   this);
  g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget* v, gpointer) { forget_view(WEBKIT_WEB_VIEW(v)); }),
                   nullptr);
  g_signal_connect(view, "notify::uri", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer data) {
                     auto* impl = static_cast<App::Impl*>(data);
                     if (auto channel = page_channel_of(v))
                       channel->set_answerable(view_answerable(impl->by_view(v), v, impl->options.origin));
                   }),
                   this);
  // The page's process is gone, and its end of the channel with it; calls wait on nothing.
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer) {
                     drop_page_channel(v);
                   }),
                   nullptr);
}

// JSON calls take the extension too: measured from a page, its round trip for a small call is
// a little over half the invoke scheme's. Checks that fetch makes of headers are made here as
// well, so that a call fails the same way whichever path it takes. A caller that passes
// `frames: true` may get a frame answer as {head, body}, two buffers, the body taken into room
// made ahead without another copy; any other caller gets the frame whole, as the scheme gives it.
// A caller that passes `lane: true` (a command that never waits, with a small body) may have it
// carried on the page's channel.
std::string fast_invoke_script() {
  return std::string("const fastName=") + js_string(fast::kEntryName) + R"JS(,fastJson=true,fastWin=window;
let fastEntry=null;
const fastText=new TextDecoder(),fastToken=/^[!#$%&'*+.^_`|~0-9A-Za-z-]+$/,fastTrim=/^[\t\n\r ]+|[\t\n\r ]+$/g,fastBad=/[\0\r\n]|[^\0-\xff]/;
function fastFind(){
  if(fastEntry===null){const f=fastWin[fastName];if(f&&typeof f.send==="function"){fastEntry=f;try{delete fastWin[fastName];}catch(e){}}}
  return fastEntry;
}
fastFind();
async function fastInvoke(cmd,args,options){
  const f=fastFind();
  let body=args;
  if(typeof Blob!=="undefined"&&body instanceof Blob)body=await body.arrayBuffer();
  const bytes=body instanceof ArrayBuffer||ArrayBuffer.isView(body);
  if(!f||!(bytes||fastJson))return invoke(cmd,body,options);
  const headers={"content-type":bytes?"application/octet-stream":"application/json"};
  if(bytes)body=ArrayBuffer.isView(body)?new Uint8Array(body.buffer,body.byteOffset,body.byteLength):new Uint8Array(body);
  else{body=JSON.stringify(body===undefined?{}:body);if(body===undefined)body="";}
  const extra=options&&options.headers;
  if(extra&&typeof extra==="object")for(const k of Object.keys(extra))headers[k.toLowerCase()]=String(extra[k]);
  let list="";
  for(const k of Object.keys(headers)){
    const v=headers[k].replace(fastTrim,"");
    if(!fastToken.test(k)||fastBad.test(v))throw "error: the shell did not answer";
    headers[k]=v;
    if(k.startsWith("x-vt-")&&k!=="x-vt-key")list+=k+"\n"+v+"\n";
  }
  const raw=headers["content-type"].startsWith("application/octet-stream");
  const frames=!!(options&&options.frames===true),lane=!!(options&&options.lane===true);
  return await new Promise((resolve,reject)=>{
    try{f.send(key,String(cmd),raw,body,list,(kind,data,rest)=>{
      if(kind===1)return resolve(data);
      if(kind===3){
        if(frames)return resolve({head:data,body:rest});
        const whole=new Uint8Array(data.byteLength+rest.byteLength);
        whole.set(new Uint8Array(data));whole.set(new Uint8Array(rest),data.byteLength);
        return resolve(whole.buffer);
      }
      let text="";
      try{text=fastText.decode(data);}catch(e){}
      if(kind!==0)return reject(text);
      try{resolve(JSON.parse(text));}catch(e){reject(e);}
    },lane);}catch(e){reject(e&&e.message!==undefined?String(e.message):String(e));}
  });
}
)JS";
}

}  // namespace vt::platform
