/*
 * Answers small page commands: facts about the shell and the computer, links handed to the
 * system's opener, and the start log. Results go back as JSON, and a refused or failed link goes
 * back as its error. The computer's name comes from two environment variables and a file; the
 * first usable one is cleaned. The file is read through one process-wide cache guarded by a mutex,
 * so pages may ask often and from several threads.
 */
#include "shell/shell_info.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <iterator>
#include <vector>

#include "common/text.h"
#include "common/unique_fd.h"
#include "common/url.h"
#include "shell/app_config.h"
#include "shell/start_log.h"

namespace vt::shell {
namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

CommandResult vt_info(const ShellConfig& cfg, const std::string& window_label) {
  Json info = Json::object();
  info["app"] = cfg.app;
  info["mobile"] = false;
  info["name"] = cfg.name;
  info["platform"] = std::string(config::kPlatform);
  info["portable"] = cfg.portable;
  info["shell"] = std::string(config::kVersion);
  info["store"] = cfg.store;
  info["suite"] = cfg.suite;
  info["version"] = cfg.version;
  info["windowId"] = window_label;
  return Answer(std::move(info));
}

std::string clean_device_name(std::string_view raw) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!raw.empty() && blank(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && blank(raw.back())) raw.remove_suffix(1);
  std::string out;
  for (char c : raw) {
    // The limit counts kept characters, so dropped ones use up none of the 40: "my_pc 1" gives
    // "mypc1".
    if (out.size() == 40) break;
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'), digit = c >= '0' && c <= '9';
    if (letter || digit || c == '-' || c == '.') out += c;
  }
  return out;
}

std::string device_name_from(const DeviceNameSources& sources) {
  for (const auto* source : {&sources.computername, &sources.hostname, &sources.etc_hostname}) {
    // Only an unset source or one that is not UTF-8 passes the turn on. A source that cleans to
    // nothing still wins: COMPUTERNAME "___" gives the empty name, and HOSTNAME is not looked at.
    if (*source && text::valid_utf8(**source)) return clean_device_name(**source);
  }
  return {};
}

std::optional<std::string> ChangeCheckedFile::text() {
  auto stamp_of = [](const struct stat& st) {
    return Stamp{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                 static_cast<unsigned long long>(st.st_size), static_cast<unsigned long long>(st.st_mode),
                 st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  };
  // Held over the file read too, so that `stamp_` and `text_` change together and no caller gets
  // one read's stamp with another's text.
  std::lock_guard lock(mu_);
  // One stat instead of an open, reads and a close: a page may ask many times a second.
  struct stat st {};
  if (stamp_ && ::stat(path_.c_str(), &st) == 0 && stamp_of(st) == *stamp_) return text_;
  // Dropped before the read, so that a failure below leaves no stamp and the next call reads again
  // instead of answering old text.
  stamp_.reset();
  UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  // Asked of the open descriptor, so the stamp belongs to the file being read even if the path is
  // replaced meanwhile. It is taken before the first read: a write during the reading then differs
  // from the stamp.
  if (!fd || ::fstat(fd.get(), &st) != 0) return std::nullopt;
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  // File times move in coarse steps: a change within the same step could keep them. Only a file
  // left alone for a while is trusted by its stamp.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The newer time counts, because a tool can set the modification time back while the change time
  // still moves. With the default of 2 seconds, a file changed at second 100 is kept from second
  // 102 on. A time in the future gives a negative age, so the file is read each time until the
  // clock has passed it.
  const long long newest = std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
  if (now.tv_sec - newest >= min_age_s_) {
    stamp_ = stamp_of(st);
    text_ = content;
  }
  return content;
}

std::string device_name() {
  // Never destroyed, so a call that still runs while the program exits finds it intact.
  static ChangeCheckedFile* etc_hostname = new ChangeCheckedFile("/etc/hostname");
  DeviceNameSources sources;
  sources.computername = env_text("COMPUTERNAME");
  sources.hostname = env_text("HOSTNAME");
  sources.etc_hostname = etc_hostname->text();
  return device_name_from(sources);
}

CommandResult vt_device_name() { return Answer(Json(device_name())); }

Result<std::string> link_out_url(std::string_view url) {
  auto parsed = url::parse(url);
  if (!parsed) return err("error: not a link");
  // The shell's own pages live under its own scheme, which is refused here with every other
  // scheme; no http or https address is the shell's own.
  if (parsed->scheme != "http" && parsed->scheme != "https" && parsed->scheme != "mailto")
    return err("not_allowed: not a link out");
  // The parser's normalised text goes on to the opener, not the caller's spelling, so what was
  // checked is what gets opened.
  return std::move(parsed->href);
}

CommandResult vt_open_url(std::string_view url, const platform::SpawnOptions& opener) {
  auto link = link_out_url(url);
  if (!link) return std::move(link).take_error();
  if (Status s = platform::open_with_system(*link, opener); !s) return std::move(s).take_error();
  return Answer(Json(nullptr));
}

CommandResult vt_startlog_mark(const std::string& window_label, const std::string& stage) {
  // The log takes the stage first and the window second, the reverse of this command; both are
  // strings, so a swap would compile.
  return Answer(Json(startlog::mark(stage, window_label)));
}

CommandResult vt_startlog_summary() { return Answer(Json(startlog::summary_json())); }

CommandResult vt_startlog_text(std::optional<bool> previous) {
  return Answer(Json(startlog::log_text(previous.value_or(false))));
}

}  // namespace vt::shell
