#pragma once
// The messages between the shell and its web-process extension. Bytes of any size travel in
// anonymous memfd arenas; small payloads ride inside the message itself.
#include <cstddef>
#include <cstdint>

namespace vt::fast {

// Web process -> shell, once per page: may this page have the entry point? Reply: "(b)", and
// when it may, one fd: the page's end of its direct page-call channel (channel_frames.h).
inline constexpr const char* kHello = "vt-fast.hello";
// Web process -> shell: one invoke. Parameters kInvokeType, and one fd when the body is in an
// arena. Reply: kAnswerType, and one fd when the answer is in an arena.
inline constexpr const char* kInvoke = "vt-fast.invoke";
inline constexpr const char* kAnswer = "vt-fast.answer";

// Shell -> web process, while an invoke is under way: the length of its byte answer, so that
// the page can make room for it before the bytes come. Parameters kSizeAheadType. For an answer
// that is a frame, the length of its head too: the page then gets the head and the body as two
// buffers, the body in the room (made for the body alone).
inline constexpr const char* kSizeAhead = "vt-fast.size-ahead";

// Shell -> web process, without parameters: answered at once with an empty message of the
// same name. The answer leaves only after every message the shell sent to the page before it has
// been taken, so the shell paces what it streams to a page by it. A web process without the
// extension answers it too (as not handled), just as late, so a reply of either kind counts.
inline constexpr const char* kPace = "vt-fast.pace";

// Shell -> web process: call a function that the page's main-frame document keeps on its
// window object, with the given arguments and, last, an answer function (the route while the
// page has no channel up; calls over the channel get the same checks). Parameters
// kPageCallType. Reply: kPageAnswerType; (false, "") when the call was not made (the document
// may not call the shell, or has no such function), else (true, what the page first gave the
// answer function). An answer function dropped unanswered, or a document gone, ends the
// message without a reply.
inline constexpr const char* kPageCall = "vt-fast.page-call";

// Shell -> web process: the answer to an invoke the page sent on its channel (see
// channel_frames.h) that is too long for a frame there: parameters kLaneAnswerType, and one fd
// when the answer is in an arena. Not answered.
inline constexpr const char* kLaneAnswer = "vt-fast.lane-answer";

// key, command, x-vt- headers, raw (else JSON text), inline body, arena length, the
// extension's number for the invoke
inline constexpr const char* kInvokeType = "(ssa{ss}baytt)";
// the invoke's number, the answer's length, the length of its head when it is a frame (else 0)
inline constexpr const char* kSizeAheadType = "(ttt)";
// kind, inline payload, arena length
inline constexpr const char* kAnswerType = "(yayt)";
// the invoke's id on the channel, then the answer as kAnswerType
inline constexpr const char* kLaneAnswerType = "(t(yayt))";
inline constexpr const char* kHelloType = "(b)";
// the function's name on the window object, its arguments as a JSON array
inline constexpr const char* kPageCallType = "(ss)";
// made, the answer
inline constexpr const char* kPageAnswerType = "(bs)";
// The extension's start data: the one origin whose main frame gets the entry point.
inline constexpr const char* kInitType = "(s)";

// Frame is never sent: the extension gives it to the page's callback for a byte answer it
// took apart as a frame's head and body (two buffers).
enum class Kind : std::uint8_t { Json = 0, Bytes = 1, Error = 2, Frame = 3 };

// A payload longer than this goes through an arena; up to this it is inline.
inline constexpr std::size_t kInlineMax = 8192;

// A raw invoke body at least this long is sent while it is being copied: the invoke carries
// two fds, its arena (sealed against resizing, not yet filled) and a stream socket on which the
// extension writes, after each part, the count of bytes filled so far (8 bytes, little-endian),
// closing it at the end. The shell can then write the bytes out while the rest still comes.
inline constexpr std::size_t kStreamMin = std::size_t{4} << 20;
// The parts the extension fills (several at once); a count always ends at a part's end.
inline constexpr std::size_t kStreamPart = std::size_t{1} << 20;

// The name under which the page's invoke object finds the extension's entry point.
inline constexpr const char* kEntryName = "__vtFastBytes";

// File name of the extension module inside its folder.
inline constexpr const char* kModuleName = "libvt-fast-bytes.so";

}  // namespace vt::fast
