#include "platform/webext/page_channel_ext.h"

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "platform/gobject_ptr.h"
#include "platform/webext/channel_frames.h"
#include "platform/webext/extension.h"

namespace vt::fast::ext {
namespace {

namespace channel = vt::fast::channel;

constexpr const char* kChannelClosedText = "error: the page's channel closed";
// What may wait for a channel's socket: one frame of the largest size. More than that is a shell
// that stopped reading.
constexpr std::size_t kChannelOutMax = channel::kHeader + channel::kFrameMax;

// A page's channel, and the watches on it; each channel has a serial of its own, so that an
// answer never goes to a later one.
struct ChannelEnd {
  UniqueFd fd;
  guint64 serial = 0;
  guint read_watch = 0;
  channel::Reader reader;
  // What the socket did not take yet, and the watch that sends it once the socket is writable:
  // the main thread never waits for the shell.
  channel::Outbox out;
  guint write_watch = 0;
  std::size_t owed = 0;  // bytes of the page's invokes on the channel not answered yet
  ChannelEnd() = default;
  ChannelEnd(const ChannelEnd&) = delete;
  ChannelEnd& operator=(const ChannelEnd&) = delete;
  ~ChannelEnd() {
    if (read_watch) g_source_remove(read_watch);
    if (write_watch) g_source_remove(write_watch);
  }
};
// By page; a page keeps its entry after the channel closed, without a descriptor.
std::map<guint64, std::unique_ptr<ChannelEnd>> g_channels;
guint64 g_next_serial = 1;

// The channel of that page when it is still the open one of that serial.
ChannelEnd* open_channel(guint64 page_id, guint64 serial) {
  auto it = g_channels.find(page_id);
  if (it == g_channels.end() || !it->second->fd || it->second->serial != serial) return nullptr;
  return it->second.get();
}

// Invokes sent on a page's channel, waiting for their reply there, by id; each is owned here,
// and ends with an error when its channel closes first.
struct LanePending {
  std::unique_ptr<Pending> pending;
  guint64 serial = 0;
  std::size_t size = 0;  // of its frame
};
std::map<guint64, LanePending> g_lane_pending;
guint64 g_next_lane_id = 1;

// Takes the invoke of that id waiting on a channel of that page (of that serial, unless 0);
// its bytes are no longer owed.
std::unique_ptr<Pending> take_lane(guint64 id, guint64 page_id, guint64 serial) {
  auto it = g_lane_pending.find(id);
  if (it == g_lane_pending.end() || it->second.pending->page_id != page_id ||
      (serial != 0 && it->second.serial != serial))
    return nullptr;
  if (ChannelEnd* end = open_channel(page_id, it->second.serial)) end->owed -= std::min(end->owed, it->second.size);
  std::unique_ptr<Pending> pending = std::move(it->second.pending);
  g_lane_pending.erase(it);
  return pending;
}

// Fails the invokes still waiting on the channel of that serial, from the main loop: a close
// may come from inside a call of the page's.
void fail_lane(guint64 serial) {
  auto* failed = new std::vector<std::unique_ptr<Pending>>();
  for (auto it = g_lane_pending.begin(); it != g_lane_pending.end();) {
    if (it->second.serial != serial) {
      ++it;
      continue;
    }
    failed->push_back(std::move(it->second.pending));
    it = g_lane_pending.erase(it);
  }
  if (failed->empty()) {
    delete failed;
    return;
  }
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer p) -> gboolean {
        for (auto& pending : *static_cast<std::vector<std::unique_ptr<Pending>>*>(p))
          if (current_document(pending->page_id, pending->generation))
            deliver_error(pending->callback.get(), kChannelClosedText);
        return G_SOURCE_REMOVE;
      },
      failed, [](gpointer p) { delete static_cast<std::vector<std::unique_ptr<Pending>>*>(p); });
}

// Closes the channel; the invokes waiting on it fail. Watches that end by their own return are
// cleared by their callers first.
void close_channel(ChannelEnd& end) {
  if (end.read_watch) g_source_remove(end.read_watch);
  if (end.write_watch) g_source_remove(end.write_watch);
  end.read_watch = end.write_watch = 0;
  if (end.fd) {
    g_log("vt-fast", G_LOG_LEVEL_DEBUG, "the page's channel closed");
    fail_lane(end.serial);
  }
  end.fd.reset();
  end.reader = channel::Reader{};
  end.out.clear();
  end.owed = 0;
}

