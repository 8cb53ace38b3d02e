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
    "sensible-editor", "select-editor",
    // run a package, a task or a command named in their words, or code in a running program
    "npx", "npm", "pnpm", "pnpx", "yarn", "yarnpkg", "corepack", "bunx", "pipx", "uv", "uvx", "poetry", "pipenv",
    "pdm", "hatch", "conda", "mamba", "micromamba", "pixi", "rake", "bundle", "bundler", "gem", "cargo", "go",
    "dotnet", "pdb", "ipdb", "pudb", "phpdbg", "rdbg", "byebug", "emacsclient", "run_erl", "to_erl", "erl_call",
    "ct_run",
    // more shells
    "bsd-csh", "osh", "ysh", "oil",
});

// A name is denied also with a version or build suffix ("zsh5", "bash-static", "ksh93"), or a
// build after a dot ("emacsclient.emacs", "sh.distrib").
bool denied_name(std::string_view lower) {
  auto listed = [](std::string_view n) {
    return std::find(kDeniedPrograms.begin(), kDeniedPrograms.end(), n) != kDeniedPrograms.end();
  };
  if (listed(lower)) return true;
  if (const auto dot = lower.find('.'); dot != std::string_view::npos && dot > 0 && denied_name(lower.substr(0, dot)))
    return true;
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

// How a listed program reads its command line, one row per program. A row is closed: an argument
// passes only when the row says what it is (an option and what it takes, the script, or a word
// the program reads as data), and anything else up to where the program stops reading options is
// refused, so an option a row does not know never takes a word as its value. Programs without a
// row are held only to the listed flags above ("-Xmx4g", "-dBATCH", "-mx9" run nothing).
//
// Short options are letters in a run ("-Bc" is -B then -c). A letter of `code` runs its value
// (the rest of the word, else the next word); `value` takes the rest of the word, else the next
// word, whatever that word is ("{script}" included); `rest` takes only the rest of the word;
// `program` and `program_end` name the file of the program's own code (sed and awk -f, gawk -E,
// after which gawk reads no options), which must be a placeholder; `modules` take a module name
// in the rest of the word (perl -M, -m); `flags` take nothing. `counted` holds triples
// <letter><most><kind>: the letter takes up to `most` ('*': any number) characters of a kind
// (o octal digits, d decimal digits, a anything) and the run goes on ("-W2e", "-Kue", "-l0e",
// "-w5c"); a counted letter that is also a `value` letter takes a value when no digit follows.
//
// `longs`: "name:k" items; k is c (runs its value as code), v (a value after "=", else the next
// word), o (a value after "=" only), f (the program's file), e (the program's file, the last
// option), s (a "name=value" setting, code when the name is one of `code_settings`), n (nothing;
// a value after "=" is refused), x (refused: it runs a program or reads further arguments from
// a file). "name*" matches any name it begins, ".name" any name it ends, "name#" the name with
// digits after it; when several match, the strongest kind holds.
struct Grammar {
  std::array<std::string_view, 16> names{};  // lower case, without version or build suffixes
  std::string_view kind = {};                // the language, when several rows share it
  std::string_view code = {};
  std::string_view value = {};
  std::string_view rest = {};
  std::string_view program = {};
  std::string_view program_end = {};
  std::string_view modules = {};
  std::string_view flags = {};
  std::string_view counted = {};
  std::string_view longs = {};
  bool abbreviations = false;   // getopt_long: a beginning of a long name is that option
  bool one_dash_longs = false;  // "-name" is a long option too (exiftool, emacs, erl)
  bool underscores = false;     // "_" in a long name reads as "-" (node)
  bool negations = false;       // "no-name" turns off the switch "name" (node and V8)
  char via_long = 0;            // gawk's and mawk's -W: "-Wname", "-W name" are long options
  bool anywhere = false;        // options may follow the operands; else "{script}" ends them
  bool judge_after_end = false; // words after the end of the options are judged as options too
  bool text_first = false;      // without a program option, the first operand is the program's code
  // Programs whose first operand is a command: the commands that run the add-on's script, which
  // must come next (deno run); any other command is refused. With `script_first` the first
  // operand may be the script itself.
  std::string_view commands = {};
  bool script_first = false;
  // A command refused also where it is the first word that is no option, whatever options and
  // values come before it (deno eval)
  std::string_view refused_first = {};
  std::string_view code_settings = {};  // settings that are code, lower case, space-separated
  bool unzip_command = false;   // zip: -TT inside any run, and --unzip-command
  bool bare_code_last = false;  // php: "-r" alone as the last word runs nothing (php stops on the missing code)
  bool tags = false;            // exiftool: a longer one-dash word that is no option names a tag
  std::string_view ex_letters = {};  // vim: letters that start Ex mode, where `ex_silent` takes nothing
  char ex_silent = 0;
  char debugger = 0;            // perl -d: "-d=Module" loads the debugger module Devel::Module
  // What the program does with an option it does not know (i: ignores it, s: stops with an
  // error), read only when a name may be one of several programs and another one is the
  // closed reading (awk may be gawk, mawk or original-awk).
  char unknown_short = 0;
  char unknown_long = 0;
  char unknown_via = 0;
};

// Loading a named module (perl -M, ruby -r, lua -l, php -z, node -r) runs installed code, not
// code the add-on wrote, and passes; so do files other than the program's own (php -F, ruby -x).
const Grammar kGrammars[] = {
    // python 3: "bBc:dEhiIJm:OPqRsStuvVW:xX:?"; the first operand is the script; long options
    // only exact
    {.names = {"python", "pypy"}, .code = "cm", .value = "WXQ", .flags = "bBdEhiIJOPqRsStuvVx?",
     .longs = "check-hash-based-pycs:v help:n help-env:n help-xoptions:n help-all:n version:n"},
    // IPython reads python's letters, its flags and aliases (ipython --help), and its settings
    // as "--Class.name=value" or "--Class.name value" (ipython --help-all), after its file too;
    // the settings that run code are refused
    {.names = {"ipython"}, .code = "cm", .value = "WXQ", .flags = "bBdEhiIJOPqRsStuvVx",
     .longs = "c:c m:c .code_to_run:c .module_to_run:c .exec_lines:c .exec_files:c .extensions:v "
              ".extra_extensions:v .exec_pythonstartup:v .gui:v .pylab:v .matplotlib:v .colors:v .autocall:v "
              ".display_banner:v .confirm_exit:v .autoindent:v .automagic:v .pdb:v .quiet:v .log_level:v "
              ".profile:v .ipython_dir:v .xmode:v .simple_prompt:v .term_title:v .editing_mode:v .hist_file:v "
              ".enabled:v .cache_size:v help:n help-all:n version:n debug:n show-config:n show-config-json:n "
              "quiet:n init:n autoindent:n no-autoindent:n automagic:n no-automagic:n pdb:n no-pdb:n pprint:n "
              "no-pprint:n color-info:n no-color-info:n ignore-cwd:n no-ignore-cwd:n nosep:n pylab:o "
              "matplotlib:o autoedit-syntax:n no-autoedit-syntax:n simple-prompt:n no-simple-prompt:n banner:n "
              "no-banner:n confirm-exit:n no-confirm-exit:n term-title:n no-term-title:n classic:n quick:n "
              "log-level:v profile-dir:v profile:v ipython-dir:v config:v autocall:v colors:v logfile:v "
              "logappend:v ext:v gui:v cache-size:v",
     .anywhere = true},
    // perl: -V and -d (-dt) go on to the next letter; -0 and -l take octal digits; -M and -m a
    // module name, -d= a debugger module
    {.names = {"perl", "debugperl"}, .code = "eE", .value = "I", .rest = "ixFCD", .modules = "Mm",
     .flags = "acfhnpsStTuUvwWXV", .counted = "0*ol*o", .longs = "help:n version:n", .debugger = 'd'},
    // ruby: -W takes at most one octal digit, -K one letter, -0 up to three octal digits; -i's
    // suffix and -X's folder are read on as letters ("-ie" stays refused); long options exact
    {.names = {"ruby", "truffleruby"}, .code = "e", .value = "rIEC", .rest = "xF", .flags = "acdhlnpsSUvwy",
     .counted = "03oW1oK1a",
     .longs = "enable:v disable:v encoding:v external-encoding:v internal-encoding:v dump:v backtrace-limit:v "
              "enable-*:n disable-*:n jit:n mjit:n yjit:n mjit-warnings:n mjit-debug:n mjit-wait:n "
              "mjit-save-temps:n mjit-verbose:o mjit-max-cache:o mjit-min-calls:o yjit-exec-mem-size:o "
              "yjit-call-threshold:o yjit-max-versions:o yjit-greedy-versioning:n yjit-stats:n "
              "copyright:n verbose:n version:n help:n yydebug:n debug:n"},
    // JRuby: -X<property> and -J<java option> are read whole
    {.names = {"jruby"}, .code = "e", .value = "rIEC", .rest = "xFXJ", .flags = "acdhlnpsSUvwy", .counted = "03oW1oK1a",
     .longs = "enable:v disable:v encoding:v external-encoding:v internal-encoding:v dump:v backtrace-limit:v "
              "enable-*:n disable-*:n copyright:n verbose:n version:n help:n debug:n dev:n server:n client:n"},
    // node: "-pe" is "--print --eval"; its own options as node 20's option table lists them
    // (those kept only for old scripts take nothing), then V8's as --v8-options lists them: a V8
    // option that is no switch takes its value after "=" (node refuses it in the next word, so
    // reading it as taking the next word only reads more)
    {.names = {"node", "nodejs"}, .code = "ep", .value = "rC", .flags = "chiv",
     .longs =
              "experimental-sea-config:v watch-preserve-output:n heapsnapshot-near-heap-limit:v disable-warning:v "
              "heapsnapshot-signal:v force-async-hooks-checks:n diagnostic-dir:v expose-gc:n "
              "experimental-wasi-unstable-preview1:o interactive:n experimental-vm-modules:n deprecation:n "
              "test-force-exit:n inspect-brk-node:o tls-min-v1.0:n allow-wasi:n inspect-port:v "
              "experimental-fetch:n http-parser:o experimental-loader:v enable-source-maps:n input-type:v "
              "jitless:n experimental-require-module:n check:n experimental-network-imports:n inspect:o "
              "experimental-global-webcrypto:n experimental-policy:v track-heap-objects:n cpu-prof:n "
              "experimental-detect-module:n policy-integrity:v trace-atomics-wait:n allow-addons:n "
              "verify-base-objects:n debug:o allow-fs-read:v build-snapshot:n experimental-report:o "
              "experimental-modules:o experimental-abortcontroller:o watch:n experimental-default-type:v "
              "trace-deprecation:n eval:c experimental-test-coverage:n disallow-code-generation-from-strings:n "
              "title:v throw-deprecation:n insecure-http-parser:n force-node-api-uncaught-exceptions-policy:n "
              "node-memory-debug:o experimental-specifier-resolution:o addons:n warnings:n tls-min-v1.1:n "
              "expose-internals:n pending-deprecation:n tls-min-v1.2:n preserve-symlinks-main:n allow-fs-write:v "
              "global-search-paths:n experimental-global-customevent:n prof:n import:v test:n trace-sigint:n "
              "experimental-json-modules:o openssl-shared-config:n conditions:v help:n heap-prof-interval:v "
              "cpu-prof-interval:v security-revert:v test-timeout:v disable-proto:v env-file:v "
              "experimental-network-inspection:n zero-fill-buffers:n experimental-worker:o test-shard:v "
              "use-bundled-ca:n experimental-top-level-await:o openssl-legacy-provider:n v8-pool-size:v "
              "force-fips:n experimental-shadow-realm:n completion-bash:n preserve-symlinks:n secure-heap-min:v "
              "abort-on-uncaught-exception:n trace-event-categories:v v8-options:n "
              "network-family-autoselection-attempt-timeout:v report-dir:v build-snapshot-config:v "
              "experimental-test-module-mocks:n disable-wasm-trap-handler:n unhandled-rejections:v snapshot-blob:v "
              "report-exclude-network:n experimental-websocket:n tls-min-v1.3:n enable-fips:n "
              "report-on-fatalerror:n huge-max-old-generation-size:n node-snapshot:n icu-data-dir:v "
              "report-filename:v experimental-permission:n interpreted-frames-native-stack:n tls-cipher-list:v "
              "watch-path:v experimental-wasm-modules:n use-openssl-ca:n test-name-pattern:v use-largepages:v "
              "experimental-eventsource:n test-reporter:v secure-heap:v require:v napi-modules:o tls-keylog:v "
              "extra-info-on-fatal-exception:n stack-trace-limit:v openssl-config:v trace-uncaught:n "
              "experimental-repl-await:n prof-process:n trace-warnings:n debug-brk:o trace-tls:n tls-max-v1.2:n "
              "test-concurrency:v perf-basic-prof-only-functions:n experimental-print-required-tla:n "
              "report-compact:n debug-arraybuffer-allocations:n trace-sync-io:n force-context-aware:n "
              "max-semi-space-size:v perf-prof-unwinding-info:n allow-child-process:n trace-event-file-pattern:v "
              "test-reporter-destination:v heap-prof-dir:v allow-worker:n print:c report-signal:v "
              "dns-result-order:v test-only:n network-family-autoselection:n cpu-prof-name:v env-file-if-exists:v "
              "report-uncaught-exception:n enable-etw-stack-walking:n perf-basic-prof:n max-old-space-size:v "
              "inspect-wait:o perf-prof:n trace-exit:n harmony-shadow-realm:n heap-prof-name:v version:n "
              "frozen-intrinsics:n inspect-brk:o inspect-publish-uid:v test-udp-no-try-send:n tls-max-v1.3:n "
              "redirect-warnings:v max-http-header-size:v heap-prof:n report-on-signal:n cpu-prof-dir:v "
              "trace-promises:n trace-require-module:v experimental-import-meta-resolve:n debug-port:v "
              "enable-network-family-autoselection:n loader:v trace-events-enabled:n security-reverts:v "
              "es-module-specifier-resolution:v report-directory:v experimental:n abort-on-contradictory-flags:n "
              "exit-on-contradictory-flags:n allow-overwriting-for-next-flag:n use-strict:n trace-temporal:n "
              "harmony:n harmony-shipping:n harmony-import-attributes:n harmony-weak-refs-with-cleanup-some:n "
              "harmony-temporal:n harmony-struct:n harmony-array-from-async:n harmony-iterator-helpers:n "
              "harmony-intl-best-fit-matcher:n harmony-intl-duration-format:n harmony-rab-gsab-transfer:n "
              "harmony-array-grouping:n harmony-json-parse-with-source:n harmony-sharedarraybuffer:n "
              "harmony-atomics:n harmony-import-assertions:n harmony-symbol-as-weakmap-key:n "
              "harmony-change-array-by-copy:n harmony-rab-gsab:n harmony-regexp-unicode-sets:n "
              "harmony-intl-number-format-v3:n builtin-subclassing:n enable-sharedarraybuffer-per-context:n "
              "icu-timezone-data:n stress-snapshot:n lite-mode:n enable-third-party-heap:n "
              "enable-allocation-folding:n disable-write-barriers:n enable-unconditional-write-barriers:n "
              "single-generation:n conservative-stack-scanning:n future:n force-emit-interrupt-budget-checks:n "
              "maglev:n maglev-future:n maglev-inlining:n maglev-untagged-phis:n stress-maglev:n "
              "optimize-on-next-call-optimizes-to-maglev:n maglev-filter:v maglev-assert:n "
              "maglev-assert-stack-size:n maglev-break-on-entry:n print-maglev-graph:n "
              "print-maglev-deopt-verbose:n print-maglev-code:n trace-maglev-graph-building:n "
              "trace-maglev-regalloc:n trace-maglev-inlining:n trace-maglev-inlining-verbose:n "
              "maglev-function-context-specialization:n dict-property-const-tracking:n max-opt:v "
              "wasm-trace-native:v assert-types:n turboshaft-assert-types:n verify-simplified-lowering:n "
              "trace-compilation-dependencies:n allocation-site-tracking:n allocation-site-pretenuring:n "
              "page-promotion:n page-promotion-threshold:v trace-pretenuring:n trace-pretenuring-statistics:n "
              "track-field-types:n trace-block-coverage:n trace-protector-invalidation:n feedback-normalization:n "
              "internalize-on-the-fly:n enable-sealed-frozen-elements-kind:n unbox-double-arrays:n string-slices:n "
              "interrupt-budget-for-feedback-allocation:v interrupt-budget-factor-for-feedback-allocation:v "
              "invocation-count-for-maglev:v interrupt-budget:v ticks-before-optimization:v "
              "bytecode-size-allowance-per-tick:v invocation-count-for-osr:v max-bytecode-size-for-early-opt:v "
              "global-ic-updated-flag:n minimum-invocations-after-ic-update:v reset-interrupt-on-ic-update:n "
              "reset-ticks-on-ic-update:n maglev-increase-budget-forward-jump:n use-ic:n "
              "lazy-feedback-allocation:n ignition-elide-noneffectful-bytecodes:n ignition-reo:n "
              "ignition-filter-expression-positions:n ignition-share-named-property-feedback:n print-bytecode:n "
              "enable-lazy-source-positions:n stress-lazy-source-positions:n print-bytecode-filter:v "
              "omit-default-ctors:n trace-ignition-codegen:n trace-ignition-dispatches-output-file:v "
              "trace-track-allocation-sites:n trace-migration:n trace-generalization:n sparkplug:n "
              "always-sparkplug:n baseline-batch-compilation:n concurrent-sparkplug:n "
              "concurrent-sparkplug-max-threads:v concurrent-sparkplug-high-priority-threads:n sparkplug-filter:v "
              "sparkplug-needs-short-builtins:n baseline-batch-compilation-threshold:v trace-baseline:n "
              "trace-baseline-batch-compilation:n trace-baseline-concurrent-compilation:n shared-string-table:n "
              "always-use-string-forwarding-table:n transition-strings-during-gc-with-stack:n "
              "initial-shared-heap-size:v max-shared-heap-size:v write-code-using-rwx:n concurrent-recompilation:n "
              "trace-concurrent-recompilation:n concurrent-recompilation-queue-length:v "
              "concurrent-recompilation-delay:v stress-concurrent-inlining:n maglev-overwrite-budget:n "
              "stress-concurrent-inlining-attach-code:n max-serializer-nesting:v trace-heap-broker-verbose:n "
              "trace-heap-broker-memory:n trace-heap-broker:n stress-runs:v deopt-every-n-times:v "
              "print-deopt-stress:n turbofan:n opt:n turbo-sp-frame-access:n stress-turbo-late-spilling:n "
              "turbo-filter:v trace-turbo:n trace-turbo-path:v trace-turbo-filter:v trace-turbo-graph:n "
              "trace-turbo-scheduled:n trace-turbo-file-prefix:v trace-turbo-cfg-file:v trace-turbo-types:n "
              "trace-turbo-scheduler:n trace-turbo-reduction:n trace-turbo-trimming:n trace-turbo-jt:n "
              "trace-turbo-ceq:n trace-turbo-loop:n trace-turbo-alloc:n trace-all-uses:n trace-representation:n "
              "trace-turbo-stack-accesses:n turbo-verify:n turbo-verify-machine-graph:v verify-csa:n "
              "trace-verify-csa:n csa-trap-on-node:v fixed-array-bounds-checks:n turbo-stats:n turbo-stats-nvp:n "
              "turbo-stats-wasm:n turbo-splitting:n turbo-inlining:n max-inlined-bytecode-size:v "
              "max-inlined-bytecode-size-cumulative:v max-inlined-bytecode-size-absolute:v "
              "reserve-inline-budget-scale-factor:v max-inlined-bytecode-size-small:v "
              "max-optimized-bytecode-size:v min-inlining-frequency:v polymorphic-inlining:n stress-inline:n "
              "trace-turbo-inlining:n turbo-inline-array-builtins:n use-osr:n concurrent-osr:n "
              "turbo-string-builder:n trace-osr:n log-or-trace-osr:n analyze-environment-liveness:n "
              "trace-environment-liveness:n turbo-load-elimination:n trace-turbo-load-elimination:n "
              "turbo-profiling:n turbo-profiling-verbose:n turbo-profiling-output:v "
              "abort-on-bad-builtin-profile-data:n warn-about-builtin-profile-data:n turbo-verify-allocation:n "
              "turbo-move-optimization:n turbo-jt:n turbo-loop-peeling:n turbo-loop-variable:n "
              "turbo-loop-rotation:n turbo-cf-optimization:n turbo-escape:n turbo-allocation-folding:n "
              "turbo-instruction-scheduling:n turbo-stress-instruction-scheduling:n turbo-store-elimination:n "
              "trace-store-elimination:n turbo-rewrite-far-jumps:n turbo-rab-gsab:n stress-gc-during-compilation:n "
              "turbo-fast-api-calls:n turbo-compress-translation-arrays:n turbo-inline-js-wasm-calls:n "
              "turbo-use-mid-tier-regalloc-for-huge-functions:n turbo-force-mid-tier-regalloc:n "
              "turbo-optimize-apply:n turbo-optimize-math-minmax:n turbo-collect-feedback-in-generic-lowering:n "
              "isolate-script-cache-ageing:n turboshaft:n turboshaft-trace-reduction:n turboshaft-wasm:n "
              "optimize-for-size:n wasm-generic-wrapper:n enable-wasm-arm64-generic-wrapper:n expose-wasm:n "
              "wasm-num-compilation-tasks:v trace-wasm-native-heap:n wasm-memory-protection-keys:n "
              "trace-wasm-serialization:n wasm-async-compilation:n wasm-test-streaming:n "
              "wasm-native-module-cache-enabled:n wasm-max-mem-pages:v wasm-max-table-size:v "
              "wasm-max-committed-code-mb:v wasm-max-code-space-size-mb:v wasm-tier-up:n wasm-dynamic-tiering:n "
              "wasm-tiering-budget:v max-wasm-functions:v wasm-caching-threshold:v trace-wasm-compilation-times:n "
              "wasm-tier-up-filter:v trace-wasm-decoder:n trace-wasm-compiler:n trace-wasm-interpreter:n "
              "trace-wasm-streaming:n trace-wasm-stack-switching:n wasm-stack-switching-stack-size:v liftoff:n "
              "liftoff-only:n enable-testing-opcode-in-wasm:n trace-liftoff:n trace-wasm-memory:n "
              "wasm-tier-mask-for-testing:v wasm-debug-mask-for-testing:v experimental-wasm-pgo-to-file:n "
              "experimental-wasm-pgo-from-file:n validate-asm:n suppress-asm-messages:n trace-asm-time:n "
              "trace-asm-scanner:n trace-asm-parser:n stress-validate-asm:n dump-wasm-module:n "
              "dump-wasm-module-path:v experimental-wasm-compilation-hints:n "
              "experimental-wasm-instruction-tracing:n experimental-wasm-gc:n experimental-wasm-js-inlining:n "
              "experimental-wasm-assume-ref-cast-succeeds:n experimental-wasm-ref-cast-nop:n "
              "experimental-wasm-skip-null-checks:n experimental-wasm-skip-bounds-checks:n "
              "experimental-wasm-typed-funcref:n experimental-wasm-branch-hinting:n "
              "experimental-wasm-stack-switching:n experimental-wasm-stringref:n "
              "experimental-wasm-type-reflection:n experimental-wasm-memory64:n experimental-wasm-relaxed-simd:n "
              "experimental-wasm-extended-const:n experimental-wasm-inlining:n experimental-wasm-return-call:n "
              "wasm-staging:n wasm-opt:n wasm-bounds-checks:n wasm-stack-checks:n wasm-enforce-bounds-checks:n "
              "wasm-math-intrinsics:n wasm-inlining:n wasm-inlining-budget:v wasm-inlining-max-size:v "
              "wasm-speculative-inlining:n trace-wasm-inlining:n trace-wasm-speculative-inlining:n "
              "trace-wasm-typer:n wasm-final-types:n wasm-loop-unrolling:n wasm-loop-peeling:n "
              "wasm-loop-peeling-max-size:v trace-wasm-loop-peeling:n wasm-fuzzer-gen-test:n print-wasm-code:n "
              "print-wasm-code-function-index:v print-wasm-stub-code:n asm-wasm-lazy-compilation:n "
              "wasm-lazy-compilation:n trace-wasm-lazy-compilation:n wasm-lazy-validation:n "
              "wasm-simd-ssse3-codegen:n wasm-code-gc:n trace-wasm-code-gc:n stress-wasm-code-gc:n "
              "wasm-max-initial-code-space-reservation:v wasm-max-module-size:v wasm-disassembly-max-mb:v "
              "trace-wasm:n trace-wasm-instances:n stress-sampling-allocation-profiler:v "
              "lazy-new-space-shrinking:n min-semi-space-size:v semi-space-growth-factor:v max-heap-size:v "
              "initial-heap-size:v initial-old-space-size:v separate-gc-phases:n gc-global:n random-gc-interval:v "
              "gc-interval:v retain-maps-for-n-gc:v trace-gc:n trace-gc-nvp:n trace-gc-ignore-scavenger:n "
              "trace-idle-notification:n trace-idle-notification-verbose:n trace-gc-verbose:n trace-gc-freelists:n "
              "trace-gc-freelists-verbose:n trace-gc-heap-layout:n trace-gc-heap-layout-ignore-minor-gc:n "
              "trace-evacuation-candidates:n trace-allocations-origins:n trace-pending-allocations:n "
              "trace-allocation-stack-interval:v trace-duplicate-threshold-kb:v trace-fragmentation:n "
              "trace-fragmentation-verbose:n minor-mc-trace-fragmentation:n trace-evacuation:n "
              "trace-mutator-utilization:n incremental-marking:n incremental-marking-wrappers:n "
              "incremental-marking-task:n incremental-marking-soft-trigger:v fast-forward-schedule:n "
              "incremental-marking-hard-trigger:v trace-unmapper:n parallel-scavenge:n minor-gc-task:n "
              "minor-gc-task-trigger:v scavenge-separate-stack-scanning:n trace-parallel-scavenge:n "
              "cppgc-young-generation:n write-protect-code-memory:n concurrent-marking:n "
              "concurrent-marking-max-worker-num:v concurrent-array-buffer-sweeping:n "
              "stress-concurrent-allocation:n parallel-marking:n ephemeron-fixpoint-iterations:v "
              "trace-concurrent-marking:n concurrent-sweeping:n parallel-compaction:n parallel-pointer-update:n "
              "detect-ineffective-gcs-near-heap-limit:n trace-incremental-marking:n trace-stress-marking:n "
              "trace-stress-scavenge:n track-gc-object-stats:n trace-gc-object-stats:n trace-zone-stats:n "
              "zone-stats-tolerance:v trace-zone-type-stats:n track-retaining-path:n trace-backing-store:n "
              "gc-stats:v track-detached-contexts:n trace-detached-contexts:n verify-heap:n move-object-start:n "
              "memory-reducer:n memory-reducer-for-small-heaps:n memory-reducer-single-gc:n heap-growing-percent:v "
              "v8-os-page-size:v allocation-buffer-parking:n compact:n compact-code-space:n "
              "compact-on-every-full-gc:n compact-with-stack:n compact-code-space-with-stack:n "
              "shortcut-strings-with-stack:n stress-compaction:n stress-compaction-random:n flush-baseline-code:n "
              "flush-bytecode:n bytecode-old-age:v stress-flush-code:n trace-flush-bytecode:n "
              "use-marking-progress-bar:n stress-per-context-marking-worklist:n force-marking-deque-overflows:n "
              "stress-incremental-marking:n fuzzer-gc-analysis:n stress-marking:v stress-scavenge:v "
              "reclaim-unmodified-wrappers:n gc-experiment-less-compaction:n gc-memory-reducer-start-delay-ms:v "
              "disable-abortjs:n randomize-all-allocations:n manual-evacuation-candidates-selection:n "
              "clear-free-memory:n crash-on-aborted-evacuation:n cppheap-incremental-marking:n "
              "cppheap-concurrent-marking:n debug-code:n code-comments:n enable-sse3:n enable-ssse3:n "
              "enable-sse4-1:n enable-sse4-2:n enable-sahf:n enable-avx:n enable-avx2:n enable-fma3:n "
              "enable-bmi1:n enable-bmi2:n enable-lzcnt:n enable-popcnt:n arm-arch:v force-long-branches:n mcpu:v "
              "partial-constant-pool:n sim-arm64-optional-features:v enable-source-at-csa-bind:n enable-armv7:v "
              "enable-vfp3:v enable-32dregs:v enable-neon:v enable-sudiv:v enable-armv8:v "
              "enable-regexp-unaligned-accesses:n script-streaming:n stress-background-compile:n "
              "concurrent-cache-deserialization:n merge-background-deserialized-script-with-compilation-cache:n "
              "disable-old-api-accessors:n embedder-instance-types:n expose-gc-as:v expose-externalize-string:n "
              "expose-statistics:n expose-trigger-failure:n expose-ignition-statistics:n "
              "builtins-in-stack-traces:n experimental-stack-trace-frames:n expose-async-hooks:n "
              "expose-cputracemark-as:v allow-unsafe-function-constructor:n force-slow-path:n "
              "test-small-max-function-context-stub-size:n inline-new:n switch-table-spread-threshold:v "
              "switch-table-min-cases:v trace:n lazy:n lazy-eval:n lazy-streaming:n max-lazy:n trace-opt:n "
              "trace-opt-verbose:n trace-opt-stats:n trace-deopt:n log-deopt:n trace-deopt-verbose:n "
              "trace-file-names:n always-turbofan:n always-osr:n prepare-always-turbofan:n deopt-to-baseline:n "
              "trace-serializer:n compilation-cache:n cache-prototype-transitions:n lazy-compile-dispatcher:n "
              "lazy-compile-dispatcher-max-threads:v trace-compiler-dispatcher:n "
              "parallel-compile-tasks-for-eager-toplevel:n parallel-compile-tasks-for-lazy:n "
              "cpu-profiler-sampling-interval:v trace-side-effect-free-debug-evaluate:n hard-abort:n "
              "experimental-value-unavailable:n log-colour:n expose-inspector-scripts:n stack-size:v "
              "max-stack-trace-source-length:v clear-exceptions-on-js-entry:n histogram-interval:v "
              "heap-profiler-trace-objects:n heap-profiler-use-embedder-graph:n heap-snapshot-string-limit:v "
              "heap-profiler-show-hidden-objects:n sampling-heap-profiler-suppress-randomness:n "
              "use-idle-notification:n log-ic:n fast-map-update:n max-valid-polymorphic-map-count:v "
              "native-code-counters:n super-ic:n mega-dom-ic:n trace-prototype-users:n trace-for-in-enumerate:n "
              "log-maps:n log-maps-details:n allow-natives-syntax:n allow-natives-for-differential-fuzzing:n "
              "parse-only:n async-stack-traces:n stack-trace-on-illegal:n correctness-fuzzer-suppressions:n "
              "rehash-snapshot:n hash-seed:v random-seed:v fuzzer-random-seed:v trace-rail:n "
              "print-all-exceptions:n detailed-error-stack-trace:n adjust-os-scheduling-parameters:n "
              "experimental-flush-embedded-blob-icache:n short-builtin-calls:n trace-code-range-allocation:n "
              "better-code-range-allocation:n abort-on-far-code-range:n runtime-call-stats:n rcs:n rcs-cpu-time:n "
              "verify-snapshot-checksum:n profile-deserialization:n serialization-statistics:n "
              "regexp-optimization:n regexp-interpret-all:n regexp-tier-up:n regexp-tier-up-ticks:v "
              "regexp-peephole-optimization:n trace-regexp-peephole-optimization:n trace-regexp-bytecodes:n "
              "trace-regexp-assembler:n trace-regexp-parser:n trace-regexp-tier-up:n trace-regexp-graph:n "
              "enable-experimental-regexp-engine:n default-to-experimental-regexp-engine:n "
              "trace-experimental-regexp-engine:n enable-experimental-regexp-engine-on-excessive-backtracks:n "
              "regexp-backtracks-before-fallback:v testing-bool-flag:n testing-maybe-bool-flag:v "
              "testing-int-flag:v testing-float-flag:v testing-string-flag:v testing-prng-seed:v "
              "testing-d8-test-runner:n strict-termination-checks:n fuzzing:n freeze-flags-after-init:n "
              "embedded-src:v embedded-variant:v static-roots-src:v startup-src:v startup-blob:v target-arch:v "
              "target-os:v target-is-simulator:n turbo-profiling-input:v text-is-readable:n "
              "trace-minor-mc-parallel-marking:n minor-mc:n concurrent-minor-mc-marking:n print-flag-values:n "
              "slow-histograms:n use-external-strings:n map-counters:v mock-arraybuffer-allocator:n "
              "mock-arraybuffer-allocator-limit:v multi-mapped-mock-allocator:n gdbjit:n gdbjit-full:n "
              "gdbjit-dump:n gdbjit-dump-filter:v enable-slow-asserts:n print-ast:n trap-on-abort:n print-scopes:n "
              "trace-contexts:n gc-verbose:n code-stats:n print-handles:n check-handle-count:n "
              "print-global-handles:n trace-turbo-escape:n trace-module-status:n trace-normalization:n "
              "trace-lazy:n trace-isolates:n regexp-possessive-quantifier:n print-break-location:n logfile:v "
              "logfile-per-isolate:n log:n log-all:n log-source-code:n log-source-position:n log-code:n "
              "log-feedback-vector:n log-code-disassemble:n log-function-events:n detailed-line-info:n "
              "prof-sampling-interval:v prof-cpp:n prof-browser-mode:n ll-prof:n perf-prof-annotate-wasm:n "
              "perf-prof-delete-file:n gc-fake-mmap:v log-internal-timer-events:n redirect-code-traces:n "
              "redirect-code-traces-to:v print-opt-source:n vtune-prof-annotate-wasm:n win64-unwinding-info:n "
              "trace-elements-transitions:n trace-creation-allocation-sites:n print-code:n print-opt-code:n "
              "print-opt-code-filter:v print-code-verbose:n print-builtin-code:n print-builtin-code-filter:v "
              "print-regexp-code:n print-regexp-bytecode:n print-builtin-size:n print-all-code:n predictable:n "
              "predictable-gc-schedule:n single-threaded:n single-threaded-gc:n verify-predictable:n "
              "dump-allocations-digest-at-alloc:v",
     .underscores = true, .negations = true},
    // bun runs a file, or "bun run" one; any other first word is a package script, a package to
    // fetch and run (x), a shell line (exec) or a package manager command, and is refused
    {.names = {"bun"}, .kind = "bun", .code = "ep", .value = "rF", .flags = "bhiv",
     .longs = "eval:c print:c preload:v require:v import:v silent:n bun:n smol:n watch:n hot:n no-clear-screen:n "
              "if-present:n no-install:n install:v prefer-offline:n prefer-latest:n port:v conditions:v "
              "inspect:v inspect-wait:v inspect-brk:v cpu-prof:n cpu-prof-name:v cpu-prof-dir:v heap-prof:n "
              "heap-prof-name:v heap-prof-dir:v expose-gc:n no-deprecation:n throw-deprecation:n no-warnings:n "
              "trace-warnings:n trace-deprecation:n pending-deprecation:n title:v env-file:v cwd:v "
              "config:v no-orphans:n check:n max-http-header-size:v dns-result-order:v zero-fill-buffers:n "
              "redirect-warnings:v disable-warning:v help:n version:n",
     .commands = "run test", .script_first = true},
    // php: -F names a file run once per input line (the add-on's own script); -r, -R, -B, -E run code
    {.names = {"php", "php-cli", "php-cgi"}, .code = "rRBE", .value = "cdfFtzS", .flags = "aCehilmnqHswv",
     .longs = "run:c process-code:c process-begin:c process-end:c php-ini:v define:v file:v process-file:v "
              "server:v docroot:v zend-extension:v rf:v rfunction:v rc:v rclass:v re:v rextension:v rz:v "
              "rzendextension:v ri:v rextinfo:v repeat:v interactive:n no-chdir:n profile-info:n help:n info:n "
              "syntax-check:n modules:n no-php-ini:n no-header:n hide-args:n syntax-highlight:n "
              "syntax-highlighting:n strip:n usage:n version:n ini:n",
     .abbreviations = true, .bare_code_last = true},
    {.names = {"lua"}, .code = "e", .value = "l", .flags = "ivEW"},
    // LuaJIT: -j runs a control command of its jit modules, -O sets optimisations; -b saves byte
    // code and reads the rest of the words itself
    {.names = {"luajit"}, .kind = "lua", .code = "e", .value = "lj", .rest = "Ob", .flags = "ivE"},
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
    // gawk: "+F:f:v:W;bcCd::D::e:E:ghi:Il:L::nNo::Op::MPrSstVYZ:", where -W names a long option;
    // without -f, -e or -E the first operand is the program
    {.names = {"gawk"}, .kind = "awk", .code = "e", .value = "Fvil", .rest = "dDLop", .program = "f",
     .program_end = "E", .flags = "bcCghIMnNOPrsStVY",
     .longs = "source:c file:f exec:e include:v load:v assign:v field-separator:v locale:v dump-variables:o "
              "debug:o lint:o pretty-print:o profile:o persist:o sprintf:o random:o bignum:n characters-as-bytes:n "
              "copyright:n gen-pot:n help:n trace:n no-optimize:n non-decimal-data:n optimize:n posix:n "
              "re-interval:n sandbox:n traditional:n lint-old:n use-lc-numeric:n version:n csv:n dump:n "
              "interactive:n usage:n posix_space:n",
     .abbreviations = true, .via_long = 'W', .judge_after_end = true, .text_first = true, .unknown_via = 'i'},
    // mawk: -f, -F, -v and its own -W names, which it takes by any beginning ("-Wi" is
    // interactive); it knows no "--name"
    {.names = {"mawk"}, .kind = "awk", .value = "Fv", .program = "f",
     .longs = "dump:n exec:e help:n interactive:n posix_space:n random:o sprintf:o usage:n version:n",
     .abbreviations = true, .via_long = 'W', .judge_after_end = true, .text_first = true, .unknown_short = 's',
     .unknown_long = 'i', .unknown_via = 'i'},
    // original-awk: -f, -F, -v, -d[level], "-safe" and "-version"; it reads only the letter after
    // the dash and ignores any other option
    {.names = {"original-awk"}, .kind = "awk", .value = "Fv", .rest = "d", .program = "f",
     .longs = "safe:n version:n", .one_dash_longs = true, .judge_after_end = true, .text_first = true,
     .unknown_short = 'i', .unknown_long = 'i'},
    // zip tests its archive with the program after -TT or --unzip-command
    {.names = {"zip"}, .longs = "unzip-command:c", .abbreviations = true, .anywhere = true, .unzip_command = true},
    // exiftool: its options by name, in any case, a "--" before a name excluding a tag; any other
    // word of two or more letters names a tag to read or, with "=", to write. -if and the Filter
    // settings are Perl expressions
    {.names = {"exiftool"},
     .longs = "if#:c api:s tagsfromfile:v alltagsfromfile:v addtagsfromfile:v c:v coordformat:v charset:v "
              "config:v csvdelim:v d:v dateformat:v echo#:v efile#:v ext:v extension:v fileorder#:v "
              "globaltimeshift:v geotag:v i:v ignore:v lang:v listitem:v o:v out:v p:v printformat:v password:v "
              "require:v sep:v separator:v srcfile:v stay_open:v use:v userparam:v w:v textout:v tagout:v "
              "wext:v tagoutext:v wm:v writemode:v x:v exclude:v "
              "j:o json:o csv:o list:n listw:n listf:n listr:n listd:n listx:n listwf:n listg#:n ver:n a:n "
              "duplicates:n args:n argformat:n b:n binary:n decimal:n delete_original:n list_dir:n e:n "
              "composite:n escapehtml:n ec:n escapec:n ex:n escapexml:n ee#:n extractembedded#:n f:n "
              "forceprint:n fixbase#:n fast#:n g#:n groupheadings#:n groupnames#:n h:n htmlformat:n hex:n "
              "htmldump#:n k:n pause:n l:n long:n latin:n m:n ignoreminorerrors:n n:n printconv:n nop:n "
              "overwrite_original:n overwrite_original_in_place:n preserve:n progress#:n q:n quiet:n r:n "
              "recurse:n restore_original:n s#:n short#:n veryshort:n scanforxmp:n sort:n struct:n t:n tab:n "
              "table:n u:n unknown:n unknown2:n v#:n verbose#:n xmlformat:n php:n z:n zip:n execute#:n "
              "common_args:n help:n",
     .one_dash_longs = true, .anywhere = true, .code_settings = "filter filterw", .tags = true},
    // vim: -c and --cmd run Ex commands; -s takes a file of typed keys, but in Ex mode (-e, -E,
    // or the name ex) it is silent mode; -w takes a number or a file; -V a level and a file
    {.names = {"vim", "vi", "nvim", "gvim", "view", "ex", "vimdiff", "rvim", "rview", "evim", "eview", "gview",
               "gvimdiff", "rgvim", "rgview"},
     .kind = "vim", .code = "c", .value = "TuUiwWstSq", .rest = "V", .flags = "veEdyRZmMbl?CNDnrLAHxhX",
     .counted = "w*do*dO*dp*d",
     .longs = "cmd:c not-a-term:n ttyfail:n noplugin:n startuptime:v log:v clean:n help:n version:n",
     .anywhere = true, .ex_letters = "eE", .ex_silent = 's'},
    // emacs: its options by their names with one or two dashes, "--" names also by a beginning;
    // -f calls a named function
    {.names = {"emacs", "emacs-nox", "emacs-gtk", "emacs-lucid", "emacs-pgtk", "xemacs"},
     .longs = "eval:c execute:c funcall:c f:c batch:n chdir:v daemon:o bg-daemon:o fg-daemon:o debug-init:n "
              "display:v d:v module-assertions:n dump-file:v sandbox:o no-build-details:n no-desktop:n "
              "no-init-file:n q:n no-loadup:n nl:n no-site-file:n no-x-resources:n no-site-lisp:n nsl:n "
              "no-splash:n no-window-system:n nw:n quick:n script:v terminal:v t:v user:v u:v directory:v "
              "l:v load:v file:v find-file:v visit:v insert:v kill:n background-color:v bg:v basic-display:n "
              "border-color:v bd:v border-width:v bw:v color:o cursor-color:v cr:v font:v fn:v "
              "foreground-color:v fg:v fullheight:n fh:n fullscreen:n fs:n fullwidth:n fw:n maximized:n mm:n "
              "geometry:v g:v no-bitmap-icon:n nbi:n iconic:n internal-border:v ib:v line-spacing:v lsp:v "
              "mouse-color:v ms:v name:v no-blinking-cursor:n nbc:n reverse-video:n r:n rv:n title:v "
              "vertical-scroll-bars:n vb:n xrm:v parent-id:v help:n version:n",
     .abbreviations = true, .one_dash_longs = true, .anywhere = true},
    // erl: -eval runs an expression, -s, -run and -S call a named function with the words after
    // them, -args_file reads more options from a file, -rsh names a program to start nodes with;
    // the words after -extra are the script's, and are judged all the same
    {.names = {"erl", "werl"},
     .longs = "eval:c s:c run:c args_file:x rsh:x remsh:x man:x extra:n noshell:n noinput:n detached:x "
              "boot:v config:v sname:v name:v setcookie:v cookie:v mode:v pa:v pz:v hidden:n heart:n "
              "nostick:n oldshell:n version:n connect_all:v start_epmd:v shutdown_time:v emu_type:v "
              "emu_flavor:v async_shell_start:n",
     .one_dash_longs = true, .anywhere = true},
    // GIMP: GOption letters and long names; -b runs a batch command
    {.names = {"gimp", "gimp-console"}, .code = "b", .value = "g", .flags = "hvnaidfsc",
     .longs = "batch:c batch-interpreter:v help:n help-all:n help-gtk:n help-gegl:n version:n license:n "
              "verbose:n new-instance:n as-new:n no-interface:n no-data:n no-fonts:n display:v no-splash:n "
              "no-shm:n no-cpu-accel:n session:v gimprc:v system-gimprc:v dump-gimprc:n debug-handlers:n "
              "console-messages:n stack-trace-mode:v pdb-compat-mode:v",
     .anywhere = true},
    // deno: a command first (eval, repl, task, x and the package commands run code or other
    // programs from their words and are refused), then the script; the options of deno run
    {.names = {"deno"}, .value = "L", .flags = "qhVAPRWINESr",
     .longs = "quiet:n log-level:v unstable:n unstable-*:n help:n version:n check:o watch:o hmr:o "
              "watch-exclude:o no-clear-screen:n ext:v env-file:o no-code-cache:n coverage:o use-env-proxy:n "
              "no-check:o import-map:v no-remote:n no-npm:n node-modules-dir:o vendor:o node-modules-linker:v "
              "config:v no-config:n reload:o lock:v no-lock:n frozen-lockfile:o frozen:o cert:v "
              "unsafely-ignore-certificate-errors:o min-dep-age:v inspect:o inspect-brk:o inspect-wait:o "
              "inspect-publish-uid:v cached-only:n location:v v8-flags:o seed:v preload:v require:v "
              "conditions:v allow-scripts:o allow-all:n permission-set:o no-prompt:n allow-read:o "
              "allow-write:o allow-import:o allow-net:o allow-env:o allow-sys:o allow-run:o allow-ffi:o "
              "deny-read:o deny-write:o deny-net:o deny-env:o deny-sys:o deny-run:o deny-ffi:o deny-import:o "
              "ignore-env:o ignore-read:o",
     .commands = "run serve test bench check fmt lint info doc", .script_first = true, .refused_first = "eval"},
};

// Names under which one of several programs may be installed: awk and nawk are whichever of
// gawk, mawk and original-awk the system chose, editor any editor (of these, vim or emacs). The
// first is read closed; for the others an option they ignore or stop at counts as what they do.
struct Alternatives {
  std::string_view name;
  std::array<std::string_view, 3> rows;
  bool all_closed;
};
constexpr Alternatives kAlternatives[] = {
    {"awk", {"gawk", "mawk", "original-awk"}, false},
    {"nawk", {"gawk", "mawk", "original-awk"}, false},
    {"editor", {"vim", "emacs", ""}, true},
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

const Grammar* row_named(std::string_view name) {
  for (const auto& g : kGrammars)
    if (std::find(g.names.begin(), g.names.end(), name) != g.names.end()) return &g;
  return nullptr;
}

// One way a declared program may read its words: its row, whether the reading is closed, and
// whether it starts in Ex mode (vim's name ex).
struct Use {
  const Grammar* g;
  bool closed;
  bool ex_mode;
};

// The rows of a declared program; a name with a build after a dot ("vim.basic", "vim.gtk3",
// "php.default") is read by the part before it.
std::vector<Use> uses_of(std::string_view program) {
  for (std::string_view form : {program, program.substr(0, program.find('.'))}) {
    const std::string name = kind_name(form);
    if (name.empty()) continue;
    for (const auto& alt : kAlternatives) {
      if (alt.name != name) continue;
      std::vector<Use> uses;
      for (std::string_view row : alt.rows)
        if (const Grammar* g = row.empty() ? nullptr : row_named(row))
          uses.push_back({g, alt.all_closed || uses.empty(), false});
      return uses;
    }
    if (const Grammar* g = row_named(name)) return {{g, true, name == "ex"}};
  }
  return {};
}

bool placeholder_word(std::string_view word) {
  const auto& list = addon_placeholders();
  return std::find(list.begin(), list.end(), word) != list.end();
}

// A word the program reads as one or more options ("-" alone and placeholders are operands).
bool option_word(std::string_view word) { return word.size() >= 2 && word[0] == '-' && !placeholder_word(word); }

bool has(std::string_view set, char c) { return c != 0 && set.find(c) != std::string_view::npos; }

bool listed(std::string_view items, std::string_view word) {
  for (std::size_t at = 0; at < items.size();) {
    const std::size_t end = std::min(items.find(' ', at), items.size());
    if (items.substr(at, end - at) == word) return true;
    at = end + 1;
  }
  return false;
}

// The kind of a long option's name (lower case, without dashes or value); 0 when the row does not
// know it. A beginning of several names takes the strongest of their kinds.
char long_kind(const Grammar& g, std::string_view name, bool allow_beginnings) {
  if (name.empty()) return 0;
  auto rank = [](char k) { return k == 0 ? -1 : static_cast<int>(std::string_view("nosvefxc").find(k)); };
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
  if (exact == 0 && begun == 0 && g.negations && name.starts_with("no-") && long_kind(g, name.substr(3), false) == 'n')
    return 'n';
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
    auto fits = [kind](char c) {
      return kind == 'a' || (kind == 'o' && c >= '0' && c <= '7') || (kind == 'd' && c >= '0' && c <= '9');
    };
    std::size_t n = 0;
    while (n < limit && n < after.size() && fits(after[n])) ++n;
    return n;
  }
  return std::string_view::npos;
}

// A module perl loads by name: "Name" or "Name::Sub", "-" before it for "no", and after "=" the
// words of its import list, which perl reads as text. Anything else after the name is perl code.
bool module_spec(std::string_view s) {
  if (s.starts_with('-')) s.remove_prefix(1);
  const std::string_view name = s.substr(0, s.find('='));
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = std::min(name.find("::", at), name.size());
    const std::string_view part = name.substr(at, end - at);
    if (part.empty() || !((text::ascii_alnum(part.front()) && !(part.front() >= '0' && part.front() <= '9')) || part.front() == '_') ||
        !std::all_of(part.begin(), part.end(), [](char c) { return text::ascii_alnum(c) || c == '_'; }))
      return false;
    if (end == name.size()) return true;
    at = end + 2;
  }
}

