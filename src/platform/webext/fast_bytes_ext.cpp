// The shell's web-process extension. The main frame of a page on the shell's origin, in a
// window the shell lets call it, gets one entry point that carries an invoke to the shell's web
// view as a small message, with bodies and answers of any size in sealed memfd arenas. Pages
// read and write files of hundreds of megabytes; a custom-scheme answer moves them at a few
// tens of megabytes per second. The shell calls the page's functions by messages too. Each page
// also has a direct channel to the shell (page_channel_ext.cpp) for those calls and for small
// invokes that never wait; whatever it cannot carry comes this way.
#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/arena.h"
#include "platform/gobject_ptr.h"
#include "platform/webext/channel_frames.h"
#include "platform/webext/extension.h"
#include "platform/webext/navigation_guard.h"
#include "platform/webext/origin.h"
#include "platform/webext/page_channel_ext.h"
#include "platform/webext/protocol.h"

namespace vt::fast::ext {
namespace {

namespace channel = vt::fast::channel;

WebKitWebExtension* g_extension = nullptr;
std::string g_origin;

// What the shell said of a page, and its main frame's current document: each new document
// there is a new generation, and only the current one may use its entry point. A document that
// history brings back whole (the back-forward cache) is current again with its own generation.
struct PageState {
  bool enabled = false;
  GWeakRef main_frame;
  JSCContext* context = nullptr;  // held: the wrappers of a context do not outlive their holders
  guint64 generation = 0;
  guint64 last_generation = 0;  // the last one given to a document
  // Whether the document came from the shell's origin, taken when it came: a main-frame load
  // stopped before its request leaves the page's and the frame's addresses at the stopped one.
  bool on_site = false;
  bool entry_given = false;
  PageState() { g_weak_ref_init(&main_frame, nullptr); }
  ~PageState() {
    g_weak_ref_clear(&main_frame);
    if (context) g_object_unref(context);
  }
  PageState(const PageState&) = delete;
  PageState& operator=(const PageState&) = delete;
};
std::map<guint64, std::unique_ptr<PageState>> g_pages;

// Where each main-frame document carries its generation and whether it came from the shell's
// origin: out of the page's reach, and kept with the document while history keeps it.
WebKitScriptWorld* document_world() {
  static WebKitScriptWorld* world = webkit_script_world_new_with_name("vt-documents");
  return world;
}
constexpr const char* kGenerationMark = "generation";
constexpr const char* kOnSiteMark = "onSite";

void mark_document(WebKitFrame* frame, guint64 generation, bool on_site) {
  Ref<JSCContext> marks(webkit_frame_get_js_context_for_script_world(frame, document_world()));
  Ref<JSCValue> global(jsc_context_get_global_object(marks.get()));
  Ref<JSCValue> number(jsc_value_new_number(marks.get(), static_cast<double>(generation)));
  Ref<JSCValue> site(jsc_value_new_boolean(marks.get(), on_site));
  jsc_value_object_set_property(global.get(), kGenerationMark, number.get());
  jsc_value_object_set_property(global.get(), kOnSiteMark, site.get());
}

// Follows the main frame to the document it shows now. No new document was announced, so a
// different one is a document brought back by history: it is current again as what it was when
// it came, its entry point (given then) with it. One without a mark matches no entry point.
void follow_document(PageState& state, WebKitFrame* main) {
  Ref<JSCContext> now(webkit_frame_get_js_context(main));
  if (!now || now.get() == state.context) return;
  Ref<JSCContext> marks(webkit_frame_get_js_context_for_script_world(main, document_world()));
  Ref<JSCValue> global(jsc_context_get_global_object(marks.get()));
  Ref<JSCValue> generation(jsc_value_object_get_property(global.get(), kGenerationMark));
  Ref<JSCValue> on_site(jsc_value_object_get_property(global.get(), kOnSiteMark));
  const double g = generation && jsc_value_is_number(generation.get()) ? jsc_value_to_double(generation.get()) : 0;
  if (g >= 1 && g <= static_cast<double>(state.last_generation)) {
    state.generation = static_cast<guint64>(g);
    state.on_site = on_site && jsc_value_is_boolean(on_site.get()) && jsc_value_to_boolean(on_site.get());
  } else {
    state.generation = ++state.last_generation;
    state.on_site = false;
  }
  state.entry_given = true;
  if (state.context) g_object_unref(state.context);
  state.context = now.release();
}

// The page's state, following its main frame to its current document first.
PageState* current_state(guint64 page_id) {
  auto it = g_pages.find(page_id);
  if (it == g_pages.end()) return nullptr;
  Ref<WebKitFrame> main(static_cast<WebKitFrame*>(g_weak_ref_get(&it->second->main_frame)));
  if (main && webkit_frame_is_main_frame(main.get())) follow_document(*it->second, main.get());
  return it->second.get();
}

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// A new ArrayBuffer of `size` bytes, filled by `fill`; nullptr when the context refused it.
template <class Fill>
Ref<JSCValue> new_buffer(JSCContext* ctx, std::size_t size, Fill&& fill, std::string* error) {
  Ref<JSCValue> array(jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, size));
  if (!array || jsc_context_get_exception(ctx)) {
    jsc_context_clear_exception(ctx);
    *error = "too_large: the page cannot hold the answer";
    return nullptr;
  }
  gsize length = 0;
  void* data = size ? jsc_value_typed_array_get_data(array.get(), &length) : nullptr;
  if (size && (!data || length != size)) {
    *error = "too_large: the page cannot hold the answer";
    return nullptr;
  }
  if (size) {
    if (vt::Status s = fill(data, size); !s) {
      *error = s.error();
      return nullptr;
    }
  }
  return Ref<JSCValue>(jsc_value_typed_array_get_buffer(array.get()));
}

// A new ArrayBuffer holding a copy of `bytes`.
Ref<JSCValue> copied_buffer(JSCContext* ctx, std::string_view bytes, std::string* error) {
  return new_buffer(
      ctx, bytes.size(),
      [&](void* data, std::size_t size) {
        std::memcpy(data, bytes.data(), size);
        return vt::Status{};
      },
      error);
}

// Hands the answer to the page's callback, a frame's body as a third argument; whatever the
// callback throws stays in the page.
void deliver(JSCValue* callback, Kind kind, JSCValue* buffer, JSCValue* body = nullptr) {
  JSCContext* ctx = jsc_value_get_context(callback);
  Ref<JSCValue> ignored(
      body ? jsc_value_function_call(callback, G_TYPE_UINT, static_cast<guint>(kind), JSC_TYPE_VALUE, buffer,
                                     JSC_TYPE_VALUE, body, G_TYPE_NONE)
           : jsc_value_function_call(callback, G_TYPE_UINT, static_cast<guint>(kind), JSC_TYPE_VALUE, buffer,
                                     G_TYPE_NONE));
  jsc_context_clear_exception(ctx);
}

// Invokes still waiting, by number; owned by their send's callback data.
std::map<guint64, Pending*> g_pending;
guint64 g_next_number = 1;

// Makes room for an answer of `size` bytes, told ahead by the shell; for a frame with a head of
// `head` bytes, room for its body alone. A head that leaves no body worth the room makes none.
void make_room(Pending& pending, guint64 size, guint64 head) {
  if (pending.room || size <= vt::fast::kInlineMax || size > vt::arena::kMaxLength || head >= size) return;
  size -= head;
  if (size <= vt::fast::kInlineMax) return;
  JSCContext* ctx = current_document(pending.page_id, pending.generation);
  if (!ctx) return;
  Ref<JSCValue> array(jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, static_cast<gsize>(size)));
  if (!array || jsc_context_get_exception(ctx)) {
    jsc_context_clear_exception(ctx);
    return;  // the answer then makes its own room, or says why it cannot
  }
  gsize length = 0;
  void* data = jsc_value_typed_array_get_data(array.get(), &length);
  if (!data || length != size) return;
  vt::populate_in_parts(data, static_cast<std::size_t>(size));
  pending.room = std::move(array);
  pending.room_data = data;
  pending.room_size = static_cast<std::size_t>(size);
  pending.room_head = static_cast<std::size_t>(head);
  if (head)
    g_log("vt-fast", G_LOG_LEVEL_DEBUG, "made room ahead for a body of %zu bytes after a head of %zu",
          pending.room_size, pending.room_head);
  else
    g_log("vt-fast", G_LOG_LEVEL_DEBUG, "made room ahead for %zu bytes", pending.room_size);
}

