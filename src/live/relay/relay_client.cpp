/*
 * Keeps a host connected to a relay over one WebSocket and carries its joiners over it as numbered
 * channels. A coroutine repeats connect, hello, link and wait, with growing delays, until the stop
 * signal or a final close code ends it. Within a link, incoming messages become events for the
 * server, while each joiner's output goes through its own pump into a single queue that one writer
 * drains to the socket. Teardown has a fixed order: the pumps end and release their senders, the
 * writer finishes its queue, and then the socket is aborted. The link's state has no locks, so
 * callbacks from elsewhere are posted to the runtime first.
 */
#include "live/relay/relay_client.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/ws_client.h"

namespace vt::live {

namespace asio = boost::asio;
using boost::system::error_code;

std::string relay_hello(std::string_view ticket) {
  std::string out = R"({"t":"host","ticket":")";
  for (char ch : ticket) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
    // characters below.
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      // Six characters of escape and the terminating zero.
      char esc[7];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += ch;
    }
  }
  out += "\"}";
  return out;
}

// Searches for the quoted key with its colon instead of parsing the JSON. A quoted value comes
// back without its quotes; any other runs to the next comma or brace and is trimmed, so {"code":
// 12 } gives 12 for code. Null means that the key is absent or its quoted value never closes; an
// empty string means that nothing follows the colon.
std::optional<std::string> relay_field(std::string_view text, std::string_view key) {
  const std::string needle = "\"" + std::string(key) + "\":";
  auto at = text.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  constexpr std::string_view kSpace = " \t\r\n";
  auto i = text.find_first_not_of(kSpace, at + needle.size());
  if (i == std::string_view::npos) return std::string();
  if (text[i] == '"') {
    auto end = text.find('"', i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(i + 1, end - i - 1));
  }
  auto end = text.find_first_of(",}", i);
  std::string_view value = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
  auto last = value.find_last_not_of(kSpace);
  return std::string(value.substr(0, last == std::string_view::npos ? 0 : last + 1));
}

// One kind byte, the channel in four bytes with the highest first, then the payload: channel 258
// is written as 00 00 01 02. on_binary() reads the same layout.
Bytes relay_binary(std::uint8_t kind, std::uint32_t channel, std::span<const std::uint8_t> payload) {
  Bytes out;
  out.reserve(5 + payload.size());
  out.push_back(kind);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(channel >> shift));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Envelope relay_notice_message(const RelayNoticePairs& pairs) {
  Value::Map body;
  for (const auto& [key, value] : pairs) {
    Value v = std::holds_alternative<std::string>(value) ? Value::text(std::get<std::string>(value))
                                                          : Value::uint(std::get<std::uint64_t>(value));
    body.emplace_back(Value::text(key), std::move(v));
  }
  Envelope e("relay");
  e.b = Value::map(std::move(body));
  return e;
}

void relay_notice(const net::Sender<LiveEvent>& events, const RelayNoticePairs& pairs) {
  events.send(LiveEvent::inject(relay_notice_message(pairs)));
}

