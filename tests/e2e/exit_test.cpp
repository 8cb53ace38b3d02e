// The program's end, end to end: with an MCP call its hub never answers, a device receive
// waiting on a silent device, a live session paired with a joiner on the LAN server and a
// provider call held by a provider that never answers, the program ends by
// SIGTERM, by the desktop's quit and by closing its last window: each time with status 0, the
// joiner's connection closed by the host, and no thread of the program's own left when it
// returns (its start log's last stage names the threads still there). Rounds run side by side,
// each with its own display, bus and home, all under MALLOC_CHECK_=3. 0.1 s before each end the
// hub page stores a local-storage item, an IndexedDB record and a cookie with an expiry, and
// then stores an item as it is hidden and one at pagehide; the rounds of a side share one web
// profile, and each start reads back what the one before stored: all of it, every round. The 50
// rounds of each way run as parts of ten, each part a test of its own, so that ctest spreads them
// over the machine beside the other tests.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.h"
#include "support/private_network.h"
#include "support/test_scale.h"

using namespace vt::e2e;
using nlohmann::json;
using vt::testing::scaled;

namespace {

// A loopback listener that takes connections and never answers: a device that says nothing, a
// provider that never replies.
class Silent {
 public:
  Silent() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no listener");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard lock(mu_);
        conns_.push_back(c);
      }
    });
  }
  ~Silent() {
    stop_ = true;
    thread_.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::size_t accepted() {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> conns_;
  std::thread thread_;
};

// A TCP connection to loopback with blocking writes and a read of whatever came.
class Tcp {
 public:
  explicit Tcp(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Tcp() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  bool write(const std::string& s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  // What arrives until `until` is in it or the time is up.
  std::string read_until(const std::string& until, std::chrono::milliseconds limit) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + limit;
    while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

std::string post(std::uint16_t port, const std::string& token, const std::string& session, const std::string& body) {
  std::string r = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
                  token + "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
  if (!session.empty()) r += "Mcp-Session-Id: " + session + "\r\n";
  return r + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

enum class End { Signal, Quit, LastWindow };

const char* end_name(End e) {
  switch (e) {
    case End::Signal: return "SIGTERM";
    case End::Quit: return "quit";
    case End::LastWindow: return "last window closed";
  }
  return "";
}

// The threads a start log's last stage names.
std::optional<std::vector<std::string>> threads_left(const std::string& log) {
  auto stages = log_stages(log);
  if (stages.empty()) return std::nullopt;
  const std::string prefix = "exit: threads left: ";
  const std::string& last = stages.back();
  if (!last.starts_with(prefix)) return std::nullopt;
  std::vector<std::string> names;
  std::string rest = last.substr(prefix.size());
  if (rest == "none") return names;
  for (std::size_t at = 0; at <= rest.size();) {
    std::size_t comma = rest.find(", ", at);
    names.push_back(rest.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 2;
  }
  return names;
}

// What a page stores just before the end, in the order its title reads them back.
const std::vector<std::string> kStoredKinds = {"local storage", "IndexedDB", "cookie", "item stored as it was hidden",
                                               "item stored at pagehide"};

// One lane's rounds run one after the other on one web profile: each start reads back what the
// lane's previous round stored just before its end.
struct Lane {
  fs::path profile;  // the web-view data folder between rounds
  std::optional<std::string> stored;  // the token of the lane's last round that stored, not yet read back
  std::string stored_by;              // that round, for the report
};

struct RoundOutcome {
  std::string failure;  // empty when everything held
  std::optional<std::vector<std::string>> read_back;  // what this start found of the previous round
  bool stored = false;  // the page stored this round's token before the end
  std::string end;  // the end's stages in the start log, to show with what the next start lacks
};

// The program's web-view data folder in a home.
fs::path web_profile(const ShellHome& home) { return home.dir() / "data" / "com.veltrane.brevan" / "webview"; }

// Moves a web-view data folder between a lane and a round's home, when there is one.
void move_profile(const fs::path& from, const fs::path& to) {
  if (!fs::exists(from)) return;
  fs::remove_all(to);
  fs::create_directories(to.parent_path());
  fs::rename(from, to);
}

std::string round_token(End how, int index) {
  static std::atomic<unsigned> serial{0};
  const char* way = how == End::Signal ? "term" : how == End::Quit ? "quit" : "close";
  return std::string(way) + std::to_string(index) + "x" + std::to_string(::getpid()) + "x" + std::to_string(serial++);
}

// One start and end of the program in `home`, with the page's token `token`.
RoundOutcome round_body(End how, ShellHome& home, const std::string& round_token) {
  RoundOutcome out;
  auto failed = [&](std::string why) {
    out.failure = std::move(why);
    return out;
  };
  Display display;
  SessionBus bus;
  const fs::path h = home.dir();
  Silent device, provider;

  fs::create_directories(h / "run");
  fs::permissions(h / "run", fs::perms::owner_all);
  // The provider's key lives in a keyring of the round's own.
  std::optional<Process> keyring;
  {
    std::map<std::string, std::string> kenv{{"PATH", "/usr/bin:/bin"},
                                            {"HOME", h.string()},
                                            {"XDG_DATA_HOME", (h / "data").string()},
                                            {"XDG_RUNTIME_DIR", (h / "run").string()},
                                            {"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
    keyring.emplace(std::vector<std::string>{"/bin/sh", "-c",
                                             "printf test | exec gnome-keyring-daemon --foreground --unlock "
                                             "--components=secrets"},
                    kenv, h, h / "keyring-out.txt", h / "keyring-err.txt");
    const std::string owned = "DBUS_SESSION_BUS_ADDRESS='" + bus.address() +
                              "' dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                              "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | "
                              "grep -q 'boolean true'";
    if (!wait_until([&] { return std::system(owned.c_str()) == 0; }, 20s)) return failed("no keyring");
  }

  fs::path site = copy_fixture("exit_round", h / "site") / "app";
  fs::copy_file(fs::path(VT_TEST_PACKAGES) / "@msgpack" / "msgpack" / "dist.umd" / "msgpack.min.js",
                site / "msgpack.min.js");
  json config{{"devicePort", device.port()},
              {"provider", "http://127.0.0.1:" + std::to_string(provider.port())},
              {"token", round_token}};
  write_file(site / "config.json", config.dump());
  const fs::path connect_file = h / "mcp" / "connect.json";
  auto env = home.env(display, site, &bus);
  env["VELTRANE_CONNECT_FILE"] = connect_file.string();
  env["XDG_RUNTIME_DIR"] = (h / "run").string();
  env["MALLOC_CHECK_"] = "3";
  Process shell({VT_BINARY}, env, h, h / "out.txt", h / "err.txt");
  auto trail = [&](const std::string& why) {
    std::string titles;
    for (const auto& t : display.window_titles()) titles += " [" + t + "]";
    return why + "; titles:" + titles + "\n" + slurp(home.startup_log()) + slurp(h / "err.txt");
  };

  std::optional<std::vector<std::string>> ready, invite;
  if (!wait_until(
          [&] {
            if (title_words(display, "FAILED ")) return true;
            ready = title_words(display, "READY ");
            invite = title_words(display, "INVITE ");
            return ready && ready->size() == 1 + kStoredKinds.size() && invite && invite->size() == 2;
          },
          90s))
    return failed(trail("not ready"));
  if (title_words(display, "FAILED ")) return failed(trail("the hub failed"));
  out.read_back = std::vector<std::string>(ready->begin() + 1, ready->end());

  // A joiner pairs with the session on its LAN server and stays.
  Process joiner({VT_PYTHON, VT_LIVE_PEERS "/session_joiner.py", VT_LIVE_LABELS_FILE, (*invite)[1], "stay",
                  "ws://127.0.0.1:" + (*invite)[0] + "/live", "oskelt"},
                 {}, h, h / "joiner.out", h / "joiner.err");
  if (!wait_until([&] { return slurp(h / "joiner.out").find("joined") != std::string::npos; }, 30s))
    return failed(trail("the joiner did not get in: " + slurp(h / "joiner.err")));

  // An MCP session, and a call in it that the hub holds.
  const auto mcp_port = static_cast<std::uint16_t>(std::stoi((*ready)[0]));
  const json connect = json::parse(slurp(connect_file), nullptr, false);
  if (!connect.is_object() || !connect["token"].is_string()) return failed(trail("no connect file"));
  const std::string token = connect["token"];
  Tcp mcp(mcp_port);
  if (!mcp.ok()) return failed(trail("no MCP connection"));
  mcp.write(post(mcp_port, token, "",
                 R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                 R"("capabilities":{},"clientInfo":{"name":"exit","version":"1"}}})"));
  std::string answer = mcp.read_until("exit-hub", scaled(20s));
  std::string session;
  if (auto at = answer.find("Mcp-Session-Id: "); at != std::string::npos)
    session = answer.substr(at + 16, answer.find("\r\n", at) - at - 16);
  if (session.empty()) return failed(trail("no MCP session: " + answer));
  mcp.write(post(mcp_port, token, session,
                 R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"wait","arguments":{}}})"));

  // The device socket and the provider call reached their servers.
  if (!wait_until([&] { return device.accepted() > 0 && provider.accepted() > 0; }, 30s))
    return failed(trail("the device or the provider saw nothing"));
  std::this_thread::sleep_for(200ms);  // the held call reaches the hub

  // The page stores what the next start must find (on a connection of its own, the first one
  // waiting for the held call's answer), and the end comes 0.1 s after it has.
  {
    Tcp store(mcp_port);
    if (!store.ok()) return failed(trail("no MCP connection to store"));
    store.write(post(mcp_port, token, session,
                     R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"store","arguments":{}}})"));
    std::string stored = store.read_until("stored-" + round_token, scaled(20s));
    if (stored.find("stored-" + round_token) == std::string::npos)
      return failed(trail("the page did not store: " + stored));
    out.stored = true;
  }
  std::this_thread::sleep_for(100ms);

  switch (how) {
    case End::Signal:
      shell.signal(SIGTERM);
      break;
    case End::Quit: {
      Process quit({"gdbus", "call", "--session", "--dest", "com.veltrane.brevan", "--object-path",
                    "/com/veltrane/brevan", "--method", "org.gtk.Actions.Activate", "quit", "[]", "{}"},
                   {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"PATH", "/usr/bin:/bin"}}, h, h / "quit.out",
                   h / "quit.err");
      if (quit.wait(10s) != 0) return failed(trail("the quit call failed: " + slurp(h / "quit.err")));
      break;
    }
    case End::LastWindow: {
      // The app window first, then the hub: the last window's close ends the program.
      for (const char* title : {"INVITE ", "READY "}) {
        Process close({VT_PROBE_x_close, title}, {{"DISPLAY", display.name()}}, h, h / "close.out", h / "close.err");
        if (close.wait(5s) != 0) return failed(trail(std::string("no window to close: ") + title));
        if (!wait_until([&] { return !title_words(display, title); }, 10s))
          return failed(trail(std::string("the window stayed: ") + title));
      }
      break;
    }
  }
  auto status = shell.wait(30s);
  if (!status) return failed(trail("the program did not end"));
  if (*status != 0) return failed(trail("exit status " + std::to_string(*status)));
  // The host's end closed the joiner's connection.
  if (auto joined = joiner.wait(10s); joined != 0)
    return failed(trail("the joiner ended with " + (joined ? std::to_string(*joined) : std::string("nothing"))));
  const std::string log = slurp(home.startup_log());
  for (const auto& stage : log_stages(log))
    if (stage.starts_with("exit: ")) out.end += (out.end.empty() ? "" : "; ") + stage;
  auto left = threads_left(log);
  if (!left) return failed(trail("no thread list as the last stage"));
  for (const auto& name : *left)
    if (name.starts_with("vt-") || name == "startlog-watchdog") return failed(trail("a thread of ours was left: " + name));
  return out;
}

// A round in a home of its own on the lane's web profile, which it hands back once the program
// has gone.
RoundOutcome run_round(End how, int index, Lane& lane, std::string& token) {
  ShellHome home;
  token = round_token(how, index);
  move_profile(lane.profile, web_profile(home));
  RoundOutcome out = round_body(how, home, token);
  move_profile(web_profile(home), lane.profile);
  return out;
}

// A start that only reads back what the lane's last round stored, ended by SIGTERM.
std::optional<std::vector<std::string>> read_back_start(Lane& lane, std::string& why) {
  ShellHome home;
  move_profile(lane.profile, web_profile(home));
  std::optional<std::vector<std::string>> words;
  {
    Display display;
    fs::path site = copy_fixture("exit_round", home.dir() / "site") / "app";
    write_file(site / "config.json", json{{"readOnly", true}, {"token", "none"}}.dump());
    Process shell({VT_BINARY}, home.env(display, site), home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
    wait_until([&] { return (words = title_words(display, "READBACK ")) && words->size() == kStoredKinds.size(); },
               90s);
    if (!words || words->size() != kStoredKinds.size()) {
      why = "no read back; " + slurp(home.startup_log()) + slurp(home.dir() / "err.txt");
      words.reset();
    }
    shell.stop();
  }
  move_profile(web_profile(home), lane.profile);
  return words;
}

// What differs between a round's token and what the next start read back; empty when all is there.
std::string read_back_mismatch(const std::string& token, const std::vector<std::string>& words) {
  std::string what;
  for (std::size_t i = 0; i < kStoredKinds.size() && i < words.size(); ++i)
    if (words[i] != token) what += (what.empty() ? "" : ", ") + kStoredKinds[i] + " read back as " + words[i];
  return what.empty() ? what : "what it stored before the end was lost: " + what;
}

struct Failure {
  End how;
  int index;
  std::string what;
};

// Runs rounds `first` to `first + count - 1` of the way to end `how`, side by side in `lanes`
// lanes; each lane's rounds share a web profile, and each round's start judges what the lane's
// previous round stored before its end.
std::vector<Failure> run_rounds(End how, int first, int count, unsigned lanes) {
  struct Job {
    End how;
    int index;
  };
  std::vector<Job> jobs;
  for (int i = first; i < first + count; ++i) jobs.push_back({how, i});
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::vector<Failure> failures;
  std::map<End, int> judged;
  ShellHome profiles;
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < lanes; ++w)
    workers.emplace_back([&, w] {
      Lane lane{profiles.dir() / ("lane-" + std::to_string(w)), std::nullopt, ""};
      End last_how = End::Signal;
      int last_index = -1;
      std::string last_end;
      // Judges the lane's last stored round by what a start read back.
      auto judge = [&](const std::optional<std::vector<std::string>>& read_back, const std::string& why) {
        if (!lane.stored) return;
        std::string what = read_back ? read_back_mismatch(*lane.stored, *read_back)
                                     : "the next start read nothing back: " + why;
        if (!what.empty()) what += " (that round's end: " + last_end + ")";
        std::lock_guard lock(mu);
        ++judged[last_how];
        if (!what.empty()) failures.push_back({last_how, last_index, what});
      };
      for (std::size_t j; (j = next.fetch_add(1)) < jobs.size();) {
        RoundOutcome out;
        std::string token;
        const auto began = std::chrono::steady_clock::now();
        try {
          out = run_round(jobs[j].how, jobs[j].index, lane, token);
        } catch (const std::exception& e) {
          out.failure = e.what();
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        judge(out.read_back, out.failure);
        lane.stored = out.stored ? std::optional<std::string>(token) : std::nullopt;
        last_how = jobs[j].how;
        last_index = jobs[j].index;
        last_end = out.end;
        std::lock_guard lock(mu);
        std::printf("%s round %d: %s in %lld ms\n", end_name(jobs[j].how), jobs[j].index,
                    out.failure.empty() ? "ended well" : ("FAILED: " + out.failure).c_str(),
                    static_cast<long long>(ms.count()));
        std::fflush(stdout);
        if (out.failure.empty()) continue;
        failures.push_back({jobs[j].how, jobs[j].index, out.failure});
      }
      // The lane's last round is read back by a start of its own.
      std::string why;
      std::optional<std::vector<std::string>> words;
      try {
        words = read_back_start(lane, why);
      } catch (const std::exception& e) {
        why = e.what();
      }
      judge(words, why);
    });
  for (auto& t : workers) t.join();
  // Every round stored and was read back: a round that failed before storing fails above.
  std::printf("%s: %d rounds' storage read back by the next start\n", end_name(how), judged[how]);
  return failures;
}

// The calling thread, and the threads and processes it starts, in a network of their own while
// this lives: every program of the rounds binds a port of the MCP server's fixed range, which the
// parts running beside each other would otherwise share. Where no namespace can be made they
// share the machine's, whose range has room for them.
class OwnNetwork {
 public:
  OwnNetwork() : old_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    if (old_ >= 0) vt::testing::enter_private_network();
  }
  ~OwnNetwork() {
    if (old_ < 0) return;
    ::setns(old_, CLONE_NEWNET);
    ::close(old_);
  }
  OwnNetwork(const OwnNetwork&) = delete;
  OwnNetwork& operator=(const OwnNetwork&) = delete;

 private:
  int old_;
};

constexpr int kRoundsPerWay = 50;
constexpr int kRoundsPerPart = 10;

struct Part {
  End how;
  int first;  // its first round of the way's 50
};

std::vector<Part> parts() {
  std::vector<Part> out;
  for (End how : {End::Signal, End::Quit, End::LastWindow})
    for (int first = 0; first < kRoundsPerWay; first += kRoundsPerPart) out.push_back({how, first});
  return out;
}

std::string part_name(const ::testing::TestParamInfo<Part>& info) {
  const char* way = info.param.how == End::Signal ? "Sigterm" : info.param.how == End::Quit ? "Quit" : "LastWindow";
  return std::string(way) + "Rounds" + std::to_string(info.param.first) + "To" +
         std::to_string(info.param.first + kRoundsPerPart - 1);
}

class EveryWayToEnd : public ::testing::TestWithParam<Part> {};

}  // namespace

// 50 rounds of each way to end, ten to a test. A round keeps several processes busy (the
// program, its web processes, the display): two lanes each, which ctest counts as two cores.
TEST_P(EveryWayToEnd, StopsEveryThreadExitsZeroAndKeepsWhatPagesStored) {
  ASSERT_TRUE(fs::exists(fs::path(VT_TEST_PACKAGES) / "@msgpack" / "msgpack" / "dist.umd" / "msgpack.min.js"))
      << "run `npm ci` in tests/ first";
  if (std::system("command -v gnome-keyring-daemon >/dev/null && command -v dbus-send >/dev/null") != 0)
    GTEST_SKIP() << "gnome-keyring-daemon or dbus-send is missing";
  OwnNetwork network;
  const Part part = GetParam();
  for (const auto& f : run_rounds(part.how, part.first, kRoundsPerPart, 2))
    ADD_FAILURE() << end_name(f.how) << " round " << f.index << ": " << f.what;
}

INSTANTIATE_TEST_SUITE_P(ProgramEnd, EveryWayToEnd, ::testing::ValuesIn(parts()), part_name);

namespace {

// The WebKit processes the program started, as /proc shows them now.
std::vector<pid_t> webkit_children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    if (!(rest >> state >> ppid) || ppid != parent) continue;
    if (stat.find("(WebKit") != std::string::npos) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

}  // namespace

// A page whose close never ends (its handlers spin for ever) does not hold the end: the program
// still ends with status 0 within its bound, says which step ran out of time, and leaves none of
// WebKit's processes behind.
TEST(ProgramEnd, APageThatNeverFinishesClosingDoesNotHoldTheEnd) {
  Display display;
  ShellHome home;
  const fs::path site = copy_fixture("exit_hung", home.dir() / "site") / "app";
  Process shell({VT_BINARY}, home.env(display, site), home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  ASSERT_TRUE(wait_until([&] { return title_words(display, "HUNG READY").has_value(); }, 90s))
      << slurp(home.startup_log());
  const std::vector<pid_t> webkit = webkit_children_of(shell.pid());
  ASSERT_FALSE(webkit.empty());
  const auto began = std::chrono::steady_clock::now();
  shell.signal(SIGTERM);
  const auto status = shell.wait(20s);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  std::printf("the program ended %lld ms after SIGTERM\n", static_cast<long long>(took));
  ASSERT_TRUE(status) << slurp(home.startup_log());
  EXPECT_EQ(*status, 0) << slurp(home.startup_log());
  const std::string log = slurp(home.startup_log());
  // The page's close or its web process's end ran out of time, depending on where it spins.
  EXPECT_TRUE(log.find("exit: a page did not close in time") != std::string::npos ||
              log.find("exit: a web process did not end in time") != std::string::npos)
      << log;
  auto left = threads_left(log);
  ASSERT_TRUE(left) << log;
  for (const auto& name : *left) EXPECT_FALSE(name.starts_with("vt-") || name == "startlog-watchdog") << name;
  for (pid_t p : webkit)
    EXPECT_TRUE(wait_until([&] { return !fs::exists("/proc/" + std::to_string(p)); }, 5s))
        << "process " << p << " was left: " << slurp("/proc/" + std::to_string(p) + "/stat");
}