void reply_page_call(WebKitUserMessage* message, bool made, const char* text) {
  webkit_user_message_send_reply(
      message, webkit_user_message_new(vt::fast::kPageCall, g_variant_new("(bs)", made ? TRUE : FALSE, text)));
}

// The page let go of the answer function unanswered: the shell hears that the call ended, and
// since the reply is none of the answer's forms it is told apart from a call never made.
// Called by the collector, so the reply leaves from the main loop.
void drop_page_call(PageCallAnswer* call) {
  if (call->channel_serial && call->open) {
    struct Late {
      guint64 page_id, serial, id;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer p) -> gboolean {
          auto* late = static_cast<Late*>(p);
          answer_on_channel(late->page_id, late->serial, late->id, std::nullopt);
          return G_SOURCE_REMOVE;
        },
        new Late{call->page_id, call->channel_serial, call->call_id}, [](gpointer p) { delete static_cast<Late*>(p); });
  }
  if (WebKitUserMessage* message = call->message.release())
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer m) -> gboolean {
          webkit_user_message_send_reply(WEBKIT_USER_MESSAGE(m), webkit_user_message_new(vt::fast::kPageCall, nullptr));
          return G_SOURCE_REMOVE;
        },
        message, g_object_unref);
  delete call;
}

// answer(text): the first call with a string, from the document that was called, goes back;
// anything else does nothing.
void page_call_answered(GPtrArray* args, gpointer data) {
  auto* call = static_cast<PageCallAnswer*>(data);
  if (!call->open || args->len < 1) return;
  auto* value = static_cast<JSCValue*>(g_ptr_array_index(args, 0));
  if (!jsc_value_is_string(value) || !current_document(call->page_id, call->generation)) return;
  call->open = false;
  if (call->channel_serial) {
    GBytes* text = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const void* data_bytes = text ? g_bytes_get_data(text, &size) : nullptr;
    answer_on_channel(call->page_id, call->channel_serial, call->call_id,
                      std::string_view(static_cast<const char*>(data_bytes), data_bytes ? size : 0));
    if (text) g_bytes_unref(text);
    return;
  }
  char* text = jsc_value_to_string(value);
  Ref<WebKitUserMessage> message = std::move(call->message);
  reply_page_call(message.get(), true, text ? text : "");
  g_free(text);
}