namespace {

using WeakIo = std::weak_ptr<asio::io_context>;
using Clock = asio::steady_timer::clock_type;

// The weak pointer keeps pending wakers from holding the runtime alive; once it is gone, fn is
// dropped without being run.
template <class F>
void post_to(const WeakIo& io, F fn) {
  if (auto rt = io.lock()) asio::post(*rt, std::move(fn));
}

// A one-shot event on the runtime: a timer that only `set` ends early.
class Event {
 public:
  explicit Event(const asio::any_io_executor& ex) : timer_(ex) {}
  // cancel() ends only a wait already under way; the flag is what makes later waits return at
  // once.
  void set() {
    set_ = true;
    timer_.cancel();
  }
  bool is_set() const { return set_; }
  // Until set, or until `limit` has passed.
  asio::awaitable<void> wait(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    // Without this test a set() that came before the wait would be lost, and a wait with no limit
    // would not end.
    if (set_) co_return;
    if (limit)
      timer_.expires_after(*limit);
    else
      timer_.expires_at(Clock::time_point::max());
    // A cancelled timer reports an error, which would otherwise be thrown into the coroutine. The
    // caller cannot tell from the return whether the event was set or the limit passed; is_set()
    // tells.
    error_code ignored;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

// One channel's bytes queued for the link and not yet written; once the channel is given up
// for its backlog, what of it still waits is dropped rather than written.
struct ChannelBacklog {
  // Counts whole relay messages, their five header bytes included, from queuing until the write
  // completes or the message is dropped.
  std::size_t waiting = 0;
  bool dropped = false;
};

// Messages without a backlog, such as texts and channel-gone notices, are still written after a
// channel's data has been dropped.
struct RelayOut {
  enum class Kind : std::uint8_t { text, binary, close };
  Kind kind = Kind::binary;
  Bytes bytes;
  // A channel's data: what of it waits for the link. Runtime only.
  std::shared_ptr<ChannelBacklog> backlog;
};

// Wakes `fn` on the runtime after queue activity, once per burst.
template <class T, class Owner>
void wake_on(net::Receiver<T>& queue, const WeakIo& io, std::weak_ptr<Owner> owner, void (Owner::*fn)()) {
  // The waker lives in the queue that the owner holds, so it refers to the owner weakly to avoid a
  // cycle.
  auto posted = std::make_shared<std::atomic<bool>>(false);
  queue.set_waker([io, owner, posted, fn] {
    if (posted->exchange(true)) return;
    post_to(io, [owner, posted, fn] {
      // Cleared before fn runs, so activity during the call posts another wake-up instead of being
      // missed.
      posted->store(false);
      if (auto o = owner.lock()) ((*o).*fn)();
    });
  });
}

// The socket's only writer: the writer queue's messages in order. It ends after a close
// message, after a failed write, or when no sender is left; later sends are then refused.
class RelayWriter : public std::enable_shared_from_this<RelayWriter> {
 public:
  RelayWriter(std::shared_ptr<net::WsClient> socket, net::Receiver<RelayOut> queue, std::function<void()> on_end)
      : socket_(std::move(socket)), queue_(std::move(queue)), on_end_(std::move(on_end)) {}

  // Separate from the constructor because weak_from_this() needs an owning shared_ptr. The direct
  // drain() picks up messages queued before the waker was set.
  void start(const WeakIo& io) {
    wake_on(queue_, io, weak_from_this(), &RelayWriter::drain);
    drain();
  }

 private:
  // Starts at most one socket operation and returns; its completion calls drain() again. busy_
  // turns away wake-ups in between, so writes do not overlap and queue order is kept.
  void drain() {
    if (busy_ || ended_) return;
    std::optional<RelayOut> item;
    for (;;) {
      switch (queue_.try_recv(item)) {
        case net::Receiver<RelayOut>::Got::empty: return;
        case net::Receiver<RelayOut>::Got::ended: return finish();
        case net::Receiver<RelayOut>::Got::item: break;
      }
      // Data of a given-up channel is taken off its count and skipped; the loop goes on to the
      // next message.
      if (!item->backlog || !item->backlog->dropped) break;
      item->backlog->waiting -= item->bytes.size();
      item.reset();
    }
    busy_ = true;
    // The completion callbacks hold this reference, so the writer outlives its pending operation.
    auto self = shared_from_this();
    // The size is noted now because the bytes are moved into the write before the count can be
    // lowered.
    if (item->backlog) in_flight_ = {item->backlog, item->bytes.size()};
    if (item->kind == RelayOut::Kind::close) {
      socket_->close(std::nullopt, {}, [self](const Status&) {
        self->busy_ = false;
        self->finish();
      });
      return;
    }
    auto written = [self](const Status& s) {
      self->busy_ = false;
      // Taken off whether or not the write succeeded, and cleared before drain() can start
      // another.
      if (auto [backlog, n] = std::exchange(self->in_flight_, {}); backlog) backlog->waiting -= n;
      if (!s) return self->finish();
      self->drain();
    };
    if (item->kind == RelayOut::Kind::text)
      socket_->write_text(std::string(item->bytes.begin(), item->bytes.end()), std::move(written));
    else
      socket_->write_binary(std::move(item->bytes), std::move(written));
  }

  // Closing the queue makes later sends fail, which is how a pump learns that the writer is gone.
  // The exchange lets on_end_ run once and releases what it captured.
  void finish() {
    if (ended_) return;
    ended_ = true;
    queue_.close();
    if (auto fn = std::exchange(on_end_, nullptr)) fn();
  }

  std::shared_ptr<net::WsClient> socket_;
  net::Receiver<RelayOut> queue_;
  std::function<void()> on_end_;
  std::pair<std::shared_ptr<ChannelBacklog>, std::size_t> in_flight_;
  bool busy_ = false;
  bool ended_ = false;
};

// One joiner's way out: the server's output for its connection, as messages of its channel.
// It ends on the server's close (sending kind 2 once), when the server drops the connection,
// when the writer has ended, or when the link unmaps its channel from this connection.
class RelayPump : public std::enable_shared_from_this<RelayPump> {
 public:
  // `overflow` runs (on the runtime) when the channel's backlog passes the limit.
  RelayPump(net::Receiver<ConnOut> out, net::Sender<RelayOut> writer, std::uint32_t channel, std::function<void()> overflow)
      : out_(std::move(out)), writer_(std::move(writer)), channel_(channel), overflow_(std::move(overflow)) {}

  void start(const WeakIo& io) {
    wake_on(out_, io, weak_from_this(), &RelayPump::drain);
    drain();
  }

  // May be called repeatedly. Giving up the sender matters: the writer's queue ends by itself only
  // after every sender is gone. The relay is told nothing here.
  void end() {
    if (ended_) return;
    ended_ = true;
    out_.close();
    writer_.reset();
  }
  // Ends the pump and drops what of its channel still waits for the link.
  void drop_backlog() {
    // The writer sees this flag through the shared backlog; a message already handed to the socket
    // is not recalled.
    backlog_->dropped = true;
    end();
  }

 private:
  void drain() {
    while (!ended_) {
      std::optional<ConnOut> item;
      switch (out_.try_recv(item)) {
        case net::Receiver<ConnOut>::Got::empty: return;
        case net::Receiver<ConnOut>::Got::ended: return end();
        case net::Receiver<ConnOut>::Got::item: break;
      }
      if (item->kind == ConnOut::Kind::close) {
        // Queued behind the channel's earlier data, so the relay gets that data before the notice.
        writer_.send({RelayOut::Kind::binary, relay_binary(kRelayGone, channel_), nullptr});
        return end();
      }
      Bytes data = relay_binary(kRelayData, channel_, item->bytes);
      const std::size_t n = data.size();
      backlog_->waiting += n;
      // A refused send means that the writer has ended, so the count is undone and the pump stops.
      if (!writer_.send({RelayOut::Kind::binary, std::move(data), backlog_})) {
        backlog_->waiting -= n;
        return end();
      }
      if (backlog_->waiting > kRelayOutgoingLimit) {
        // A joiner that does not take its messages would grow the host's memory without end.
        if (auto fn = std::exchange(overflow_, nullptr)) fn();
        // The callback may have erased the link's table entry, but whoever called drain() still
        // holds the pump. The message that crossed the limit is dropped with the rest.
        return drop_backlog();
      }
    }
  }

  net::Receiver<ConnOut> out_;
  net::Sender<RelayOut> writer_;
  std::uint32_t channel_;
  std::function<void()> overflow_;
  std::shared_ptr<ChannelBacklog> backlog_ = std::make_shared<ChannelBacklog>();
  bool ended_ = false;
};

// With none, the task reconnects; the other two kinds end it. code and reason are filled only for
// closed.
struct EndReason {
  enum class Kind : std::uint8_t { none, stopped, closed };
  Kind kind = Kind::none;
  std::uint16_t code = 0;
  std::string reason;
};

class RelayLink;

// The task's state that its stop watch and its links reach.
struct TaskState {
  TaskState(RelayTask t, WeakIo rt, const asio::any_io_executor& ex) : task(std::move(t)), io(std::move(rt)), stopped(ex) {}

  void notice(const RelayNoticePairs& pairs) const { relay_notice(task.events, pairs); }
  void stop_changed();

  RelayTask task;
  WeakIo io;
  Event stopped;  // the stop signal turned true
  // Set only while a link runs, so that stop_changed() can reach it without keeping it alive.
  std::weak_ptr<RelayLink> link;
};

// One connection to the relay, from the hello sent to the end of the link.
class RelayLink : public std::enable_shared_from_this<RelayLink> {
 public:
  RelayLink(TaskState& state, std::shared_ptr<net::WsClient> socket, const asio::any_io_executor& ex)
      : state_(state), socket_(std::move(socket)), ended_(ex), writer_done_(ex) {}

  // Runs once per link, which must already be owned by a shared_ptr. It returns only after the
  // table is emptied and the writer has ended or run out of time.
  asio::awaitable<EndReason> run() {
    auto [tx, rx] = net::make_channel<RelayOut>();
    writer_tx_ = std::move(tx);
    // The link owns the writer and the writer owns this callback, so a strong reference would be a
    // cycle.
    std::weak_ptr<RelayLink> weak = weak_from_this();
    writer_ = std::make_shared<RelayWriter>(socket_, std::move(rx), [weak] {
      if (auto self = weak.lock()) self->writer_done_.set();
    });
    writer_->start(state_.io);
    // A stop that came while connecting takes effect now.
    if (state_.task.stop->load())
      stop();
    else
      read_next();
    co_await ended_.wait();

    // Every sender must go before the writer can see the end of its queue: the pumps release
    // theirs here, and the link's own is reset below, ahead of the wait.
    for (auto& [channel, entry] : table_) {
      state_.task.events.send(LiveEvent::closed(entry.conn));
      entry.pump->end();
    }
    table_.clear();
    writer_tx_.reset();
    // The writer may still flush what is queued, but a stalled write holds up the task no longer
    // than this limit.
    co_await writer_done_.wait(state_.task.delays.writer_limit);
    socket_->abort();
    co_return reason_;
  }

  // Says goodbye to the relay and leaves the read loop.
  void stop() {
    if (ended_.is_set()) return;
    static constexpr std::string_view kEnd = R"({"t":"end"})";
    // Both go behind messages already queued. The writer finishes at the close message, so nothing
    // queued after it is written.
    writer_tx_.send({RelayOut::Kind::text, Bytes(kEnd.begin(), kEnd.end()), nullptr});
    writer_tx_.send({RelayOut::Kind::close, {}, nullptr});
    reason_.kind = EndReason::Kind::stopped;
    ended_.set();
  }

 private:
  struct Entry {
    std::uint64_t conn = 0;
    std::shared_ptr<RelayPump> pump;
  };

  // One read is pending at a time, and on_read() asks for the next after handling a message, so
  // messages are handled in order. The callback keeps the link alive meanwhile.
  void read_next() {
    auto self = shared_from_this();
    socket_->read([self](net::WsRead r) { self->on_read(std::move(r)); });
  }

  void on_read(net::WsRead r) {
    // A read that completes after the end is ignored, so it can neither change reason_ nor touch
    // the table.
    if (ended_.is_set()) return;
    switch (r.kind) {
      case net::WsRead::Kind::text:
        on_text(std::string_view(reinterpret_cast<const char*>(r.data.data()), r.data.size()));
        break;
      case net::WsRead::Kind::binary:
        on_binary(r.data);
        break;
      case net::WsRead::Kind::close:
        // These codes are final and end the task; with any other code the kind stays none and the
        // task reconnects.
        if (r.code == 4004 || r.code == 4005 || r.code == 4401) reason_ = {EndReason::Kind::closed, r.code, std::move(r.text)};
        ended_.set();
        return;
      case net::WsRead::Kind::ended:
      case net::WsRead::Kind::error:
        ended_.set();
        return;
    }
    read_next();
  }

  // Only reports state. A closed text does not end the link; that waits for the socket's own close
  // or error.
  void on_text(std::string_view text) {
    auto t = relay_field(text, "t");
    if (!t) return;
    if (*t == "ready")
      state_.notice({{"state", std::string("ready")}, {"room", relay_field(text, "room").value_or("")}});
    else if (*t == "closed")
      state_.notice({{"state", std::string("closing")}, {"reason", relay_field(text, "reason").value_or("")}});
  }

  void on_binary(std::span<const std::uint8_t> m) {
    if (m.size() < 5) return;
    // Widened before shifting, because a byte promoted to int could be shifted into the sign bit.
    const std::uint32_t channel = (std::uint32_t{m[1]} << 24) | (std::uint32_t{m[2]} << 16) | (std::uint32_t{m[3]} << 8) | m[4];
    switch (m[0]) {
      case kRelayData:
        // Data for a channel that is not in the table is dropped.
        if (auto it = table_.find(channel); it != table_.end())
          state_.task.events.send(LiveEvent::frame(it->second.conn, Bytes(m.begin() + 5, m.end())));
        return;
      case kRelayJoined:
        return open_channel(channel);
      case kRelayGone:
        if (auto it = table_.find(channel); it != table_.end()) {
          state_.task.events.send(LiveEvent::closed(it->second.conn));
          // The relay already knows that this channel is gone, so the pump ends without a notice.
          it->second.pump->end();
          table_.erase(it);
        }
        return;
      default:
        return;
    }
  }

  // The reuse case is tested before the limit, so an existing channel can be replaced even when
  // the table is full. A new channel beyond the limit is answered with a gone message and creates
  // no connection.
  void open_channel(std::uint32_t channel) {
    if (auto it = table_.find(channel); it != table_.end()) {
      // A reused channel: its old joiner is gone first, and its pump never writes again.
      state_.task.events.send(LiveEvent::closed(it->second.conn));
      it->second.pump->end();
      table_.erase(it);
    } else if (table_.size() >= kRelayMaxChannels) {
      writer_tx_.send({RelayOut::Kind::binary, relay_binary(kRelayGone, channel), nullptr});
      return;
    }
    // The counter belongs to the task rather than the link, so connection numbers stay distinct
    // across reconnects while channel numbers may repeat.
    const std::uint64_t conn = state_.task.next_conn->fetch_add(1);
    auto [out_tx, out_rx] = net::make_channel<ConnOut>();
    std::weak_ptr<RelayLink> weak = weak_from_this();
    auto pump = std::make_shared<RelayPump>(std::move(out_rx), writer_tx_, channel, [weak, channel, conn] {
      if (auto self = weak.lock()) self->overflowed(channel, conn);
    });
    // Started before the open event hands out the sending end, so the pump is listening when the
    // first output arrives.
    pump->start(state_.io);
    table_[channel] = Entry{conn, pump};
    state_.task.events.send(LiveEvent::open(std::move(out_tx), "relay", conn, false));
  }

  // The channel's joiner is gone for the session, and the relay is told to drop it.
  void overflowed(std::uint32_t channel, std::uint64_t conn) {
    auto it = table_.find(channel);
    // The channel may have passed to another joiner since; the connection number keeps a late call
    // from closing the newcomer.
    if (it == table_.end() || it->second.conn != conn) return;
    state_.task.events.send(LiveEvent::closed(conn));
    // The pump is not ended here because it is the caller and ends itself as soon as this returns.
    table_.erase(it);
    writer_tx_.send({RelayOut::Kind::binary, relay_binary(kRelayGone, channel), nullptr});
  }

  // A plain reference is enough because the task's coroutine holds the state while it awaits
  // run().
  TaskState& state_;
  std::shared_ptr<net::WsClient> socket_;
  net::Sender<RelayOut> writer_tx_;
  std::shared_ptr<RelayWriter> writer_;
  std::map<std::uint32_t, Entry> table_;
  EndReason reason_;
  Event ended_;
  Event writer_done_;
};

// Setting the event cuts short a wait between attempts, and stop() ends a running link. A stop
// during connect or hello finds neither, and is picked up by the check in run() or at the top of
// the loop.
void TaskState::stop_changed() {
  if (!task.stop->load()) return;
  stopped.set();
  if (auto l = link.lock()) l->stop();
}

// Connects within the limit; the client's error text otherwise.
asio::awaitable<Result<std::shared_ptr<net::WsClient>>> relay_connect(const std::string& url, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  net::WsOptions options;
  options.connect_limit = limit;
  auto socket = net::WsClient::make(ex, options);
  // Shared with the callback, which may outlive this coroutine's frame.
  auto done = std::make_shared<Event>(ex);
  auto status = std::make_shared<Status>();
  socket->connect(url, [done, status](Status s) {
    *status = std::move(s);
    done->set();
  });
  co_await done->wait();
  if (!*status) co_return err(status->error());
  co_return socket;
}

// Sends the hello as the link's first message; the write's error, if any.
asio::awaitable<std::optional<std::string>> send_hello(const std::shared_ptr<net::WsClient>& socket, std::string_view ticket) {
  auto ex = co_await asio::this_coro::executor;
  auto sent = std::make_shared<Event>(ex);
  auto status = std::make_shared<Status>();
  // Written straight to the socket, as the link's writer does not exist yet. Awaiting the result
  // keeps this write from overlapping the writer's first.
  socket->write_text(relay_hello(ticket), [sent, status](Status s) {
    *status = std::move(s);
    sent->set();
  });
  co_await sent->wait();
  if (!*status) co_return status->error();
  co_return std::nullopt;
}

// Taken by value so that the coroutine's frame owns the state for as long as the task runs.
asio::awaitable<void> relay_client_run(std::shared_ptr<TaskState> state) {
  auto ex = co_await asio::this_coro::executor;
  const RelayDelays& delays = state->task.delays;
  std::weak_ptr<TaskState> weak = state;
  // Posting makes stop_changed() run on the runtime whichever thread raises the signal, and the
  // weak pointer makes a late signal harmless after the task has ended.
  auto watch = state->task.stop->watch([io = state->io, weak] {
    post_to(io, [weak] {
      if (auto s = weak.lock()) s->stop_changed();
    });
  });

  auto delay = delays.first;
  for (;;) {
    if (state->task.stop->load()) {
      state->notice({{"state", std::string("stopped")}});
      co_return;
    }
    std::optional<std::string> failure;
    auto socket = co_await relay_connect(state->task.url, delays.connect_limit);
    if (!socket) {
      failure = socket.error();
    } else {
      failure = co_await send_hello(*socket, state->task.ticket);
      if (failure) (*socket)->abort();
    }

    if (!failure) {
      auto link = std::make_shared<RelayLink>(*state, std::move(*socket), ex);
      state->link = link;
      EndReason end = co_await link->run();
      state->link.reset();
      link.reset();
      if (end.kind == EndReason::Kind::stopped) {
        state->notice({{"state", std::string("stopped")}});
        co_return;
      }
      if (end.kind == EndReason::Kind::closed) {
        state->notice({{"state", std::string("closed")}, {"code", std::uint64_t{end.code}}, {"reason", end.reason}});
        co_return;
      }
      // A link that came up resets the backoff, however it was lost.
      delay = delays.first;
      state->notice({{"state", std::string("reconnecting")}});
    } else {
      state->notice({{"state", std::string("reconnecting")}, {"error", *failure}});
      state->notice({{"state", std::string("reconnecting")}});
    }
    // Worked out before the co_await: g++ 12 mishandles a conditional inside one.
    std::chrono::milliseconds wait = delay;
    // real_wait changes only the time actually waited; the doubling below goes on from the nominal
    // delay.
    if (delays.real_wait) wait = delays.real_wait(delay);
    // The signal may already be raised while its posted stop_changed() has not run, so it is read
    // directly before waiting.
    if (!state->task.stop->load()) co_await state->stopped.wait(wait);
    // With a first delay of 1 s and a most of 30 s, repeated failures wait 1, 2, 4, 8, 16, 30 and
    // 30 s.
    delay = std::min(delay * 2, delays.most);
  }
}

}  // namespace

// The coroutine is the state's only lasting owner, and the state refers to the runtime weakly, so
// the task does not keep the runtime alive.
void spawn_relay_client(const std::shared_ptr<asio::io_context>& runtime, RelayTask task) {
  auto state = std::make_shared<TaskState>(std::move(task), runtime, runtime->get_executor());
  asio::co_spawn(*runtime, relay_client_run(std::move(state)), asio::detached);
}

}  // namespace vt::live
