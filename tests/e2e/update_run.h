#pragma once
// What the end-to-end runs of the update check against the website double share: the site with
// the update feed in shell.json, the window manager the question box needs, and the program's
// environment there.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "site_namespace.h"
#include "support/minisign_keys.h"
#include "support/netns.h"
#include "support/website_double.h"

namespace vt::e2e {

// A profile and, in a network namespace where the website's host names it, the website double
// with its own CA, and the keys its feed is signed with. A base of each run against the double.
class UpdateDouble {
 public:
  UpdateDouble() : site_at_(built_site()) {
    ns_ = std::make_unique<vt::testing::NetNamespace>(std::map<std::string, std::string>{{site_at_.host, "127.0.0.1"}});
    ca_ = std::make_unique<vt::testing::TestCa>(home_.dir() / "ca");
    site_ = std::make_unique<vt::testing::WebsiteDouble>(home_.dir() / "double", ca_->issue("site", site_at_.host),
                                                         site_at_.port, ns_->wrap());
    keys_ = std::make_unique<vt::testing::MinisignKeys>(home_.dir() / "keys");
  }

  ShellHome home_;
  SiteAddress site_at_;
  std::unique_ptr<vt::testing::NetNamespace> ns_;
  std::unique_ptr<vt::testing::TestCa> ca_;
  std::unique_ptr<vt::testing::WebsiteDouble> site_;
  std::unique_ptr<vt::testing::MinisignKeys> keys_;
};

inline bool update_tools_missing() {
  return std::system("command -v dbus-run-session >/dev/null && command -v openbox >/dev/null && "
                     "command -v minisign >/dev/null") != 0;
}

// The update-check fixture in `home`, its page reporting, in `mode`; answers its root.
inline fs::path update_site(const ShellHome& home, const std::string& mode) {
  const fs::path root = copy_fixture("update_check", home.dir() / "site");
  install_report_script(root / "app");
  write_file(root / "app" / "mode.js", "window.vtMode = \"" + mode + "\";\n");
  return root;
}

// shell.json's updates section: the double's feed, signed with `keys`.
inline nlohmann::json updates_section(const SiteAddress& at, const vt::testing::MinisignKeys& keys) {
  return {{"endpoint", "https://" + at.host + "/feed/{edition}/latest-{edition}.json"},
          {"pubkey", keys.pubkey()},
          {"edition", "linux"}};
}

// Without one the question box never takes the keys.
inline std::unique_ptr<Process> start_window_manager(const Display& display, const ShellHome& home) {
  return std::make_unique<Process>(
      std::vector<std::string>{"openbox"},
      std::map<std::string, std::string>{{"DISPLAY", display.name()}, {"HOME", home.dir().string()},
                                         {"PATH", "/usr/bin:/bin"}},
      home.dir(), home.dir() / "wm-out.txt", home.dir() / "wm-err.txt");
}

// The program's environment for the site at `root`: the double's CA trusted, a runtime folder of
// its own, and a pkexec running `pkexec_script` first on PATH.
inline std::map<std::string, std::string> update_env(const ShellHome& home, const Display& display,
                                                     const fs::path& root, const fs::path& ca_cert,
                                                     const std::string& pkexec_script) {
  auto env = home.env(display, root / "app");
  env["SSL_CERT_FILE"] = ca_cert.string();
  const fs::path runtime = home.dir() / "run";
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  env["XDG_RUNTIME_DIR"] = runtime.string();
  const fs::path fake_bin = home.dir() / "fake-bin";
  fs::create_directories(fake_bin);
  write_file(fake_bin / "pkexec", pkexec_script);
  ::chmod((fake_bin / "pkexec").c_str(), 0755);
  env["PATH"] = fake_bin.string() + ":" + env["PATH"];
  return env;
}

// The report of the hub of a copy started after the one that reported `last_start`; none if no
// such copy reported within `within`.
inline std::optional<nlohmann::json> report_of_a_new_start(const Display& display, const std::string& last_start,
                                                          std::chrono::milliseconds within) {
  std::optional<nlohmann::json> report;
  const bool seen = wait_until(
      [&] {
        report = wait_for_report(display, std::chrono::seconds(1));
        return report && report->value("start", "") != last_start;
      },
      within);
  return seen ? report : std::nullopt;
}

inline std::string update_diagnostics(const ShellHome& home) {
  return slurp(home.startup_log()) + "\n" + slurp(home.dir() / "err.txt") + "\n" +
         slurp(home.config_dir() / "updates.log");
}

}  // namespace vt::e2e
