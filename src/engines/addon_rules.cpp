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

// Refused for every program: the name before any "=", in any case.
constexpr auto kRefusedFlags = std::to_array<std::string_view>({
    "-c", "-e", "-m", "-x", "-i", "--eval", "--exec", "--command", "-command", "-encodedcommand", "--print", "-p",
});

// How one kind of program reads the options that run code given on its command line (or a
// program it is given). Other programs read their letters their own way ("-Xmx4g", "-dBATCH",
// "-mx9" run nothing), so only the listed flags above hold for them.
struct CodeOptions {
  std::array<std::string_view, 5> names{};  // lower case, without a version suffix
  std::string_view code = {};     // short options that run code or a program (case as the tool reads it)
  std::string_view valued = {};   // short options whose value is the rest of their word
  std::string_view digits = {};   // short options that take digits and go on ("-0777", "-l0")
  std::array<std::string_view, 5> longs{};  // long options that run code, "--" included
  bool beginnings = false;   // getopt_long: any beginning of a long name is that option
  bool ends_at_script = false;  // an interpreter: what follows the script is the script's own
  bool unzip_command = false;   // zip's -TT, a two-letter option inside a run
};

// python -c/-m; perl -e/-E; ruby -e; node -e/-p (and -pe); php -r/-R/-B/-E/-F; lua -e;
// julia -e/-E; sed -e (its script may run commands); awk -e/--source; zip -TT/--unzip-command
// (the program it tests the archive with). Loading a named module (perl -M, ruby -r, lua -l)
// runs installed code, not code the add-on wrote, and passes.
const CodeOptions kCodeOptions[] = {
    {.names = {"python", "pypy", "ipython"}, .code = "cm", .valued = "cmWXQ", .ends_at_script = true},
    {.names = {"perl"}, .code = "eE", .valued = "iIMmxCdDFV", .digits = "0l", .ends_at_script = true},
    {.names = {"ruby", "jruby", "truffleruby"}, .code = "e", .valued = "CEFIKrWxT", .digits = "0",
     .ends_at_script = true},
    {.names = {"node", "nodejs", "bun"}, .code = "ep", .valued = "r", .longs = {"--eval", "--print"},
     .ends_at_script = true},
    {.names = {"php", "php-cli", "php-cgi"}, .code = "rRBEF", .valued = "cdfzt",
     .longs = {"--run", "--process-begin", "--process-code", "--process-end", "--process-file"}, .beginnings = true,
     .ends_at_script = true},
    {.names = {"lua", "luajit"}, .code = "e", .valued = "ljbO", .ends_at_script = true},
    {.names = {"julia"}, .code = "eE", .valued = "HLJCtpOgm", .longs = {"--eval", "--print"}, .beginnings = true,
     .ends_at_script = true},
    {.names = {"octave", "octave-cli"}, .longs = {"--eval"}, .beginnings = true, .ends_at_script = true},
    {.names = {"sed", "gsed"}, .code = "e", .valued = "fli", .longs = {"--expression"}, .beginnings = true},
    {.names = {"awk", "gawk", "mawk", "nawk", "original-awk"}, .code = "e", .valued = "fvFWiElLoDdpZ",
     .longs = {"--source"}, .beginnings = true},
    {.names = {"zip"}, .longs = {"--unzip-command"}, .beginnings = true, .unzip_command = true},
};

// The kind of a declared program: its lower-cased name without a version ("python3.11",
// "perl5.36", "lua5.4", "php8.2").
const CodeOptions* code_options_of(std::string_view program) {
  std::string lower = text::ascii_lower(program);
  for (int pass = 0; pass < 2 && !lower.empty(); ++pass) {
    for (const auto& kind : kCodeOptions)
      if (std::find(kind.names.begin(), kind.names.end(), lower) != kind.names.end()) return &kind;
    while (!lower.empty() && ((lower.back() >= '0' && lower.back() <= '9') || lower.back() == '.' ||
                              lower.back() == '-' || lower.back() == '_'))
      lower.pop_back();
  }
  return nullptr;
}

// Whether a short-option word, read as the tool reads its runs of letters, asks for a code
// option: "-Bc" and "-ne" do, "-Mstrict" (a value) and "-pi.bak" (the suffix of -i) do not.
bool run_holds_code(const CodeOptions& kind, std::string_view word) {
  if (kind.unzip_command) return word.substr(0, word.find('=')).find("TT") != std::string_view::npos;
  for (std::size_t i = 1; i < word.size(); ++i) {
    const char c = word[i];
    if (kind.code.find(c) != std::string_view::npos) return true;
    if (kind.valued.find(c) != std::string_view::npos) return false;
    if (kind.digits.find(c) != std::string_view::npos) {
      while (i + 1 < word.size() && word[i + 1] >= '0' && word[i + 1] <= '9') ++i;
      continue;
    }
    if (!text::ascii_alnum(c)) return false;
  }
  return false;
}

// Whether a word is one of the kind's code options in a spelling the tool takes.
bool code_option(const CodeOptions& kind, std::string_view word) {
  if (word.size() < 2 || word[0] != '-') return false;
  if (word[1] == '-') {
    const std::string name = text::ascii_lower(word.substr(0, word.find('=')));
    if (name.size() <= 2) return false;  // "--" ends the options
    return std::any_of(kind.longs.begin(), kind.longs.end(), [&](std::string_view option) {
      return !option.empty() && (name == option || (kind.beginnings && option.starts_with(name)));
    });
  }
  return run_holds_code(kind, word);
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
  bool past_script = false;
  for (const auto& a : d.args) {
    bool placeholder = std::find(placeholders.begin(), placeholders.end(), a) != placeholders.end();
    if (!placeholder && (!plain_word_ok(a) || program_reads_code_option(d.programs, a, past_script)))
      return err("invalid: the argument " + quoted_text(a) + " is not a placeholder or a plain word");
    past_script = past_script || a == "{script}";
  }
  if (std::find(d.args.begin(), d.args.end(), "{script}") == d.args.end())
    return err("invalid: the arguments must pass {script}");
  return d;
}

bool program_reads_code_option(const std::vector<std::string>& programs, std::string_view word, bool past_script) {
  return std::any_of(programs.begin(), programs.end(), [&](const std::string& program) {
    const CodeOptions* kind = code_options_of(program);
    return kind && !(past_script && kind->ends_at_script) && code_option(*kind, word);
  });
}

bool plain_word_ok(std::string_view text) {
  const std::string flag = text::ascii_lower(text.substr(0, text.find('=')));
  if (std::find(kRefusedFlags.begin(), kRefusedFlags.end(), flag) != kRefusedFlags.end()) return false;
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
