#pragma once
// The update check: picks the way by the settled source, asks the person before anything is
// installed, records every result in updates.json and logs it in updates.log, and answers one
// outcome word or one failure text. Whatever talks to the person, the browser or the clock is
// a parameter, so tests script it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/self_update.h"
#include "account/updates.h"
#include "common/result.h"
#include "net/http_client.h"
#include "platform/dialogs.h"
#include "shell/app_config.h"
#include "shell/command.h"

namespace vt::account {

// The code of a failure text: its part before the first ": " when that part is only "a"-"z"
// and "_" and not empty; else "install".
std::string update_failure_code(std::string_view text);
// The message of a failure text (after the first ": "), cut to its first 300 characters;
// empty when the text has no ": ".
std::string update_failure_detail(std::string_view text);

// The download page of the product website on `host`.
std::string download_page_url(std::string_view host);

struct UpdateCheckHooks {
  // The question box: true only when the OK button was chosen.
  std::function<bool(const std::string& title, const std::string& message, const std::string& ok_label)> ask;
  // The "No update" box; not waited for.
  std::function<void(const std::string& product, const std::string& version)> show_no_update;
  // Opens an address in the person's browser; a failure is not the check's.
  std::function<Status(const std::string& url)> open;
  // Asks for the program's restart into the new version; returns at once, the restart coming
  // with the program's end.
  std::function<void()> restart;

  std::string product = std::string(config::kProductName);
  std::string site_host;  // the product website's host name
  std::string arch = std::string(config::kArch);
  net::ClientOptions feed_options = feed_client_options();
  net::ClientOptions package_options = package_client_options();
  net::ClientOptions app_installer_options;
  std::optional<std::filesystem::path> appimage;      // $APPIMAGE
  std::optional<std::filesystem::path> cache_folder;  // the shell's own folder in the user's cache
  std::optional<std::string> path_list;               // where pkexec and apt-get are found; PATH when none
  std::filesystem::path deb_helper = deb_helper_path();  // the root side of a .deb install
  std::function<void(std::string_view)> replace_step;  // told each step of an image replacement
};

// Outcome word, or the failure text as the error. Blocks: run it on the blocking pool or a
// thread of its own.
Result<std::string> run_update_check(Updates& updates, bool asked, const UpdateCheckHooks& hooks);

// The question box (OK `ok_label`, Cancel "Not now", OK the default; closing it is "Not now"),
// waited for on the blocking pool.
bool ask_update_dialog(const std::string& title, const std::string& message, const std::string& ok_label);
// The "No update" box with its OK button only; returns at once.
void show_no_update_dialog(const std::string& product, const std::string& version);
// The boxes as `ask_update_dialog` builds them.
platform::MessageDialog update_question_box(const std::string& title, const std::string& message,
                                            const std::string& ok_label);
platform::MessageDialog no_update_box(const std::string& product, const std::string& version);

// The hooks of this process: the real boxes, xdg-open, the program's restart, $APPIMAGE, the
// user's cache folder, and the website's host from its address.
UpdateCheckHooks system_update_hooks(std::string_view site_url);

// The command: `run_update_check` with `asked` true, answered from the blocking pool.
shell::CommandResult vt_updates_check(const std::shared_ptr<Updates>& updates, const shell::Call& call,
                                      UpdateCheckHooks hooks);

// ----- the schedule -----------------------------------------------------------------------

inline constexpr std::chrono::seconds kFirstCheckWait{30};
inline constexpr std::chrono::seconds kCheckInterval{3600};
inline constexpr std::uint64_t kCheckAgeMs = 86'400'000;

// Whether the schedule checks now: automatic checks allowed, and no last check, the clock set
// back before it, or a full day since it.
bool automatic_check_due(Updates& updates);

struct ScheduleHooks {
  // Sleeps; false ends the loop (tests only: the thread never ends otherwise).
  std::function<bool(std::chrono::milliseconds)> sleep;
  // Runs the check with `asked` false and waits for it.
  std::function<void()> check;
};
// The schedule's loop with its waits and check given.
void update_check_loop(Updates& updates, const ScheduleHooks& hooks);

}  // namespace vt::account