void on_page_call(WebKitWebPage* page, WebKitUserMessage* message) {
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(vt::fast::kPageCallType)))
    return reply_page_call(message, false, "");
  const char* name = nullptr;
  const char* args_json = nullptr;
  g_variant_get(params, "(&s&s)", &name, &args_json);
  auto* answer = new PageCallAnswer;
  answer->message.reset(WEBKIT_USER_MESSAGE(g_object_ref(message)));
  call_page_function(webkit_web_page_get_id(page), name, args_json, answer,
                     [message] { reply_page_call(message, false, ""); });
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), vt::fast::kPace) == 0) {
    webkit_user_message_send_reply(message, webkit_user_message_new(vt::fast::kPace, nullptr));
    return TRUE;
  }
  if (g_strcmp0(webkit_user_message_get_name(message), vt::fast::kPageCall) == 0) {
    on_page_call(page, message);
    return TRUE;
  }
  if (g_strcmp0(webkit_user_message_get_name(message), vt::fast::kLaneAnswer) == 0) {
    on_lane_answer(page, message);
    return TRUE;
  }
  if (g_strcmp0(webkit_user_message_get_name(message), vt::fast::kSizeAhead) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(vt::fast::kSizeAheadType))) return TRUE;
  guint64 number = 0, size = 0, head = 0;
  g_variant_get(params, "(ttt)", &number, &size, &head);
  // Only for an invoke of this very page.
  if (auto it = g_pending.find(number); it != g_pending.end() && it->second->page_id == webkit_web_page_get_id(page))
    make_room(*it->second, size, head);
  return TRUE;
}

