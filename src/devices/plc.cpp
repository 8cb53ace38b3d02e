#include "devices/plc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "common/own_threads.h"
#include "common/thread_name.h"
#include "devices/modbus_frame.h"

namespace vt::devices {
namespace {

using Clock = std::chrono::steady_clock;

std::string sys_text(int code) { return std::strerror(code); }

// Splits the milliseconds as timeval needs them: 2500 becomes 2 s and 500000 µs.
void set_timeout(int fd, int option, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Sends short frames at once instead of holding them back until earlier data is acknowledged.
void no_delay(int fd) {
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into EPIPE;
// without it SIGPIPE would end the process.
bool write_all(int fd, std::span<const std::uint8_t> bytes, int& error) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EPIPE;
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool loopback_peer(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr);
  }
  return false;
}

// Writes everything by `by`; a peer that stops reading runs into it.
bool write_all_by(int fd, std::span<const std::uint8_t> bytes, Clock::time_point by, int& error) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // Rounded up, so that a last fraction of a millisecond counts as 1 and not as time run out.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(by - Clock::now()).count();
    if (left <= 0) {
      error = ETIMEDOUT;
      return false;
    }
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      error = errno;
      return false;
    }
    // Nothing is reported here; the next turn finds the deadline passed and sets ETIMEDOUT.
    if (ready == 0) continue;
    // MSG_DONTWAIT keeps a blocking socket from sleeping in send beyond `by` when its buffer has
    // less room than the rest needs.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EPIPE;
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Leaves the run: the stop no longer shuts this socket down, and it no longer counts.
void leave_run(PlcRun& run, int fd) {
  std::lock_guard lock(run.mu);
  run.conns.erase(fd);
  --run.live;
  run.ended.notify_all();
}

// The connections' threads; each ends with its run, and the exit joins them.
OwnThreads& plc_threads() {
  static OwnThreads* threads = new OwnThreads("vt-plc-conn");  // the exit stops it; never destroyed
  return *threads;
}

// Serves one client, one request at a time, until the client closes, a read or write fails, the
// queue is full or the run stops.
void plc_connection(std::shared_ptr<PlcShared> shared, std::shared_ptr<PlcRun> run, UniqueFd fd) {
  set_thread_name("vt-plc-conn");
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  no_delay(fd.get());
  set_timeout(fd.get(), SO_SNDTIMEO, 5000);
  // Used twice per request: for the wait until the first byte and for the frame from there on.
  // With 60000 ms, a frame begun after 59 s may take until second 119.
  const std::chrono::milliseconds limit(shared->read_timeout_ms);
  while (!run->stop) {
    // One deadline per request from its first byte: a client trickling bytes cannot stretch it.
    ModbusRead read =
        read_modbus_frame(fd.get(), ModbusDeadlines{Clock::now() + limit, limit, Clock::time_point::max()});
    if (read.kind != ModbusRead::Kind::Frame || run->stop) break;
    // Counted up before use, so the first id is 1 and 0 never names a request.
    const std::uint64_t id = ++shared->counter;
    {
      std::lock_guard lock(shared->pending_mu);
      // A full queue drops the request and ends this connection; the break still reaches the
      // clean-up below the loop.
      if (shared->pending.size() >= kPlcMaxPending) break;
      shared->pending.push_back({id, std::move(read.frame)});
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(shared->reply_wait_ms);
    std::optional<Bytes> answer;
    {
      std::unique_lock lock(shared->replies_mu);
      // The condition is checked under `replies_mu` before waiting, so an answer filed already is
      // not missed.
      shared->replies_cv.wait_until(lock, deadline, [&] { return run->stop || shared->replies.contains(id); });
      auto it = shared->replies.find(id);
      if (it != shared->replies.end()) {
        answer = std::move(it->second.bytes);
        // Each answer is taken once. One filed after this wait has ended stays in the map until
        // newer filings push it out.
        shared->replies.erase(it);
      }
    }
    int error = 0;
    // If the page declined or the wait ran out, the client is sent nothing and the connection goes
    // on to its next frame.
    if (answer && !write_all(fd.get(), *answer, error)) break;
  }
  ::shutdown(fd.get(), SHUT_RDWR);
  // Must come before the descriptor is closed: the system may reuse its number at once, and a stop
  // would then shut down a stranger's socket.
  leave_run(*run, fd.get());
  fd.reset();
}

void plc_accept_loop(std::shared_ptr<PlcShared> shared, std::shared_ptr<PlcRun> run, UniqueFd listener) {
  set_thread_name("vt-plc-accept");
  while (!run->stop) {
    // Waits on the listener and on the stop's wake-up alike: a client is taken as it comes, and
    // a stop ends the loop at once.
    pollfd p[2] = {{listener.get(), POLLIN, 0}, {run->wake.get(), POLLIN, 0}};
    int ready = ::poll(p, 2, -1);
    // After a stop, `continue` leads to the loop's condition, which ends it. The wake-up is never
    // read back, as a stopped run does not start again.
    if (ready <= 0 || run->stop) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // The listener is non-blocking, because a client can vanish between poll and accept; a
    // blocking accept would then hang, and the stop's join with it.
    UniqueFd conn(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    if (!conn) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // On an error such as too few descriptors the client stays queued and poll returns at
        // once, so the pause keeps the loop from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    std::unique_lock lock(run->mu);
    // Checked under the lock under which end_run sets `stop`: a connection is either refused here
    // or already in `conns` when the stop shuts those down. With four live, a fifth client is
    // closed at once.
    if (run->stop || !loopback_peer(peer) || run->live >= kPlcMaxLive) {
      lock.unlock();
      ::shutdown(conn.get(), SHUT_RDWR);
      continue;
    }
    const int fd = conn.get();
    ++run->live;
    run->conns.insert(fd);
    auto held = std::make_shared<UniqueFd>(std::move(conn));
    if (!plc_threads().start([shared, run, held] { plc_connection(shared, run, std::move(*held)); })) {
      // No thread for it: the connection closes as `held` goes.
      run->conns.erase(fd);
      --run->live;
    }
  }
  // The listener closes as `listener` goes, before the stop that joins this loop answers.
}

}  // namespace

// Port 0 passes the check and lets the system choose a free port, which getsockname reads back.
// `address_mu` is held to the end, so two starts cannot both find the hub free. The hub's port and
// run are set only after the accept thread has started, so a failure before that leaves the hub
// not listening.
shell::CommandResult vt_plc_start(PlcHub& hub, std::uint16_t port) {
  if (port >= 1 && port <= 1023) return err("use a port from 1024 up (a port below needs administrator rights)");
  std::lock_guard lock(hub.address_mu);
  if (hub.port) return err("already listening");
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  // Lets a new start bind the same port while closed connections of the last one still linger in
  // the system.
  if (listener) (void)::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    return err("cannot listen on port " + std::to_string(port) + ": " + sys_text(errno));
  }
  int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) return err(sys_text(errno));
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return err(sys_text(errno));
  auto run = std::make_shared<PlcRun>();
  run->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!run->wake) return err(sys_text(errno));
  try {
    hub.accept = std::thread(plc_accept_loop, hub.shared, run, std::move(listener));
  } catch (const std::system_error& e) {
    return err(e.what());
  }
  hub.run = run;
  hub.port = ntohs(local.sin_port);
  shell::Json answer = shell::Json::object();
  answer["port"] = *hub.port;
  return answer;
}