// Sends what waits for the page's channel as its socket takes it.
gboolean on_channel_writable(gint, GIOCondition, gpointer data) {
  auto it = g_channels.find(GPOINTER_TO_SIZE(data));
  if (it == g_channels.end()) return G_SOURCE_REMOVE;
  ChannelEnd& end = *it->second;
  const bool sent = end.fd && end.out.flush(end.fd.get());
  if (sent && !end.out.empty()) return G_SOURCE_CONTINUE;
  end.write_watch = 0;  // removed by the return below
  if (!sent) close_channel(end);
  return G_SOURCE_REMOVE;
}

// Writes a frame on the page's channel when it is still the one of that serial, without ever
// waiting: what the socket does not take waits for it to be writable. A shell that leaves more
// than kChannelOutMax unread loses the channel.
void channel_send(guint64 page_id, guint64 serial, std::string_view frame) {
  ChannelEnd* end = open_channel(page_id, serial);
  if (!end) return;
  if (end->out.put(end->fd.get(), frame, kChannelOutMax) != channel::Outbox::Put::Taken) return close_channel(*end);
  if (!end->out.empty() && !end->write_watch)
    end->write_watch = g_unix_fd_add(end->fd.get(), static_cast<GIOCondition>(G_IO_OUT | G_IO_HUP | G_IO_ERR),
                                     on_channel_writable, GSIZE_TO_POINTER(page_id));
}

void channel_send(guint64 page_id, guint64 serial, channel::Type type, guint64 id, std::string_view text = {}) {
  auto frame = channel::encode(type, id, {}, text);
  // An answer too long for a frame is lost as the shell would drop it: the call is gone.
  if (!frame) frame = channel::encode(channel::Type::Gone, id, {}, {});
  channel_send(page_id, serial, *frame);
}

// Hands a reply on the channel to the invoke that waits for it, when its document is still
// the current one; a reply for no such invoke is dropped.
void take_reply(guint64 page_id, guint64 serial, channel::Frame& frame) {
  std::unique_ptr<Pending> pending = take_lane(frame.id, page_id, serial);
  if (!pending || !current_document(pending->page_id, pending->generation)) return;
  deliver_bytes(pending->callback.get(), static_cast<Kind>(frame.kind), frame.text);
}

// Reads what the shell wrote on a page's channel and makes each call in it. The channel closes
// at its end, or at a frame the shell would never write.
gboolean on_channel_readable(gint, GIOCondition, gpointer data) {
  const guint64 page_id = GPOINTER_TO_SIZE(data);
  auto it = g_channels.find(page_id);
  if (it == g_channels.end()) return G_SOURCE_REMOVE;
  ChannelEnd& end = *it->second;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = recv(end.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      end.read_watch = 0;  // removed by the return below
      close_channel(end);
      return G_SOURCE_REMOVE;
    }
    end.reader.feed(buffer, static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < sizeof buffer) break;
  }
  const guint64 serial = end.serial;
  for (;;) {
    channel::Frame frame;
    // The channel may close while the page's function runs; look it up again each time.
    ChannelEnd* again = open_channel(page_id, serial);
    if (!again) return G_SOURCE_REMOVE;
    const auto step = again->reader.next(frame);
    if (step == channel::Reader::Step::More) return G_SOURCE_CONTINUE;
    const bool reply = frame.type == channel::Type::Reply && frame.kind <= static_cast<std::uint8_t>(Kind::Error);
    if (step == channel::Reader::Step::Broken || (frame.type != channel::Type::Call && !reply)) {
      again->read_watch = 0;
      close_channel(*again);
      return G_SOURCE_REMOVE;
    }
    if (reply) {
      take_reply(page_id, serial, frame);
      continue;
    }
    auto* answer = new PageCallAnswer;
    answer->channel_serial = serial;
    answer->call_id = frame.id;
    const guint64 id = frame.id;
    call_page_function(page_id, frame.name.c_str(), frame.text.c_str(), answer, [page_id, serial, id] {
      channel_send(page_id, serial, channel::Type::NotTaken, id);
    });
  }
}

}  // namespace