// The answer's payload as an ArrayBuffer in the callback's context, from kAnswerType parameters
// (checked by the caller) and the message's descriptors. A byte answer that fills the room made
// for a frame's body comes as the head, with the room's buffer in `*body` and Kind::Frame.
Ref<JSCValue> answer_buffer(JSCContext* ctx, GVariant* params, GUnixFDList* fds, Pending& pending, Kind* kind,
                            Ref<JSCValue>* body, std::string* error) {
  guint8 raw_kind = 0;
  guint64 arena_length = 0;
  VariantPtr inline_bytes;
  g_variant_get(params, "(y@ayt)", &raw_kind, &inline_bytes, &arena_length);
  if (raw_kind > static_cast<guint8>(Kind::Error)) {
    *error = kNoAnswerText;
    return nullptr;
  }
  *kind = static_cast<Kind>(raw_kind);
  gsize inline_size = 0;
  const void* inline_data = g_variant_get_fixed_array(inline_bytes.get(), &inline_size, 1);
  int fd_count = fds ? g_unix_fd_list_get_length(fds) : 0;
  if (arena_length == 0) {
    if (fd_count != 0 || inline_size > vt::fast::kInlineMax) {
      *error = kNoAnswerText;
      return nullptr;
    }
    return copied_buffer(ctx, std::string_view(static_cast<const char*>(inline_data), inline_data ? inline_size : 0),
                         error);
  }
  if (fd_count != 1 || inline_size != 0) {
    *error = kNoAnswerText;
    return nullptr;
  }
  UniqueFd fd(g_unix_fd_list_get(fds, 0, nullptr));
  if (!fd) {
    *error = kNoAnswerText;
    return nullptr;
  }
  // The shell sealed it against writes, so these bytes cannot change while they are copied.
  if (vt::Status s = vt::arena::check(fd.get(), arena_length, vt::arena::kReadOnly); !s) {
    *error = s.error();
    return nullptr;
  }
  // Only an answer of exactly the length told ahead goes into the room; any other makes its own.
  if (pending.room && pending.room_head > 0 && pending.room_head + pending.room_size == arena_length &&
      *kind == Kind::Bytes) {
    Ref<JSCValue> head = new_buffer(
        ctx, pending.room_head,
        [&](void* data, std::size_t size) { return vt::arena::read_into(fd.get(), data, size); }, error);
    if (!head) return nullptr;
    if (vt::Status s = vt::arena::read_into(fd.get(), pending.room_data, pending.room_size, pending.room_head); !s) {
      *error = s.error();
      return nullptr;
    }
    body->reset(jsc_value_typed_array_get_buffer(pending.room.get()));
    *kind = Kind::Frame;
    return head;
  }
  if (pending.room && pending.room_head == 0 && pending.room_size == arena_length) {
    // The room's pages are there already: the copy only moves bytes.
    if (vt::Status s = vt::arena::read_into(fd.get(), pending.room_data, pending.room_size); !s) {
      *error = s.error();
      return nullptr;
    }
    return Ref<JSCValue>(jsc_value_typed_array_get_buffer(pending.room.get()));
  }
  return new_buffer(
      ctx, static_cast<std::size_t>(arena_length),
      [&](void* data, std::size_t size) { return vt::arena::copy_into(fd.get(), data, size); }, error);
}

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  g_pending.erase(pending->number);
  GError* error = nullptr;
  Ref<WebKitUserMessage> reply(
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error));
  if (error) g_error_free(error);
  // Only the document that asked hears the answer; after a navigation it is dropped.
  if (!current_document(pending->page_id, pending->generation)) return;
  JSCContext* ctx = jsc_value_get_context(pending->callback.get());
  if (!reply) return deliver_error(pending->callback.get(), kNoAnswerText);
  GVariant* params = webkit_user_message_get_parameters(reply.get());
  if (g_strcmp0(webkit_user_message_get_name(reply.get()), vt::fast::kAnswer) != 0 || !params ||
      !g_variant_is_of_type(params, G_VARIANT_TYPE(vt::fast::kAnswerType)))
    return deliver_error(pending->callback.get(), kNoAnswerText);
  deliver_answer(ctx, params, webkit_user_message_get_fd_list(reply.get()), *pending);
}