shell::CommandResult vt_plc_poll(PlcHub& hub) {
  std::deque<PlcRequest> taken;
  {
    std::lock_guard lock(hub.shared->pending_mu);
    // Swapping empties the queue in one step, and the JSON is built without holding up the
    // connections. Each request is handed out only once.
    taken.swap(hub.shared->pending);
  }
  shell::OrderedJson out = shell::OrderedJson::array();
  for (auto& request : taken) {
    shell::OrderedJson row = shell::OrderedJson::object();
    row["id"] = request.id;
    row["bytes"] = request.bytes;
    out.push_back(std::move(row));
  }
  return out;
}

shell::CommandResult vt_plc_respond(PlcHub& hub, std::uint64_t id, std::optional<Bytes> bytes) {
  // A size no frame can have is filed as a decline, so the waiting connection moves on at once
  // instead of waiting out its time.
  if (bytes && (bytes->size() < 8 || bytes->size() > 260)) bytes.reset();
  // An id no request ever had is nobody's answer; filing it could only push out real ones.
  if (id == 0 || id > hub.shared->counter.load()) return shell::Json(nullptr);
  {
    std::lock_guard lock(hub.shared->replies_mu);
    auto& replies = hub.shared->replies;
    // Filing again for an id already in the map does not make it grow, so nothing has to go then.
    if (replies.size() >= kPlcMaxReplies && !replies.contains(id)) {
      // Only the oldest filing goes: a late flood cannot push out an answer just filed.
      auto oldest = std::min_element(replies.begin(), replies.end(),
                                     [](const auto& a, const auto& b) { return a.second.filed < b.second.filed; });
      replies.erase(oldest);
    }
    // A second answer for the same id replaces the first and gets a new turn.
    replies[id] = PlcReply{++hub.shared->filings, std::move(bytes)};
  }
  hub.shared->replies_cv.notify_all();
  return shell::Json(nullptr);
}