void take_channel(guint64 page_id, WebKitUserMessage* reply) {
  GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
  if (!fds || g_unix_fd_list_get_length(fds) != 1) return;
  UniqueFd fd(g_unix_fd_list_get(fds, 0, nullptr));
  if (!fd) return;
  auto& end = g_channels[page_id];
  if (end)
    close_channel(*end);
  else
    end = std::make_unique<ChannelEnd>();
  end->fd = std::move(fd);
  end->serial = g_next_serial++;
  end->read_watch = g_unix_fd_add(end->fd.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                  on_channel_readable, GSIZE_TO_POINTER(page_id));
}

void drop_channel(guint64 page_id) {
  auto it = g_channels.find(page_id);
  if (it == g_channels.end()) return;
  close_channel(*it->second);
  g_channels.erase(it);
}

bool send_on_lane(guint64 page_id, guint64 generation, GPtrArray* args) {
  auto arg = [&](guint i) { return static_cast<JSCValue*>(g_ptr_array_index(args, i)); };
  if (args->len != 7 || !jsc_value_is_boolean(arg(6)) || !jsc_value_to_boolean(arg(6))) return false;
  auto it = g_channels.find(page_id);
  if (it == g_channels.end() || !it->second->fd) return false;
  ChannelEnd& end = *it->second;
  Body body;
  if (!jsc_value_is_string(arg(0)) || !jsc_value_is_string(arg(1)) || !jsc_value_is_boolean(arg(2)) ||
      !take_body(arg(3), &body) || !jsc_value_is_string(arg(4)) || !jsc_value_is_function(arg(5)) ||
      body.size > channel::kInvokeBodyMax)
    return false;
  vt::platform::GCharPtr key(jsc_value_to_string(arg(0)));
  vt::platform::GCharPtr command(jsc_value_to_string(arg(1)));
  vt::platform::GCharPtr headers(jsc_value_to_string(arg(4)));
  const guint64 id = g_next_lane_id++;
  auto frame = channel::encode_invoke(id, key.get(), command.get(), headers.get(), jsc_value_to_boolean(arg(2)),
                                      std::string_view(static_cast<const char*>(body.data), body.data ? body.size : 0));
  if (!frame) return false;
  if (end.owed + frame->size() > channel::kInvokesOwedMax) {
    // A page that sends without taking its answers: the invokes waiting fail, and this one and
    // the next take messages.
    g_log("vt-fast", G_LOG_LEVEL_DEBUG, "%zu bytes of invokes unanswered on the page's channel", end.owed);
    close_channel(end);
    return false;
  }
  auto pending = std::make_unique<Pending>();
  pending->page_id = page_id;
  pending->generation = generation;
  pending->callback.reset(JSC_VALUE(g_object_ref(arg(5))));
  end.owed += frame->size();
  g_lane_pending[id] = LanePending{std::move(pending), end.serial, frame->size()};
  // A channel that fails here closes, and the invoke ends with it.
  channel_send(page_id, end.serial, *frame);
  return true;
}

// It waits under the id the message names, for this very page.
void on_lane_answer(WebKitWebPage* page, WebKitUserMessage* message) {
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(kLaneAnswerType))) return;
  guint64 id = 0;
  GVariant* answer = nullptr;
  g_variant_get(params, "(t@(yayt))", &id, &answer);
  std::unique_ptr<GVariant, decltype(&g_variant_unref)> held(answer, g_variant_unref);
  std::unique_ptr<Pending> pending = take_lane(id, webkit_web_page_get_id(page), 0);
  if (!pending || !current_document(pending->page_id, pending->generation)) return;
  deliver_answer(jsc_value_get_context(pending->callback.get()), answer, webkit_user_message_get_fd_list(message),
                 *pending);
}

void answer_on_channel(guint64 page_id, guint64 serial, guint64 call_id, std::optional<std::string_view> text) {
  if (text) return channel_send(page_id, serial, channel::Type::Answered, call_id, *text);
  channel_send(page_id, serial, channel::Type::Gone, call_id);
}

}  // namespace vt::fast::ext
