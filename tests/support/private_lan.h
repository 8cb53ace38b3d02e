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
#include "support/stdout_child.h"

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
  LanPeer(const std::string& address, std::vector<std::string> extra = {})
      : log_((dir_.path() / "requests.log").string()), child_(argv_for(address, log_, std::move(extra))) {
    // The first line is the port; nothing else is read.
    const std::string line = child_.line();
    child_.close_output();
    port_ = line.empty() ? 0 : std::stoi(line);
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
  static std::vector<std::string> argv_for(const std::string& address, const std::string& log,
                                           std::vector<std::string> extra) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(VT_DEVICE_PEERS) + "/lan_peer.py", address, log};
    for (auto& e : extra) argv.push_back(std::move(e));
    return argv;
  }

  ScratchDir dir_;
  std::string log_;
  StdoutChild child_;
  int port_ = 0;
};


}  // namespace vt::testing
