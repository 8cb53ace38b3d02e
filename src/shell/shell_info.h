#pragma once
// Small commands that tell a page about the shell and this computer, send a link out to the
// person's own programs, and give pages the start log.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "shell/command.h"
#include "shell/shell_config.h"

namespace vt::shell {

// The edition's settings, the shell's version, the platform and the caller's window label.
CommandResult vt_info(const ShellConfig& cfg, const std::string& window_label);

// Where this computer's name may come from, first found wins; an unset source is none.
// Nothing else is asked: with none of them the name is the empty text.
struct DeviceNameSources {
  std::optional<std::string> computername;   // COMPUTERNAME
  std::optional<std::string> hostname;       // HOSTNAME
  std::optional<std::string> etc_hostname;   // the content of /etc/hostname
};
// Trimmed, only ASCII letters, digits, "-" and ".", at most 40 of them.
std::string clean_device_name(std::string_view raw);
std::string device_name_from(const DeviceNameSources& sources);
// The whole text of a small file, read again only when the file changed (another file, size,
// mode, change or modification time). A file changed less than `min_age_s` seconds ago, so
// recently that a second change could leave the same times behind, is read at every call until
// it has aged. Any thread.
class ChangeCheckedFile {
 public:
  explicit ChangeCheckedFile(std::string path, long long min_age_s = 2) : path_(std::move(path)), min_age_s_(min_age_s) {}
  // Nothing when the file cannot be read.
  std::optional<std::string> text();

 private:
  struct Stamp {
    unsigned long long dev = 0, ino = 0, size = 0, mode = 0;
    long long mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  std::string path_;
  long long min_age_s_;
  std::mutex mu_;
  std::optional<Stamp> stamp_;  // of `text_`, when it may be answered again
  std::string text_;
};

// This computer's name; empty when none is found.
std::string device_name();
CommandResult vt_device_name();

// Parses `url` as an absolute URL and answers its normalised text when it may leave the
// shell: only http, https and mailto. "error: not a link" for text that is no absolute URL,
// "not_allowed: not a link out" for any other scheme.
Result<std::string> link_out_url(std::string_view url);
// Hands such a link to the system's opener; answers null, or the opener's failure text.
CommandResult vt_open_url(std::string_view url, const platform::SpawnOptions& opener = {});

// The start log's page commands.
CommandResult vt_startlog_mark(const std::string& window_label, const std::string& stage);
CommandResult vt_startlog_summary();
CommandResult vt_startlog_text(std::optional<bool> previous);

}  // namespace vt::shell
