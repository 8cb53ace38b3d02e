// Slow and flooding peers against the real shell, measured in the shell's own memory
// (/proc/<pid>/status). The LAN server of a hosted session meets peers on another "computer"
// (the other end of a veth pair) that trickle their heads, never read a large site file, and
// loop over it; a page that joins a far end drains it slowly while the far end sends as fast
// as it can. These move hundreds of megabytes, so they take turns with the heavy tests (see
// tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "support/drain_socket.h"
#include "support/netns.h"
#include "support/test_scale.h"
#include "support/veth_pair.h"

using namespace vt::e2e;
using nlohmann::json;

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// What the shell's LAN server promises (its connection cap and time limits).
constexpr std::size_t kMaxConnections = 256;
constexpr auto kHeadDeadline = 10s;
constexpr auto kStallLimit = 30s;
constexpr auto kStallGrace = 1000ms;
// A page queue's limit before a join socket stops being read.
constexpr std::uint64_t kPageQueueLimit = 16 * kMiB;

// A line of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"), or -1.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// The peak starts again from what the process holds now (Linux's clear_refs, value 5).
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// Runs `fn` on this thread inside the named network namespace; sockets made there stay there.
void in_netns(const vt::testing::NetNamespace& ns, const std::function<void()>& fn) {
  int self = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  if (self < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
    if (self >= 0) ::close(self);
    if (target >= 0) ::close(target);
    throw std::runtime_error("cannot enter namespace " + ns.name());
  }
  ::close(target);
  struct Back {
    int fd;
    ~Back() {
      ::setns(fd, CLONE_NEWNET);
      ::close(fd);
    }
  } back{self};
  fn();
}

using Socket = vt::testing::DrainSocket;

// A sparse file of `size` bytes: no disk is taken.
void sparse_file(const fs::path& p, std::uint64_t size) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// The shell in namespace `ns` with its own display, bus and home, on a copy of the load fixture
// whose page plays `role`; `prepare` may add files to the app root first.
struct Shell {
  Display display;
  SessionBus bus;
  ShellHome home;
  fs::path app;
  std::unique_ptr<Process> process;