// Headers as one string, "name\nvalue\n" for each: one conversion for them all, where a list
// would cost a wrapper and a copy per string. The page's invoke object refused names and values
// holding a line break, so each line is what it wrote.
bool take_headers(JSCValue* text, GVariantBuilder* out) {
  if (!jsc_value_is_string(text)) return false;
  vt::platform::GCharPtr all(jsc_value_to_string(text));
  return all && channel::read_headers(all.get(), [&](std::string_view name, std::string_view value) {
    g_variant_builder_add(out, "{ss}", std::string(name).c_str(), std::string(value).c_str());
  });
}

// The entry point's own data: the page and the document generation it was given to.
struct Entry {
  guint64 page_id = 0;
  guint64 generation = 0;
};

// A raw body sent while it is copied (see kStreamMin): the arena and the progress socket, ready
// to go with the message; fill() then copies the body part by part after the message left.
struct Stream {
  UniqueFd arena;
  UniqueFd progress;  // our end
  UniqueFd theirs;    // the shell's end, given with the message

  static vt::Result<Stream> open(std::size_t size) {
    Stream s;
    s.arena = vt::arena::new_arena();
    if (!s.arena) return vt::arena::sys_error("memfd_create", errno);
    if (ftruncate(s.arena.get(), static_cast<off_t>(size)) != 0) return vt::arena::sys_error("sizing an arena", errno);
    if (fcntl(s.arena.get(), F_ADD_SEALS, static_cast<int>(vt::arena::kFixedSize)) != 0)
      return vt::arena::sys_error("sealing an arena", errno);
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
      return vt::arena::sys_error("socketpair", errno);
    s.progress = UniqueFd(ends[0]);
    s.theirs = UniqueFd(ends[1]);
    return s;
  }

  // Copies the body in, telling the shell how far the front is filled. Fresh pages cost a fault
  // each, so several threads copy at once, each taking the next part; this thread tells the
  // shell whenever the filled front moved. Stops early when the shell has gone; it then has its
  // answer already.
  void fill(const void* data, std::size_t size) {
    vt::Mapping pages = vt::Mapping::of(arena.get(), size, PROT_READ | PROT_WRITE, MAP_SHARED);
    if (!pages) return;  // the shell sees the socket close short and fails the call
    auto* to = static_cast<std::uint8_t*>(pages.data());
    const auto* from = static_cast<const std::uint8_t*>(data);
    const std::size_t part = vt::fast::kStreamPart, parts = (size + part - 1) / part;
    std::unique_ptr<std::atomic<bool>[]> filled(new std::atomic<bool>[parts]());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> gone{false};
    auto copy_one = [&]() {
      if (gone) return false;
      const std::size_t i = next.fetch_add(1);
      if (i >= parts) return false;
      const std::size_t begin = i * part, end = std::min(size, begin + part);
      std::memcpy(to + begin, from + begin, end - begin);
      filled[i].store(true, std::memory_order_release);
      return true;
    };
    std::vector<std::thread> helpers;
    for (std::size_t k = 1; k < vt::fill_threads(size); ++k) {
      try {
        helpers.emplace_back([&] { while (copy_one()) {} });
      } catch (const std::system_error&) {
        break;  // fewer helpers; this thread copies what is left
      }
    }
    std::size_t front = 0;
    auto tell = [&] {
      const std::size_t was = front;
      while (front < parts && filled[front].load(std::memory_order_acquire)) ++front;
      if (front == was) return;
      const auto count = static_cast<std::uint64_t>(std::min(size, front * part));
      unsigned char bytes[8];
      for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(count >> (8 * i));
      ssize_t sent;
      do sent = send(progress.get(), bytes, sizeof bytes, MSG_NOSIGNAL);
      while (sent < 0 && errno == EINTR);
      if (sent != static_cast<ssize_t>(sizeof bytes)) gone = true;
    };
    while (copy_one()) tell();
    for (std::thread& t : helpers) t.join();
    if (!gone) tell();
    pages.reset();
    // Filled: nobody may change it any more.
    if (!gone && front == parts)
      (void)fcntl(arena.get(), F_ADD_SEALS, static_cast<int>(vt::arena::kReadOnly | F_SEAL_SEAL));
  }
};

