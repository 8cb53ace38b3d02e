// Whole sessions over the LAN server: the independent Python joiner on python3-websockets, a
// joiner that stops reading while another keeps editing, and a joiner whose link goes down.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <thread>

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
  ServerHandle start(ServerHooks hooks = {}) {
    ServerStart s;
    s.config.app = "oskelt";
    s.config.people_limit = 100;
    s.hooks = std::move(hooks);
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
  WsJoiner editor("127.0.0.1", server.port()), stalled("127.0.0.1", server.port());
  ASSERT_TRUE(editor.open() && stalled.open());
  const auto editor_c = join(host, editor, code, "Ed");
  join(host, stalled, code, "Stall");
  ASSERT_TRUE(wait_for_count(*count, 2, 10s));

  // The stalled joiner keeps talking (so the session hears it) but never reads again.
  std::atomic<bool> stop{false};
  std::thread talker([&] {
    while (!stop) {
      stalled.send(msg("ping"));
      std::this_thread::sleep_for(300ms);
    }
  });
  std::thread host_reader([&] {
    while (host.next(nullptr, 2s) != "nothing") {
    }
  });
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
  stop = true;
  talker.join();
  EXPECT_TRUE(dropped) << "the stalled joiner was never dropped";
  // Its socket is closed: reading now ends after what the kernel still held.
  std::string last;
  for (int i = 0; i < 1000; ++i) {
    last = stalled.next(nullptr, 10s);
    if (last == "end" || last == "nothing" || last.starts_with("close:")) break;
  }
  EXPECT_EQ(last, "end");
  host_reader.join();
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
