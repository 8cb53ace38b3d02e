#pragma once
// A network namespace made for one test: loopback only, with its own hosts file. Programs run
// in it through `wrap()`, which `ip netns exec` turns into a private mount namespace where
// /etc/netns/<name>/hosts is bound over /etc/hosts, so named hosts resolve to loopback there
// and nowhere else. The namespace and its hosts folder go when the object does.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "website_double.h"

namespace vt::testing {

class NetNamespace {
 public:
  // Makes the namespace with loopback up and `hosts` (name -> address) in its hosts file.
  // Throws std::runtime_error when namespaces cannot be made here (no `ip`, no rights).
  explicit NetNamespace(const std::map<std::string, std::string>& hosts) {
    static std::atomic<int> counter{0};
    name_ = "vt-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    ip_ = ip_program();
    if (ip_.empty()) throw std::runtime_error("the ip program (iproute2) is not installed");
    if (run_quiet({ip_, "netns", "add", name_}) != 0)
      throw std::runtime_error("ip netns add failed (needs root or CAP_SYS_ADMIN)");
    made_ = true;
    try {
      std::error_code ec;
      std::filesystem::create_directories(hosts_dir(), ec);
      std::ofstream out(hosts_dir() / "hosts");
      out << "127.0.0.1 localhost\n::1 localhost\n";
      for (const auto& [host, address] : hosts) out << address << ' ' << host << '\n';
      out.close();
      if (!out) throw std::runtime_error("cannot write " + (hosts_dir() / "hosts").string());
      if (run_quiet({ip_, "netns", "exec", name_, ip_, "link", "set", "lo", "up"}) != 0)
        throw std::runtime_error("cannot bring loopback up in the namespace");
    } catch (...) {
      remove();
      throw;
    }
  }
  ~NetNamespace() { remove(); }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const { return name_; }
  // The words that run a program inside the namespace, before the program's own.
  std::vector<std::string> wrap() const { return {ip_, "netns", "exec", name_}; }
  // Runs `argv` inside the namespace, output discarded; answers its exit status.
  int run(const std::vector<std::string>& argv) const {
    auto all = wrap();
    all.insert(all.end(), argv.begin(), argv.end());
    return run_quiet(all);
  }
  // Runs a command line (its words split by the shell) inside the namespace; answers what it
  // wrote on both streams, without the last line feeds.
  std::string output(const std::string& command_line) const {
    std::string all;
    for (const auto& w : wrap()) all += w + " ";
    std::string out;
    if (FILE* p = ::popen((all + command_line + " 2>&1").c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  const std::string& ip_path() const { return ip_; }

 private:
  static std::string ip_program() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
      if (::access(p, X_OK) == 0) return p;
    return {};
  }
  std::filesystem::path hosts_dir() const { return std::filesystem::path("/etc/netns") / name_; }
  void remove() {
    if (!made_) return;
    made_ = false;
    run_quiet({ip_, "netns", "delete", name_});
    std::error_code ec;
    std::filesystem::remove_all(hosts_dir(), ec);
  }

  std::string name_, ip_;
  bool made_ = false;
};

}  // namespace vt::testing
