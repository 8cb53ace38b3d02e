/*
 * Gives the hub page a narrow way to the settings of a fixed table of AI apps and to a few fixed
 * Claude Code command lines. A command first passes the hub gate, then compares its path or
 * command with what the table and lists allow, and only then touches the disk or starts a program.
 * Allowed paths are built anew from the environment, so nothing is cached between calls. Writes
 * and renames go through an opened folder descriptor, so the folder that was checked is the one
 * changed. Failures come back as error text.
 */
#include "ai/connect_ai.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "common/text.h"
#include "common/unique_fd.h"
#include "engines/system_text.h"
#include "files/atomic_write.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "shell/async_runtime.h"
#include "shell/windows.h"

namespace vt::ai {

// Each row holds the app's id, its folder on Windows, macOS and other systems, and the settings
// file's name. The folders are templates that ai_app_folder fills in. A new row widens what the
// page may read, write, rename and create.
const AiAppPlace kAiAppPlaces[7] = {
    {"claude-desktop", "{appdata}/Claude", "{home}/Library/Application Support/Claude", "{xdgConfig}/Claude",
     "claude_desktop_config.json"},
    {"cursor", "{home}/.cursor", "{home}/.cursor", "{home}/.cursor", "mcp.json"},
    {"windsurf", "{home}/.codeium/windsurf", "{home}/.codeium/windsurf", "{home}/.codeium/windsurf",
     "mcp_config.json"},
    {"vscode", "{appdata}/Code/User", "{home}/Library/Application Support/Code/User", "{xdgConfig}/Code/User",
     "mcp.json"},
    {"codex", "{home}/.codex", "{home}/.codex", "{home}/.codex", "config.toml"},
    {"antigravity", "{home}/.gemini/config", "{home}/.gemini/config", "{home}/.gemini/config", "mcp_config.json"},
    {"gemini", "{home}/.gemini", "{home}/.gemini", "{home}/.gemini", "settings.json"},
};

namespace {

using engines::system_text;

// The refusals are fixed texts that do not repeat the path asked for.
constexpr const char* kNotAPlace = "not_allowed: not a place Connect your AI looks";
constexpr const char* kNotSettings = "not_allowed: that file is not one of the AI apps' settings";
constexpr const char* kLinkRefused = "not_allowed: that settings file is a link";
constexpr const char* kNotRegular = "not a regular file";
constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// Bare names, compared whole by vt_connect_which, so a path such as "/tmp/claude" does not match.
const char* const kPrograms[] = {"antigravity", "claude", "codex", "gemini", "code"};

// The argument lists vt_connect_run accepts. They are built once on first use, and the returned
// reference stays good for the rest of the program.
const std::vector<std::vector<std::string>>& claude_lines() {
  static const std::vector<std::vector<std::string>> lines = {
      {"mcp", "add", "veltrane", "--scope", "user", "--", "npx", "-y", "@morvexa/mcp", "connect"},
      {"mcp", "remove", "veltrane", "--scope", "user"},
      {"mcp", "list"},
  };
  return lines;
}

// Unset and invalid UTF-8 both give none, as these values end up in JSON text and in path
// comparisons.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!text::valid_utf8(s)) return std::nullopt;
  return s;
}

// The search goes on after the inserted text, so a replacement that contains the pattern is not
// expanded again. `from` must not be empty, or the loop would never end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// Both path checks ask this first, so without an absolute home no folder or settings file is
// allowed, not even one placed under XDG_CONFIG_HOME.
bool places_allowed(const ConnectEnv& env) { return env.home.starts_with('/'); }

std::string settings_path(const AiAppPlace& row, const ConnectEnv& env) {
  return ai_app_folder(row, env) + (env.platform == "win32" ? "\\" : "/") + row.file;
}

// The row's own settings file for a path that `is_settings_file` allows.
std::optional<std::string> main_settings_file(std::string_view path, const ConnectEnv& env) {
  // A path passes as the settings file itself, its ".veltrane-tmp" copy or a numbered backup. For
  // "/home/u/.cursor/mcp.json.veltrane-backup-17" the row's file is cut off, then the backup
  // prefix, and "17" is left as digits, so "/home/u/.cursor/mcp.json" is returned. A rest such as
  // ".bak" or "/../x" matches nothing.
  if (!places_allowed(env)) return std::nullopt;
  for (const auto& row : kAiAppPlaces) {
    const std::string file = settings_path(row, env);
    if (!path.starts_with(file)) continue;
    std::string_view rest = path.substr(file.size());
    if (rest.empty() || rest == ".veltrane-tmp") return file;
    constexpr std::string_view kBackup = ".veltrane-backup-";
    if (!rest.starts_with(kBackup)) continue;
    rest.remove_prefix(kBackup.size());
    // At most 14 characters, digits only, so no slash or dot can follow the prefix.
    if (rest.size() <= 14 && rest.find_first_not_of("0123456789") == std::string_view::npos) return file;
  }
  return std::nullopt;
}

CommandResult system_error(int error) { return err(system_text(error)); }

// The folder and the name a settings file is written at: its own, or for a link the regular
// file it leads to, when the person owns it.
struct WritePlace {
  // Holds the folder open: `name` is meaningful only relative to this descriptor.
  UniqueFd dir;
  std::string name;
  bool exists = false;
};

// Finds where a write to `path` should land. A link is resolved first, so the file behind it is
// changed and the link stays. The folder must already exist, which is what vt_connect_mkdirp is
// for; otherwise the open below fails and its error is returned.
Result<WritePlace> write_place(const std::string& path) {
  std::filesystem::path target = path;
  struct stat st {};
  bool exists = ::lstat(path.c_str(), &st) == 0;
  // A missing file is fine, as the write will create it; another failure leaves it unknown what is
  // there.
  if (!exists && errno != ENOENT) return err(system_text(errno));
  if (exists && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    // A link that leads nowhere is refused, not used to create its target.
    if (!::realpath(path.c_str(), resolved)) return err(kLinkRefused);
    target = resolved;
  }
  WritePlace place;
  place.name = target.filename().string();
  std::filesystem::path folder = target.parent_path();
  if (place.name.empty() || folder.empty()) return err(system_text(EINVAL));
  // From here on the folder is used through this descriptor, so renaming or swapping a part of the
  // path no longer changes where the write goes.
  place.dir = UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!place.dir) return err(system_text(errno));
  if (exists && S_ISLNK(st.st_mode)) {
    // Checked on what the link now leads to, inside the folder that will be written.
    struct stat real {};
    // The name was resolved already, so finding a link here means it changed since, and the
    // regular file test then fails.
    if (::fstatat(place.dir.get(), place.name.c_str(), &real, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(real.st_mode) ||
        real.st_uid != ::geteuid())
      return err(kLinkRefused);
  }
  place.exists = exists;
  return place;
}

// A link among the settings files must lead to a regular file the person owns.
Status link_ok(const std::string& path) {
  // A missing file passes, since the rename that follows will report it.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
  struct stat real {};
  if (::stat(path.c_str(), &real) != 0 || !S_ISREG(real.st_mode) || real.st_uid != ::geteuid())
    return err(kLinkRefused);
  return {};
}

struct Collected {
  std::string out, err;
};

// Reads both pipes to their end, keeping the first `keep` bytes of each.
void collect(int out_fd, int err_fd, Collected& got, std::size_t keep) {
  // Both pipes are polled together because a child blocked on one full pipe would never close the
  // other. Reading also goes on past `keep`, with the surplus thrown away, so a talkative child
  // can still finish.
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  std::array<std::string*, 2> into{&got.out, &got.err};
  std::array<char, 65536> buf{};
  int open = 2;
  while (open > 0) {
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      // If poll itself fails, what was read so far is kept.
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t r = ::read(fds[i].fd, buf.data(), buf.size());
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        // poll skips a negative descriptor, so a finished pipe does not wake the loop again.
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::string& s = *into[i];
      // With `keep` at 16004 and 16000 bytes held, a read of 100 bytes adds only 4.
      if (s.size() < keep) s.append(buf.data(), std::min(static_cast<std::size_t>(r), keep - s.size()));
    }
  }
}

}  // namespace

