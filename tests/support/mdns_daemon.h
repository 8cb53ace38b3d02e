#pragma once
// mDNS inside a test's own network namespace: a private system bus (dbus-daemon with a config
// of ours) and avahi-daemon with a config of ours, in a mount namespace of its own so its
// /run is private; never the machine's own daemon. Programs reach it by the bus address
// (DBUS_SYSTEM_BUS_ADDRESS). Also: the python3-zeroconf peer (tests/support/mdns_peer.py) as
// the outside mDNS party, and moving the calling thread into a namespace for a while.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "netns.h"
#include "scratch_dir.h"
#include "veth_pair.h"

namespace vt::testing {

// A program of the test's, in a process group of its own, ended with the object.
class Spawned {
 public:
  Spawned() = default;
  Spawned(std::vector<std::string> argv, const std::vector<std::string>& env, const std::string& log,
          int in_fd = -1, int out_fd = -1, int close_fd = -1) {
    // Everything the child needs is made before the fork: with other threads in the process
    // the child may not allocate (an allocator lock held at the fork stays held in it).
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& x) {
        return x.substr(0, x.find('=') + 1) == entry.substr(0, entry.find('=') + 1);
      });
      if (!replaced) env_text.emplace_back(entry);
    }
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int logfd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (logfd >= 0) {
        ::dup2(logfd, 2);
        if (out_fd < 0) ::dup2(logfd, 1);
      }
      if (in_fd >= 0) ::dup2(in_fd, 0);
      if (out_fd >= 0) ::dup2(out_fd, 1);
      if (close_fd >= 0) ::close(close_fd);
      ::execvpe(args[0], args.data(), envp.data());
      ::_exit(127);
    }
  }
  Spawned(Spawned&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Spawned& operator=(Spawned&& o) noexcept {
    stop();
    pid_ = std::exchange(o.pid_, -1);
    return *this;
  }
  ~Spawned() { stop(); }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// libdbus reads the system bus address once per process, so a process can use one private
// daemon only: true for the first caller (ctest runs each test in a process of its own).
inline bool first_private_mdns_in_process() {
  static std::atomic<bool> used{false};
  return !used.exchange(true);
}

class MdnsDaemon {
 public:
  // A bus and a daemon serving the namespace's interfaces. Throws std::runtime_error when they
  // do not come up (the log folder's files tell why).
  explicit MdnsDaemon(const NetNamespace& ns) : ns_(ns) {
    const auto d = dir_.path();
    bus_ = "unix:path=" + (d / "bus").string();
    {
      std::ofstream conf(d / "bus.conf");
      conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n  <type>system</type>\n  <listen>"
           << bus_
           << "</listen>\n  <auth>EXTERNAL</auth>\n"
              "  <policy context=\"default\">\n    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
              "  </policy>\n</busconfig>\n";
    }
    {
      std::ofstream conf(d / "avahi.conf");
      // A host name of its own (namespaces share the computer's), nothing but what tests offer.
      conf << "[server]\nhost-name=vtns-" << ::getpid() << "-" << counter()++
           << "\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=yes\nenable-dbus=yes\nratelimit-burst=1000\n"
              "[wide-area]\nenable-wide-area=no\n"
              "[publish]\npublish-workstation=no\npublish-hinfo=no\npublish-domain=no\n"
              "publish-aaaa-on-ipv4=no\npublish-a-on-ipv6=no\n";
    }
    const std::string log = (d / "daemons.log").string();
    bus_proc_ = Spawned({"dbus-daemon", "--config-file=" + (d / "bus.conf").string(), "--nofork", "--nopidfile"}, {},
                        log);
    wait_for([&] { return std::filesystem::exists(d / "bus"); }, "the private system bus");
    start_daemon();
  }
  MdnsDaemon(const MdnsDaemon&) = delete;
  MdnsDaemon& operator=(const MdnsDaemon&) = delete;
  ~MdnsDaemon() {
    avahi_proc_.stop();
    bus_proc_.stop();
  }

  const std::string& bus_address() const { return bus_; }
  // Stops the daemon, leaving the bus: clients then find no daemon.
  void stop_daemon() { avahi_proc_.stop(); }
  // Starts the daemon (again) and waits until it serves.
  void start_daemon() {
    const auto d = dir_.path();
    // `ip netns exec` enters the namespace; `unshare -m` gives the daemon a /run of its own.
    std::vector<std::string> argv = ns_.wrap();
    const std::string script = "mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && exec avahi-daemon -f '" +
                               (d / "avahi.conf").string() + "' --no-drop-root --no-chroot --no-proc-title --no-rlimits";
    for (const char* w : {"unshare", "-m", "--propagation", "private", "sh", "-c"}) argv.push_back(w);
    argv.push_back(script);
    avahi_proc_ = Spawned(argv, {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_}, (d / "daemons.log").string());
    wait_for([&] { return server_running(); }, "avahi-daemon");
  }
  std::string log() const {
    std::ifstream in(dir_.path() / "daemons.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  // The daemon has probed its host name and serves (Avahi's server state 2, "running").
  bool server_running() const {
    const std::string cmd = "dbus-send --bus='" + bus_ +
                            "' --print-reply --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState "
                            "2>/dev/null | grep -q 'int32 2'";
    return std::system(cmd.c_str()) == 0;
  }
  template <class F>
  void wait_for(F ready, const std::string& what) {
    for (int i = 0; i < 300; ++i) {
      if (ready()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error(what + " did not come up: " + log());
  }

  const NetNamespace& ns_;
  ScratchDir dir_{"vt-mdns-"};
  std::string bus_;
  Spawned bus_proc_, avahi_proc_;
};

// Two namespaces joined by a veth pair with a private daemon serving side a, and this process's
// system bus pointed at it. When that cannot be had here, both are empty and `why_not` says why
// (for the test to skip with).
struct PrivateMdnsLan {
  std::unique_ptr<VethPair> pair;
  std::unique_ptr<MdnsDaemon> daemon;  // ends before the pair it serves
  std::string why_not;
};

inline PrivateMdnsLan private_mdns_lan() {
  PrivateMdnsLan lan;
  if (!first_private_mdns_in_process()) {
    lan.why_not = "a private mDNS daemon was used in this process already";
    return lan;
  }
  try {
    lan.pair = std::make_unique<VethPair>();
    lan.daemon = std::make_unique<MdnsDaemon>(lan.pair->a());
  } catch (const std::exception& e) {
    lan.daemon.reset();
    lan.pair.reset();
    lan.why_not = e.what();
    return lan;
  }
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", lan.daemon->bus_address().c_str(), 1);
  return lan;
}

// The calling thread in another network namespace until the object goes (sockets it makes,
// and programs it starts, are there).
class InNamespace {
 public:
  explicit InNamespace(const NetNamespace& ns) {
    own_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (own_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
      if (target >= 0) ::close(target);
      throw std::runtime_error("cannot enter namespace " + ns.name());
    }
    ::close(target);
  }
  ~InNamespace() {
    ::setns(own_, CLONE_NEWNET);
    ::close(own_);
  }
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;

 private:
  int own_ = -1;
};

// The python3-zeroconf peer in a namespace: one JSON request a line in, one JSON answer a line out.
class ZeroconfPeer {
 public:
  explicit ZeroconfPeer(const NetNamespace& ns, const std::string& interface_addr) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv = ns.wrap();
    argv.push_back("/usr/bin/python3");
    argv.push_back(std::string(VT_TEST_SUPPORT_DIR) + "/mdns_peer.py");
    argv.push_back(interface_addr);
    proc_ = Spawned(argv, {}, (dir_.path() / "peer.log").string(), in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = ::fdopen(out[0], "r");
  }
  ~ZeroconfPeer() {
    if (to_ >= 0) ::close(to_);
    proc_.stop();
    if (from_) ::fclose(from_);
  }
  ZeroconfPeer(const ZeroconfPeer&) = delete;
  ZeroconfPeer& operator=(const ZeroconfPeer&) = delete;

  nlohmann::json ask(const nlohmann::json& request) {
    const std::string line = request.dump() + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("the zeroconf peer is gone");
    std::string answer;
    for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) answer.push_back(static_cast<char>(c));
    if (answer.empty()) throw std::runtime_error("the zeroconf peer said nothing: " + log());
    return nlohmann::json::parse(answer);
  }
  std::string log() const {
    std::ifstream in(dir_.path() / "peer.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  ScratchDir dir_{"vt-zc-"};
  Spawned proc_;
  int to_ = -1;
  FILE* from_ = nullptr;
};

}  // namespace vt::testing
