#pragma once
// The shell's end of a window's direct page-call channel (see webext/channel_frames.h): calls of
// the page's functions go out from whatever thread makes them, and a thread of the channel's own
// reads the answers, so neither leg waits for the main loop. The main thread keeps what an
// answer needs to be taken: the window still exists, may call the shell, and its view is on the
// shell's origin; while it is not, calls take the other route and answers are not taken.
// The page's invokes that come this way (see Lane) are checked as those that come as messages
// and run on the channel's thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/unique_fd.h"
#include "platform/shell_app.h"
#include "platform/webext/channel_frames.h"
#include "platform/webext/protocol.h"

namespace vt::platform {

// The kind an answer has on its way to the page, whichever way it goes.
inline fast::Kind wire_kind(InvokeReply::Kind kind) {
  switch (kind) {
    case InvokeReply::Kind::Json: return fast::Kind::Json;
    case InvokeReply::Kind::Bytes: return fast::Kind::Bytes;
    case InvokeReply::Kind::Error: break;
  }
  return fast::Kind::Error;
}

// The exit step: closes every channel still open (its waiting calls end as Gone) and joins every
// channel's thread; no channel opens after it.
void stop_page_channels();

class PageChannel : public std::enable_shared_from_this<PageChannel> {
 public:
  // Output queued for a page that does not read, past which calls take the other route.
  static constexpr std::size_t kQueueMax = std::size_t{16} << 20;

  // Output queued for a page that does not read, past which its invokes are no longer read.
  static constexpr std::size_t kRepliesMax = kQueueMax;

  // What the page's invokes on the channel need: the window's invoke key, and the handler and
  // body limits its messages go to. Without a handler each invoke is refused. An answer longer
  // than a Reply may be goes to `large`, from any thread, when set (else in a Reply all the same).
  struct Lane {
    std::string key;
    InvokeHandler handler;
    BodyLimits limits;
    std::function<void(std::uint64_t id, InvokeReply reply)> large;
  };

  // Our end of the socket, for the window `window`; nullptr when its thread cannot start.
  static std::shared_ptr<PageChannel> open(UniqueFd socket, std::string window, Lane lane = {});
  ~PageChannel();
  PageChannel(const PageChannel&) = delete;
  PageChannel& operator=(const PageChannel&) = delete;

  // Any thread. False when the call did not leave (closed, not answerable, too large, a page
  // that stopped reading): the caller takes another route and `done` is not called. Else
  // `done` runs once, on the channel's thread.
  bool call(const PageCall& call, std::function<void(PageAnswer)> done);

  // Main thread: whether the page's answers may be taken now.
  void set_answerable(bool answerable) { answerable_.store(answerable); }
  bool answerable() const { return answerable_.load(); }

  // Any thread: every waiting call ends as Gone, and the page sees the socket close.
  void close();
  bool closed() const;

 private:
  PageChannel(UniqueFd socket, UniqueFd wake, std::string window, Lane lane);
  void run();
  bool put(std::unique_lock<std::mutex> lock, std::string_view frame, std::size_t limit, bool close_when_over,
           const std::function<void()>& taken = {});
  bool take_frames(fast::channel::Reader& reader);
  void take(fast::channel::Frame& frame);
  void serve(fast::channel::Frame& frame);
  void reply(std::uint64_t id, InvokeReply reply);
  void wake();

  const UniqueFd socket_;
  const UniqueFd wake_;  // an eventfd: new output, or close
  const std::string window_;
  const Lane lane_;
  std::atomic<bool> answerable_{false};
  mutable std::mutex mu_;
  bool closed_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::function<void(PageAnswer)>> waiting_;
  fast::channel::Outbox out_;
};

// The channel of each window that has one, by label. Any thread.
void set_page_channel(const std::string& label, const void* view, std::shared_ptr<PageChannel> channel);
// Closes and forgets the channel of that view, if any.
void drop_page_channel(const void* view);
std::shared_ptr<PageChannel> page_channel_of(const void* view);
// Sends the call over the window's channel; false when it has none that took it.
bool call_page_channel(const std::string& label, const PageCall& call, std::function<void(PageAnswer)>& done);

}  // namespace vt::platform
