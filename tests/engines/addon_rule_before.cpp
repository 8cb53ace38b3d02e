// The add-on rule's reading of arguments as it was before each listed program's options were
// closed to what its row knows: kept unchanged, only so that the differential test can show what
// the earlier rule refused and passed. Not part of the program.
#include "engines/addon_rule_before.h"

#include <algorithm>
#include <array>
#include <optional>

#include "common/text.h"

namespace vt::testing::before {
namespace {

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

// How a listed program reads its command line, one row per program. Only these programs are
// judged beyond the listed flags above: other programs read their letters their own way
// ("-Xmx4g", "-dBATCH", "-mx9" run nothing).
//
// Short options are letters in a run ("-Bc" is -B then -c). A letter of `code` runs its value
// (the rest of the word, else the next word); `value` takes the rest of the word, else the next
// word, whatever that word is ("{script}" included); `rest` takes only the rest of the word;
// `program` and `program_end` name the file of the program's own code (sed and awk -f, gawk -E,
// after which gawk reads no options); `flags` take nothing. `counted` holds triples
// <letter><most><kind>: the letter takes up to `most` ('*': any number) characters of a kind
// (o octal digits, a anything) and the run goes on ("-W2e", "-Kue", "-l0e", "-0777").
// A letter in none of these may take the next word.
//
// `longs`: "name:k" items; k is c (runs its value as code), v (a value after "=", else the next
// word), o (a value after "=" only), f (the program's file), e (the program's file, the last
// option), s (a "name=value" setting, code when the name is one of `code_settings`), n (nothing). "name*" matches any name it begins, ".name" any name it ends, "name#"
// the name with digits after it. A long option the row does not know may take the next word.
struct Grammar {
  std::array<std::string_view, 10> names{};  // lower case, without version or build suffixes
  std::string_view code = {};
  std::string_view value = {};
  std::string_view rest = {};
  std::string_view program = {};
  std::string_view program_end = {};
  std::string_view flags = {};
  std::string_view counted = {};
  std::string_view longs = {};
  bool abbreviations = false;   // getopt_long: a beginning of a long name is that option
  bool one_dash_longs = false;  // "-name" is a long option too (exiftool, emacs, erl)
  bool underscores = false;     // "_" in a long name reads as "-" (node)
  char via_long = 0;            // gawk's -W: "-Wname", "-W name" are long options
  bool anywhere = false;        // options may follow the operands; else "{script}" ends them
  bool judge_after_end = false; // words after the end of the options are judged as options too
  bool text_first = false;      // without a program option, the first operand is the program's code
  std::string_view command = {};  // a first operand that runs the next word as code (deno eval)
  std::string_view code_settings = {};  // settings that are code, lower case, space-separated
  bool unzip_command = false;   // zip: -TT inside any run, and --unzip-command
};

// Loading a named module (perl -M, ruby -r, lua -l, php -z) runs installed code, not code the
// add-on wrote, and passes; so do files other than the program's own (php -F, ruby -x).
const Grammar kGrammars[] = {
    // python 3: "bBc:dEhiIm:OPqRsStuvVW:xX:?"; the first operand is the script
    {.names = {"python", "pypy"}, .code = "cm", .value = "WXQ", .flags = "bBdEhiIJOPqRsStuvVx",
     .longs = "check-hash-based-pycs:v help:n help-env:n help-xoptions:n help-all:n version:n"},
    // IPython reads python's letters and its settings as "--Class.name=value" or "--Class.name value",
    // after its file too
    {.names = {"ipython"}, .code = "cm", .value = "WXQ", .flags = "bBdEhiIJOPqRsStuvVx",
     .longs = "c:c m:c .code_to_run:c .module_to_run:c .exec_lines:c .exec_files:v help:n help-all:n version:n "
              "quick:n no-banner:n simple-prompt:n classic:n pdb:n pprint:n no-pdb:n nosep:n quiet:n debug:n",
     .anywhere = true},
    // perl: -V and -d (-dt) go on to the next letter; -0 and -l take octal digits
    {.names = {"perl", "debugperl"}, .code = "eE", .value = "I", .rest = "ixMmFCD", .flags = "acdfhnpsStTuUvwWXV",
     .counted = "0*ol*o"},
    // ruby: -W takes at most one octal digit, -K one letter, -0 up to three octal digits; -i's
    // suffix and -X's folder are read on as letters ("-ie" stays refused)
    {.names = {"ruby", "truffleruby"}, .code = "e", .value = "rIEC", .rest = "xF", .flags = "acdhlnpsSUvwy",
     .counted = "03oW1oK1a",
     .longs = "enable:v disable:v encoding:v external-encoding:v internal-encoding:v dump:v backtrace-limit:v "
              "enable-*:n disable-*:n jit*:n yjit*:n copyright:n verbose:n version:n help:n yydebug:n debug:n"},
    // JRuby: -X<property> and -J<java option> are read whole
    {.names = {"jruby"}, .code = "e", .value = "rIEC", .rest = "xFXJ", .flags = "acdhlnpsSUvwy", .counted = "03oW1oK1a",
     .longs = "enable:v disable:v encoding:v external-encoding:v internal-encoding:v dump:v backtrace-limit:v "
              "enable-*:n disable-*:n copyright:n verbose:n version:n help:n debug:n dev:n server:n client:n"},
    // node: "-pe" is "--print --eval"; V8's own options may take the next word
    {.names = {"node", "nodejs", "bun"}, .code = "ep", .value = "r", .flags = "chiv",
     .longs = "eval:c print:c require:v import:v loader:v experimental-loader:v conditions:v title:v env-file:v "
              "env-file-if-exists:v redirect-warnings:v inspect-port:v debug-port:v icu-data-dir:v input-type:v "
              "build-snapshot-config:v cpu-prof-dir:v cpu-prof-interval:v cpu-prof-name:v diagnostic-dir:v "
              "disable-proto:v disable-warning:v dns-result-order:v experimental-default-type:v "
              "experimental-policy:v experimental-sea-config:v heap-prof-dir:v heap-prof-interval:v "
              "heap-prof-name:v heapsnapshot-near-heap-limit:v heapsnapshot-signal:v inspect-publish-uid:v "
              "max-http-header-size:v openssl-config:v policy-integrity:v report-directory:v report-dir:v "
              "report-filename:v report-signal:v secure-heap:v secure-heap-min:v snapshot-blob:v "
              "test-concurrency:v test-name-pattern:v test-reporter:v test-reporter-destination:v test-shard:v "
              "test-timeout:v tls-cipher-list:v tls-keylog:v trace-event-categories:v trace-event-file-pattern:v "
              "trace-require-module:v unhandled-rejections:v use-largepages:v v8-pool-size:v watch-path:v "
              "allow-fs-read:v allow-fs-write:v stack-trace-limit:v max-old-space-size:v max-semi-space-size:v "
              "stack-size:v inspect:o inspect-brk:o inspect-wait:o no-*:n "
              "abort-on-uncaught-exception:n allow-addons:n allow-child-process:n allow-wasi:n allow-worker:n "
              "build-snapshot:n check:n completion-bash:n cpu-prof:n disable-wasm-trap-handler:n "
              "disallow-code-generation-from-strings:n enable-etw-stack-walking:n enable-fips:n "
              "enable-source-maps:n experimental-eventsource:n experimental-import-meta-resolve:n "
              "experimental-network-imports:n experimental-network-inspection:n experimental-permission:n "
              "experimental-print-required-tla:n experimental-require-module:n experimental-test-coverage:n "
              "experimental-test-module-mocks:n experimental-vm-modules:n experimental-wasm-modules:n "
              "experimental-websocket:n expose-gc:n force-context-aware:n force-fips:n "
              "force-node-api-uncaught-exceptions-policy:n frozen-intrinsics:n heap-prof:n help:n "
              "huge-max-old-generation-size:n insecure-http-parser:n interactive:n "
              "interpreted-frames-native-stack:n jitless:n node-memory-debug:n openssl-legacy-provider:n "
              "openssl-shared-config:n pending-deprecation:n preserve-symlinks:n preserve-symlinks-main:n prof:n "
              "prof-process:n report-compact:n report-exclude-network:n report-on-fatalerror:n report-on-signal:n "
              "report-uncaught-exception:n test:n test-force-exit:n test-only:n throw-deprecation:n "
              "tls-max-v1.2:n tls-max-v1.3:n tls-min-v1.0:n tls-min-v1.1:n tls-min-v1.2:n tls-min-v1.3:n "
              "trace-atomics-wait:n trace-deprecation:n trace-exit:n trace-promises:n trace-sigint:n "
              "trace-sync-io:n trace-tls:n trace-uncaught:n trace-warnings:n track-heap-objects:n "
              "use-bundled-ca:n use-openssl-ca:n v8-options:n version:n watch:n watch-preserve-output:n "
              "zero-fill-buffers:n",
     .underscores = true},
    // php: -F names a file run once per input line (the add-on's own script); -r, -R, -B, -E run code
    {.names = {"php", "php-cli", "php-cgi"}, .code = "rRBE", .value = "cdfFtz", .flags = "aCehilmnqHswv",
     .longs = "run:c process-code:c process-begin:c process-end:c php-ini:v define:v file:v process-file:v "
              "server:v docroot:v zend-extension:v rf:v rfunction:v rc:v rclass:v re:v rextension:v rz:v "
              "rzendextension:v ri:v rextinfo:v repeat:v interactive:n no-chdir:n profile-info:n help:n info:n "
              "syntax-check:n modules:n no-php-ini:n no-header:n hide-args:n syntax-highlight:n "
              "syntax-highlighting:n strip:n usage:n version:n ini:n",
     .abbreviations = true},
    {.names = {"lua", "luajit"}, .code = "e", .value = "lj", .rest = "Ob", .flags = "ivEW"},
    // julia: getopt_long, "+vhqH:e:E:L:J:C:it:p:O:g:m:"
    {.names = {"julia"}, .code = "eE", .value = "HLJCtpOgm", .flags = "vhqi",
     .longs = "eval:c print:c load:v sysimage:v home:v cpu-target:v threads:v procs:v machine-file:v optimize:o "
              "project:o startup-file:v handle-signals:v history-file:v compile:v color:v depwarn:v "
              "check-bounds:v math-mode:v code-coverage:o track-allocation:o bug-report:v heap-size-hint:v "
              "debug-info:o inline:v banner:v warn-overwrite:v worker:o bind-to:v sysimage-native-code:v "
              "compiled-modules:v pkgimages:v trace-compile:v output-o:v output-ji:v output-bc:v output-unopt-bc:v "
              "output-incremental:v min-optlevel:v image-codegen:n quiet:n version:n help:n interactive:n "
              "lisp:n",
     .abbreviations = true},
    {.names = {"octave", "octave-cli"}, .value = "p", .flags = "?HWVdfhiqvx",
     .longs = "eval:c path:v exec-path:v image-path:v info-file:v info-program:v doc-cache-file:v "
              "texi-macros-file:v built-in-docstrings-file:v gui:n no-gui:n norc:n silent:n quiet:n verbose:n "
              "persist:n interactive:n no-history:n no-window-system:n debug:n echo-commands:n traditional:n "
              "line-editing:n no-line-editing:n no-init-file:n no-site-file:n version:n help:n",
     .abbreviations = true},
    // sed: GNU getopt takes options after the files too; without -e or -f the first operand is
    // the script, and its "e" command runs shell commands
    {.names = {"sed", "gsed"}, .code = "e", .value = "l", .rest = "i", .program = "f", .flags = "nrEsuzb",
     .longs = "expression:c file:f line-length:v in-place:o null-data:n zero-terminated:n separate:n sandbox:n "
              "debug:n posix:n regexp-extended:n unbuffered:n follow-symlinks:n quiet:n silent:n binary:n help:n "
              "version:n",
     .abbreviations = true, .anywhere = true, .text_first = true},
    // awk: gawk's "+F:f:v:W;bcCd::D::e:E:ghi:Il:L::nNo::Op::MPrSstVYZ:", which reads mawk's -W too;
    // without -f, -e or -E the first operand is the program
    {.names = {"awk", "gawk", "mawk", "nawk", "original-awk"}, .code = "e", .value = "Fvil", .rest = "dDLop",
     .program = "f", .program_end = "E", .flags = "bcCghIMnNOPrsStVY",
     .longs = "source:c file:f exec:e include:v load:v assign:v field-separator:v locale:v dump-variables:o "
              "debug:o lint:o pretty-print:o profile:o persist:o sprintf:o random:o bignum:n characters-as-bytes:n "
              "copyright:n gen-pot:n help:n trace:n no-optimize:n non-decimal-data:n optimize:n posix:n "
              "re-interval:n sandbox:n traditional:n lint-old:n use-lc-numeric:n version:n csv:n dump:n "
              "interactive:n usage:n posix_space:n",
     .abbreviations = true, .via_long = 'W', .judge_after_end = true, .text_first = true},
    // zip tests its archive with the program after -TT or --unzip-command
    {.names = {"zip"}, .longs = "unzip-command:c", .abbreviations = true, .anywhere = true, .unzip_command = true},
    // Programs other than interpreters whose options run code: only those options are judged.
    // -if and the Filter settings are Perl expressions
    {.names = {"exiftool"}, .longs = "if#:c api:s", .one_dash_longs = true, .anywhere = true,
     .code_settings = "filter filterw"},
    {.names = {"vim", "vi", "nvim", "gvim", "view", "ex", "vimdiff", "rvim", "evim", "gview"}, .code = "c",
     .value = "TuUiwWst", .longs = "cmd:c", .anywhere = true},
    {.names = {"emacs", "emacs-nox", "emacs-gtk", "emacs-lucid", "emacsclient"}, .longs = "eval:c execute:c",
     .abbreviations = true, .one_dash_longs = true, .anywhere = true},
    {.names = {"erl", "werl"}, .longs = "eval:c", .one_dash_longs = true, .anywhere = true},
    {.names = {"gimp", "gimp-console"}, .code = "b", .longs = "batch:c", .anywhere = true},  // Script-Fu
    {.names = {"deno"}, .anywhere = true, .command = "eval"},
};

// Strips the tail of a program's name that is its version ("3.11", "5.36.0", "-2.10"), an ABI
// mark after a version ("3.11d", "3.13t"), a debug build ("-dbg") or a target ("-x86_64-linux-gnu").
std::string kind_name(std::string_view program) {
  std::string lower = text::ascii_lower(program);
  constexpr std::string_view kTarget = "-linux-gnu";
  if (const auto at = lower.find(kTarget); at != std::string::npos && at > 0) {
    if (const auto arch = lower.rfind('-', at - 1); arch != std::string::npos) {
      lower.erase(arch);  // "perl5.36-x86_64-linux-gnu"
    } else if (const auto end = lower.find('-', at + kTarget.size()); end != std::string::npos) {
      lower.erase(0, end + 1);  // "x86_64-linux-gnu-python3.11"
    }
  }
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (int pass = 0; pass < 3; ++pass) {
    for (std::string_view suffix : {"-dbg", "-debug", "_d", "-static"})
      if (lower.size() > suffix.size() && lower.ends_with(suffix)) lower.erase(lower.size() - suffix.size());
    std::size_t letters = 0;
    while (letters < 2 && letters < lower.size() && std::string_view("dmtu").find(lower[lower.size() - 1 - letters]) !=
                                                           std::string_view::npos)
      ++letters;
    if (letters > 0 && lower.size() > letters && digit(lower[lower.size() - 1 - letters]))
      lower.erase(lower.size() - letters);
    while (!lower.empty() && (digit(lower.back()) || lower.back() == '.' || lower.back() == '-' || lower.back() == '_'))
      lower.pop_back();
  }
  return lower;
}

// The row of a declared program; a name with a build after a dot ("vim.basic", "vim.gtk3") is
// read by the part before it.
const Grammar* grammar_of(std::string_view program) {
  for (std::string_view form : {program, program.substr(0, program.find('.'))}) {
    const std::string name = kind_name(form);
    if (name.empty()) continue;
    for (const auto& g : kGrammars)
      if (std::find(g.names.begin(), g.names.end(), name) != g.names.end()) return &g;
  }
  return nullptr;
}

bool placeholder_word(std::string_view word) {
  for (std::string_view p : {"{script}", "{job}", "{manifest}", "{out}", "{width}", "{height}", "{samples}"})
    if (word == p) return true;
  return false;
}

// A word the program reads as one or more options ("-" alone and placeholders are operands).
bool option_word(std::string_view word) { return word.size() >= 2 && word[0] == '-' && !placeholder_word(word); }

// The kind of a long option's name (lower case, without dashes or value); 0 when the row does not
// know it. A beginning of several names takes the strongest of their kinds.
char long_kind(const Grammar& g, std::string_view name, bool allow_beginnings) {
  if (name.empty()) return 0;
  auto rank = [](char k) { return k == 0 ? -1 : static_cast<int>(std::string_view("nosve fc").find(k)); };
  char exact = 0, begun = 0;
  std::string_view items = g.longs;
  while (!items.empty()) {
    const std::size_t space = items.find(' ');
    const std::string_view item = items.substr(0, space);
    items = space == std::string_view::npos ? std::string_view() : items.substr(space + 1);
    const std::size_t colon = item.rfind(':');
    if (colon == std::string_view::npos || colon + 1 >= item.size()) continue;
    std::string_view pattern = item.substr(0, colon);
    const char kind = item[colon + 1];
    bool match = false;
    if (pattern.ends_with('*')) {
      match = name.starts_with(pattern.substr(0, pattern.size() - 1));
    } else if (pattern.starts_with('.')) {
      match = name.ends_with(pattern);
    } else if (pattern.ends_with('#')) {
      pattern.remove_suffix(1);
      match = name.starts_with(pattern) &&
              std::all_of(name.begin() + static_cast<std::ptrdiff_t>(pattern.size()), name.end(),
                          [](char c) { return c >= '0' && c <= '9'; });
    } else {
      match = name == pattern;
      if (!match && allow_beginnings && pattern.starts_with(name) && rank(kind) > rank(begun)) begun = kind;
    }
    if (match && (exact == 0 || rank(kind) > rank(exact))) exact = kind;
  }
  if (exact != 0 && (begun == 0 || rank(exact) >= rank(begun))) return exact;
  return begun;
}

// A long option word's name as the row compares it: lower case, before any "=".
std::string long_name(const Grammar& g, std::string_view body) {
  std::string name = text::ascii_lower(body.substr(0, body.find('=')));
  if (g.underscores) std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

// How many characters after a counted letter it takes, or npos when the letter is not counted.
std::size_t counted_take(const Grammar& g, char letter, std::string_view after) {
  for (std::size_t t = 0; t + 2 < g.counted.size(); t += 3) {
    if (g.counted[t] != letter) continue;
    const char most = g.counted[t + 1];
    const char kind = g.counted[t + 2];
    const std::size_t limit = most == '*' ? after.size() : static_cast<std::size_t>(most - '0');
    std::size_t n = 0;
    while (n < limit && n < after.size() && (kind == 'a' || (after[n] >= '0' && after[n] <= '7'))) ++n;
    return n;
  }
  return std::string_view::npos;
}

bool has(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

// Whether a word, read as options of the row, names an option that runs code: for a word that
// is the value of the option before it, which a program may read as an option all the same.
bool names_code(const Grammar& g, std::string_view word) {
  if (!option_word(word)) return false;
  if (word[1] == '-') return long_kind(g, long_name(g, word.substr(2)), g.abbreviations) == 'c';
  if (g.one_dash_longs && long_kind(g, long_name(g, word.substr(1)), false) == 'c') return true;
  for (std::size_t k = 1; k < word.size(); ++k) {
    const char c = word[k];
    if (has(g.code, c)) return true;
    if (g.via_long != 0 && c == g.via_long)
      return long_kind(g, long_name(g, word.substr(k + 1)), g.abbreviations) == 'c';
    if (has(g.value, c) || has(g.rest, c) || has(g.program, c) || has(g.program_end, c)) return false;
    if (const std::size_t n = counted_take(g, c, word.substr(k + 1)); n != std::string_view::npos) k += n;
  }
  return false;
}

// The first argument the row's program reads as code given on its command line, reading the
// words as the program does: values taken by their options (whatever they are), runs of
// letters, long names, and the operand where its options end.
std::optional<std::size_t> first_code_word(const Grammar& g, const std::vector<std::string>& args) {
  const std::size_t n = args.size();
  std::optional<std::size_t> found;
  auto refuse = [&](std::size_t i) {
    if (!found || i < *found) found = i;
  };
  if (g.unzip_command) {
    for (std::size_t i = 0; i < n && !found; ++i) {
      const std::string_view w = args[i];
      if (!option_word(w)) continue;
      if (w[1] == '-' ? long_kind(g, long_name(g, w.substr(2)), true) == 'c'
                      : w.substr(0, w.find('=')).find("TT") != std::string_view::npos)
        refuse(i);
    }
    return found;
  }
  // The command is the first word that is no option, whatever options come before it.
  if (!g.command.empty()) {
    const auto word = std::find_if(args.begin(), args.end(), [](const std::string& a) { return !option_word(a); });
    if (word != args.end() && word + 1 != args.end() && text::ascii_lower(*word) == g.command)
      refuse(static_cast<std::size_t>(word - args.begin()));
  }
  bool ended = false, program_given = false;
  std::optional<std::size_t> first_operand;
  // The word after an option that takes it: consumed whatever it is, judged as options too.
  auto take = [&](std::size_t& i) {
    if (i + 1 >= n) return;
    ++i;
    if (names_code(g, args[i])) refuse(i);
  };
  // A long option of kind k named by the word at i; its value is attached after "=" or is the
  // next word.
  auto long_option = [&](char k, bool attached, std::size_t& i) {
    switch (k) {
      case 'c':
        program_given = true;
        if (attached || i + 1 < n) refuse(i);
        if (!attached) take(i);
        break;
      case 'f':
      case 'e':
        program_given = true;
        if (attached) {
          refuse(i);
        } else if (i + 1 < n) {
          if (!placeholder_word(args[i + 1])) refuse(i + 1);
          take(i);
        }
        ended = ended || k == 'e';
        break;
      case 's': {
        std::string_view setting;
        if (attached) {
          setting = args[i];
          setting.remove_prefix(setting.find('=') + 1);
        } else if (i + 1 < n) {
          setting = args[i + 1];
        }
        const std::string name = text::ascii_lower(setting.substr(0, setting.find('=')));
        std::string_view names = g.code_settings;
        for (std::size_t at = 0; !name.empty() && at < names.size();) {
          const std::size_t end = std::min(names.find(' ', at), names.size());
          if (names.substr(at, end - at) == name) refuse(i);
          at = end + 1;
        }
        if (!attached) take(i);
        break;
      }
      case 'o':
      case 'n':
        break;
      default:  // 'v', or an option the row does not know
        if (!attached) take(i);
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view w = args[i];
    if (!ended && w == "--") {
      ended = true;
      continue;
    }
    if (ended) {
      if (g.judge_after_end && names_code(g, w)) refuse(i);
      continue;
    }
    if (!option_word(w)) {
      if (!first_operand) first_operand = i;
      // An interpreter's options end at its script; a word before it is read on, as the script
      // may yet be an option's value.
      if (!g.anywhere && (g.text_first || w == "{script}")) ended = true;
      continue;
    }
    if (w[1] == '-') {
      long_option(long_kind(g, long_name(g, w.substr(2)), g.abbreviations), w.find('=') != std::string_view::npos, i);
      continue;
    }
    if (g.one_dash_longs) {
      if (const char k = long_kind(g, long_name(g, w.substr(1)), false); k != 0) {
        long_option(k, w.find('=') != std::string_view::npos, i);
        continue;
      }
    }
    const std::size_t word_at = i;
    for (std::size_t k = 1; k < w.size(); ++k) {
      const char c = w[k];
      const bool last = k + 1 == w.size();
      if (has(g.code, c)) {
        program_given = true;
        // "-r" alone as the last word has no code to run: the program stops on the missing value.
        if (!last || i + 1 < n || w.size() > 2) refuse(word_at);
        if (last) take(i);
        break;
      }
      if (has(g.program, c) || has(g.program_end, c)) {
        program_given = true;
        if (!last) {
          refuse(word_at);
        } else if (i + 1 < n) {
          if (!placeholder_word(args[i + 1])) refuse(i + 1);
          take(i);
        }
        ended = has(g.program_end, c);
        break;
      }
      if (has(g.value, c)) {
        if (last) take(i);
        break;
      }
      if (has(g.rest, c)) break;
      if (g.via_long != 0 && c == g.via_long) {
        // "-Wname[=value]", or "-W" and the name in the next word.
        std::size_t at = i;
        std::string_view spec = w.substr(k + 1);
        if (spec.empty()) {
          if (i + 1 >= n) break;
          at = ++i;
          spec = args[i];
          if (names_code(g, spec)) refuse(at);
        }
        long_option(long_kind(g, long_name(g, spec), g.abbreviations), spec.find('=') != std::string_view::npos, at);
        i = std::max(i, at);
        break;
      }
      if (const std::size_t taken = counted_take(g, c, w.substr(k + 1)); taken != std::string_view::npos) {
        k += taken;
        continue;
      }
      if (!has(g.flags, c) && last) take(i);  // a letter the row does not know may take a value
    }
  }
  if (g.text_first && !program_given && first_operand) refuse(*first_operand);
  return found;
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

}  // namespace

std::string verdict(const std::vector<std::string>& programs, const std::vector<std::string>& args) {
  for (const auto& p : programs)
    if (denied_name(text::ascii_lower(p))) return "denied_program: " + p + " is a program an add-on may not run";
  std::optional<std::size_t> code_at;
  for (const auto& program : programs) {
    const Grammar* g = grammar_of(program);
    if (!g) continue;
    if (auto at = first_code_word(*g, args); at && (!code_at || *at < *code_at)) code_at = at;
  }
  for (std::size_t i = 0; i < args.size(); ++i)
    if ((!placeholder_word(args[i]) && !plain_word_ok(args[i])) || code_at == i) return "refused: " + args[i];
  if (std::find(args.begin(), args.end(), "{script}") == args.end()) return "no script";
  return "ok";
}

}  // namespace vt::testing::before