// Reads the words as a row's program reads them and notes the first one that is code, or that
// the row does not know when the reading is closed.
class Reading {
 public:
  Reading(const Grammar& g, const std::vector<std::string>& args, bool closed, bool ex_mode, bool probe = false)
      : g_(g), args_(args), n_(args.size()), closed_(closed), ex_mode_(ex_mode), probe_(probe) {}

  std::optional<std::size_t> first() {
    if (!g_.refused_first.empty()) {
      const auto bare = std::find_if(args_.begin(), args_.end(), [](const std::string& a) { return !option_word(a); });
      if (bare != args_.end() && bare + 1 != args_.end() && listed(g_.refused_first, text::ascii_lower(*bare)))
        refuse_code(static_cast<std::size_t>(bare - args_.begin()));
    }
    for (std::size_t i = 0; i < n_ && !stopped_; ++i) word(i);
    if (!probe_ && g_.text_first && !program_given_ && first_operand_) refuse(*first_operand_);
    return found_;
  }
  bool code_found() const { return code_found_; }

 private:
  void refuse(std::size_t i) {
    if (!found_ || i < *found_) found_ = i;
  }
  void refuse_code(std::size_t i) {
    code_found_ = true;
    refuse(i);
  }
  // An option the row does not know: refused, unless the reading is open and the program is
  // known to ignore it or to stop there.
  void unknown(std::size_t i, char what) {
    if (closed_ || what == 0) return refuse(i);
    if (what == 's') stopped_ = true;
  }
  // Whether a word, read as options of the row, names an option that runs code: for a word that
  // is the value of the option before it, which a program may read as an option all the same.
  bool names_code(std::string_view word) const {
    if (!option_word(word)) return false;
    const std::vector<std::string> one = {std::string(word)};
    Reading probe(g_, one, false, ex_mode_, true);
    probe.first();
    return probe.code_found();
  }
  // The word after an option that takes it: consumed whatever it is, judged as options too.
  void take(std::size_t& i) {
    if (i + 1 >= n_) return;
    ++i;
    if (names_code(args_[i])) refuse_code(i);
  }

