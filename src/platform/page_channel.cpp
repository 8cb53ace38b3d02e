#include "platform/page_channel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/own_threads.h"
#include "common/text.h"
#include "platform/invoke_body.h"

namespace vt::platform {

namespace channel = fast::channel;

namespace {
// Every channel's thread, and the channels still open, for the exit step.
struct ChannelThreads {
  std::mutex mu;
  std::vector<std::weak_ptr<PageChannel>> open;
  OwnThreads threads{"vt-channel"};
};
ChannelThreads& channel_threads() {
  static ChannelThreads* all = new ChannelThreads;
  return *all;
}
}  // namespace

std::shared_ptr<PageChannel> PageChannel::open(UniqueFd socket, std::string window, Lane lane) {
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!socket || !wake) return nullptr;
  std::shared_ptr<PageChannel> ch(
      new PageChannel(std::move(socket), std::move(wake), std::move(window), std::move(lane)));
  ChannelThreads& all = channel_threads();
  {
    std::lock_guard lock(all.mu);
    std::erase_if(all.open, [](const std::weak_ptr<PageChannel>& w) { return w.expired(); });
    all.open.push_back(ch);
  }
  // The thread keeps the channel until it ends, which a close or the page's end brings.
  if (!all.threads.start([ch] { ch->run(); })) return nullptr;
  return ch;
}

void stop_page_channels() {
  ChannelThreads& all = channel_threads();
  std::vector<std::weak_ptr<PageChannel>> open;
  {
    std::lock_guard lock(all.mu);
    open.swap(all.open);
  }
  for (auto& w : open)
    if (auto ch = w.lock()) ch->close();
  all.threads.stop();
}

PageChannel::PageChannel(UniqueFd socket, UniqueFd wake, std::string window, Lane lane)
    : socket_(std::move(socket)), wake_(std::move(wake)), window_(std::move(window)), lane_(std::move(lane)) {}

PageChannel::~PageChannel() = default;

void PageChannel::wake() {
  const std::uint64_t one = 1;
  ssize_t n;
  do n = ::write(wake_.get(), &one, sizeof one);
  while (n < 0 && errno == EINTR);
}

bool PageChannel::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void PageChannel::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  wake();
}

// The one way out for a frame: under `lock`, it queues behind what waits and leaves as far as
// the socket takes it now; the channel's thread sends the rest. Past `limit` it is refused, and
// the channel closes too when `close_when_over`; a socket that fails closes it. `taken` runs
// under the lock once the frame is on its way, before any answer to it can be read. Releases
// `lock`; false when the frame does not leave.
bool PageChannel::put(std::unique_lock<std::mutex> lock, std::string_view frame, std::size_t limit,
                      bool close_when_over, const std::function<void()>& taken) {
  if (closed_) return false;
  const auto outcome = out_.put(socket_.get(), frame, limit);
  const bool sent = outcome == channel::Outbox::Put::Taken;
  if (sent && taken) taken();
  if (outcome == channel::Outbox::Put::Failed || (outcome == channel::Outbox::Put::Over && close_when_over)) {
    closed_ = true;
    out_.clear();
  }
  const bool tell_thread = closed_ || !out_.empty();
  lock.unlock();
  if (tell_thread) wake();
  return sent;
}

bool PageChannel::call(const PageCall& call, std::function<void(PageAnswer)> done) {
  if (!answerable_.load()) return false;
  std::unique_lock lock(mu_);
  if (closed_) return false;
  const std::uint64_t id = ++next_id_;
  auto frame = channel::encode(channel::Type::Call, id, call.hook, call.args_json);
  if (!frame) return false;
  // A call past the queue's limit takes the other route; one whose socket failed too, while the
  // rest end with the channel.
  return put(std::move(lock), *frame, kQueueMax, false, [&] { waiting_.emplace(id, std::move(done)); });
}

void PageChannel::take(channel::Frame& frame) {
  std::function<void(PageAnswer)> done;
  {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(frame.id);
    if (it == waiting_.end()) return;  // answered already, or never asked
    done = std::move(it->second);
    waiting_.erase(it);
  }
  PageAnswer answer;
  switch (frame.type) {
    case channel::Type::Answered:
      // Taken only while the window may call the shell from the shell's origin.
      if (answerable_.load()) {
        answer.kind = PageAnswer::Kind::Answered;
        answer.text = std::move(frame.text);
        answer.window = window_;
      }
      break;
    case channel::Type::NotTaken: answer.kind = PageAnswer::Kind::NotTaken; break;
    default: break;  // Gone
  }
  done(std::move(answer));
}

// An invoke the page sent on the channel: the checks of one that comes as a message, then the
// same handler, here on the channel's thread. Only commands that never wait may come this way;
// the handler refuses the others.
void PageChannel::serve(channel::Frame& frame) {
  const std::uint64_t id = frame.id;
  auto refuse = [&](std::string text) { reply(id, InvokeReply::error(std::move(text))); };
  if (!answerable_.load()) return refuse("not_allowed: this window cannot call the shell");
  if (frame.key != lane_.key) return refuse("not_allowed: wrong invoke key");
  if (frame.text.size() > channel::kInvokeBodyMax) return refuse("invalid: malformed invoke message");
  const BodyLimit limit = lane_.limits ? lane_.limits(frame.name, frame.raw) : default_body_limit();
  if (frame.text.size() > limit.max) return refuse(limit.refusal);
  Invoke inv;
  inv.command = std::move(frame.name);
  inv.window = window_;
  inv.raw = frame.raw;
  inv.lane = true;
  const bool listed = channel::read_headers(frame.headers, [&](std::string_view name, std::string_view value) {
    std::string lower = text::ascii_lower(name);
    if (command_header(lower)) inv.headers[std::move(lower)] = std::string(value);
  });
  if (!listed) return refuse("invalid: malformed invoke message");
  const auto* p = reinterpret_cast<const std::uint8_t*>(frame.text.data());
  inv.body.assign(p, p + frame.text.size());
  if (!lane_.handler) return refuse("error: no handler");
  std::weak_ptr<PageChannel> self = weak_from_this();
  InvokeResponder respond = [self, id](InvokeReply r) {
    if (auto ch = self.lock()) ch->reply(id, std::move(r));
  };
  try {
    lane_.handler(std::move(inv), respond);
  } catch (const std::exception& e) {
    respond(InvokeReply::error(std::string("error: ") + e.what()));
  }
}

