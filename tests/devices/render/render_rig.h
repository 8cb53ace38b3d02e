#pragma once
// What the render tests share: a python3-websockets peer as a child process that reports lines,
// a page that drives the render commands the way a page's bridge does, and a scripted mDNS
// daemon. The test program runs in a network namespace of its own (see render_main.cpp).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/websocket.hpp>

#include "devices/render_connections.h"
#include "devices/render_nodes.h"
#include "devices/render_offer.h"
#include "live/page_records.h"
#include "support/line_reader.h"

namespace vt::devices::testing {

// Whether the program made its own network namespace (it needs root).
bool in_own_namespace();

#define VT_NEEDS_NAMESPACE() \
  if (!::vt::devices::testing::in_own_namespace()) GTEST_SKIP() << "needs root for a network namespace of its own"

inline constexpr auto kWait = std::chrono::seconds(30);

// A peer program; its standard output read line by line, its standard input held open.
class Peer {
 public:
  explicit Peer(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/python3", VT_RENDER_PEER};
    argv.insert(argv.end(), args.begin(), args.end());
    // Made before the fork: the child of a process with other threads may only make
    // async-signal-safe calls until it execs. An allocation there can wait forever on an
    // allocator lock that another thread held at the fork (seen under ASan at high load).
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv(a[0], a.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  ~Peer() {
    release();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The next line, or nothing at the end of its output or after `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = kWait) {
    return vt::testing::next_line(out_, buf_, limit);
  }
  // Tells a peer that waits for it to go on.
  void go() {
    if (in_ >= 0) (void)!::write(in_, "go\n", 3);
  }
  // Lets a peer that waits on its input go.
  void release() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  std::string buf_;
};

// Waits for a future or fails the test.
template <class T>
T await(std::future<T>& f, const char* what) {
  if (f.wait_for(kWait) != std::future_status::ready) {
    ADD_FAILURE() << "no answer: " << what;
    return T{};
  }
  return f.get();
}

// An mDNS daemon that records what it is asked.
struct ScriptedMdns : RenderMdns {
  std::mutex mu;
  std::vector<RenderServiceOffer> offers;
  std::vector<std::string> unregistered;
  std::optional<std::string> refuse;  // the next registration fails with this
  Result<std::string> register_service(const RenderServiceOffer& o) override {
    std::lock_guard lock(mu);
    if (refuse) return err(*std::exchange(refuse, std::nullopt));
    offers.push_back(o);
    return o.instance + "." + o.type;
  }
  void unregister(const std::string& name) override {
    std::lock_guard lock(mu);
    unregistered.push_back(name);
  }
  Status browse(const std::string&, std::chrono::milliseconds,
                const std::function<void(const ResolvedService&)>&) override {
    return {};
  }
};

// The shell's own I/O thread and WebSocket client, with the scripted daemon.
inline RenderHooks scripted_hooks(std::shared_ptr<ScriptedMdns> mdns) {
  RenderHooks h = render_network_hooks();
  h.make_mdns = [mdns]() -> Result<std::shared_ptr<RenderMdns>> { return std::shared_ptr<RenderMdns>(mdns); };
  return h;
}

// A page of one window, driving render connections as the bridge does.
struct Page {
  std::shared_ptr<RenderNodes> nodes;
  std::string label;

  std::uint16_t advertise(const char* tag) {
    auto port = vt_render_advertise(nodes, label, tag);
    EXPECT_TRUE(port) << port.error();
    return port ? *port : 0;
  }
  std::future<std::optional<std::uint64_t>> accept() {
    auto p = std::make_shared<std::promise<std::optional<std::uint64_t>>>();
    auto f = p->get_future();
    vt_render_accept(*nodes, label, [p](Result<std::optional<std::uint64_t>> r) {
      p->set_value(r ? *r : std::nullopt);
    });
    return f;
  }
  std::uint64_t accepted() {
    auto f = accept();
    auto id = await(f, "accept");
    EXPECT_TRUE(id) << "the node stopped";
    return id.value_or(0);
  }
  std::future<Bytes> recv(std::uint64_t id) {
    auto p = std::make_shared<std::promise<Bytes>>();
    auto f = p->get_future();
    vt_render_recv(*nodes, label, id, [p](Result<Bytes> r) { p->set_value(r ? *r : Bytes()); });
    return f;
  }
  Result<std::uint64_t> connect(const std::string& host, std::uint16_t port) {
    auto p = std::make_shared<std::promise<Result<std::uint64_t>>>();
    auto f = p->get_future();
    vt_render_connect(nodes, label, host, port, [p](Result<std::uint64_t> r) { p->set_value(std::move(r)); });
    if (f.wait_for(kWait) != std::future_status::ready) return err("(no answer)");
    return f.get();
  }
  std::vector<live::testing::Rec> poll(std::uint64_t id) {
    auto f = recv(id);
    return live::testing::records(await(f, "poll"));
  }
  Status send(std::uint64_t id, Bytes b) {
    const std::string header = std::to_string(id);
    return vt_render_send(*nodes, label, header, std::move(b));
  }
  // Polls until a close record; answers the messages before it and the close's JSON.
  std::pair<std::vector<Bytes>, std::string> until_close(std::uint64_t id) {
    std::vector<Bytes> messages;
    for (;;) {
      auto recs = poll(id);
      if (recs.empty()) return {messages, "(no answer)"};
      for (auto& r : recs) {
        if (r.kind == 1) messages.push_back(std::move(r.payload));
        if (r.kind == 2) return {messages, r.text()};
      }
    }
  }
};

// The bytes a peer's numbered message carries (as render_peer.py makes them).
inline Bytes peer_pattern(std::uint32_t index, std::size_t size) {
  Bytes body;
  for (std::size_t i = 0; i < std::min<std::size_t>(size, 1024); ++i) body.push_back(static_cast<std::uint8_t>((index + i) % 251));
  Bytes whole = {static_cast<std::uint8_t>(index >> 24), static_cast<std::uint8_t>(index >> 16),
                 static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)};
  while (whole.size() < size) whole.insert(whole.end(), body.begin(), body.end());
  whole.resize(size);
  return whole;
}

}  // namespace vt::devices::testing