  void word(std::size_t& i) {
    const std::string_view w = args_[i];
    if (!ended_ && w == "--") {
      ended_ = true;
      return;
    }
    if (ended_) {
      if (g_.judge_after_end && names_code(w)) refuse_code(i);
      return;
    }
    // After an operand that is not the script, an interpreter reads no more options; the words
    // up to the script are still read as options (an option the row does not know taking the
    // next word), as a program might yet read them, and judged for code only.
    if (loose_ && !option_word(w)) {
      if (w == "{script}") ended_ = true;
      return;
    }
    if (!option_word(w)) return operand(i);
    if (w[1] == '-') {
      const char k = long_kind(g_, long_name(g_, w.substr(2)), g_.abbreviations);
      if (k == 0 && g_.tags) return;  // "--TAG" leaves a tag out
      if (k == 0 && loose_) {
        if (w.find('=') == std::string_view::npos) take(i);
        return;
      }
      if (k == 0) return unknown(i, g_.unknown_long);
      return long_option(k, w.find('=') != std::string_view::npos, i);
    }
    if (g_.one_dash_longs) {
      if (const char k = long_kind(g_, long_name(g_, w.substr(1)), false); k != 0)
        return long_option(k, w.find('=') != std::string_view::npos, i);
      if (g_.tags && w.size() > 2) return;  // a tag to read, or with "=" to write
    }
    short_run(i);
  }