// Any thread. A page that leaves its answers unread past kRepliesMax loses the channel.
void PageChannel::reply(std::uint64_t id, InvokeReply r) {
  const auto bytes = r.data();
  if (bytes.size() > channel::kReplyMax && lane_.large) {
    if (closed()) return;
    return lane_.large(id, std::move(r));
  }
  auto frame = channel::encode_reply(id, static_cast<std::uint8_t>(wire_kind(r.kind)),
                                     std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!frame)
    frame = channel::encode_reply(id, static_cast<std::uint8_t>(fast::Kind::Error),
                                  "too_large: the answer does not fit the page's channel");
  put(std::unique_lock(mu_), *frame, 2 * kRepliesMax, true);
}

// Handles the whole frames read so far while the page takes its answers; false at a frame no
// page sends (a call or a reply), after which nothing is trusted.
bool PageChannel::take_frames(channel::Reader& reader) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (out_.size() >= kRepliesMax) return true;
    }
    channel::Frame frame;
    const auto step = reader.next(frame);
    if (step == channel::Reader::Step::More) return true;
    if (step == channel::Reader::Step::Broken) return false;
    if (frame.type == channel::Type::Call || frame.type == channel::Type::Reply) return false;
    if (frame.type == channel::Type::Invoke)
      serve(frame);
    else
      take(frame);
  }
}

void PageChannel::run() {
  channel::Reader reader;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    if (!take_frames(reader)) break;
    bool sending = false;
    bool reading = true;
    {
      std::lock_guard lock(mu_);
      if (closed_) break;
      sending = !out_.empty();
      // A page that does not take its answers is not read until it does.
      reading = out_.size() < kRepliesMax;
    }
    pollfd fds[2] = {{socket_.get(), static_cast<short>((reading ? POLLIN : 0) | (sending ? POLLOUT : 0)), 0},
                     {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!::read(wake_.get(), &count, sizeof count);
    }
    if (fds[0].revents & POLLOUT) {
      std::lock_guard lock(mu_);
      if (!out_.flush(socket_.get())) break;
    }
    if (!reading) {
      if (fds[0].revents & (POLLHUP | POLLERR)) break;
      continue;
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    // One read a turn: its frames are handled before the next, so a page that floods the
    // channel is held to the pace of its answers.
    ssize_t n;
    do n = ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
    reader.feed(buffer.data(), static_cast<std::size_t>(n));
  }
  std::map<std::uint64_t, std::function<void(PageAnswer)>> left;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    out_.clear();
    left.swap(waiting_);
  }
  // The page sees its end close, whoever still holds this one.
  ::shutdown(socket_.get(), SHUT_RDWR);
  for (auto& [id, done] : left) done(PageAnswer{});
}

namespace {

struct ChannelEntry {
  const void* view = nullptr;
  std::shared_ptr<PageChannel> channel;
};
std::mutex g_channels_mu;
std::map<std::string, ChannelEntry>& channels() {
  static auto* c = new std::map<std::string, ChannelEntry>();
  return *c;
}

}  // namespace

void set_page_channel(const std::string& label, const void* view, std::shared_ptr<PageChannel> channel) {
  std::shared_ptr<PageChannel> old;
  {
    std::lock_guard lock(g_channels_mu);
    auto& entry = channels()[label];
    old = std::exchange(entry.channel, std::move(channel));
    entry.view = view;
  }
  if (old) old->close();
}

void drop_page_channel(const void* view) {
  std::vector<std::shared_ptr<PageChannel>> gone;
  {
    std::lock_guard lock(g_channels_mu);
    auto& all = channels();
    for (auto it = all.begin(); it != all.end();) {
      if (it->second.view == view) {
        gone.push_back(std::move(it->second.channel));
        it = all.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& ch : gone)
    if (ch) ch->close();
}

std::shared_ptr<PageChannel> page_channel_of(const void* view) {
  std::lock_guard lock(g_channels_mu);
  for (auto& [label, entry] : channels())
    if (entry.view == view) return entry.channel;
  return nullptr;
}

bool call_page_channel(const std::string& label, const PageCall& call, std::function<void(PageAnswer)>& done) {
  std::shared_ptr<PageChannel> ch;
  {
    std::lock_guard lock(g_channels_mu);
    auto it = channels().find(label);
    if (it == channels().end()) return false;
    ch = it->second.channel;
  }
  if (!ch) return false;
  // Moved in only when it is sent; a refused call leaves `done` to the caller.
  auto shared = std::make_shared<std::function<void(PageAnswer)>>(std::move(done));
  if (ch->call(call, [shared](PageAnswer a) { (*shared)(std::move(a)); })) return true;
  done = std::move(*shared);
  return false;
}

}  // namespace vt::platform
