#pragma once
// The page's end of its direct channel to the shell (channel_frames.h), handed over with the
// hello's answer: the shell's calls of the page's functions come in and their answers go back,
// and the page's small invokes of commands that never wait go out and their replies come back,
// without WebKit's messages in between. Nothing here waits for the shell: what the socket does
// not take waits, bounded, until it is writable; a shell that stops reading, or a page that
// leaves its invokes unanswered, loses the channel, and its invokes take messages again.
#include <webkit2/webkit-web-extension.h>

#include <optional>
#include <string_view>

namespace vt::fast::ext {

// Takes the channel the shell gave with its hello answer, in place of any earlier one.
void take_channel(guint64 page_id, WebKitUserMessage* reply);
// The page is gone: its channel closes.
void drop_channel(guint64 page_id);

// send()'s arguments (see fast_bytes_ext.cpp's entry_send): sends the invoke on the page's
// channel when it asked to, the channel is up and the body small. False when it takes a message
// instead.
bool send_on_lane(guint64 page_id, guint64 generation, GPtrArray* args);
// The answer to an invoke sent on the channel that came as a message (too long for a frame).
void on_lane_answer(WebKitWebPage* page, WebKitUserMessage* message);

// The answer to a call of the page's function that came on the channel of that serial: the text
// the page gave, or none when it will never answer.
void answer_on_channel(guint64 page_id, guint64 serial, guint64 call_id, std::optional<std::string_view> text);

}  // namespace vt::fast::ext