  void operand(std::size_t i) {
    const std::string_view w = args_[i];
    if (!first_operand_) first_operand_ = i;
    if (!g_.commands.empty()) {
      if (!command_seen_) {
        command_seen_ = true;
        if (g_.script_first && w == "{script}") {
          ended_ = true;
        } else if (!listed(g_.commands, w)) {
          refuse_code(i);
        }
        return;
      }
      if (w != "{script}") refuse_code(i);  // the command runs the add-on's own script
      ended_ = true;
      return;
    }
    if (g_.anywhere) return;
    if (g_.text_first || w == "{script}") {
      ended_ = true;
      return;
    }
    loose_ = true;
  }

  // A long option of kind k named by the word at i; its value is attached after "=" or is the
  // next word.
  void long_option(char k, bool attached, std::size_t& i) {
    switch (k) {
      case 'c':  // also as the last word: the program may read a value from elsewhere
        program_given_ = true;
        refuse_code(i);
        if (!attached) take(i);
        break;
      case 'x':
        if (!loose_) refuse(i);
        break;
      case 'f':
      case 'e':
        program_given_ = true;
        if (attached) {
          refuse(i);
        } else if (i + 1 < n_) {
          if (!placeholder_word(args_[i + 1])) refuse(i + 1);
          take(i);
        }
        ended_ = ended_ || k == 'e';
        break;
      case 's': {
        std::string_view setting;
        if (attached) {
          setting = args_[i];
          setting.remove_prefix(setting.find('=') + 1);
        } else if (i + 1 < n_) {
          setting = args_[i + 1];
        }
        // A probe does not see the setting: the word may be another option's value.
        if (probe_ || listed(g_.code_settings, text::ascii_lower(setting.substr(0, setting.find('=')))))
          refuse_code(i);
        if (!attached) take(i);
        break;
      }
      case 'n':
        if (attached && !loose_) refuse(i);
        break;
      case 'o':
        break;
      default:  // 'v'
        if (!attached) take(i);
    }
  }