namespace {

// Ends a run before answering: the accept loop is joined (its listener closed with it), every
// connection of the run stops reading, and their threads are waited for a short while. An
// answer the page filed before the stop still goes out; a client that takes nothing is cut
// after a second.
void end_run(PlcHub& hub, std::shared_ptr<PlcRun> run, std::thread accept) {
  // Nothing was listening, or an earlier stop has already taken the run.
  if (!run) return;
  {
    std::lock_guard lock(run->mu);
    run->stop = true;
    // Shutting only the reading side ends a waiting read as end of stream, while an answer can
    // still be sent.
    for (int fd : run->conns) ::shutdown(fd, SHUT_RD);
  }
  // The accept loop polls without a time limit, so this write is what lets the join below return.
  const std::uint64_t one = 1;
  (void)!::write(run->wake.get(), &one, sizeof one);
  if (accept.joinable()) accept.join();
  {
    // Taken so that a connection between its check and its wait cannot miss the wake-up.
    std::lock_guard lock(hub.shared->replies_mu);
  }
  hub.shared->replies_cv.notify_all();
  std::unique_lock lock(run->mu);
  if (run->ended.wait_for(lock, std::chrono::seconds(1), [&] { return run->live == 0; })) return;
  // A thread stuck in send fails now. The second wait is limited too, so the two together take at
  // most about two seconds; a thread that is still running keeps `shared` and `run` alive through
  // its own pointers.
  for (int fd : run->conns) ::shutdown(fd, SHUT_RDWR);
  run->ended.wait_for(lock, std::chrono::seconds(1), [&] { return run->live == 0; });
}

}  // namespace

PlcHub::~PlcHub() { (void)vt_plc_stop(*this); }

void stop_plc(PlcHub& hub) {
  (void)vt_plc_stop(hub);
  // Comes after the stop, since a connection could otherwise sit in a read for up to
  // `read_timeout_ms` before its thread can be joined.
  plc_threads().stop();
}

shell::CommandResult vt_plc_stop(PlcHub& hub) {
  std::shared_ptr<PlcRun> run;
  std::thread accept;
  {
    std::lock_guard lock(hub.address_mu);
    // Taken out under the lock and ended outside it. A second stop, such as the destructor's,
    // finds a null run and has nothing to wait for.
    run = std::exchange(hub.run, nullptr);
    accept = std::move(hub.accept);
    hub.port.reset();
  }
  end_run(hub, std::move(run), std::move(accept));
  {
    std::lock_guard lock(hub.shared->pending_mu);
    // Cleared after end_run, because a connection that was still ending could have queued a
    // request until then.
    hub.shared->pending.clear();
  }
  return shell::Json(nullptr);
}