// send(key, command, raw, body, headers, callback[, lane]): the callback later receives the
// answer's kind (0 JSON text, 1 bytes, 2 error text) and its bytes as an ArrayBuffer; or kind 3
// with a frame's head and its body as two ArrayBuffers. With lane, a small invoke may take the
// page's channel (send_on_lane).
void entry_send(GPtrArray* args, gpointer data) {
  auto* entry = static_cast<Entry*>(data);
  // Checked again at every call: the page may have navigated since the entry point was given.
  JSCContext* ctx = current_document(entry->page_id, entry->generation);
  if (!ctx) {
    if (JSCContext* caller = jsc_context_get_current())
      jsc_context_throw(caller, "not_allowed: this document cannot call the shell");
    return;
  }
  if (send_on_lane(entry->page_id, entry->generation, args)) return;
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, entry->page_id);
  auto arg = [&](guint i) { return static_cast<JSCValue*>(g_ptr_array_index(args, i)); };
  Body body;
  GVariantBuilder headers;
  g_variant_builder_init(&headers, G_VARIANT_TYPE("a{ss}"));
  if ((args->len != 6 && args->len != 7) || !jsc_value_is_string(arg(0)) || !jsc_value_is_string(arg(1)) ||
      !jsc_value_is_boolean(arg(2)) || !take_body(arg(3), &body) || !take_headers(arg(4), &headers) ||
      !jsc_value_is_function(arg(5))) {
    g_variant_builder_clear(&headers);
    jsc_context_throw(ctx, "invalid_args: send(key, command, raw, body, headers, callback[, lane])");
    return;
  }
  char* key = jsc_value_to_string(arg(0));
  char* command = jsc_value_to_string(arg(1));
  bool raw = jsc_value_to_boolean(arg(2));
  Ref<GUnixFDList> fds;
  GVariant* inline_bytes = nullptr;
  guint64 arena_length = 0;
  std::string failure;
  std::optional<Stream> stream;
  if (raw && body.size >= vt::fast::kStreamMin && body.size <= vt::arena::kMaxLength) {
    auto opened = Stream::open(body.size);
    if (opened) {
      fds.reset(g_unix_fd_list_new());
      if (g_unix_fd_list_append(fds.get(), opened->arena.get(), nullptr) < 0 ||
          g_unix_fd_list_append(fds.get(), opened->theirs.get(), nullptr) < 0)
        failure = "error: the body could not be passed";
      opened->theirs.reset();  // the list holds its own copy
      arena_length = body.size;
      stream = std::move(*opened);
    } else {
      failure = opened.error();
    }
    inline_bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
  } else if (body.size <= vt::fast::kInlineMax) {
    inline_bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, body.size ? body.data : "", body.size, 1);
  } else {
    auto arena = vt::arena::sealed_copy(body.data, body.size, vt::arena::kReadOnly | F_SEAL_SEAL);
    if (arena) {
      fds.reset(g_unix_fd_list_new());
      if (g_unix_fd_list_append(fds.get(), arena->get(), nullptr) < 0) failure = "error: the body could not be passed";
      arena_length = body.size;
    } else {
      failure = arena.error();
    }
    inline_bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
  }
  const guint64 number = g_next_number++;
  GVariant* params = g_variant_new("(ss@a{ss}b@aytt)", key, command, g_variant_builder_end(&headers), raw,
                                   inline_bytes, arena_length, number);
  g_free(key);
  g_free(command);
  auto pending = std::make_unique<Pending>();
  pending->page_id = entry->page_id;
  pending->generation = entry->generation;
  pending->number = number;
  pending->callback.reset(JSC_VALUE(g_object_ref(arg(5))));
  if (!failure.empty()) {
    VariantPtr unused(g_variant_ref_sink(params));
    deliver_error(pending->callback.get(), failure);
    return;
  }
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(vt::fast::kInvoke, params, fds.get());
  g_pending[number] = pending.get();
  webkit_web_page_send_message_to_view(page, message, nullptr, on_answer, pending.release());
  // The message is on its way; the shell starts on the first part while the rest is copied.
  if (stream) stream->fill(body.data, body.size);
}

