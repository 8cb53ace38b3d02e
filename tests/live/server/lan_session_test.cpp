// Whole sessions over the LAN server: the independent Python joiner on python3-websockets, a
// joiner that stops reading while another keeps editing, and a joiner whose link goes down.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "../../support/drain_socket.h"
#include "../../support/scratch_dir.h"
#include "../../support/test_scale.h"
#include "../../support/veth_pair.h"
#include "joiner.h"
#include "lan_rig.h"

extern char** environ;

using namespace vt;
using namespace vt::live;
using namespace vt::live::testing;

namespace {

class LanSessionTest : public ::testing::Test {
 protected:
  ServerHandle start(ServerHooks hooks = {}, std::filesystem::path site = {}) {
    ServerStart s;
    s.config.app = "oskelt";
    s.config.people_limit = 100;
    s.hooks = std::move(hooks);
    s.site_folder = std::move(site);
    auto h = start_live_server(std::move(s));
    EXPECT_TRUE(h) << h.error();
    return *h;
  }
  // The page's host connection, with an invite.
  std::string host_with_invite(Conn& host) {
    host.send(msg("hello", M({{"v", U(1)}, {"schema", U(1)}, {"role", T("host")}, {"app", T("oskelt")}})));
    host.until("welcome");
    host.send(msg("invite"));
    return std::string(host.until("code").b.find("code")->as_text());
  }
  // Joins `j` with the code and has the host approve it; answers its client id.
  std::uint64_t join(Conn& host, Joiner& j, const std::string& code, const std::string& name) {
    j.pair(code);
    j.send(msg("hello", M({{"v", U(1)}, {"schema", U(1)}, {"name", T(name)}, {"app", T("oskelt")}})));
    Envelope request = host.until("join");
    const auto c = request.b.find("c")->as_uint();
    host.send(msg("approve", M({{"c", U(c)}})));
    j.until("welcome");
    return c;
  }
  // The LAN server's open connections; shared, since the server's thread may outlive the test.
  struct Count {
    std::mutex mu;
    std::size_t open = 0;
    std::size_t now() {
      std::lock_guard lock(mu);
      return open;
    }
  };
  static ServerHooks counting(const std::shared_ptr<Count>& count) {
    ServerHooks hooks;
    hooks.on_lan_count = [count](std::size_t n) {
      std::lock_guard lock(count->mu);
      count->open = n;
    };
    return hooks;
  }
  static bool wait_for_count(Count& count, std::size_t want, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (count.now() == want) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // An editor and a second joiner, both joined: the second keeps talking (so the session hears
  // it) but never reads. The host is read throughout: waiting for two quiet seconds could last for
  // ever while the session still has something to say. Both threads stop when this goes, a failed
  // assertion included.
  class StalledPair {
   public:
    explicit StalledPair(const ServerHandle& server) : editor("127.0.0.1", server.port()), stalled("127.0.0.1", server.port()) {}
    ~StalledPair() {
      stop_talking();
      host_done_ = true;
      if (host_reader_.joinable()) host_reader_.join();
    }
    // Joins both (the stalled one with a receive buffer of `rcvbuf` bytes, when given) and starts
    // the threads; false when either could not join.
    bool start(LanSessionTest& t, Conn& host, const std::string& code, Count& count, int rcvbuf = 0) {
      if (!editor.open() || !stalled.open()) return false;
      if (rcvbuf)
        ::setsockopt(stalled.ws().next_layer().native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
      editor_c = t.join(host, editor, code, "Ed");
      t.join(host, stalled, code, "Stall");
      if (!wait_for_count(count, 2, 10s)) return false;
      talker_ = std::thread([this] {
        while (!stop_) {
          stalled.send(msg("ping"));
          std::this_thread::sleep_for(300ms);
        }
      });
      host_reader_ = std::thread([this, &host] {
        while (!host_done_) (void)host.next(nullptr, 200ms);
      });
      return true;
    }
    // Before the stalled socket is read again.
    void stop_talking() {
      stop_ = true;
      if (talker_.joinable()) talker_.join();
    }

    WsJoiner editor, stalled;
    std::uint64_t editor_c = 0;

   private:
    std::atomic<bool> stop_{false}, host_done_{false};
    std::thread talker_, host_reader_;
  };
};

int run_python_joiner(const std::string& code, const std::string& scenario, const std::string& url) {
  std::vector<std::string> args{VT_PYTHON, VT_LIVE_PEERS "/session_joiner.py", VT_LIVE_LABELS_FILE, code, scenario, url,
                                "oskelt"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, VT_PYTHON, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A field of /proc/self/status, in KiB.
std::size_t status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stoul(line.substr(field.size() + 1));
  return 0;
}
// Starts the peak (VmHWM) again from the present.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

using Socket = vt::testing::DrainSocket;

}  // namespace

TEST_F(LanSessionTest, ThePythonJoinerPairsOverTheLanServer) {
  ServerHandle server = start();
  Conn host(server, "local", true);
  const std::string code = host_with_invite(host);
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/live";
  std::atomic<int> status{-1};
  std::thread joiner([&] { status = run_python_joiner(code, "join", url); });
  try {
    Envelope request = host.until("join");
    host.send(msg("approve", M({{"c", U(request.b.find("c")->as_uint())}})));
  } catch (...) {
    joiner.join();
    throw;
  }
  joiner.join();
  EXPECT_EQ(status.load(), 0);
  // A wrong confirmation is closed, and counted as one of the code's tries.
  EXPECT_EQ(run_python_joiner(code, "wrong", url), 0);
}

TEST_F(LanSessionTest, AJoinerThatStopsReadingIsDroppedWhileTheOthersKeepUp) {
  auto count = std::make_shared<Count>();
  // The real bound with 1 MiB edits; under the sanitizers the same case at a 4 MiB bound.
  ServerHooks hooks = counting(count);
  hooks.lan_outgoing_limit = vt::testing::volume(kLanOutgoingLimit, std::size_t{4} << 20);
  const std::size_t edit_size = vt::testing::volume(std::size_t{1} << 20, std::size_t{256} << 10);
  ServerHandle server = start(std::move(hooks));
  Conn host(server, "local", true);
  const std::string code = host_with_invite(host);
  StalledPair pair(server);
  ASSERT_TRUE(pair.start(*this, host, code, *count));
  WsJoiner &editor = pair.editor, &stalled = pair.stalled;
  const auto editor_c = pair.editor_c;
  // Edits each committed to all three before the next, until far past the bound for the stalled
  // one (its socket buffers hold some too).
  const Bytes payload(edit_size, 0x5a);
  bool dropped = false;
  std::uint64_t last_q = 0;
  const std::uint64_t most = 400 * ((std::size_t{1} << 20) / edit_size);
  for (std::uint64_t n = 1; n <= most && !dropped; ++n) {
    Envelope e = msg("edit", M({{"label", T("e")}, {"ops", Value::array({Value::bytes(payload)})},
                                {"touched", Value::array({M({{"k", T("k" + std::to_string(n))}, {"m", T("c")}})})}}));
    e.n = n;
    editor.send(e);
    Envelope commit = editor.until("commit");
    ASSERT_EQ(commit.n, n);
    ASSERT_EQ(commit.c, editor_c);
    if (last_q) {
      ASSERT_EQ(commit.q, last_q + 1) << "the editor missed a commit";
    }
    last_q = commit.q;
    dropped = count->now() == 1;
  }
  pair.stop_talking();
  EXPECT_TRUE(dropped) << "the stalled joiner was never dropped";
  // Its socket is closed: reading now ends after what the kernel still held.
  std::string last;
  for (int i = 0; i < 1000; ++i) {
    last = stalled.next(nullptr, 10s);
    if (last == "end" || last == "nothing" || last.starts_with("close:")) break;
  }
  EXPECT_EQ(last, "end");
}

TEST_F(LanSessionTest, AJoinerWhoseLinkGoesDownIsGoneWithinTheIdleLimit) {
  std::unique_ptr<vt::testing::VethPair> net;
  try {
    net = std::make_unique<vt::testing::VethPair>();
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  auto count = std::make_shared<Count>();
  std::optional<ServerHandle> server;
  in_netns(net->a().name(), [&] { server = start(counting(count)); });
  ASSERT_TRUE(server);
  Conn host(*server, "local", true);
  const std::string code = host_with_invite(host);
  std::unique_ptr<WsJoiner> j;
  in_netns(net->b().name(), [&] { j = std::make_unique<WsJoiner>(net->a_ip(), server->port()); });
  ASSERT_TRUE(j->open());
  join(host, *j, code, "Far");
  ASSERT_TRUE(wait_for_count(*count, 1, 10s));
  // The link goes: no close, no reset, nothing more from the peer.
  ASSERT_EQ(net->b().run({net->a().ip_path(), "link", "set", vt::testing::VethPair::b_link(), "down"}), 0);
  EXPECT_TRUE(wait_for_count(*count, 0, 45s)) << "the vanished peer's socket is still held";
  server->events.send(LiveEvent::stop());
}

// Loopback peers of nine addresses fill every place with WebSockets that never pair: a joiner
// takes the place of the oldest, pairs and is admitted, and neither it nor a joiner waiting for
// the host's answer gives way to the newcomers that keep coming after.
TEST_F(LanSessionTest, NeverPairingPeersGiveWayToJoinersAndNeverTakeAPairedOnesPlace) {
  auto count = std::make_shared<Count>();
  ServerHandle server = start(counting(count));
  Conn host(server, "local", true);
  const std::string code = host_with_invite(host);
  const auto port = server.port();
  auto lo = [](int n) { return "127.0.0." + std::to_string(n); };
  std::vector<std::unique_ptr<WsClient>> crowd;
  auto flood = [&](int first, int addresses, std::size_t each) {
    for (std::size_t i = 0; i < each; ++i)
      for (int a = first; a < first + addresses; ++a)
        crowd.push_back(std::make_unique<WsClient>("127.0.0.1", port, "/live", std::nullopt, lo(a)));
  };
  const auto flooded = std::chrono::steady_clock::now();
  flood(2, 8, kLanAddressShare);
  std::size_t open = 0;
  for (auto& c : crowd) open += c->open();
  ASSERT_EQ(open, kLanMaxConnections);
  ASSERT_TRUE(wait_for_count(*count, kLanMaxConnections, 10s));

  WsJoiner admitted("127.0.0.1", port, "/live", lo(1));
  ASSERT_TRUE(admitted.open());
  // Within the session's 10 s for a handshake (a slow instrumented build may pass it), the first
  // of the crowd gave way, told to try again later.
  const bool in_time = std::chrono::steady_clock::now() - flooded < 8s;
  const auto admitted_c = join(host, admitted, code, "Ed");
  boost::system::error_code ec;
  while (crowd[0]->read(ec)) {
  }
  EXPECT_TRUE(ec);
  if (in_time) {
    EXPECT_EQ(crowd[0]->ws().reason().code, websocket::close_code::try_again_later);
  }

  // A second joiner pairs and waits for the host's answer while more never-pairing peers come.
  WsJoiner waiting("127.0.0.1", port, "/live", lo(11));
  ASSERT_TRUE(waiting.open());
  waiting.pair(code);
  waiting.send(msg("hello", M({{"v", U(1)}, {"schema", U(1)}, {"name", T("Wait")}, {"app", T("oskelt")}})));
  const auto request = host.until("join");
  waiting.until("waiting");
  flood(12, 2, kLanAddressShare);
  for (std::size_t i = kLanMaxConnections; i < crowd.size(); ++i) EXPECT_TRUE(crowd[i]->open()) << i;
  EXPECT_TRUE(wait_for_count(*count, kLanMaxConnections, 10s));

  // Both joiners are still there: the admitted one is answered, the waiting one admitted.
  host.send(msg("approve", M({{"c", U(request.b.find("c")->as_uint())}})));
  waiting.until("welcome");
  Envelope ping = msg("ping");
  ping.n = 5;
  admitted.send(ping);
  Envelope pong = admitted.until("pong");
  EXPECT_EQ(pong.n, 5u);
  EXPECT_NE(admitted_c, 0u);
  server.events.send(LiveEvent::stop());
}

TEST_F(LanSessionTest, StalledSocketsFromAnotherNamespaceNeitherLockOutAJoinerNorHoldTheFileInMemory) {
  // The stalled peers come from eight addresses of the far side, each holding its share of the
  // places; the joiner from its first address.
  std::unique_ptr<vt::testing::VethPair> net;
  vt::testing::VethOptions options;
  std::vector<std::string> far;
  for (int i = 3; i <= 10; ++i) {
    far.push_back("10.231.1." + std::to_string(i));
    options.b_extra_addrs.push_back(far.back() + "/24");
  }
  try {
    net = std::make_unique<vt::testing::VethPair>(options);
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  vt::testing::ScratchDir dir("vt-lan-stall-");
  const auto site = dir.path() / "site";
  std::filesystem::create_directories(site);
  const std::size_t size = vt::testing::volume<std::size_t>(64u << 20, 16u << 20);
  {
    std::ofstream out(site / "big.bin", std::ios::binary);
    const std::string mib(1u << 20, 'f');
    for (std::size_t i = 0; i < size >> 20; ++i) out << mib;
  }
  auto count = std::make_shared<Count>();
  std::optional<ServerHandle> server;
  in_netns(net->a().name(), [&] { server = start(counting(count), site); });
  ASSERT_TRUE(server);
  const std::string a_ip = net->a_ip();
  const auto port = server->port();
  Conn host(*server, "local", true);
  const std::string code = host_with_invite(host);
  const std::string big_get = "GET /big.bin HTTP/1.1\r\nHost: h\r\n\r\n";
  constexpr std::size_t kMiB = std::size_t{1} << 20;

  reset_peak();
  const std::size_t base = status_kib("VmRSS");
  // 256 heads that trickle a byte a second and never end; then 256 GETs of the file, never read.
  std::vector<std::unique_ptr<Socket>> trickling, unread;
  in_netns(net->b().name(), [&] {
    for (std::size_t i = 0; i < kLanMaxConnections; ++i) {
      trickling.push_back(std::make_unique<Socket>(a_ip, port, 4096, far[i % far.size()]));
      trickling.back()->send("G");
    }
  });
  const auto trickle_start = std::chrono::steady_clock::now();
  std::atomic<bool> trickle{true};
  std::thread trickler([&] {
    while (trickle) {
      for (auto& t : trickling) t->send("E");
      std::this_thread::sleep_for(1s);
    }
  });
  ASSERT_TRUE(wait_for_count(*count, kLanMaxConnections, 20s));
  std::this_thread::sleep_for(kLanStallGrace + 500ms);
  in_netns(net->b().name(), [&] {
    for (std::size_t i = 0; i < kLanMaxConnections; ++i) {
      unread.push_back(std::make_unique<Socket>(a_ip, port, 4096, far[i % far.size()]));
      unread.back()->send(big_get);
    }
  });
  const auto unread_start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kLanStallGrace + 500ms);

  // The Python joiner's upgrade is admitted, and it pairs.
  const std::string url = "ws://" + a_ip + ":" + std::to_string(port) + "/live";
  std::atomic<int> status{-1};
  std::thread joiner([&] { in_netns(net->b().name(), [&] { status = run_python_joiner(code, "join", url); }); });
  try {
    Envelope request = host.until("join");
    host.send(msg("approve", M({{"c", U(request.b.find("c")->as_uint())}})));
  } catch (...) {
    joiner.join();
    trickle = false;
    trickler.join();
    throw;
  }
  joiner.join();
  EXPECT_EQ(status.load(), 0);

  // Every trickling head is gone by its deadline (some gave way sooner).
  std::this_thread::sleep_until(trickle_start + kLanHeadDeadline + 3s);
  trickle = false;
  trickler.join();
  std::size_t held = 0;
  for (auto& t : trickling) held += !t->drain(100ms).has_value();
  EXPECT_EQ(held, 0u) << "trickling heads still held past the deadline";
  // Every unread answer is gone by the stall limit, each short of the file.
  std::this_thread::sleep_until(unread_start + kLanStallLimit + 5s);
  held = 0;
  std::size_t whole = 0;
  for (auto& u : unread) {
    auto got = u->drain(2s);
    held += !got.has_value();
    whole += got && *got >= size;
  }
  EXPECT_EQ(held, 0u) << "unread answers still held past the stall limit";
  EXPECT_EQ(whole, 0u);
  // Under a sanitizer freed memory sits in quarantine: the figures mean nothing there.
  const bool measured = !vt::testing::kUnderSanitizer;
  if (measured) {
    EXPECT_LT(status_kib("VmHWM") - base, 64 * 1024) << "peak rose by KiB";
  }
  trickling.clear();
  unread.clear();
  EXPECT_TRUE(wait_for_count(*count, 0, 20s));

  // 32 clients looping HEAD and GET of the file for 10 s, from two addresses.
  reset_peak();
  const std::size_t before = status_kib("VmRSS");
  std::atomic<bool> looping{true};
  std::atomic<std::size_t> answers{0}, short_answers{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 32; ++i)
    clients.emplace_back([&, i] {
      in_netns(net->b().name(), [&] {
        for (bool get = i % 2 == 0; looping; get = !get) {
          Socket c(a_ip, port, 4096, i % 2 ? far[0] : net->b_ip());
          const int roomy = 1 << 20;
          ::setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &roomy, sizeof roomy);
          c.send(get ? big_get : "HEAD /big.bin HTTP/1.1\r\nHost: h\r\n\r\n");
          auto got = c.drain(30s);
          ++answers;
          if (!got || (get && *got < size)) ++short_answers;
        }
      });
    });
  std::this_thread::sleep_for(10s);
  looping = false;
  for (auto& c : clients) c.join();
  EXPECT_GT(answers.load(), 32u);
  EXPECT_EQ(short_answers.load(), 0u);
  if (measured) {
    EXPECT_LT(status_kib("VmHWM") - before, 64 * 1024) << "peak rose by KiB";
  }
  EXPECT_TRUE(wait_for_count(*count, 0, 20s));
  if (measured) {
    EXPECT_LT(status_kib("VmRSS"), before + 16 * kMiB / 1024) << "memory did not come back";
  }
  server->events.send(LiveEvent::stop());
}

namespace {

// An edit whose one op carries `size` bytes that name its author and number, so that a commit
// read back tells whether its bytes came whole.
Envelope marked_edit(std::uint64_t author, std::uint64_t n, std::size_t size) {
  Bytes payload(size);
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>((author * 131 + n * 7 + i) & 0xff);
  Envelope e = msg("edit", M({{"label", T("e")}, {"ops", Value::array({Value::uint(author), Value::bytes(std::move(payload))})},
                              {"touched", Value::array({M({{"k", T("k" + std::to_string(author) + "-" + std::to_string(n))}, {"m", T("c")}})})}}));
  e.n = n;
  return e;
}

bool marked_whole(const Envelope& commit, std::size_t size) {
  const Value* ops = commit.b.find("ops");
  if (!ops || ops->type() != Value::Type::array || ops->as_array().size() != 2) return false;
  const std::uint64_t author = ops->as_array()[0].as_uint();
  const auto& bytes = ops->as_array()[1].as_bytes();
  if (bytes.size() != size) return false;
  for (std::size_t i = 0; i < size; ++i)
    if (bytes[i] != static_cast<std::uint8_t>((author * 131 + commit.n * 7 + i) & 0xff)) return false;
  return true;
}

}  // namespace

// Several joiners edit at once, so that every connection has messages of several edits queued
// together, small ones and ones larger than a socket takes at once: each joiner gets every
// commit once, whole, with q one after the other and each author's edits in their order.
TEST_F(LanSessionTest, EditsOfSeveralJoinersReachEveryJoinerWholeInOrderAndOnce) {
  struct Case {
    int joiners;
    std::uint64_t edits;  // of each joiner
    std::size_t size;     // bytes of each edit's op
  } cases[] = {
      {8, vt::testing::volume<std::uint64_t>(60, 20), 64},
      {4, vt::testing::volume<std::uint64_t>(12, 4), vt::testing::volume<std::size_t>(600u << 10, 200u << 10)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.joiners) + " joiners, " + std::to_string(k.size) + " bytes");
    ServerHandle server = start();
    Conn host(server, "local", true);
    const std::string code = host_with_invite(host);
    std::vector<std::unique_ptr<WsJoiner>> js;
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < k.joiners; ++i) {
      js.push_back(std::make_unique<WsJoiner>("127.0.0.1", server.port()));
      ASSERT_TRUE(js.back()->open());
      ids.push_back(join(host, *js.back(), code, "J" + std::to_string(i)));
    }
    std::atomic<bool> host_done{false};
    std::thread host_reader([&] {
      while (!host_done) (void)host.next(nullptr, 200ms);
    });
    const std::uint64_t total = k.edits * static_cast<std::uint64_t>(k.joiners);
    struct Seen {
      std::uint64_t commits = 0, gaps = 0, broken = 0, out_of_order = 0, refused = 0;
      std::map<std::uint64_t, std::uint64_t> last_n;  // by author
    };
    std::vector<Seen> seen(static_cast<std::size_t>(k.joiners));
    std::vector<std::thread> ts;
    for (int i = 0; i < k.joiners; ++i)
      ts.emplace_back([&, i] {
        WsJoiner& j = *js[static_cast<std::size_t>(i)];
        Seen& s = seen[static_cast<std::size_t>(i)];
        std::uint64_t sent = 0, last_q = 0;
        const auto give_up = std::chrono::steady_clock::now() + 120s;
        auto next_send = std::chrono::steady_clock::now();
        while (s.commits < total && std::chrono::steady_clock::now() < give_up) {
          // Under the session's budget of edits a second.
          if (sent < k.edits && std::chrono::steady_clock::now() >= next_send) {
            j.send(marked_edit(ids[static_cast<std::size_t>(i)], ++sent, k.size));
            next_send += 15ms;
            continue;
          }
          Envelope e("");
          const std::string t = j.next(&e, 20ms);
          if (t == "refuse") ++s.refused;
          if (t == "ping") {
            Envelope p("pong");
            p.n = e.n;
            j.send(p);
          }
          if (t != "commit") continue;
          ++s.commits;
          if (last_q && e.q != last_q + 1) ++s.gaps;
          last_q = e.q;
          if (!marked_whole(e, k.size)) ++s.broken;
          std::uint64_t& n = s.last_n[e.c];
          if (e.n != n + 1) ++s.out_of_order;
          n = e.n;
        }
      });
    for (auto& t : ts) t.join();
    host_done = true;
    host_reader.join();
    for (int i = 0; i < k.joiners; ++i) {
      const Seen& s = seen[static_cast<std::size_t>(i)];
      EXPECT_EQ(s.commits, total) << "joiner " << i;
      EXPECT_EQ(s.gaps, 0u) << "joiner " << i;
      EXPECT_EQ(s.broken, 0u) << "joiner " << i;
      EXPECT_EQ(s.out_of_order, 0u) << "joiner " << i;
      EXPECT_EQ(s.refused, 0u) << "joiner " << i;
      EXPECT_EQ(s.last_n.size(), static_cast<std::size_t>(k.joiners)) << "joiner " << i;
    }
    server.events.send(LiveEvent::stop());
  }
}

// A joiner that stops reading with less queued than the bound holds its messages only until the
// stall limit: its socket is then given up, and the editor's commits go on meanwhile.
TEST_F(LanSessionTest, AJoinerThatTakesNothingOfItsMessagesIsDroppedAtTheStallLimit) {
  auto count = std::make_shared<Count>();
  ServerHandle server = start(counting(count));
  Conn host(server, "local", true);
  const std::string code = host_with_invite(host);
  StalledPair pair(server);
  ASSERT_TRUE(pair.start(*this, host, code, *count, 4096));
  WsJoiner& editor = pair.editor;
  const auto editor_c = pair.editor_c;
  // Far more than the stalled socket's buffers take, far less than the bound.
  const std::size_t edit_size = std::size_t{256} << 10;
  const auto first = std::chrono::steady_clock::now();
  std::uint64_t n = 0;
  for (; n < 32; ++n) {
    editor.send(marked_edit(editor_c, n + 1, edit_size));
    Envelope commit = editor.until("commit");
    ASSERT_EQ(commit.n, n + 1);
    ASSERT_TRUE(marked_whole(commit, edit_size));
  }
  const auto queued = std::chrono::steady_clock::now();
  // The editor goes on with small edits while the stalled one holds its place.
  while (count->now() == 2 && std::chrono::steady_clock::now() - queued < 60s) {
    editor.send(marked_edit(editor_c, ++n, 16));
    Envelope commit = editor.until("commit");
    ASSERT_EQ(commit.n, n);
    std::this_thread::sleep_for(200ms);
  }
  const auto end = std::chrono::steady_clock::now();
  pair.stop_talking();
  EXPECT_EQ(count->now(), 1u);
  // Its clock starts no sooner than the first message for it.
  EXPECT_GE(end - first, kLanStallLimit - 1s);
  EXPECT_LT(end - queued, kLanStallLimit + 10s);
  server.events.send(LiveEvent::stop());
}

// A joiner that goes while large messages are on their way to it: its connection ends, and the
// other joiners keep getting every commit whole and in order.
TEST_F(LanSessionTest, AJoinerThatClosesMidMessageLeavesTheOthersWhole) {
  auto count = std::make_shared<Count>();
  ServerHandle server = start(counting(count));
  Conn host(server, "local", true);
  const std::string code = host_with_invite(host);
  WsJoiner editor("127.0.0.1", server.port()), other("127.0.0.1", server.port());
  auto leaving = std::make_unique<WsJoiner>("127.0.0.1", server.port());
  ASSERT_TRUE(editor.open() && other.open() && leaving->open());
  const auto editor_c = join(host, editor, code, "Ed");
  join(host, other, code, "Other");
  join(host, *leaving, code, "Leaving");
  ASSERT_TRUE(wait_for_count(*count, 3, 10s));
  std::atomic<bool> host_done{false};
  std::thread host_reader([&] {
    while (!host_done) (void)host.next(nullptr, 200ms);
  });
  const std::size_t edit_size = vt::testing::volume<std::size_t>(std::size_t{1} << 20, std::size_t{256} << 10);
  std::uint64_t other_last_q = 0;
  auto commit_for_both = [&](std::uint64_t n) {
    editor.send(marked_edit(editor_c, n, edit_size));
    Envelope mine = editor.until("commit");
    ASSERT_EQ(mine.n, n);
    Envelope theirs = other.until("commit");
    ASSERT_EQ(theirs.n, n);
    ASSERT_TRUE(marked_whole(theirs, edit_size));
    if (other_last_q) {
      ASSERT_EQ(theirs.q, other_last_q + 1);
    }
    other_last_q = theirs.q;
  };
  for (std::uint64_t n = 1; n <= 4; ++n) commit_for_both(n);
  // The leaving joiner reads part of what waits for it, then its socket is shut and closed
  // while the server still writes to it.
  char buf[4096];
  (void)::recv(leaving->ws().next_layer().native_handle(), buf, sizeof buf, 0);
  linger l{1, 0};  // a reset, not an orderly close
  ::setsockopt(leaving->ws().next_layer().native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  leaving.reset();
  for (std::uint64_t n = 5; n <= 12; ++n) commit_for_both(n);
  EXPECT_TRUE(wait_for_count(*count, 2, 10s));
  host_done = true;
  host_reader.join();
  server.events.send(LiveEvent::stop());
}
