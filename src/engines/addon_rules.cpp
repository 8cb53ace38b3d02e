#include "engines/addon_rules.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>

#include "common/text.h"
#include "engines/blocking_pool.h"
#include "engines/engine_table.h"
#include "engines/engines_conf.h"
#include "engines/package_reader.h"
#include "platform/process.h"
#include "shell/raw_body.h"

namespace vt::engines {
namespace {

namespace fs = std::filesystem;
using shell::Answer;
using shell::Call;
using shell::CommandResult;
using shell::Json;
using shell::OrderedJson;

constexpr std::string_view kNotPlainNames = "invalid: the program names are not plain names";
constexpr std::string_view kBadScript = "invalid: the script must be a file under engine/ in the add-on";

// The first group is the same everywhere; the second are this system's programs that do the
// same jobs (a privilege tool, a shell, the link openers, and the ways to start a program
// detached from its parent). The rest are every other shell and every program whose job is to
// run another program or a command line it is given: through one of them an add-on would run a
// denied program while the consent box names only the launcher.
constexpr auto kDeniedPrograms = std::to_array<std::string_view>({
    "blender", "sh", "bash", "zsh", "fish", "dash", "csh", "tcsh", "ksh", "cmd", "powershell", "pwsh", "wscript",
    "cscript", "mshta", "rundll32", "regsvr32", "msiexec", "bitsadmin", "certutil", "curl", "wget", "ssh", "scp",
    "nc", "ncat", "sudo", "su", "doas", "env", "xargs", "osascript", "open", "explorer", "start",
    // this system's counterparts
    "pkexec", "busybox", "xdg-open", "gio", "setsid", "nohup", "systemd-run", "flatpak-spawn",
    // shells and shell-like front ends
    "rbash", "ash", "mksh", "lksh", "pdksh", "oksh", "posh", "yash", "sash", "rc", "es", "elvish", "xonsh", "nu",
    "ion", "toybox", "screen", "tmux", "byobu", "dtach", "abduco", "script", "expect", "unbuffer", "rlwrap",
    // run a program they are given
    "nice", "renice", "timeout", "stdbuf", "unshare", "setpriv", "nsenter", "chroot", "runuser", "sg", "newgrp",
    "sudoedit", "please", "flock", "lckdo", "ionice", "chrt", "taskset", "numactl", "prlimit", "cpulimit", "setarch",
    "linux32", "linux64", "i386", "x86_64", "time", "watch", "entr", "strace", "ltrace", "valgrind", "gdb",
    "gdb-multiarch", "gdbserver", "lldb", "rr", "perf", "catchsegv", "ssh-agent", "gpg-agent", "dbus-run-session",
    "dbus-launch", "xvfb-run", "xinit", "startx", "chpst", "daemon", "daemonize", "start-stop-daemon", "runcon",
    "firejail", "bwrap", "proot", "fakeroot", "fakeroot-sysv", "fakechroot", "faketime", "eatmydata", "nocache",
    "torsocks", "torify", "proxychains", "proxychains4", "tsocks", "parallel", "sem", "at", "batch", "run-parts",
    "run-one", "chronic", "ifne", "pee", "systemd-nspawn", "systemd-cat", "systemd-inhibit",
    "systemd-socket-activate", "machinectl", "flatpak", "snap", "podman", "docker", "toolbox", "distrobox", "tini",
    "dumb-init", "catatonit", "qemu-x86_64", "wine", "wine64", "socat", "netcat", "rsh", "sshpass", "sshfs",
    "ld.so", "ld-linux.so.2", "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1",
    // run the command lines of a file or an option
    "make", "gmake", "bmake", "pmake", "remake", "ninja", "tar", "bsdtar", "bsdcpio", "find", "rsync", "git", "xterm",
    "uxterm",
    "x-terminal-emulator", "gnome-terminal", "konsole", "xfce4-terminal", "mate-terminal", "lxterminal", "terminator",
    "tilix", "kitty", "alacritty", "urxvt", "rxvt", "st", "foot", "wezterm", "sakura", "kde-open", "kde-open5",
    "gnome-open", "exo-open", "mimeopen", "run-mailcap", "see", "sensible-browser", "x-www-browser",
});

// A name is denied also with a version or build suffix ("zsh5", "bash-static", "ksh93").
bool denied_name(std::string_view lower) {
  auto listed = [](std::string_view n) {
    return std::find(kDeniedPrograms.begin(), kDeniedPrograms.end(), n) != kDeniedPrograms.end();
  };
  if (listed(lower)) return true;
  for (std::string_view suffix : {"-static", ".static", "_static"})
    if (lower.ends_with(suffix)) lower.remove_suffix(suffix.size());
  while (!lower.empty() && ((lower.back() >= '0' && lower.back() <= '9') || lower.back() == '.' ||
                            lower.back() == '-' || lower.back() == '_'))
    lower.remove_suffix(1);
  return !lower.empty() && listed(lower);
}

// Whether the letters of a single-dash word read as one long option's name ("-samples",
// "-mesh", "-format") rather than as short options with a value: lower-case letters only, at
// least four of them.
bool long_option_name(std::string_view body) {
  return body.size() >= 4 && std::all_of(body.begin(), body.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// The denied program a plain word names, if any: the word itself, a value after "=" in it
// ("--to-command=sh", "--checkpoint-action=exec=sh"), or a value attached to short options'
// letters ("-TTsh", "-qTTsh", "-Xbash"); an option's own name is not a program.
std::optional<std::string> names_denied_program(std::string_view word) {
  std::size_t start = 0;
  bool first = true;
  while (start <= word.size()) {
    std::size_t eq = word.find('=', start);
    std::string_view piece = word.substr(start, eq == std::string_view::npos ? std::string_view::npos : eq - start);
    if (!(first && word.starts_with('-')) && denied_name(text::ascii_lower(piece))) return std::string(piece);
    if (eq == std::string_view::npos) break;
    start = eq + 1;
    first = false;
  }
  // Short options take their value in the same word, after any number of option letters: every
  // ending of the letters is a possible value. Of the two-letter names only the shells count
  // there: "-Ofast" or "-Xformat" name no terminal or scheduler.
  if (word.size() > 2 && word[0] == '-' && word[1] != '-') {
    std::string_view body = word.substr(1, word.find('=') == std::string_view::npos ? std::string_view::npos
                                                                                    : word.find('=') - 1);
    if (!long_option_name(body)) {
      for (std::size_t i = 1; i < body.size(); ++i) {
        const std::string value = text::ascii_lower(body.substr(i));
        const bool short_non_shell = value.size() <= 2 && value != "sh" && value != "rc" && value != "es" && value != "nu";
        if (!short_non_shell && denied_name(value)) return std::string(body.substr(i));
      }
    }
  }
  return std::nullopt;
}

// The last three name a program the tool runs: zip tests its archive with the program after
// "-TT" or "--unzip-command", bsdtar compresses through the one after "--use-compress-program".
constexpr auto kRefusedFlags = std::to_array<std::string_view>({
    "-c", "-e", "-m", "-x", "-i", "--eval", "--exec", "--command", "-command", "-encodedcommand", "--print", "-p",
    "-tt", "--unzip-command", "--use-compress-program",
});

// The refused flags' letters as short options: they run code or a program given on the command
// line, or edit a file in place.
constexpr std::string_view kRefusedLetters = "cemxip";

bool refused_name(std::string_view lower) {
  return std::find(kRefusedFlags.begin(), kRefusedFlags.end(), lower) != kRefusedFlags.end();
}

// Whether a long option's name, "--" included, is a refused one or a beginning of one: getopt_long
// takes any beginning that is not ambiguous among the tool's own options, which only the tool knows.
bool refused_long_prefix(std::string_view lower) {
  if (lower.size() <= 2) return false;
  return std::any_of(kRefusedFlags.begin(), kRefusedFlags.end(),
                     [&](std::string_view flag) { return flag.starts_with("--") && flag.starts_with(lower); });
}

bool number_text(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }) &&
         s.find_first_of("0123456789") != std::string_view::npos;
}

// Whether a word asks for a refused option in any spelling a tool accepts: the listed name with
// or without "=value"; a long option's abbreviation; a refused letter inside a run of short
// options ("-ne"), with its value attached ("-ee", "-mhttp.server"). A number attached to a
// letter is its value and runs nothing ("-x1.5"). Four or more lower-case letters alone read as
// one option's name ("-samples", "-mesh"), and followed by more as a letter with a word for its
// value ("-ofile.zip"), so only that first letter is an option there.
bool refused_option(std::string_view word) {
  const std::string name = text::ascii_lower(word.substr(0, word.find('=')));
  if (refused_name(name)) return true;
  if (name.starts_with("--")) return refused_long_prefix(name);
  if (word.size() < 2 || word[0] != '-') return false;
  // A tool reading long options after one dash (getopt_long_only) takes the same abbreviations.
  if (name.size() >= 5 && refused_long_prefix("-" + name)) return true;
  const std::string_view body = word.substr(1);
  std::size_t run = 0;
  while (run < body.size() && text::ascii_alnum(body[run])) ++run;
  const std::string_view letters = body.substr(0, run);
  const bool word_run =
      run >= 4 && std::all_of(letters.begin(), letters.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  if (word_run && name.size() == run + 1) return false;  // a name of its own
  for (std::size_t i = 0; i < (word_run ? 1 : run); ++i) {
    const char c = body[i] >= 'A' && body[i] <= 'Z' ? static_cast<char>(body[i] - 'A' + 'a') : body[i];
    if (kRefusedLetters.find(c) == std::string_view::npos) continue;
    return !number_text(body.substr(i + 1));
  }
  return false;
}

// zip reads "-TT" inside a run of short options too, its value attached ("-qTTcommand").
bool holds_unzip_command_option(std::string_view text) {
  if (text.size() < 3 || text[0] != '-' || text[1] == '-') return false;
  return text.substr(0, text.find('=')).find("TT") != std::string_view::npos;
}

std::vector<std::string> text_items(const Json& obj, const char* key) {
  std::vector<std::string> out;
  if (!obj.is_object()) return out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& item : *it)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

std::string text_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An executable regular file, links followed.
bool program_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Reads and checks the declaration of a call.
Result<AddonDeclaration> declaration_of(const Call& call) {
  auto header = read_addon_header(call);
  if (!header) return std::move(header).take_error();
  return check_addon_declaration(*header);
}

}  // namespace

const std::vector<std::string_view>& addon_placeholders() {
  static const std::vector<std::string_view> list = {"{script}", "{job}",    "{manifest}", "{out}",
                                                     "{width}",  "{height}", "{samples}"};
  return list;
}

bool denied_program(std::string_view lower_name) { return denied_name(lower_name); }

Result<Json> read_addon_header(const Call& call) {
  auto text = shell::take_header(call, "x-vt-engine", true);
  if (!text) return err("invalid: missing job");
  Json value = Json::parse(*text, nullptr, false);
  if (value.is_discarded()) return err("invalid: missing job");
  return value;
}

Result<AddonDeclaration> check_addon_declaration(const Json& value) {
  AddonDeclaration d;
  d.addon = text_member(value, "addon");
  d.programs = text_items(value, "programs");
  d.script = text_member(value, "script");
  d.args = text_items(value, "args");

  if (!addon_id_ok(d.addon)) return err("invalid: the add-on's id is not an id");
  if (d.programs.empty() || d.programs.size() > 4) return err(std::string(kNotPlainNames));
  for (const auto& p : d.programs)
    if (!program_name_ok(p)) return err(std::string(kNotPlainNames));
  for (const auto& p : d.programs)
    if (denied_program(text::ascii_lower(p))) return err("denied_program: " + p + " is a program an add-on may not run");
  const auto& s = d.script;
  if (!entry_name_ok(s) || s.size() < 7 || s.size() > 120 || !s.starts_with("engine/") ||
      std::count(s.begin(), s.end(), '/') > 3)
    return err(std::string(kBadScript));
  if (d.args.size() > 16) return err("invalid: too many arguments");
  const auto& placeholders = addon_placeholders();
  for (const auto& a : d.args) {
    bool placeholder = std::find(placeholders.begin(), placeholders.end(), a) != placeholders.end();
    if (!placeholder && !plain_word_ok(a))
      return err("invalid: the argument " + quoted_text(a) + " is not a placeholder or a plain word");
    if (auto named = placeholder ? std::nullopt : names_denied_program(a))
      return err("denied_program: " + *named + " is a program an add-on may not run");
  }
  if (std::find(d.args.begin(), d.args.end(), "{script}") == d.args.end())
    return err("invalid: the arguments must pass {script}");
  return d;
}

bool plain_word_ok(std::string_view text) {
  if (refused_option(text) || holds_unzip_command_option(text)) return false;
  if (text.size() > 42) return false;
  std::size_t dashes = 0;
  while (dashes < text.size() && text[dashes] == '-') ++dashes;
  std::string_view rest = text.substr(dashes);
  if (rest.empty() || dashes > 2) return false;
  if (!text::ascii_alnum(rest.front())) return false;
  return std::all_of(rest.begin(), rest.end(),
                     [](char c) { return text::ascii_alnum(c) || c == '_' || c == '.' || c == '=' || c == '-'; });
}

std::string quoted_text(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string addon_display_name(const Json& request, const std::string& addon) {
  if (request.is_object()) {
    auto it = request.find("name");
    if (it != request.end() && it->is_string()) return text::clean_text(it->get<std::string>(), 60);
  }
  return text::clean_text(addon, 60);
}

AddonPlaces AddonPlaces::of_system() {
  AddonPlaces p;
  p.conf = engines_conf_path();
  p.path = platform::path_folders();
  return p;
}

bool addon_program_matches(std::string_view name, std::string_view file_name) {
  std::string stem = text::ascii_lower(name);
  EngineEntry entry{.id = "", .label = "", .stems = {stem}, .kind = ""};
  return program_name_matches(entry, file_name);
}

std::optional<AddonFound> find_addon_program(const AddonDeclaration& decl, const AddonPlaces& places) {
  EnginesConf conf = read_engines_conf(places.conf);
  const std::vector<fs::path> none;
  const auto& folders = places.path ? *places.path : none;
  for (const auto& name : decl.programs) {
    if (auto it = conf.find(addon_program_key(decl.addon, name)); it != conf.end()) {
      fs::path remembered = it->second;
      if (remembered.is_absolute() && program_file(remembered) &&
          addon_program_matches(name, remembered.filename().string()))
        return AddonFound{remembered, name};
    }
    auto on_path = platform::find_on_path({name}, folders);
    if (!on_path.empty()) return AddonFound{on_path.front(), name};
  }
  return std::nullopt;
}

std::string addon_allow_key(const std::string& addon, const std::string& program) {
  return "allow:" + addon + ":" + program;
}
std::string addon_program_key(const std::string& addon, const std::string& program) {
  return "program:" + addon + ":" + program;
}

platform::MessageDialog addon_consent_dialog(const std::string& display_name, const std::string& addon,
                                             const std::string& program) {
  platform::MessageDialog d;
  d.kind = platform::MessageKind::Info;
  d.title = "Run a program for an add-on?";
  // Any add-on may call itself by another's name: the id the answer is filed under is shown
  // whenever the two differ.
  std::string who = "\"" + display_name + "\"";
  if (display_name != addon) who += " (" + addon + ")";
  d.text = "The add-on " + who + " wants to run the program \"" + program +
           "\" on this computer, with a script that comes with the add-on.\n\n"
           "A script can do anything the program can. Only allow this for an add-on you trust.";
  d.buttons = {"_Allow", "_Don't allow"};
  d.default_button = 1;
  return d;
}

MessageAsk native_message_ask() {
  return [](const platform::MessageDialog& d) { return platform::run_message_dialog(d); };
}

bool ask_addon_consent(const MessageAsk& ask, const std::string& display_name, const std::string& addon,
                       const std::string& program) {
  auto answer = ask(addon_consent_dialog(display_name, addon, program));
  return answer && *answer == 0;
}

CommandResult vt_engine_addon_find(const Call& call, const AddonPlaces& places) {
  auto decl = declaration_of(call);
  if (!decl) return std::move(decl).take_error();
  return on_blocking_pool([decl = std::move(*decl), places]() -> CommandResult {
    auto found = find_addon_program(decl, places);
    bool allowed = false;
    if (found) allowed = read_engines_conf(places.conf).contains(addon_allow_key(decl.addon, found->name));
    OrderedJson j = OrderedJson::object();
    j["allowed"] = allowed;
    j["found"] = found.has_value();
    j["program"] = found ? OrderedJson(found->name) : OrderedJson(nullptr);
    return Answer(std::move(j));
  });
}

CommandResult vt_engine_addon_pick(const Call& call, const AddonPlaces& places, const files::DialogRunner& run) {
  auto decl = declaration_of(call);
  if (!decl) return std::move(decl).take_error();
  platform::FileDialog dialog;
  dialog.kind = platform::DialogKind::OpenFile;
  dialog.parent = call.window;
  dialog.title = "Find the program";
  auto picked = files::pick_one_absolute(run, dialog);
  if (!picked) return std::move(picked).take_error();
  if (!*picked) return Answer(Json(nullptr));
  return on_blocking_pool([decl = std::move(*decl), places, path = fs::path(**picked)]() -> CommandResult {
    const std::string file_name = path.filename().string();
    auto match = std::find_if(decl.programs.begin(), decl.programs.end(),
                              [&](const std::string& p) { return addon_program_matches(p, file_name); });
    if (match == decl.programs.end())
      return err("not_this_program: that file is not one of the programs this add-on named");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return err("not_found: that file is not there");
    if (!program_file(path)) return err("not_found: that is not a program file");
    const std::string key = addon_program_key(decl.addon, *match);
    auto saved = change_engines_conf(places.conf, [&](EnginesConf& conf) { conf[key] = path.string(); });
    if (!saved) return std::move(saved).take_error();
    return Answer(Json(*match));
  });
}

}  // namespace vt::engines
