#pragma once
// A small private network inside the test's own network namespace: its loopback holds
// 10.231.0.1 and fd00:231::1, addresses of the local network that nothing outside the namespace
// can reach, and the local-network stand-ins (tests/devices/peers/lan_peer.py) listen there.
// A test runs itself again under `unshare -n` with VT_LAN_NS set (see rerun_self.h).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/scratch_dir.h"

namespace vt::testing {

inline constexpr const char* kV4 = "10.231.0.1";
inline constexpr const char* kV6 = "fd00:231::1";

// This is the run inside the namespace.
inline bool in_lan() { return std::getenv("VT_LAN_NS") != nullptr; }
// Namespaces can be made here.
inline bool can_make_lan() { return std::system("unshare -n true >/dev/null 2>&1") == 0; }
// Puts the addresses on the namespace's loopback (again, harmlessly).
inline bool bring_up_lan() {
  const std::string cmd = std::string("ip link set lo up && ip addr replace ") + kV4 +
                          "/32 dev lo && ip -6 addr replace " + kV6 + "/128 dev lo nodad";
  return std::system(cmd.c_str()) == 0;
}

// One stand-in process; its request log is read back as JSON lines.
class LanPeer {
 public:
  LanPeer(const std::string& address, std::vector<std::string> extra = {}) {
    log_ = (dir_.path() / "requests.log").string();
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(VT_DEVICE_PEERS) + "/lan_peer.py", address, log_};
    for (auto& e : extra) argv.push_back(e);
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  ~LanPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  LanPeer(const LanPeer&) = delete;
  LanPeer& operator=(const LanPeer&) = delete;
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  ScratchDir dir_;
  std::string log_;
  pid_t pid_ = -1;
  int port_ = 0;
};


}  // namespace vt::testing