  void short_run(std::size_t& i) {
    const std::string w = args_[i];
    const std::size_t word_at = i;
    for (std::size_t k = 1; k < w.size(); ++k) {
      const char c = w[k];
      const bool last = k + 1 == w.size();
      if (has(g_.code, c)) {
        program_given_ = true;
        if (probe_ || !g_.bare_code_last || !last || i + 1 < n_ || w.size() > 2) refuse_code(word_at);
        if (last) take(i);
        return;
      }
      if (has(g_.program, c) || has(g_.program_end, c)) {
        program_given_ = true;
        if (!last) {
          refuse(word_at);
        } else if (i + 1 < n_) {
          if (!placeholder_word(args_[i + 1])) refuse(i + 1);
          take(i);
        }
        ended_ = has(g_.program_end, c);
        return;
      }
      if (has(g_.modules, c)) {
        if (!module_spec(std::string_view(w).substr(k + 1))) refuse_code(word_at);
        return;
      }
      if (c == g_.debugger) {
        // "-d", "-dt", then "=Module" (after "=" the same as -M); else the run goes on
        std::string_view after = std::string_view(w).substr(k + 1);
        const bool threads = after.starts_with('t') && (after.size() == 1 || after[1] == '=');
        if (threads) after.remove_prefix(1), ++k;
        if (after.starts_with('=')) {
          if (!module_spec(after.substr(1))) refuse_code(word_at);
          return;
        }
        continue;
      }
      if (c == g_.ex_silent && ex_mode_) continue;
      if (has(g_.ex_letters, c)) ex_mode_ = true;
      if (const std::size_t taken = counted_take(g_, c, std::string_view(w).substr(k + 1));
          taken != std::string_view::npos && (taken > 0 || !has(g_.value, c))) {
        k += taken;
        continue;
      }
      if (has(g_.value, c)) {
        if (last) take(i);
        return;
      }
      if (has(g_.rest, c)) return;
      if (c == g_.via_long) {
        // "-Wname[=value]", or "-W" and the name in the next word.
        std::size_t at = i;
        std::string_view spec = std::string_view(w).substr(k + 1);
        if (spec.empty()) {
          if (i + 1 >= n_) return;
          at = ++i;
          spec = args_[i];
          if (names_code(spec)) refuse_code(at);
        }
        const char kind = long_kind(g_, long_name(g_, spec), g_.abbreviations);
        if (kind == 0) return unknown(word_at, g_.unknown_via);
        long_option(kind, spec.find('=') != std::string_view::npos, at);
        i = std::max(i, at);
        return;
      }
      if (has(g_.flags, c)) continue;
      if (loose_) {
        if (last) take(i);
        continue;
      }
      return unknown(word_at, g_.unknown_short);
    }
  }