// Gives the document of the page's main frame the entry point, once per document.
void give_entry(guint64 id) {
  auto it = g_pages.find(id);
  if (it == g_pages.end() || it->second->entry_given) return;
  JSCContext* ctx = current_document(id, it->second->generation);
  if (!ctx) return;
  it->second->entry_given = true;
  Ref<JSCValue> object(jsc_value_new_object(ctx, nullptr, nullptr));
  Ref<JSCValue> send(jsc_value_new_function_variadic(
      ctx, "send", G_CALLBACK(entry_send), new Entry{id, it->second->generation},
      [](gpointer p) { delete static_cast<Entry*>(p); }, G_TYPE_NONE));
  jsc_value_object_define_property_data(object.get(), "send", static_cast<JSCValuePropertyFlags>(0), send.get());
  // Configurable, so that the invoke object can take it out of the page's sight.
  Ref<JSCValue> global(jsc_context_get_global_object(ctx));
  jsc_value_object_define_property_data(global.get(), vt::fast::kEntryName, JSC_VALUE_PROPERTY_CONFIGURABLE,
                                        object.get());
}

void on_window_object_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  guint64 id = webkit_web_page_get_id(page);
  auto it = g_pages.find(id);
  if (it == g_pages.end()) return;
  PageState& state = *it->second;
  state.generation = ++state.last_generation;
  state.entry_given = false;
  g_weak_ref_set(&state.main_frame, frame);
  state.on_site = vt::fast::on_origin(webkit_frame_get_uri(frame), g_origin);
  if (state.context) g_object_unref(state.context);
  state.context = webkit_frame_get_js_context(frame);
  mark_document(frame, state.generation, state.on_site);
  give_entry(id);
}

void on_hello_answer(GObject* source, GAsyncResult* result, gpointer data) {
  guint64 id = GPOINTER_TO_SIZE(data);
  Ref<WebKitUserMessage> reply(webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr));
  auto it = g_pages.find(id);
  if (!reply || it == g_pages.end()) return;
  GVariant* params = webkit_user_message_get_parameters(reply.get());
  if (g_strcmp0(webkit_user_message_get_name(reply.get()), vt::fast::kHello) != 0 || !params ||
      !g_variant_is_of_type(params, G_VARIANT_TYPE(vt::fast::kHelloType)))
    return;
  gboolean enabled = FALSE;
  g_variant_get(params, "(b)", &enabled);
  it->second->enabled = enabled;
  if (enabled) take_channel(id, reply.get());
  // The first document may have started before the answer came.
  if (enabled) give_entry(id);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  guint64 id = webkit_web_page_get_id(page);
  g_pages[id] = std::make_unique<PageState>();
  vt::fast::guard_main_frame(page, g_origin);
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
  g_object_weak_ref(
      G_OBJECT(page),
      [](gpointer data, GObject*) {
        g_pages.erase(GPOINTER_TO_SIZE(data));
        drop_channel(GPOINTER_TO_SIZE(data));
      },
      GSIZE_TO_POINTER(id));
  WebKitUserMessage* hello = webkit_user_message_new(vt::fast::kHello, nullptr);
  webkit_web_page_send_message_to_view(page, hello, nullptr, on_hello_answer, GSIZE_TO_POINTER(id));
}

}  // namespace

JSCContext* current_document(guint64 page_id, guint64 generation) {
  PageState* state = current_state(page_id);
  if (!state || !state->enabled || state->generation != generation) return nullptr;
  Ref<WebKitFrame> main(static_cast<WebKitFrame*>(g_weak_ref_get(&state->main_frame)));
  if (!main || !webkit_frame_is_main_frame(main.get()) || !state->on_site) return nullptr;
  return state->context;
}

