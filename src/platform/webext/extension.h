#pragma once
// What the extension's two routes to the shell share (messages, fast_bytes_ext.cpp; the page's
// channel, page_channel_ext.cpp): which document may call the shell, the invokes waiting for an
// answer, how an answer reaches the page, and calls of the page's functions. Internal to the
// extension module.
#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/webext/protocol.h"

namespace vt::fast::ext {

template <class T>
struct Unref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using Ref = std::unique_ptr<T, Unref<T>>;

inline constexpr const char* kNoAnswerText = "error: the shell did not answer";

// The context of the page's main-frame document of that generation, when the shell lets the
// page call it and that document came from the shell's origin; else nullptr.
JSCContext* current_document(guint64 page_id, guint64 generation);

// One invoke waiting for the shell's answer.
struct Pending {
  guint64 page_id = 0;
  guint64 generation = 0;
  guint64 number = 0;  // the invoke's number, which the shell's size-ahead message names
  Ref<JSCValue> callback;
  // Room made for a byte answer whose length the shell told ahead: a typed array whose pages
  // were faulted in while the shell still read the bytes. For a frame, room for its body alone,
  // which follows a head of `room_head` bytes.
  Ref<JSCValue> room;
  void* room_data = nullptr;
  std::size_t room_size = 0;
  std::size_t room_head = 0;
};

// Hands an answer of that kind, its bytes copied into an ArrayBuffer, to the invoke's callback;
// an error when the page cannot hold them.
void deliver_bytes(JSCValue* callback, Kind kind, std::string_view bytes);
void deliver_error(JSCValue* callback, const std::string& text);
// Hands an answer (kAnswerType parameters and the message's descriptors) to the invoke's callback.
void deliver_answer(JSCContext* ctx, GVariant* params, GUnixFDList* fds, Pending& pending);

// A call of the page's function waiting for its answer; owned by the answer function. It came
// as a message (answered by its reply) or on the page's channel (answered there by its id).
struct PageCallAnswer {
  guint64 page_id = 0;
  guint64 generation = 0;
  Ref<WebKitUserMessage> message;  // released once answered
  guint64 channel_serial = 0;      // 0: not on the channel
  guint64 call_id = 0;
  bool open = true;                // until answered or dropped
};

// Calls window[name](...args, answer) in the page's current main-frame document, when the shell
// lets it call the shell and it is on the shell's origin; no script is compiled for it.
// `answer` is the call's answer, given to the function; `refuse` says the call was not made.
// The same checks whichever way the call came.
void call_page_function(guint64 page_id, const char* name, const char* args_json, PageCallAnswer* answer,
                        const std::function<void()>& refuse);

// The bytes of a body argument: a typed array, an ArrayBuffer, or a string (as UTF-8).
struct Body {
  const void* data = nullptr;
  std::size_t size = 0;
  GBytes* text = nullptr;  // owned, for a string
  Body() = default;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;
  ~Body() {
    if (text) g_bytes_unref(text);
  }
};
bool take_body(JSCValue* value, Body* body);

}  // namespace vt::fast::ext
