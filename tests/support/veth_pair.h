#pragma once
// Two network namespaces of a test's own, joined by a veth pair: "a" (where the shell usually
// runs) and "b" (the peers). Only the pair's private addresses exist inside; nothing forwards,
// so no packet leaves them. Both go when the object does.
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "netns.h"

namespace vt::testing {

struct VethOptions {
  std::string a_addr = "10.231.1.1/24";
  std::string b_addr = "10.231.1.2/24";
  // More addresses on b's end, with their prefix length ("198.51.100.2/24"); a reaches them
  // through b when `a_default_via_b` is set.
  std::vector<std::string> b_extra_addrs;
  // a's default route leads to b, so every address a has no route for goes there and no further.
  bool a_default_via_b = false;
  // fd00:231:1::1/64 on a and fd00:231:1::2/64 on b as well.
  bool ipv6 = false;
  std::map<std::string, std::string> hosts_a, hosts_b;
};

class VethPair {
 public:
  // Throws std::runtime_error when namespaces or links cannot be made here (no root, no `ip`).
  explicit VethPair(VethOptions options = {})
      : options_(std::move(options)),
        a_(std::make_unique<NetNamespace>(options_.hosts_a)),
        b_(std::make_unique<NetNamespace>(options_.hosts_b)) {
    const std::string& ip = a_->ip_path();
    // Made straight inside the namespaces, so the link names never meet the host's.
    check(run_quiet({ip, "link", "add", "vta", "netns", a_->name(), "type", "veth", "peer", "name", "vtb", "netns",
                     b_->name()}),
          "the veth pair");
    check(a_->run({ip, "addr", "add", options_.a_addr, "dev", "vta"}), "a's address");
    check(b_->run({ip, "addr", "add", options_.b_addr, "dev", "vtb"}), "b's address");
    for (const auto& extra : options_.b_extra_addrs)
      check(b_->run({ip, "addr", "add", extra, "dev", "vtb"}), "b's address " + extra);
    if (options_.ipv6) {
      // No duplicate-address wait: the addresses are usable at once.
      check(a_->run({ip, "-6", "addr", "add", "fd00:231:1::1/64", "dev", "vta", "nodad"}), "a's IPv6 address");
      check(b_->run({ip, "-6", "addr", "add", "fd00:231:1::2/64", "dev", "vtb", "nodad"}), "b's IPv6 address");
    }
    check(a_->run({ip, "link", "set", "vta", "up"}), "a's link");
    check(b_->run({ip, "link", "set", "vtb", "up"}), "b's link");
    if (options_.a_default_via_b)
      check(a_->run({ip, "route", "add", "default", "via", b_ip(), "dev", "vta"}), "a's default route");
  }

  const NetNamespace& a() const { return *a_; }
  const NetNamespace& b() const { return *b_; }
  // The link names inside each namespace.
  static constexpr const char* a_link() { return "vta"; }
  static constexpr const char* b_link() { return "vtb"; }
  // The addresses without their prefix length.
  std::string a_ip() const { return bare(options_.a_addr); }
  std::string b_ip() const { return bare(options_.b_addr); }

 private:
  static std::string bare(const std::string& cidr) { return cidr.substr(0, cidr.find('/')); }
  static void check(int status, const std::string& what) {
    if (status != 0) throw std::runtime_error("cannot set up " + what + " (exit " + std::to_string(status) + ")");
  }

  VethOptions options_;
  std::unique_ptr<NetNamespace> a_, b_;
};

}  // namespace vt::testing