  const Grammar& g_;
  const std::vector<std::string>& args_;
  const std::size_t n_;
  const bool closed_;
  bool ex_mode_;
  const bool probe_;
  std::optional<std::size_t> found_;
  bool code_found_ = false;
  bool stopped_ = false;
  bool ended_ = false;
  bool loose_ = false;
  bool program_given_ = false;
  bool command_seen_ = false;
  std::optional<std::size_t> first_operand_;
};

// The first argument the row's program reads as code given on its command line (or, read
// closed, as anything the row does not know); zip is judged only for its unzip command.
std::optional<std::size_t> first_code_word(const Use& use, const std::vector<std::string>& args) {
  const Grammar& g = *use.g;
  if (g.unzip_command) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string_view w = args[i];
      if (!option_word(w)) continue;
      if (w[1] == '-' ? long_kind(g, long_name(g, w.substr(2)), true) == 'c'
                      : w.substr(0, w.find('=')).find("TT") != std::string_view::npos)
        return i;
    }
    return std::nullopt;
  }
  return Reading(g, args, use.closed, use.ex_mode).first();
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
  const std::optional<std::size_t> code_at = code_argument(d.programs, d.args);
  for (std::size_t i = 0; i < d.args.size(); ++i) {
    const std::string& a = d.args[i];
    if ((!placeholder_word(a) && !plain_word_ok(a)) || code_at == i)
      return err("invalid: the argument " + quoted_text(a) + " is not a placeholder or a plain word");
  }
  if (std::find(d.args.begin(), d.args.end(), "{script}") == d.args.end())
    return err("invalid: the arguments must pass {script}");
  return d;
}

std::optional<std::size_t> code_argument(const std::vector<std::string>& programs, const std::vector<std::string>& args) {
  std::optional<std::size_t> first;
  for (const auto& program : programs)
    for (const Use& use : uses_of(program))
      if (auto at = first_code_word(use, args); at && (!first || *at < *first)) first = at;
  return first;
}

std::string program_kind(std::string_view program) {
  const auto uses = uses_of(program);
  if (uses.empty()) return {};
  const Grammar& g = *uses.front().g;
  return std::string(g.kind.empty() ? g.names.front() : g.kind);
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