void deliver_bytes(JSCValue* callback, Kind kind, std::string_view bytes) {
  std::string why;
  Ref<JSCValue> buffer = copied_buffer(jsc_value_get_context(callback), bytes, &why);
  if (!buffer) return deliver_error(callback, why.empty() ? kNoAnswerText : why);
  deliver(callback, kind, buffer.get());
}

void deliver_error(JSCValue* callback, const std::string& text) {
  std::string ignored;
  Ref<JSCValue> buffer = copied_buffer(jsc_value_get_context(callback), text, &ignored);
  if (buffer) deliver(callback, Kind::Error, buffer.get());
}

void call_page_function(guint64 page_id, const char* name, const char* args_json, PageCallAnswer* answer,
                        const std::function<void()>& refuse) {
  std::unique_ptr<PageCallAnswer> owned(answer);
  PageState* state = current_state(page_id);
  JSCContext* ctx = state ? current_document(page_id, state->generation) : nullptr;
  if (!ctx) return refuse();
  Ref<JSCValue> global(jsc_context_get_global_object(ctx));
  Ref<JSCValue> fn(jsc_value_object_get_property(global.get(), name));
  Ref<JSCValue> args(jsc_value_new_from_json(ctx, args_json));
  if (jsc_context_get_exception(ctx) || !fn || !jsc_value_is_function(fn.get()) || !args ||
      !jsc_value_is_array(args.get())) {
    jsc_context_clear_exception(ctx);
    return refuse();
  }
  Ref<JSCValue> length_value(jsc_value_object_get_property(args.get(), "length"));
  const guint count = static_cast<guint>(std::max(0, jsc_value_to_int32(length_value.get())));
  std::vector<Ref<JSCValue>> held;
  std::vector<JSCValue*> params_out;
  for (guint i = 0; i < count; ++i) {
    held.emplace_back(jsc_value_object_get_property_at_index(args.get(), i));
    params_out.push_back(held.back().get());
  }
  answer->page_id = page_id;
  answer->generation = state->generation;
  Ref<JSCValue> answer_fn(jsc_value_new_function_variadic(ctx, nullptr, G_CALLBACK(page_call_answered), owned.release(),
                                                          [](gpointer p) { drop_page_call(static_cast<PageCallAnswer*>(p)); },
                                                          G_TYPE_NONE));
  params_out.push_back(answer_fn.get());
  Ref<JSCValue> ignored(jsc_value_function_callv(fn.get(), static_cast<guint>(params_out.size()), params_out.data()));
  // Whatever the function throws stays in the page, as it would for a script the shell ran.
  jsc_context_clear_exception(ctx);
}

void deliver_answer(JSCContext* ctx, GVariant* params, GUnixFDList* fds, Pending& pending) {
  Kind kind = Kind::Error;
  std::string why;
  Ref<JSCValue> body;
  Ref<JSCValue> buffer = answer_buffer(ctx, params, fds, pending, &kind, &body, &why);
  if (!buffer) return deliver_error(pending.callback.get(), why.empty() ? kNoAnswerText : why);
  deliver(pending.callback.get(), kind, buffer.get(), body.get());
}

bool take_body(JSCValue* value, Body* body) {
  if (jsc_value_is_typed_array(value)) {
    gsize elements = 0;
    body->data = jsc_value_typed_array_get_data(value, &elements);
    body->size = jsc_value_typed_array_get_size(value);
    return true;
  }
  if (jsc_value_is_array_buffer(value)) {
    gsize size = 0;
    body->data = jsc_value_array_buffer_get_data(value, &size);
    body->size = size;
    return true;
  }
  if (jsc_value_is_string(value)) {
    body->text = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    body->data = body->text ? g_bytes_get_data(body->text, &size) : nullptr;
    body->size = size;
    return body->text != nullptr;
  }
  return false;
}

}  // namespace vt::fast::ext

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                              const GVariant* user_data) {
  using namespace vt::fast::ext;
  auto* data = const_cast<GVariant*>(user_data);
  if (!data || !g_variant_is_of_type(data, G_VARIANT_TYPE(vt::fast::kInitType))) return;
  const char* origin = nullptr;
  g_variant_get(data, "(&s)", &origin);
  g_origin = origin ? origin : "";
  if (g_origin.empty()) return;
  g_extension = extension;
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
