#pragma once
// The scripted file-chooser service on a test's session bus (probes/fake_portal.cpp). A shell
// started with GTK_USE_PORTAL=1 on that bus gets its native dialogs answered by it.
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.h"

namespace vt::e2e {

class FakePortal {
 public:
  // `answers`: one JSON line per dialog, in the order the dialogs will show.
  FakePortal(const fs::path& dir, const SessionBus& bus, const std::vector<std::string>& answers) : dir_(dir) {
    std::string script;
    for (const auto& a : answers) script += a + "\n";
    write_file(dir_ / "portal-script.txt", script);
    std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"},
                                           {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                           {"VT_PORTAL_SCRIPT", (dir_ / "portal-script.txt").string()},
                                           {"VT_PORTAL_LOG", log().string()}};
    process_ = std::make_unique<Process>(std::vector<std::string>{VT_PROBE_fake_portal}, env, dir_,
                                         dir_ / "portal-out.txt", dir_ / "portal-err.txt");
    ready_ = wait_until([&] { return slurp(dir_ / "portal-out.txt").find("READY") != std::string::npos; }, 10s);
  }
  ~FakePortal() { process_->stop(2000ms); }

  bool ready() const { return ready_; }
  fs::path log() const { return dir_ / "portal-log.jsonl"; }
  // What each dialog asked for, in order.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::string text = slurp(log());
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      auto j = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
      start = end + 1;
    }
    return out;
  }

  // The shell's environment for dialogs through this service.
  static void use_portal(std::map<std::string, std::string>& env) { env["GTK_USE_PORTAL"] = "1"; }

 private:
  fs::path dir_;
  std::unique_ptr<Process> process_;
  bool ready_ = false;
};

}  // namespace vt::e2e