  Shell(const vt::testing::NetNamespace& ns, const json& role, const std::function<void(const fs::path&)>& prepare) {
    app = copy_fixture("live_lan_load", home.dir() / "site") / "app";
    install_report_script(app);
    fs::copy_file(fs::path(VT_TEST_PACKAGES) / "@msgpack" / "msgpack" / "dist.umd" / "msgpack.min.js",
                  app / "msgpack.min.js");
    write_file(app / "role.js", "window.VT_LOAD = " + role.dump() + ";\n");
    if (prepare) prepare(app);
    auto env = home.env(display, app, &bus);
    // No system bus: the shell never reaches the machine's own daemons.
    env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (home.dir() / "no-system-bus").string();
    auto argv = ns.wrap();  // `ip netns exec` runs the program in its own place: the pid is the shell's
    argv.push_back(VT_BINARY);
    process = std::make_unique<Process>(argv, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  }
  pid_t pid() const { return process->pid(); }
  std::string logs() const {
    return "titles " + json(display.window_titles()).dump() + "\nstartup log:\n" + slurp(home.startup_log()) +
           "\nstderr:\n" + slurp(home.dir() / "err.txt");
  }
  // The words after `prefix` of the first window title that starts with it and has `words` of them.
  std::optional<std::vector<std::string>> title_words(const std::string& prefix, std::size_t words,
                                                      std::chrono::milliseconds timeout) const {
    std::optional<std::vector<std::string>> found;
    wait_until(
        [&] {
          for (const auto& t : display.window_titles()) {
            if (!t.starts_with(prefix)) continue;
            std::istringstream in(t.substr(prefix.size()));
            std::vector<std::string> got;
            for (std::string w; in >> w;) got.push_back(w);
            if (got.size() >= words) {
              found = std::move(got);
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }
};

bool packages_installed() {
  return fs::exists(fs::path(VT_TEST_PACKAGES) / "@msgpack" / "msgpack" / "dist.umd" / "msgpack.min.js");
}

}  // namespace

// From the other end of the link: 256 sockets trickle their heads a byte a second, then 256 GET
// the 64 MiB site file and never read, from eight addresses that each hold their share of the
// places (each GET takes a stalled place of its own address). The cap is full of stalled peers,
// yet the Python joiner's upgrade from a ninth address takes the place of one and pairs; the
// shell holds no copy of the file per reader; each stalled socket is gone by its deadline. Then 32 clients loop HEAD and GET of the file for 10 s,
// each GET whole, without the file's size in the shell's peak, which comes back down after.
TEST(BoundedMemoryLiveLan, StalledAndLoopingPeersNeitherLockOutAJoinerNorHoldTheFile) {
  ASSERT_TRUE(packages_installed()) << "run `npm ci` in tests/ first";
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
  const std::uint64_t size = 64 * kMiB;
  Shell shell(net->a(), json{{"mode", "host"}}, [&](const fs::path& app) { sparse_file(app / "big.bin", size); });
  auto invite = shell.title_words("INVITE ", 2, 120s);
  ASSERT_TRUE(invite) << shell.logs();
  const auto port = static_cast<std::uint16_t>(std::stoi((*invite)[0]));
  const std::string code = (*invite)[1];
  const std::string a_ip = net->a_ip();
  const std::string big_get = "GET /big.bin HTTP/1.1\r\nHost: h\r\n\r\n";

  reset_peak(shell.pid());
  const long base = status_kib(shell.pid(), "VmRSS");
  ASSERT_GT(base, 0);
  std::vector<std::unique_ptr<Socket>> trickling, unread;
  std::atomic<bool> trickle{true};
  std::thread trickler;
  auto stop_trickling = [&] {
    trickle = false;
    if (trickler.joinable()) trickler.join();
  };
  struct Stop {
    std::function<void()> f;
    ~Stop() { f(); }
  } stop{stop_trickling};

  in_netns(net->b(), [&] {
    for (std::size_t i = 0; i < kMaxConnections; ++i) {
      trickling.push_back(std::make_unique<Socket>(a_ip, port, 4096, far[i % far.size()]));
      trickling.back()->send("G");
    }
  });
  const auto trickle_start = std::chrono::steady_clock::now();
  trickler = std::thread([&] {
    while (trickle) {
      for (auto& t : trickling) t->send("E");
      std::this_thread::sleep_for(1s);
    }
  });
  std::size_t connected = 0;
  for (auto& t : trickling) connected += t->connected;
  EXPECT_EQ(connected, kMaxConnections);
  // Every trickling head is past its grace; the GETs take their places one by one.
  std::this_thread::sleep_for(kStallGrace + 1s);
  in_netns(net->b(), [&] {
    for (std::size_t i = 0; i < kMaxConnections; ++i) {
      unread.push_back(std::make_unique<Socket>(a_ip, port, 4096, far[i % far.size()]));
      unread.back()->send(big_get);
    }
  });
  const auto unread_start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kStallGrace + 1s);

  // The Python joiner from the same far side: admitted in place of a stalled peer, and it pairs.
  {
    auto argv = net->b().wrap();
    for (std::string w : {std::string(VT_PYTHON), std::string(VT_LIVE_PEERS "/session_joiner.py"),
                          std::string(VT_LIVE_LABELS_FILE), code, std::string("join"),
                          "ws://" + a_ip + ":" + std::to_string(port) + "/live", std::string("oskelt")})
      argv.push_back(w);
    const fs::path dir = shell.home.dir();
    Process joiner(argv, {{"PATH", "/usr/bin:/bin"}}, dir, dir / "joiner.out", dir / "joiner.err");
    EXPECT_EQ(joiner.wait(60s).value_or(-1), 0) << slurp(dir / "joiner.err") << shell.logs();
  }
  auto report = wait_for_report(shell.display, 30s);
  ASSERT_TRUE(report) << shell.logs();
  EXPECT_EQ((*report)["joined"], "Py") << report->dump();

  // Every trickling head is gone by its deadline (some gave way sooner): the far side sees the end.
  std::this_thread::sleep_until(trickle_start + kHeadDeadline + 5s);
  stop_trickling();
  std::size_t held = 0;
  for (auto& t : trickling) held += !t->drain(100ms).has_value();
  EXPECT_EQ(held, 0u) << "trickling heads still held past the deadline";
  // Every unread answer is gone by the stall limit, each short of the file.
  std::this_thread::sleep_until(unread_start + kStallLimit + 5s);
  held = 0;
  std::size_t whole = 0;
  for (auto& u : unread) {
    auto got = u->drain(2s);
    held += !got.has_value();
    whole += got && *got >= size;
  }
  EXPECT_EQ(held, 0u) << "unread answers still held past the stall limit";
  EXPECT_EQ(whole, 0u);
  const long stalled_peak = status_kib(shell.pid(), "VmHWM");
  RecordProperty("stalled_rise_mib", std::to_string((stalled_peak - base) / 1024));
  EXPECT_LT(stalled_peak - base, static_cast<long>(64 * kMiB / 1024))
      << base / 1024 << " MiB before, a peak of " << stalled_peak / 1024 << " MiB with the stalled peers";
  trickling.clear();
  unread.clear();

  // 32 clients looping HEAD and GET of the file for 10 s, each reading every answer whole, from
  // two addresses.
  std::this_thread::sleep_for(1s);
  reset_peak(shell.pid());
  const long before = status_kib(shell.pid(), "VmRSS");
  std::atomic<bool> looping{true};
  std::atomic<std::size_t> answers{0}, short_answers{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 32; ++i)
    clients.emplace_back([&, i] {
      in_netns(net->b(), [&] {
        for (bool get = i % 2 == 0; looping; get = !get) {
          Socket c(a_ip, port, 1 << 20, i % 2 ? far[0] : net->b_ip());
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
  const long looping_peak = status_kib(shell.pid(), "VmHWM");
  RecordProperty("looping_rise_mib", std::to_string((looping_peak - before) / 1024));
  RecordProperty("answers", std::to_string(answers.load()));
  EXPECT_GT(answers.load(), 32u);
  EXPECT_EQ(short_answers.load(), 0u);
  EXPECT_LT(looping_peak - before, static_cast<long>(64 * kMiB / 1024))
      << before / 1024 << " MiB before, a peak of " << looping_peak / 1024 << " MiB with 32 looping clients";
  long after = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        after = status_kib(shell.pid(), "VmRSS");
        return after < before + static_cast<long>(16 * kMiB / 1024);
      },
      20s))
      << "memory did not come back: " << before / 1024 << " MiB before, " << after / 1024 << " MiB after";
  EXPECT_TRUE(shell.process->running());
  shell.process->stop();
}

// From the other end of the link, 256 WebSocket peers that upgrade /live, read everything,
// answer pings and the close, never pair and reconnect the moment they are closed or refused:
// for 60 s from one address, then for 60 s from four others. Meanwhile an independent joiner
// (python3-spake2) from the link's own address connects, pairs and is admitted within 5 s, ten
// times, a few seconds apart; each stays connected to the attack's end and is answered then.
// Neither attack raises the shell's resident memory by 64 MiB.
TEST(BoundedMemoryLiveLan, NeverPairingPeersLeaveJoinersTheirPlaces) {
  ASSERT_TRUE(packages_installed()) << "run `npm ci` in tests/ first";
  vt::testing::VethOptions options;
  for (int i = 3; i <= 7; ++i) options.b_extra_addrs.push_back("10.231.1." + std::to_string(i) + "/24");
  std::unique_ptr<vt::testing::VethPair> net;
  try {
    net = std::make_unique<vt::testing::VethPair>(options);
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  Shell shell(net->a(), json{{"mode", "host"}}, {});
  auto invite = shell.title_words("INVITE ", 2, 120s);
  ASSERT_TRUE(invite) << shell.logs();
  const std::string url = "ws://" + net->a_ip() + ":" + (*invite)[0] + "/live";
  const std::string code = (*invite)[1];
  const fs::path dir = shell.home.dir();

  constexpr auto kAttack = 60s;
  constexpr int kJoins = 10;
  constexpr auto kJoinEvery = 5s;
  constexpr auto kFirstJoin = 3s;  // the attackers fill their places first
  struct Attack {
    const char* what;
    std::string from;
  } attacks[] = {{"one address", "10.231.1.3"}, {"four addresses", "10.231.1.4,10.231.1.5,10.231.1.6,10.231.1.7"}};
  int round = 0;
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.what);
    ++round;
    std::this_thread::sleep_for(1s);
    reset_peak(shell.pid());
    const long base = status_kib(shell.pid(), "VmRSS");
    ASSERT_GT(base, 0);
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + kAttack;
    auto attacker_argv = net->b().wrap();
    for (std::string w : {std::string(VT_PYTHON), std::string(VT_LIVE_PEERS "/idle_peers.py"), url,
                          std::to_string(kAttack.count()), std::string("256"), attack.from})
      attacker_argv.push_back(w);
    const std::string tag = std::to_string(round);
    Process attacker(attacker_argv, {{"PATH", "/usr/bin:/bin"}}, dir, dir / ("attack" + tag + ".out"),
                     dir / ("attack" + tag + ".err"));

    // Each joiner stays until a little after the attack's end, so that all ten are held at once.
    std::vector<std::unique_ptr<Process>> joiners;
    for (int j = 0; j < kJoins; ++j) {
      std::this_thread::sleep_until(start + kFirstJoin + j * kJoinEvery);
      const auto stay = std::chrono::duration_cast<std::chrono::seconds>(end - std::chrono::steady_clock::now()) + 2s;
      auto argv = net->b().wrap();
      for (std::string w : {std::string(VT_PYTHON), std::string(VT_LIVE_PEERS "/session_joiner.py"),
                            std::string(VT_LIVE_LABELS_FILE), code, std::string("stay"), url, std::string("oskelt"),
                            std::to_string(stay.count())})
        argv.push_back(w);
      const std::string name = "joiner" + tag + "-" + std::to_string(j);
      joiners.push_back(
          std::make_unique<Process>(argv, std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, dir,
                                    dir / (name + ".out"), dir / (name + ".err")));
    }
    const auto status = attacker.wait(kAttack + 30s);
    EXPECT_EQ(status.value_or(-1), 0) << slurp(dir / ("attack" + tag + ".err"));
    const long peak = status_kib(shell.pid(), "VmHWM");
    json stats = json::object();
    try {
      stats = json::parse(slurp(dir / ("attack" + tag + ".out")));
    } catch (const std::exception&) {
      ADD_FAILURE() << "no figures from the attackers: " << slurp(dir / ("attack" + tag + ".out"));
    }
    // The attack was real: places were taken and newcomers turned away all along.
    EXPECT_GE(stats.value("opened", 0), 32) << stats.dump();
    EXPECT_GT(stats.value("refused", 0), 0) << stats.dump();
    RecordProperty(std::string("attack") + tag, stats.dump());

    // Every joiner was admitted within 5 s (on a quiet machine; the limit grows with the load) and
    // kept its connection to the end.
    long slowest = 0;
    const long admit_limit = static_cast<long>(vt::testing::scaled(5s).count());
    for (int j = 0; j < kJoins; ++j) {
      const std::string name = "joiner" + tag + "-" + std::to_string(j);
      EXPECT_EQ(joiners[j]->wait(30s).value_or(-1), 0) << name << ": " << slurp(dir / (name + ".err"));
      std::istringstream in(slurp(dir / (name + ".out")));
      std::string word;
      long ms = -1;
      in >> word >> ms;
      EXPECT_EQ(word, "admitted") << name;
      EXPECT_GE(ms, 0) << name;
      EXPECT_LT(ms, admit_limit) << name << " took " << ms << " ms to be admitted";
      slowest = std::max(slowest, ms);
    }
    RecordProperty(std::string("slowest_admission_ms") + tag, std::to_string(slowest));
    RecordProperty(std::string("rise_kib") + tag, std::to_string(peak - base));
    EXPECT_LT(peak - base, static_cast<long>(64 * kMiB / 1024))
        << base / 1024 << " MiB before, a peak of " << peak / 1024 << " MiB under attack";
  }
  EXPECT_TRUE(shell.process->running());
  shell.process->stop();
}

// A far end sends 256 MiB in 1 MiB messages as fast as its socket takes them to a page that
// starts late and then drains slowly. The shell stops reading the socket while the page's
// queue, with what is on its way to the page, holds its limit: the shell's memory stays within
// that limit and one message of where it was with the page joined and its connection at work
// (a warm-up message first), and every message reaches the page whole and in order.
TEST(BoundedMemoryLiveLan, AFloodingFarEndWaitsForASlowPageAndLosesNothing) {
  ASSERT_TRUE(packages_installed()) << "run `npm ci` in tests/ first";
  std::unique_ptr<vt::testing::NetNamespace> ns;
  try {
    ns = std::make_unique<vt::testing::NetNamespace>(std::map<std::string, std::string>{});
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  constexpr std::uint64_t kMessage = kMiB;
  constexpr std::uint64_t kCount = 256;
  constexpr std::uint64_t kWarm = 1;
  ShellHome far_home;
  const fs::path far_out = far_home.dir() / "far.out", far_err = far_home.dir() / "far.err";
  auto far_argv = ns->wrap();
  for (std::string w : {std::string(VT_PYTHON), std::string(VT_LIVE_PEERS "/ws_far_end.py"), std::string("flood"),
                        std::to_string(kCount), std::to_string(kMessage), std::to_string(kWarm)})
    far_argv.push_back(w);
  Process far(far_argv, {{"PATH", "/usr/bin:/bin"}}, far_home.dir(), far_out, far_err);
  int far_port = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        std::istringstream in(slurp(far_out));
        std::string word;
        return in >> word >> far_port && word == "port" && far_port > 0;
      },
      30s))
      << slurp(far_err);

  const json role = {{"mode", "drain"},
                     {"url", "ws://127.0.0.1:" + std::to_string(far_port) + "/live"},
                     {"warm", kWarm},
                     {"count", kCount},
                     {"size", kMessage},
                     {"startMs", 3000},
                     {"perMessageMs", 25}};
  Shell shell(*ns, role, {});
  ASSERT_TRUE(shell.title_words("WARM ", 1, 120s)) << shell.logs() << slurp(far_err);
  // Let the warm-up's answers settle before the baseline.
  std::this_thread::sleep_for(1s);
  reset_peak(shell.pid());
  const long base = status_kib(shell.pid(), "VmRSS");
  ASSERT_GT(base, 0);
  write_file(shell.app / "go.flag", "go");

  auto report = wait_for_report(shell.display, 150s);
  const long peak = status_kib(shell.pid(), "VmHWM");
  ASSERT_TRUE(report) << shell.logs();
  SCOPED_TRACE(report->dump());
  EXPECT_FALSE(report->contains("timedOut"));
  EXPECT_FALSE(report->contains("exception"));
  EXPECT_TRUE((*report)["opened"].get<bool>());
  EXPECT_EQ((*report)["count"], kWarm + kCount);
  EXPECT_EQ((*report)["bytes"], (kWarm + kCount) * kMessage);
  EXPECT_EQ((*report)["bad"], 0) << "messages out of order or cut";
  EXPECT_TRUE(wait_until([&] { return slurp(far_out).find("\nsent\n") != std::string::npos; }, 10s))
      << slurp(far_out) << slurp(far_err);
  RecordProperty("rise_kib", std::to_string(peak - base));
  RecordProperty("drain_ms", std::to_string(report->value("ms", 0)));
  // The page's bytes in the shell: its queue with what is on its way, at most the limit and the
  // message that crossed it. Beside them the shell's own traffic of the polls and their window
  // (WebKit, GLib, the allocator's rounding) moves by a megabyte or two; a second copy of the
  // queue's answers (4 MiB batches) would not fit.
  constexpr std::uint64_t kShellOwn = 2 * kMiB;
  EXPECT_LE(peak - base, static_cast<long>((kPageQueueLimit + kMessage + kShellOwn) / 1024))
      << base / 1024 << " MiB before, a peak of " << peak / 1024 << " MiB while the far end flooded";
  EXPECT_TRUE(shell.process->running());
  shell.process->stop();
  far.stop();
}
