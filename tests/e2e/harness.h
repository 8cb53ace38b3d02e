#pragma once
// Runs the real program (or a probe) under its own Xvfb, with its own home and folders.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "x_titles.h"

namespace vt::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p);
void write_file(const fs::path& p, const std::string& text);
// Polls `ready` until it holds or the time runs out: `timeout` scaled by the machine's cores and
// load (tests/support/test_scale.h), so callers pass the plain figure.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout);

// A child process with its output kept in files.
class Process {
 public:
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env, const fs::path& cwd,
          const fs::path& out_file, const fs::path& err_file);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the end; answers the exit status (or 128 + signal), none on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void signal(int sig);
  // SIGTERM, then SIGKILL after a grace period.
  std::optional<int> stop(std::chrono::milliseconds grace = 5000ms);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// An X server of our own for one test.
class Display {
 public:
  Display();
  ~Display();
  const std::string& name() const { return name_; }
  // Titles of the top-level windows.
  std::vector<std::string> window_titles() const;
  // Titles of the windows on screen (mapped).
  std::vector<std::string> shown_window_titles() const;
  bool screenshot(const fs::path& png) const;

 private:
  std::unique_ptr<Process> server_;
  std::string name_;
  fs::path dir_;
  std::unique_ptr<XTitles> titles_;
};

// A private D-Bus session bus, as dbus-run-session gives one.
class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
  fs::path config_dir_;
};

// A fresh home with XDG folders, and runs of the shell in it.
class ShellHome {
 public:
  ShellHome();
  ~ShellHome();
  const fs::path& dir() const { return dir_; }
  fs::path config_dir() const { return dir_ / "config" / "com.veltrane.brevan"; }
  fs::path startup_log() const { return config_dir() / "startup.log"; }
  std::map<std::string, std::string> env(const Display& display, const fs::path& site_root,
                                         const SessionBus* bus = nullptr) const;

 private:
  fs::path dir_;
};

// A copy of a fixture site (tests/e2e/fixtures/<name>) in a fresh folder: <dir>/app and <dir>/shell.json.
fs::path copy_fixture(const std::string& name, const fs::path& into);

std::vector<std::string> log_stages(const std::string& log_text);

// Page reports. A fixture page reports by setting its document title to "DONE " followed by
// ASCII-only JSON (xwininfo shows titles as bytes, and the title setter collapses runs of
// blanks, so the script escapes both); the shell copies page titles to the window. Titles are
// cut at about 1000 bytes, so a long report cycles through titles "DONE <i>/<n> <part>".
inline constexpr const char* kReportPrefix = "DONE ";
// The page side: defines `vtReport(value)`. Pages load it as "report.js" from the site root.
extern const char* const kReportScript;
// Writes kReportScript as <site_root>/report.js.
void install_report_script(const fs::path& site_root);
// Waits for a window whose title begins with kReportPrefix and answers the JSON after it (or
// the JSON of all its parts joined); none on time-out. A title that is not (yet) valid JSON
// is waited past.
std::optional<nlohmann::json> wait_for_report(const Display& display, std::chrono::milliseconds timeout);

// The words after `prefix` in the first window title of the display that starts with it.
std::optional<std::vector<std::string>> title_words(const Display& display, const std::string& prefix);

}  // namespace vt::e2e