// The platform is fixed to "linux", so the commands here use the table's `other` column.
ConnectEnv connect_env() {
  ConnectEnv env;
  env.platform = "linux";
  env.home = env_text("HOME").value_or("");
  auto xdg = env_text("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored and the usual ".config" under home is used.
  env.xdg_config = xdg && xdg->starts_with('/') ? *xdg : env.home + "/.config";
  if (auto appdata = platform::config_home(); appdata && text::valid_utf8(appdata->string()))
    env.appdata = appdata->string();
  return env;
}

// Fills the row's template for env.platform. With home "/home/u", "{home}/.codex" becomes
// "/home/u/.codex".
std::string ai_app_folder(const AiAppPlace& row, const ConnectEnv& env) {
  std::string out = env.platform == "win32" ? row.win32 : env.platform == "darwin" ? row.darwin : row.other;
  replace_all(out, "{home}", env.home);
  replace_all(out, "{appdata}", env.appdata);
  replace_all(out, "{xdgConfig}", env.xdg_config);
  // Done after the values are in, so slashes that came from the environment are turned as well.
  if (env.platform == "win32")
    for (char& c : out)
      if (c == '/') c = '\\';
  return out;
}

// Text is compared as it stands, without normalizing: a trailing slash or a ".." makes an
// otherwise right folder fail.
bool is_ai_app_folder(std::string_view path, const ConnectEnv& env) {
  if (!places_allowed(env)) return false;
  for (const auto& row : kAiAppPlaces)
    if (path == ai_app_folder(row, env)) return true;
  return false;
}

bool is_settings_file(std::string_view path, const ConnectEnv& env) { return main_settings_file(path, env).has_value(); }

Status check_settings_file(std::string_view path) {
  if (!is_settings_file(path, connect_env())) return err(kNotSettings);
  return {};
}

CommandResult vt_connect_env(bool suite, std::string_view window) {
  if (auto gate = shell::hub_gate(window, suite); !gate) return err(gate.error());
  ConnectEnv env = connect_env();
  shell::OrderedJson out = shell::OrderedJson::object();
  out["appdata"] = env.appdata;
  out["home"] = env.home;
  out["platform"] = env.platform;
  out["xdgConfig"] = env.xdg_config;
  return out;
}

CommandResult vt_connect_exists(bool suite, std::string_view window, const std::string& path) {
  if (auto gate = shell::hub_gate(window, suite); !gate) return err(gate.error());
  ConnectEnv env = connect_env();
  if (!is_settings_file(path, env) && !is_ai_app_folder(path, env)) return err(kNotAPlace);
  struct stat st {};
  // lstat looks at the entry itself, so a dangling link counts as existing. Any failure, a
  // permission error included, answers false.
  return shell::Json(::lstat(path.c_str(), &st) == 0);
}

// The type and size checks use the opened descriptor, so they describe the very file that is read.
// Text that is not valid UTF-8 is refused instead of repaired, because a repaired copy written
// back would change the person's file.
CommandResult vt_connect_read(bool suite, std::string_view window, const std::string& path) {
  if (auto gate = shell::hub_gate(window, suite); !gate) return err(gate.error());
  if (auto ok = check_settings_file(path); !ok) return err(ok.error());
  // Not blocking on open, so a FIFO in a settings file's place cannot hang the read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return system_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return system_error(errno);
  if (S_ISDIR(st.st_mode)) return system_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return err(kNotRegular);
  // Exactly 2097152 bytes still pass; one more is refused.
  if (static_cast<std::uint64_t>(st.st_size) > kSettingsLimit) return err("too_large: the settings file is over 2 MB");
  std::string bytes;
  std::array<char, 65536> buf{};
  while (true) {
    ssize_t r = ::read(fd.get(), buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return system_error(errno);
    if (r == 0) break;
    bytes.append(buf.data(), static_cast<std::size_t>(r));
    if (bytes.size() > kSettingsLimit) return err("too_large: the settings file is over 2 MB");  // grew meanwhile
  }
  if (!text::valid_utf8(bytes)) return err(kNotUtf8);
  return shell::Json(std::move(bytes));
}

// The lookup of the main file is both the permission check and the source of the new file's mode.
// Writing "mcp.json.veltrane-tmp" beside an "mcp.json" of mode 0600 gives 0600; with no such file
// yet it gives 0644.
CommandResult vt_connect_write(bool suite, std::string_view window, const std::string& path, const std::string& text) {
  if (auto gate = shell::hub_gate(window, suite); !gate) return err(gate.error());
  ConnectEnv env = connect_env();
  auto main_file = main_settings_file(path, env);
  if (!main_file) return err(kNotSettings);
  if (text.size() > kSettingsLimit) return err("too_large");
  auto place = write_place(path);
  if (!place) return err(place.error());
  // A new copy beside a settings file gets that file's mode (a private config stays private).
  mode_t mode = 0644;
  struct stat main_st {};
  // stat follows links, so a linked settings file lends the mode of the file it leads to.
  if (::stat(main_file->c_str(), &main_st) == 0 && S_ISREG(main_st.st_mode)) mode = main_st.st_mode & 07777;
  if (auto written = files::atomic_write_in(place->dir.get(), place->name, text, mode); !written)
    return err(engines::without_code(written.error()));
  return shell::Json(nullptr);
}

// Both ends must be allowed settings paths. When `to` is a link, the file it leads to is replaced
// and the link is kept. The mode is set on the source before the move, so the new file never
// stands in place with a different one; a failed chmod does not stop the rename.
CommandResult vt_connect_rename(bool suite, std::string_view window, const std::string& from, const std::string& to) {
  if (auto gate = shell::hub_gate(window, suite); !gate) return err(gate.error());
  if (auto ok = check_settings_file(from); !ok) return err(ok.error());
  if (auto ok = check_settings_file(to); !ok) return err(ok.error());
  if (auto ok = link_ok(from); !ok) return err(ok.error());
  auto place = write_place(to);
  if (!place) return err(place.error());
  struct stat src {}, dst {};
  // The file put in place keeps the mode of the one it replaces.
  if (::lstat(from.c_str(), &src) == 0 && S_ISREG(src.st_mode) &&
      ::fstatat(place->dir.get(), place->name.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(dst.st_mode) &&
      (src.st_mode & 07777) != (dst.st_mode & 07777))
    (void)::chmod(from.c_str(), dst.st_mode & 07777);
  // A link at `to` may lead to another file system, in which case the rename fails and its error
  // is returned.
  if (::renameat(AT_FDCWD, from.c_str(), place->dir.get(), place->name.c_str()) != 0) return system_error(errno);
  (void)::fsync(place->dir.get());
  return shell::Json(nullptr);
}

// Succeeds if the folder is there already. Only the app's own folder can be asked for, though
// missing parents are made along with it.
CommandResult vt_connect_mkdirp(bool suite, std::string_view window, const std::string& path) {
  if (auto gate = shell::hub_gate(window, suite); !gate) return err(gate.error());
  if (!is_ai_app_folder(path, connect_env())) return err("not_allowed: not an AI app's settings folder");
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return system_error(ec.value());
  struct stat st {};
  // stat follows links, so a link that leads to a folder is accepted.
  if (::stat(path.c_str(), &st) != 0) return system_error(errno);
  if (!S_ISDIR(st.st_mode)) return system_error(ENOTDIR);
  return shell::Json(nullptr);
}

// Null means the program is allowed but was not found, while a name outside the list is an error.
CommandResult vt_connect_which(bool suite, std::string_view window, const std::string& cmd) {
  if (auto gate = shell::hub_gate(window, suite); !gate) return err(gate.error());
  bool known = false;
  for (const char* p : kPrograms) known = known || cmd == p;
  if (!known) return err("not_allowed: not a program Connect your AI looks for");
  auto found = platform::find_program(cmd);
  if (!found) return shell::Json(nullptr);
  return shell::Json(found->string());
}

// The whole argument list must equal a listed line, so {"mcp", "list", "-v"} is refused though it
// begins like one. The child gets its arguments as a list, with the found program's path first.
CommandResult vt_connect_run(bool suite, std::string_view window, const std::string& cmd,
                             const std::vector<std::string>& args) {
  if (auto gate = shell::hub_gate(window, suite); !gate) return err(gate.error());
  bool listed = false;
  for (const auto& line : claude_lines()) listed = listed || args == line;
  if (cmd != "claude" || !listed) return err("not_allowed: that command line is not one Connect your AI runs");
  auto program = platform::find_program("claude");
  if (!program) return err("not_found: Claude Code is not on this computer's PATH");

  platform::PipedSpawn spec;
  spec.program = *program;
  spec.argv.push_back(program->string());
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  std::error_code ec;
  spec.cwd = std::filesystem::current_path(ec);
  // The current folder can be gone, and the child still needs one to start in.
  if (ec) spec.cwd = "/";

  constexpr std::size_t kChars = 4000;
  // The lambda captures locals by reference, which holds because run_blocking returns its result
  // only after the lambda has ended.
  return async_rt::run_blocking([&]() -> CommandResult {
    auto child = platform::spawn_piped(spec);
    if (!child) return err(child.error());
    Collected got;
    // Every character is at most four bytes, so this much of each stream holds its first
    // 4000 characters whole.
    collect(child->out.get(), child->err.get(), got, kChars * 4 + 4);
    int status = 0;
    // Waited for after the pipes are drained, since a child stuck on a full pipe would never exit.
    // The wait also reaps it.
    while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
    }
    shell::OrderedJson out = shell::OrderedJson::object();
    out["code"] = platform::exit_code_of(status);
    // The limit covers both streams together, output first: 3990 characters of output leave room
    // for 10 of the error stream.
    out["out"] = text::head_chars(text::lossy_utf8(got.out) + text::lossy_utf8(got.err), kChars);
    return CommandResult(shell::Answer(std::move(out)));
  });
}

}  // namespace vt::ai
