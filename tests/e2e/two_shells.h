#pragma once
// Two real shells on two "computers" of a test's own: each runs in one namespace of a VethPair
// (a at 10.231.1.1, b at 10.231.1.2 unless the options say otherwise), with its own Xvfb,
// session bus, home and site copy, and, when asked, its own avahi-daemon on a private system
// bus. Without mDNS the shells get a system bus address that leads nowhere, so they never
// reach the machine's own daemons.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "support/mdns_daemon.h"
#include "support/veth_pair.h"

namespace vt::e2e {

// One shell and what it runs with.
struct ShellBox {
  const vt::testing::NetNamespace* ns = nullptr;
  std::string ip;  // its veth address
  Display display;
  SessionBus bus;
  ShellHome home;
  std::unique_ptr<vt::testing::MdnsDaemon> mdns;
  fs::path site;  // the app root of its site copy
  std::unique_ptr<Process> process;

  std::string err() const { return slurp(home.dir() / "err.txt"); }
  // What to print when a wait fails.
  std::string logs() const { return "startup log:\n" + slurp(home.startup_log()) + "\nstderr:\n" + err(); }
  std::optional<nlohmann::json> report(std::chrono::milliseconds timeout = 120s) const {
    return wait_for_report(display, timeout);
  }
  // The blank-separated words after `prefix` of the first window title that starts with it,
  // once there is one with at least `words` of them; none on time-out.
  std::optional<std::vector<std::string>> title_words(const std::string& prefix, std::size_t words,
                                                      std::chrono::milliseconds timeout = 120s) const {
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

class TwoShells {
 public:
  // Throws std::runtime_error when the namespaces or the daemons cannot be made here; callers
  // skip then.
  explicit TwoShells(vt::testing::VethOptions options = {}, bool with_mdns = false)
      : net_(std::move(options)) {
    a_.ns = &net_.a();
    a_.ip = net_.a_ip();
    b_.ns = &net_.b();
    b_.ip = net_.b_ip();
    if (with_mdns) {
      a_.mdns = std::make_unique<vt::testing::MdnsDaemon>(net_.a());
      b_.mdns = std::make_unique<vt::testing::MdnsDaemon>(net_.b());
    }
  }

  const vt::testing::VethPair& net() const { return net_; }
  ShellBox& a() { return a_; }
  ShellBox& b() { return b_; }

  // Copies tests/e2e/fixtures/<fixture> into the box's home, puts report.js in its app root,
  // lets `prepare` edit the copy, and starts the program in the box's namespace.
  void start(ShellBox& box, const std::string& fixture, const std::function<void(const fs::path&)>& prepare = {},
             const std::map<std::string, std::string>& extra_env = {}) {
    box.site = copy_fixture(fixture, box.home.dir() / "site") / "app";
    install_report_script(box.site);
    if (prepare) prepare(box.site);
    auto env = box.home.env(box.display, box.site, &box.bus);
    env["DBUS_SYSTEM_BUS_ADDRESS"] =
        box.mdns ? box.mdns->bus_address() : "unix:path=" + (box.home.dir() / "no-system-bus").string();
    for (const auto& [k, v] : extra_env) env[k] = v;
    auto argv = box.ns->wrap();
    argv.push_back(VT_BINARY);
    box.process = std::make_unique<Process>(argv, env, box.home.dir(), box.home.dir() / "out.txt",
                                            box.home.dir() / "err.txt");
  }

 private:
  vt::testing::VethPair net_;
  ShellBox a_, b_;
};

}  // namespace vt::e2e