shell::CommandResult vt_plc_connect(PlcClient& client, const std::string& host, std::uint16_t port) {
  std::string_view h = host;
  while (!h.empty() && (h.front() == ' ' || (h.front() >= '\t' && h.front() <= '\r'))) h.remove_prefix(1);
  while (!h.empty() && (h.back() == ' ' || (h.back() >= '\t' && h.back() <= '\r'))) h.remove_suffix(1);
  std::string trimmed(h);
  in_addr ip{};
  // inet_pton takes only dotted numbers, so no name is ever looked up.
  if (::inet_pton(AF_INET, trimmed.c_str(), &ip) != 1) {
    return err("type the PLC's IPv4 address (numbers, like 192.168.1.20), not a name");
  }
  const std::uint32_t a = ntohl(ip.s_addr);
  const bool private_range = (a >> 24) == 10 || (a >> 24) == 127 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8 ||
                             (a >> 16) == 0xA9FE;
  if (!private_range) {
    return err("only this computer and private networks (10.x, 172.16-31.x, 192.168.x, 169.254.x) are allowed");
  }
  if (port == 0) return err("port 0 is not a port");
  // Held while connecting, so another command on this client may wait up to the two seconds below.
  std::lock_guard lock(client.mu);
  if (client.link) return err("already connected (disconnect first)");
  const std::string where = "cannot connect to " + trimmed + ":" + std::to_string(port) + ": ";
  // Non-blocking, so that the connect can be limited to two seconds instead of the system's much
  // longer wait.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return err(where + sys_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr = ip;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return err(where + sys_text(errno));
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return err(where + sys_text(ETIMEDOUT));
      pollfd p{fd.get(), POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return err(where + sys_text(errno));
      if (n == 0) return err(where + sys_text(ETIMEDOUT));
      break;
    }
    // The socket also becomes writable when the connect fails; only SO_ERROR tells the two apart.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
    if (so_error != 0) return err(where + sys_text(so_error));
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  no_delay(fd.get());
  set_timeout(fd.get(), SO_RCVTIMEO, 2000);
  set_timeout(fd.get(), SO_SNDTIMEO, 2000);
  // Set as the last step; on any error before it `fd` closes the socket and the client stays
  // unconnected.
  client.link = std::move(fd);
  return shell::Json(nullptr);
}

shell::CommandResult vt_plc_exchange(PlcClient& client, std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8 || bytes.size() > 260) return err("not a Modbus TCP frame (size)");
  if (bytes[2] != 0 || bytes[3] != 0) return err("protocol id is not 0");
  const std::size_t length = bytes[4] * 256u + bytes[5];
  if (length < 2 || length > 254) return err("length does not fit a Modbus frame");
  // The length counts the bytes after the first six: a 12-byte read request carries 6, and 6 + 6 =
  // 12.
  if (bytes.size() != length + 6) return err("the length field does not match the frame");
  // The function code follows the 7-byte header; the size check above ensures that this byte
  // exists.
  switch (bytes[7]) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 15: case 16: break;
    default: return err("function code not allowed (reads and plain writes only)");
  }
  std::lock_guard lock(client.mu);
  if (!client.link) return err("not connected");
  // Each failure from here on drops the link, as a late or half-read answer left in the stream
  // would be taken for the next request's. The page has to connect again.
  auto fail = [&](std::string text) -> shell::CommandResult {
    ::shutdown(client.link.get(), SHUT_RDWR);
    client.link.reset();
    return err(std::move(text));
  };
  // One limit for the whole exchange: a PLC trickling its answer cannot stretch it.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kPlcExchangeMs);
  int error = 0;
  if (!write_all_by(client.link.get(), bytes, deadline, error)) return fail(sys_text(error));
  // `deadline` also caps the whole read: if the first byte comes after 1500 ms, the frame's own
  // 2000 ms would run to 3500, but the read still ends at 2000.
  ModbusRead read =
      read_modbus_frame(client.link.get(), ModbusDeadlines{deadline, std::chrono::milliseconds(kPlcExchangeMs), deadline});
  if (read.kind == ModbusRead::Kind::End) return fail("the PLC closed the connection");
  if (read.kind == ModbusRead::Kind::Error) return fail(read.error);
  // An answer repeats the first two bytes of its request, the transaction id.
  if (read.frame[0] != bytes[0] || read.frame[1] != bytes[1]) return fail("answer to a different request");
  return shell::Json(read.frame);
}

// Waits for a running exchange, as both take `mu`; without a link it does nothing and still
// answers null.
shell::CommandResult vt_plc_disconnect(PlcClient& client) {
  std::lock_guard lock(client.mu);
  if (client.link) {
    ::shutdown(client.link.get(), SHUT_RDWR);
    client.link.reset();
  }
  return shell::Json(nullptr);
}

}  // namespace vt::devices
