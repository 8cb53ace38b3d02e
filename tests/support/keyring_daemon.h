#pragma once
// An unlocked gnome-keyring serving the Secret Service on the test's own session bus (the test
// runs under dbus-run-session), stopped when the object goes.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/rerun_self.h"

namespace vt::testing {

// Whether the programs a keyring test needs are installed.
inline bool keyring_programs_present() {
  return std::system("command -v gnome-keyring-daemon >/dev/null && command -v dbus-run-session >/dev/null && "
                     "command -v secret-tool >/dev/null") == 0;
}

class KeyringDaemon {
 public:
  KeyringDaemon() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) ::chmod(runtime, 0700);
    int in[2];
    if (::pipe(in) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::close(in[1]);
      ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ok_ = ::write(in[1], "test", 4) == 4;  // the login password, read from standard input
    ::close(in[1]);
    const std::string owned =
        "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -c 'boolean true'";
    for (int i = 0; i < 500 && run_text(owned) != "1"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ok_ = ok_ && run_text(owned) == "1";
  }
  ~KeyringDaemon() { stop(); }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  KeyringDaemon(const KeyringDaemon&) = delete;
  KeyringDaemon& operator=(const KeyringDaemon&) = delete;

  // The Secret Service is on the bus.
  bool serving() const { return ok_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace vt::testing
