/*
 * Carries an update check from the first request to a recorded outcome, and repeats it on a
 * schedule. run_update_check admits one check at a time through the busy flag, then follows the
 * feed way or the package way by the update source. Both record what they found, ask the person
 * through the hooks and install only on a yes. Success comes back as a short word such as
 * "current" or "declined"; failure comes back as a text of the form "code: detail", which is split
 * and saved. The saved record of the last check, guarded by prefs_mu, also tells the schedule when
 * the next automatic check is due.
 */
#include "account/update_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "account/account_state.h"
#include "account/package_routes.h"
#include "common/text.h"
#include "platform/folders.h"
#include "platform/library_gate.h"
#include "platform/process.h"
#include "shell/async_runtime.h"
#include "shell/binding.h"
#include "shell/restart.h"
#include "shell/shell_threads.h"
#include "shell/states.h"

namespace vt::account {
namespace {

constexpr std::size_t kDetailChars = 300;

// Replaces each "{}" from left to right. Inserted text is not scanned again, so a "{}" inside a
// version stays as it is. Surplus fills are ignored, and a "{}" without a fill becomes nothing:
// "{} has {}" with the one fill "A" gives "A has ".
std::string with_fills(std::string_view pattern, std::initializer_list<std::string_view> fills) {
  std::string out;
  auto next = fills.begin();
  while (true) {
    auto at = pattern.find("{}");
    // On the last round `at` is npos and substr takes the whole rest, so the tail has to be
    // appended before the loop breaks.
    out.append(pattern.substr(0, at));
    if (at == std::string_view::npos) break;
    if (next != fills.end()) out.append(*next++);
    pattern.remove_prefix(at + 2);
  }
  return out;
}

struct PreviousFinds {
  std::string latest, notes;
};

// Locks prefs_mu itself, so record_failure calls it before taking its own hold.
PreviousFinds previous_finds(Updates& updates) {
  std::lock_guard lock(updates.prefs_mu);
  if (!updates.prefs.last) return {};
  return {updates.prefs.last->latest, updates.prefs.last->notes};
}

// A failed check keeps the version and notes an earlier check found, so the failure does not erase
// a known release. The text is handed back unchanged as the error, which lets run_update_check
// return this call directly.
Error record_failure(Updates& updates, const std::string& text, bool asked) {
  const PreviousFinds prev = previous_finds(updates);
  {
    // One hold: the record never exists on disk without its detail.
    std::lock_guard lock(updates.prefs_mu);
    updates.prefs.last = LastCheck{updates.clock(), update_failure_code(text), prev.latest, prev.notes, asked,
                                   update_failure_detail(text)};
    save_update_prefs(updates, updates.prefs);
  }
  log_update(updates, std::string(asked ? "check (asked)" : "automatic check") + " failed: " + text);
  return err(text);
}

// Where the package is written: beside the image it replaces, or a fresh folder in the cache.
std::optional<DownloadPlace> download_place(std::string_view edition, const UpdateCheckHooks& hooks) {
  DownloadPlace place;
  if (edition == "appimage") {
    if (!hooks.appimage) return std::nullopt;
    place.folder = hooks.appimage->parent_path();
    // The process id and the steady-clock count keep separate attempts from sharing a file.
    // Staying in the image's own folder keeps the later rename within one folder.
    place.file_name = "." + hooks.appimage->filename().string() + ".vt-update-" + std::to_string(::getpid()) + "-" +
                      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    return place;
  }
  if (!hooks.cache_folder) return std::nullopt;
  place.folder = *hooks.cache_folder;
  place.fresh_folder = true;
  place.file_name = std::string(config::kPackageName) + ".deb";
  return place;
}

// Whether files can be made in `folder`, tried for real: a file is made there and removed again
// (permissions, a read-only mount, an immutable folder, a full quota all show). A folder that
// does not exist yet is made by the install from its nearest existing parent, which is tried
// in its place.
Status folder_writable(std::filesystem::path folder) {
  // With an error_code, exists does not throw; an error counts as absent and the climb goes on. It
  // stops at the first existing folder or at the root, which has no relative part: /home/a/x/y
  // with only /home/a present is tried at /home/a.
  std::error_code ec;
  while (!std::filesystem::exists(folder, ec) && folder.has_relative_path()) folder = folder.parent_path();
  // Tells apart probes made by threads of one process, as the process id does between processes.
  // O_EXCL would otherwise fail on a name already in use and report a good folder as unwritable.
  static std::atomic<unsigned> serial{0};
  const std::filesystem::path probe =
      folder / (".vt-write-probe-" + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1)));
  // O_EXCL refuses an existing file, so the unlink below can only remove a name this call created.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err(std::strerror(errno));
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

// Why this copy cannot install a feed update itself, or none when it can. Decided before the
// person is asked, so no one is asked about an install certain to be refused.
std::optional<std::string> install_blocker(Updates& updates, const UpdateCheckHooks& hooks) {
  // The tests run from the edition to the folder to the helper programs, and the first one that
  // fails gives the reason. The texts carry no code prefix, because they are stored as the detail
  // of an "available" record and not as a failure.
  const std::string edition = updates_install_kind(updates);
  if (edition.empty()) return "this copy names no edition, so it does not install updates itself";
  if (edition != "appimage" && edition != "deb")
    return "this edition does not install updates itself (" + edition + ")";
  if (edition == "appimage") {
    if (!hooks.appimage) return std::string("the image's path is not known (APPIMAGE is not set)");
    // The new image is written beside the old one and renamed over it.
    const auto folder = hooks.appimage->parent_path();
    if (auto can = folder_writable(folder); !can)
      return "the image's folder cannot be written (" + folder.string() + "): " + can.error();
    return std::nullopt;
  }
  if (!hooks.cache_folder) return std::string("the user's cache folder is not known");
  if (auto can = folder_writable(*hooks.cache_folder); !can)
    return "the download folder cannot be written (" + hooks.cache_folder->string() + "): " + can.error();
  // A path list given in the hooks replaces the default search. install_deb receives the same
  // list, so a program found here is looked for in the same places later.
  auto find = [&](std::string_view name) {
    return hooks.path_list ? platform::find_program(name, *hooks.path_list) : platform::find_program(name);
  };
  if (!find("pkexec")) return std::string("the system's consent program pkexec was not found");
  if (!find("apt-get")) return std::string("the system's installer apt-get was not found");
  if (::access(hooks.deb_helper.c_str(), X_OK) != 0) return std::string("the update's install program was not found");
  return std::nullopt;
}

// An update this copy will not install: recorded as available with the reason beside it.
void record_available_only(Updates& updates, const ReleaseManifest& m, const std::string& reason, bool asked) {
  // Replaces the plain "available" record that feed_way wrote just before, this time with the
  // reason in the detail field. Record and save share one hold, so no other writer under prefs_mu
  // can come between them.
  std::lock_guard lock(updates.prefs_mu);
  updates.prefs.last =
      LastCheck{updates.clock(), "available", m.version, m.notes, asked, text::head_chars(reason, kDetailChars)};
  save_update_prefs(updates, updates.prefs);
}

// Downloads, verifies and installs by edition; on success the restart follows.
Result<std::string> install_feed_update(Updates& updates, const ReleaseManifest& manifest,
                                        const UpdateCheckHooks& hooks) {
  // The edition is tested again because the choice below treats whatever is not "appimage" as a
  // deb.
  const std::string edition = updates_install_kind(updates);
  if (edition != "appimage" && edition != "deb")
    return err("install: this edition does not install updates itself (" + edition + ")");
  auto place = download_place(edition, hooks);
  if (!place)
    return err(edition == "appimage" ? "install: the image's path is not known (APPIMAGE is not set)"
                                     : "install: the user's cache folder is not known");
  const std::string pubkey = updates.config ? updates.config->pubkey : std::string();
  net::Client client(hooks.package_options);
  auto pkg = download_verified(manifest, pubkey, *place, client, updates.version);
  if (!pkg) return err(update_error_category(pkg.failure()));
  // download_place returns nothing for an appimage without a path, so hooks.appimage is set
  // whenever this line dereferences it.
  UpdaterResult<std::monostate> installed =
      edition == "appimage"
          ? replace_appimage(*pkg, *hooks.appimage, hooks.replace_step)
          : async_rt::run_blocking([&] { return install_deb(*pkg, hooks.deb_helper, hooks.path_list); });
  // Done before the result is looked at, so a failed install reaches the clean-up too, and before
  // the restart, which may not return here.
  discard_package(*pkg);
  if (!installed) return err(update_error_category(installed.failure()));
  if (hooks.restart) hooks.restart();
  return std::string("installing");
}

// Each stage is recorded as it is reached: "available" first, then "declined", "download" or
// "installing". If the program ends midway, the saved record still shows how far the check got.
// Errors are not recorded here; run_update_check does that for both ways.
Result<std::string> feed_way(Updates& updates, bool asked, const UpdateCheckHooks& hooks) {
  const std::string endpoint = updates.config ? updates.config->endpoint : std::string();
  const std::string running = updates.version;
  net::Client client(hooks.feed_options);
  auto found = check_feed(endpoint, updates_install_kind(updates), hooks.arch, running, client);
  if (!found) return err(update_error_category(found.failure()));
  if (!found->update) {
    // Empty version and notes clear an older find, unlike a failure, which keeps them.
    record_last_check(updates, "current", "", "", asked);
    // Only a check the person asked for says that nothing was found; an automatic one stays
    // silent.
    if (asked && hooks.show_no_update) hooks.show_no_update(hooks.product, running);
    return std::string("current");
  }
  // Refers into `found`, which lives until this function returns, so it stays valid through the
  // install call below.
  const ReleaseManifest& m = found->manifest;
  // A release whose signature names another version or file is refused before anyone is asked.
  if (updates.source == UpdateSource::Feed)
    if (auto wrong = check_release_signature(m, updates.config ? updates.config->pubkey : std::string()))
      return err(update_error_category(*wrong));
  record_last_check(updates, "available", m.version, m.notes, asked);

  // A portable copy leaves here, before install_blocker, since it opens the download page and
  // never installs.
  if (updates.source == UpdateSource::Notify) {
    const std::string message = with_fills(
        "{} {} is available (you have {}).\n\nThis portable copy doesn't replace itself: download the new portable "
        "copy and keep your data folder beside it.",
        {hooks.product, m.version, running});
    // A missing ask hook counts as a no, so nothing is opened or installed without an answer.
    if (!hooks.ask || !hooks.ask("Update available", message, "Open the download page")) {
      record_last_check(updates, "declined", m.version, m.notes, asked);
      return std::string("declined");
    }
    if (hooks.open) (void)hooks.open(download_page_url(hooks.site_host));
    record_last_check(updates, "download", m.version, m.notes, asked);
    return std::string("download");
  }

  if (auto blocked = install_blocker(updates, hooks)) {
    record_available_only(updates, m, *blocked, asked);
    return std::string("available");
  }
  const std::string message = with_fills(
      "{} {} is available (you have {}).\n\nInstall it now? {} closes and opens again; save your work first.",
      {hooks.product, m.version, running, hooks.product});
  if (!hooks.ask || !hooks.ask("Update available", message, "Install now")) {
    record_last_check(updates, "declined", m.version, m.notes, asked);
    return std::string("declined");
  }
  record_last_check(updates, "installing", m.version, m.notes, asked);
  log_update(updates, "installing " + m.version + " (from " + running + ")");
  return install_feed_update(updates, m, hooks);
}

// Waits for the result. The outer optional is empty only when a std::exception came out of the
// pool or of `fn`; what `fn` itself returned, even an empty value, sits inside it.
template <class F>
auto on_blocking_pool(F fn) -> std::optional<std::invoke_result_t<F&>> {
  try {
    return async_rt::run_blocking(std::move(fn));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Results here have two layers: an empty optional means the task threw, with its text in
// task_error, while an error in the inner Result is the package call's own and is passed on as it
// stands. A thrown error gets the "install: " prefix so that update_failure_code finds a code in
// it.
Result<std::string> package_way(Updates& updates, bool asked, const UpdateCheckHooks& hooks) {
  const UpdateRoute route = updates.route == UpdateRoute::None ? UpdateRoute::Sideloaded : updates.route;
  // This platform has no native handle the Store could attach its windows to.
  const std::uint64_t window = 0;
  std::string task_error;
  auto checked = [&]() -> std::optional<Result<PackageCheck>> {
    try {
      return async_rt::run_blocking([&] {
        net::Client client(hooks.app_installer_options);
        return package_update_check(updates.packages, route, window, client);
      });
    } catch (const std::exception& e) {
      task_error = e.what();
      return std::nullopt;
    }
  }();
  if (!checked) return err("install: " + task_error);
  if (!*checked) return err(checked->error());

  auto pv = package_version(updates.packages);
  // Used for the dialogs and the log only; package_update_check has already decided whether there
  // is an update.
  const std::string running = pv ? normalize_version(*pv) : std::string();
  if (!(*checked)->update) {
    record_last_check(updates, "current", "", "", asked);
    if (asked && hooks.show_no_update) hooks.show_no_update(hooks.product, running);
    return std::string("current");
  }
  // The check may find an update without knowing its version. The record then holds an empty
  // version and the question speaks of "A newer version" instead of the product and number.
  const std::string latest = (*checked)->version.value_or("");
  record_last_check(updates, "available", latest, "", asked);
  const std::string head = (*checked)->version ? hooks.product + " " + latest : std::string("A newer version");
  const std::string source_words = route == UpdateRoute::Store ? std::string("the Microsoft Store") : hooks.site_host;
  const std::string message = with_fills(
      "{} is available from {} (you have {}).\n\nInstall it now? {} closes and opens again; save your work first.",
      {head, source_words, running, hooks.product});
  if (!hooks.ask || !hooks.ask("Update available", message, "Install now")) {
    record_last_check(updates, "declined", latest, "", asked);
    return std::string("declined");
  }
  // Recorded before the install begins, because the program is expected to close during it.
  record_last_check(updates, "installing", latest, "", asked);
  log_update(updates, "installing " + latest + " (from " + running + ") through " +
                          std::string(route_word(route).value_or("sideloaded")));
  auto installed = [&]() -> std::optional<Result<PackageInstall>> {
    try {
      return async_rt::run_blocking([&] { return package_update_install(updates.packages, route, window); });
    } catch (const std::exception& e) {
      task_error = e.what();
      return std::nullopt;
    }
  }();
  if (!installed) return err("install: " + task_error);
  if (!*installed) return err(installed->error());
  if (**installed == PackageInstall::NothingToInstall) {
    // The Store had nothing left to install by the time it was asked: no update after all.
    record_last_check(updates, "current", "", "", asked);
    if (asked && hooks.show_no_update) hooks.show_no_update(hooks.product, running);
    return std::string("current");
  }
  // No restart hook is called on this way, unlike in install_feed_update.
  return std::string("installing");
}

}  // namespace

// Accepts the part before the first ": " as a code only if it is all lowercase letters and
// underscores. "not_found: x" gives "not_found", while "Disk full: x" and ": x" give "install".
// Without a separator the whole text is tested, so a bare "timeout" is its own code.
std::string update_failure_code(std::string_view text) {
  auto sep = text.find(": ");
  std::string_view first = text.substr(0, sep);
  if (first.empty()) return "install";
  for (char c : first)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return "install";
  return std::string(first);
}

// Splits at the first ": " only, so "install: a: b" keeps "a: b". A text without the separator has
// no detail.
std::string update_failure_detail(std::string_view text) {
  auto sep = text.find(": ");
  if (sep == std::string_view::npos) return "";
  return text::head_chars(text.substr(sep + 2), kDetailChars);
}

std::string download_page_url(std::string_view host) { return "https://" + std::string(host) + "/download#brevan"; }

Result<std::string> run_update_check(Updates& updates, bool asked, const UpdateCheckHooks& hooks) {
  // "off" here and "busy" below return without touching the record, so the outcome of the last
  // real check stays in place.
  if (updates.source == UpdateSource::None) return std::string("off");
  // Signatures and digests: without their libraries no update can be checked.
  if (auto ready = platform::need_libraries({platform::kSodiumLibrary, platform::kCryptoLibrary}, "the update check");
      !ready)
    return record_failure(updates, "install: " + ready.error(), asked);
  {
    // Testing and setting the flag in one hold keeps two callers from both seeing it clear. The
    // mutex is not held during the check, so a second caller gets "busy" at once instead of
    // waiting for a download or a dialog.
    std::lock_guard lock(updates.busy_mu);
    if (updates.busy) return std::string("busy");
    updates.busy = true;
  }
  Result<std::string> result = err("install: the update check failed");
  // Exceptions are turned into errors here so that control reaches the block that clears `busy`.
  // An early return between setting and clearing it would make every later check answer "busy".
  try {
    result = updates.source == UpdateSource::Package ? package_way(updates, asked, hooks)
                                                     : feed_way(updates, asked, hooks);
  } catch (const std::exception& e) {
    result = err(std::string("install: ") + e.what());
  }
  {
    std::lock_guard lock(updates.busy_mu);
    updates.busy = false;
  }
  // A successful outcome, "declined" included, was already recorded on its way; only errors still
  // need a record.
  if (result) return result;
  return record_failure(updates, result.error(), asked);
}

platform::MessageDialog update_question_box(const std::string& title, const std::string& message,
                                            const std::string& ok_label) {
  platform::MessageDialog box;
  box.title = title;
  box.text = message;
  box.kind = platform::MessageKind::Question;
  // The order matters: ask_update_dialog takes index 0 as consent.
  box.buttons = {"_" + ok_label, "_Not now"};
  box.default_button = 0;
  return box;
}

platform::MessageDialog no_update_box(const std::string& product, const std::string& version) {
  platform::MessageDialog box;
  box.title = "No update";
  box.text = product + " " + version + " is the newest version.";
  box.kind = platform::MessageKind::Info;
  box.buttons = {"_OK"};
  box.default_button = 0;
  return box;
}

bool ask_update_dialog(const std::string& title, const std::string& message, const std::string& ok_label) {
  auto box = update_question_box(title, message, ok_label);
  auto answer = on_blocking_pool([box] { return platform::run_message_dialog(box); });
  // Consent needs all three: the dialog ran without throwing, it gave an answer, and that answer
  // is the first button. Anything else is a no.
  return answer && *answer && **answer == 0;
}

void show_no_update_dialog(const std::string& product, const std::string& version) {
  auto box = no_update_box(product, version);
  try {
    // Not waited for, so the check can finish while the box is open. The lambda holds its own copy
    // of the box because this function returns first.
    async_rt::spawn_blocking([box] { (void)platform::run_message_dialog(box); });
  } catch (const std::exception&) {
  }
}

UpdateCheckHooks system_update_hooks(std::string_view site_url) {
  UpdateCheckHooks hooks;
  hooks.ask = &ask_update_dialog;
  hooks.show_no_update = &show_no_update_dialog;
  hooks.open = [](const std::string& url) { return platform::open_with_system(url); };
  hooks.restart = [] { shell::restart_program(); };
  // An address that does not parse leaves site_host at its default.
  if (auto parts = net::parse_url(std::string(site_url))) hooks.site_host = parts->host;
  hooks.app_installer_options = app_installer_client_options();
  // An unset or empty variable leaves the path empty, which install_blocker reports as a reason
  // not to install.
  if (const char* image = std::getenv("APPIMAGE"); image && *image) hooks.appimage = std::filesystem::path(image);
  // The folder need not exist yet; folder_writable then tries its nearest existing parent.
  if (auto cache = platform::cache_home()) hooks.cache_folder = *cache / config::kAppId;
  return hooks;
}

shell::CommandResult vt_updates_check(const std::shared_ptr<Updates>& updates, const shell::Call& call,
                                      UpdateCheckHooks hooks) {
  // The lambda owns a share of `updates` and its own hooks, because the work runs off the main
  // thread and must not depend on the caller's objects.
  return shell::answer_off_main(call, [updates, hooks = std::move(hooks)]() -> shell::CommandResult {
    auto outcome = run_update_check(*updates, true, hooks);
    if (!outcome) return err(outcome.error());
    return shell::Json(*outcome);
  });
}

// ----- the schedule -----------------------------------------------------------------------

bool automatic_check_due(Updates& updates) {
  // The time is copied out so that prefs_mu is free again before auto_check_allowed and the clock
  // are called. Failed and asked checks set this time too, so they also put off the next automatic
  // one.
  std::optional<std::uint64_t> at;
  {
    std::lock_guard lock(updates.prefs_mu);
    if (updates.prefs.last) at = updates.prefs.last->at;
  }
  if (!auto_check_allowed(updates)) return false;
  if (!at) return true;
  const std::uint64_t now = updates.clock();
  // A last check that lies in the future, as after the clock was set back, counts as due. Testing
  // that first also keeps the unsigned subtraction from wrapping.
  return now < *at || now - *at >= kCheckAgeMs;
}

// Waking and checking are separate: each kCheckInterval the loop only looks whether a check is
// due, and the age of the last record decides. A false from sleep ends the loop, before the first
// check as well.
void update_check_loop(Updates& updates, const ScheduleHooks& hooks) {
  if (!hooks.sleep(kFirstCheckWait)) return;
  while (true) {
    if (automatic_check_due(updates) && hooks.check) hooks.check();
    if (!hooks.sleep(kCheckInterval)) return;
  }
}

// Taking the pointer by value keeps the Updates alive for as long as the schedule runs.
void update_check_thread(std::shared_ptr<Updates> updates) {
  std::string site_url(config::kWebsiteBase);
  if (auto* account = shell::states().find<Account>()) site_url = account->site_url;
  const UpdateCheckHooks hooks = system_update_hooks(site_url);
  ScheduleHooks schedule;
  // The exit cuts the wait short and ends the schedule.
  schedule.sleep = [](std::chrono::milliseconds d) { return shell::shell_threads().sleep_for(d); };
  // Capturing by reference works because update_check_loop runs inside this function, so `updates`
  // and `hooks` outlive every call.
  schedule.check = [&] {
    // The check's own record and log line say how it went.
    try {
      (void)async_rt::run_blocking([&] { return run_update_check(*updates, false, hooks); });
    } catch (const std::exception&) {
    }
  };
  update_check_loop(*updates, schedule);
}

}  // namespace vt::account
