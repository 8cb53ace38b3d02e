#include "engines/addon_rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/text.h"
#include "engines/addon_everyday_cases.h"
#include "engines/addon_rule_before.h"
#include "engines/engines_conf.h"
#include "support/percent_encode.h"
#include "support/scratch_dir.h"

namespace vt::engines {
namespace {

namespace fs = std::filesystem;
using shell::Call;
using shell::Json;
using vt::testing::ScratchDir;

Call addon_call(const std::string& json) {
  Call c;
  c.command = "vt_engine_addon_find";
  c.raw = true;
  c.headers["x-vt-engine"] = vt::testing::percent_encode_all(json);
  return c;
}

std::string checked(const Json& value) {
  auto d = check_addon_declaration(value);
  return d ? "ok" : d.error();
}

Json decl(Json programs, std::string script, Json args) {
  return Json{{"addon", "ab"}, {"programs", std::move(programs)}, {"script", std::move(script)}, {"args", std::move(args)}};
}

TEST(AddonDeclaration, ChecksInOrderWithExactTexts) {
  const Json s = Json::array({"{script}"});
  const Json one = Json::array({"mytool"});
  Json seventeen = Json::array();
  for (int i = 0; i < 16; ++i) seventeen.push_back("w");
  seventeen.push_back("{script}");
  Json wrong_types = decl(Json::array({"mytool", 7}), "engine/run.txt", Json::array({"{script}", true}));
  Json id_number = decl(one, "engine/run.txt", s);
  id_number["addon"] = 12;
  struct Case {
    const char* what;
    Json value;
    std::string answer;
  };
  const std::string not_plain = "invalid: the program names are not plain names";
  const std::string bad_script = "invalid: the script must be a file under engine/ in the add-on";
  const Case cases[] = {
      {"the plain one", decl(one, "engine/run.txt", s), "ok"},
      {"items of other types dropped", wrong_types, "ok"},
      {"not an object", Json::array({1}), "invalid: the add-on's id is not an id"},
      {"id of the wrong type", id_number, "invalid: the add-on's id is not an id"},
      {"five programs", decl(Json::array({"a", "b", "c", "d", "e"}), "engine/run.txt", s), not_plain},
      {"no programs", decl(Json::array(), "engine/run.txt", s), not_plain},
      {"a program with a slash", decl(Json::array({"bin/x"}), "engine/run.txt", s), not_plain},
      {"CMD", decl(Json::array({"mytool", "CMD"}), "engine/run.txt", s),
       "denied_program: CMD is a program an add-on may not run"},
      {"Bash", decl(Json::array({"Bash"}), "engine/run.txt", s),
       "denied_program: Bash is a program an add-on may not run"},
      {"PowerShell", decl(Json::array({"PowerShell"}), "engine/run.txt", s),
       "denied_program: PowerShell is a program an add-on may not run"},
      {"xdg-open", decl(Json::array({"xdg-open"}), "engine/run.txt", s),
       "denied_program: xdg-open is a program an add-on may not run"},
      {"pkexec", decl(Json::array({"pkexec"}), "engine/run.txt", s),
       "denied_program: pkexec is a program an add-on may not run"},
      {"systemd-run", decl(Json::array({"systemd-run"}), "engine/run.txt", s),
       "denied_program: systemd-run is a program an add-on may not run"},
      {"a name is checked before any denial", decl(Json::array({"sh", "a b"}), "engine/run.txt", s), not_plain},
      {"engine/", decl(one, "engine/", s), bad_script},
      {"Engine/a", decl(one, "Engine/a", s), bad_script},
      {"four slashes", decl(one, "engine/a/b/c/d", s), bad_script},
      {"climbing", decl(one, "engine/../x", s), bad_script},
      {"three slashes", decl(one, "engine/a/b/c", s), "ok"},
      {"seventeen arguments", decl(one, "engine/run.txt", seventeen), "invalid: too many arguments"},
      {"-c first", decl(one, "engine/run.txt", Json::array({"-c", "{script}"})),
       "invalid: the argument \"-c\" is not a placeholder or a plain word"},
      {"{SCRIPT}", decl(one, "engine/run.txt", Json::array({"{SCRIPT}"})),
       "invalid: the argument \"{SCRIPT}\" is not a placeholder or a plain word"},
      {"quote, backslash and controls escaped", decl(one, "engine/run.txt", Json::array({"a\"b\\c\td\re\n"})),
       "invalid: the argument \"a\\\"b\\\\c\\td\\re\\n\" is not a placeholder or a plain word"},
      {"{job} alone", decl(one, "engine/run.txt", Json::array({"{job}"})),
       "invalid: the arguments must pass {script}"},
  };
  for (const auto& c : cases) EXPECT_EQ(checked(c.value), c.answer) << c.what;
}

// Each of these is, or is a form of, a shell or a program that runs a command line it is given.
TEST(AddonDeclaration, LaunchersAreDeniedProgramsButTheirNamesAsValuesAreWords) {
  struct Case {
    std::vector<std::string> programs;
    std::vector<std::string> args;
    std::string denied;  // the name the answer gives
  };
  const Case cases[] = {
      {{"nice"}, {"bash", "{script}"}, "nice"},
      {{"timeout"}, {"5", "{script}"}, "timeout"},
      {{"stdbuf"}, {"-oL", "{script}"}, "stdbuf"},
      {{"unshare"}, {"{script}"}, "unshare"},
      {{"setpriv"}, {"{script}"}, "setpriv"},
      {{"ssh-agent"}, {"{script}"}, "ssh-agent"},
      {{"make"}, {"-f", "{script}"}, "make"},
      {{"tar"}, {"xf", "{script}", "--to-command=sh"}, "tar"},
      {{"bsdtar"}, {"--use-compress-program", "x", "{script}"}, "bsdtar"},
      {{"gdb"}, {"--init-command", "{script}"}, "gdb"},
      {{"rbash"}, {"{script}"}, "rbash"},
      {{"flock"}, {"x", "{script}"}, "flock"},
      {{"ionice"}, {"{script}"}, "ionice"},
      {{"chrt"}, {"{script}"}, "chrt"},
      {{"taskset"}, {"{script}"}, "taskset"},
      {{"nsenter"}, {"{script}"}, "nsenter"},
      {{"time"}, {"{script}"}, "time"},
      {{"strace"}, {"{script}"}, "strace"},
      {{"valgrind"}, {"{script}"}, "valgrind"},
      {{"dbus-run-session"}, {"{script}"}, "dbus-run-session"},
      {{"xvfb-run"}, {"{script}"}, "xvfb-run"},
      {{"script"}, {"{script}"}, "script"},
      {{"watch"}, {"{script}"}, "watch"},
      {{"mytool", "Nice"}, {"{script}"}, "Nice"},
      {{"zsh5"}, {"{script}"}, "zsh5"},
      {{"bash-static"}, {"{script}"}, "bash-static"},
      {{"ksh93"}, {"{script}"}, "ksh93"},
      {{"mytool"}, {"xargs", "{script}"}, ""},
      // run a package, a task or a command named in their words, or code in a running program
      {{"npx"}, {"--call=id", "--userconfig", "{script}"}, "npx"},
      {{"npm"}, {"exec", "--call", "id", "{script}"}, "npm"},
      {{"pnpm"}, {"dlx", "cowsay", "{script}"}, "pnpm"},
      {{"yarn"}, {"dlx", "cowsay", "{script}"}, "yarn"},
      {{"corepack"}, {"npm", "{script}"}, "corepack"},
      {{"bunx"}, {"cowsay", "{script}"}, "bunx"},
      {{"pipx"}, {"run", "cowsay", "{script}"}, "pipx"},
      {{"uv"}, {"run", "{script}"}, "uv"},
      {{"uvx"}, {"cowsay", "{script}"}, "uvx"},
      {{"poetry"}, {"run", "{script}"}, "poetry"},
      {{"rake"}, {"-f", "{script}", "--execute=x"}, "rake"},
      {{"bundle"}, {"exec", "{script}"}, "bundle"},
      {{"pdb3"}, {"--comm=interact", "{script}"}, "pdb3"},
      {{"pdb3.11"}, {"{script}"}, "pdb3.11"},
      {{"emacsclient"}, {"-ne", "x", "{script}"}, "emacsclient"},
      {{"emacsclient.emacs"}, {"{script}"}, "emacsclient.emacs"},
      {{"bsd-csh"}, {"-fc", "x", "{script}"}, "bsd-csh"},
      {{"run_erl"}, {"{script}"}, "run_erl"},
      {{"erl_call"}, {"{script}"}, "erl_call"},
      {{"sensible-editor"}, {"{script}"}, "sensible-editor"},
      {{"cargo"}, {"run", "{script}"}, "cargo"},
      {{"go"}, {"run", "{script}"}, "go"},
      {{"phpdbg8.2"}, {"{script}"}, "phpdbg8.2"},
      {{"rdbg"}, {"{script}"}, "rdbg"},
  };
  for (const auto& c : cases) {
    Json programs = Json::array(), args = Json::array();
    for (const auto& p : c.programs) programs.push_back(p);
    for (const auto& a : c.args) args.push_back(a);
    const std::string want = c.denied.empty() ? "ok" : "denied_program: " + c.denied + " is a program an add-on may not run";
    EXPECT_EQ(checked(decl(programs, "engine/run.txt", args)), want) << c.programs.back() << " " << args.dump();
  }
  // A program that runs none of its words passes a denied program's name as a value like any
  // other word ("--sort=time", "-dBATCH", "--channel rc").
  const Json fine[] = {
      Json::array({"bash", "{script}", "Setsid", "nohup"}),
      Json::array({"--to-command=sh", "--checkpoint-action=exec=dash", "mode=nice", "{script}"}),
      Json::array({"-Ysh", "-Lbash", "-qvzsh5", "-Dvar=sh", "--pager=pkexec", "{script}"}),
      Json::array({"-dBATCH", "--time=5", "--shell-quality=high", "bashful", "{script}"}),
  };
  for (const auto& args : fine) EXPECT_EQ(checked(decl(Json::array({"mytool"}), "engine/run.txt", args)), "ok") << args.dump();
}

// zip tests its archive with the program after -TT or --unzip-command: every spelling zip
// takes is refused for zip, in a run of letters, with the value attached, or abbreviated.
TEST(AddonDeclaration, ZipsUnzipCommandIsRefusedInEverySpelling) {
  const std::vector<std::string> refused[] = {
      {"-0", "-T", "-TTsh", "o.zip", "{script}"},
      {"-0", "-T", "-TT", "sh", "o.zip", "{script}"},
      {"-0", "-T", "--unzip-command=sh", "o.zip", "{script}"},
      {"-0", "-T", "--unzip-command", "sh", "o.zip", "{script}"},
      {"-0", "-T", "-TT=sh", "o.zip", "{script}"},
      {"-0", "-qTTmytool", "o.zip", "{script}"},
      {"-j", "-T", "--unzip-comm", "python3", "o.zip", "{script}"},
      {"-j", "-T", "--unzip-c=python3", "o.zip", "{script}"},
      {"-j", "-T", "--unzip", "python3", "o.zip", "{script}"},
      {"-j", "-T", "--UNZIP-COMMAND=python3", "o.zip", "{script}"},
      {"{script}", "o.zip", "-T", "-TTpython3"},  // zip reads options after its files too
  };
  for (const auto& args : refused) {
    Json list = Json::array();
    for (const auto& a : args) list.push_back(a);
    const std::string quoted = [&] {
      for (const auto& a : args)
        if (a.find("TT") != std::string::npos || text::ascii_lower(a).starts_with("--unz")) return a;
      return std::string();
    }();
    EXPECT_EQ(checked(decl(Json::array({"zip"}), "engine/run.txt", list)),
              "invalid: the argument \"" + quoted + "\" is not a placeholder or a plain word")
        << list.dump();
    // The same words are another program's own.
    EXPECT_EQ(checked(decl(Json::array({"mytool"}), "engine/run.txt", list)), "ok") << list.dump();
  }
}

// The further spellings of code options count for the programs that read them that way, and
// for an interpreter only before its script.
TEST(AddonDeclaration, CodeOptionsAreJudgedForTheDeclaredProgram) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string refused;  // the argument the answer quotes; empty when the declaration passes
  };
  const Case cases[] = {
      {"sed", {"-n", "-ee", "{script}"}, "-ee"},
      {"sed", {"-nee", "{script}"}, "-nee"},
      {"sed", {"-2e", "{script}"}, "-2e"},
      {"sed", {"-ni.bak", "-f", "{script}"}, ""},  // -i's suffix, no expression
      {"sed", {"-ni.bak", "{script}"}, "{script}"},  // without -f, the first operand is sed's script
      {"sed", {"{out}", "-f", "{script}"}, ""},     // -f after the files: {out} is an input
      {"sed", {"-f", "prog.sed", "{script}"}, "prog.sed"},  // only the add-on's own script
      {"sed", {"-s", "--file", "{script}", "-l", "5"}, ""},
      {"sed", {"--sandbox", "-n", "1eid"}, "1eid"},
      {"gsed", {"--ex", "p", "{script}"}, "--ex"},
      {"python3", {"-mhttp.server", "{script}"}, "-mhttp.server"},
      {"python3", {"-Ic", "{script}"}, "-Ic"},
      {"python3", {"-Wc", "-Xm", "{script}"}, ""},  // the values of -W and -X
      {"python3", {"{script}", "-mc", "-ce"}, ""},  // the script's own
      {"pypy3", {"-OBc", "x", "{script}"}, "-OBc"},
      {"perl", {"-pe", "{script}"}, "-pe"},
      {"perl", {"-l0e", "{script}"}, "-l0e"},
      {"perl", {"-Mstrict", "-MPOSIX=floor", "-pie", "{script}"}, ""},  // modules; -i with the suffix "e"
      {"ruby", {"-Eutf-8", "-rjson", "{script}"}, ""},
      {"nodejs", {"-pe", "{script}"}, "-pe"},
      {"node", {"--ev", "{script}"}, "--ev"},  // node takes no abbreviations: no option of node
      {"php", {"-B", "x", "{script}"}, "-B"},
      {"php", {"-Bx", "{script}"}, "-Bx"},
      {"php", {"--process-c=x", "{script}"}, "--process-c=x"},
      {"luajit", {"-ex", "{script}"}, "-ex"},
      {"julia", {"-Ex", "{script}"}, "-Ex"},
      {"octave", {"--eva=x", "{script}"}, "--eva=x"},
      {"awk", {"-be", "x", "{script}"}, "-be"},
      {"mawk", {"-f", "{script}", "-ve=1"}, ""},
      {"gawk", {"-W", "exec", "{script}", "{out}"}, ""},
      {"gawk", {"-f", "{script}", "{out}", "-be", "x"}, "-be"},  // judged after the files too
      {"gawk", {"-vx=1", "-Wsandbox", "-f", "{script}"}, ""},
      {"gawk", {"--include", "inplace", "-f", "{script}", "{out}"}, ""},
      {"awk", {"-v", "{script}", "-f", "{script}"}, ""},
      {"mawk", {"-W", "exec", "{script}"}, ""},  // mawk's -W exec is -f
      // awk may be original-awk, which ignores -W and reads "exec" as its program
      {"awk", {"-W", "exec", "{script}"}, "exec"},
      {"awk", {"--profile", "-f", "{script}"}, ""},
      // a value is taken whatever it is, and the reading goes on after it
      {"python3", {"--check-hash-based-pycs", "{script}", "-Ic", "x"}, "-Ic"},
      {"python3", {"-W", "-Bc", "{script}"}, "-Bc"},  // a value that reads as options is judged as such
      {"perl", {"-0x1F", "-l", "{script}"}, ""},
      {"perl", {"-d", "-Mstrict", "{script}", "-ne"}, ""},
      {"ruby", {"-r", "{script}", "-ne", "x"}, "-ne"},
      {"ruby", {"--disable", "{script}", "-ne", "x"}, "-ne"},
      {"ruby", {"-W:no-deprecated", "{script}"}, "-W:no-deprecated"},  // not a plain word
      {"ruby", {"-Ke", "{script}"}, ""},  // -K takes the "e"
      {"ruby", {"-W0", "-0777", "-Ku", "{script}", "-ne"}, ""},
      {"node", {"--stack-size", "{script}", "-pe", "x"}, "-pe"},  // a V8 option's value
      {"node", {"--no-warnings", "{script}", "-pe", "x"}, ""},
      {"node", {"--inspect", "{script}", "-pe", "x"}, ""},  // its value only after "="
      {"php", {"-f", "{script}", "-r"}, ""},  // "-r" with nothing to run
      {"php", {"-f", "{script}", "-nr", "x"}, "-nr"},
      {"php", {"-f", "{script}", "-R"}, ""},
      {"php", {"--file", "{script}", "--run", "x"}, "--run"},
      {"php", {"-F", "{script}", "-B", "x"}, "-B"},
      {"jruby", {"-J-Xmx2g", "-Xjit.threshold=0", "{script}"}, ""},
      {"truffleruby", {"-Xe", "{script}"}, "-Xe"},  // ruby's -X (a folder) is read as before
      {"lua", {"-l", "{script}", "-ex"}, "-ex"},
      {"luajit", {"-b", "{script}", "-ex"}, ""},  // -b saves byte code, its words its own
      {"octave-cli", {"--eval", "x", "{script}"}, "--eval"},
      {"octave", {"--pa", "{script}", "--ev", "x"}, "--ev"},
      // an option after the script of an interpreter is the script's own
      {"ruby", {"-Ilib", "{script}", "-r", "{out}", "-ne", "x"}, ""},
      {"node", {"{script}", "--title", "{out}", "-pe", "x"}, ""},
      {"deno", {"--quiet", "eval", "x", "{script}"}, "eval"},
      {"deno", {"-q", "run", "{script}", "eval", "x"}, ""},
      {"python3", {"{job}", "-Bc", "x", "{script}"}, "-Bc"},  // read on up to the script
      {"perl", {"main", "-ne", "x", "{script}"}, "-ne"},
      // other programs read their letters their own way
      {"mytool", {"-ee", "-nee", "-mhttp.server", "-pe", "--ev", "--unzip-comm", "-Bc", "-TT", "{script}"}, ""},
  };
  for (const auto& c : cases) {
    Json args = Json::array();
    for (const auto& a : c.args) args.push_back(a);
    const std::string want =
        c.refused.empty() ? "ok" : "invalid: the argument \"" + c.refused + "\" is not a placeholder or a plain word";
    EXPECT_EQ(checked(decl(Json::array({c.program}), "engine/run.txt", args)), want) << c.program << " " << args.dump();
  }
}

// A listed program is read as its kind with a version, an ABI mark, a debug build or a target
// in its name; other names are not.
TEST(AddonDeclaration, ProgramNamesAreReadWithTheirSuffixes) {
  struct Case {
    const char* name;
    const char* kind;
  };
  const Case cases[] = {
      {"python3", "python"}, {"python3.11", "python"}, {"python3-dbg", "python"}, {"python3.11-dbg", "python"},
      {"python3.11d", "python"}, {"python3.13t", "python"}, {"x86_64-linux-gnu-python3.11", "python"},
      {"perl5.36-x86_64-linux-gnu", "perl"}, {"perl5.36.0", "perl"}, {"Perl", "perl"},
      {"perl5.36-arm-linux-gnueabihf", "perl"}, {"ruby3.1", "ruby"}, {"php8.2", "php"}, {"php-cgi8.2", "php"},
      {"lua5.4", "lua"}, {"nodejs", "node"}, {"gimp-console-2.10", "gimp"}, {"gawk", "awk"}, {"vim.basic", "vim"},
      {"mawk", "awk"}, {"original-awk", "awk"}, {"nawk", "awk"}, {"awk", "awk"}, {"editor", "vim"}, {"rview", "vim"},
      {"view", "vim"}, {"ex", "vim"}, {"emacs-pgtk", "emacs"}, {"emacs-nox", "emacs"}, {"luajit", "lua"}, {"bun", "bun"},
      {"php.default", "php"}, {"deno", "deno"},
      {"mytool", ""}, {"perlite", ""}, {"ed", ""}, {"sedona", ""}, {"pythonista", ""}, {"x86_64-linux-gnu-gcc", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(program_kind(c.name), c.kind) << c.name;
}

TEST(AddonDeclaration, EverydayArgumentsPassAndCodeOnTheCommandLineIsRefused) {
  for (const auto& c : vt::testing::addon_args_cases()) {
    Json programs = Json::array(), args = Json::array();
    for (const auto& p : c.programs) programs.push_back(p);
    for (const auto& a : c.args) args.push_back(a);
    const std::string want =
        c.refused.empty() ? "ok" : "invalid: the argument \"" + c.refused + "\" is not a placeholder or a plain word";
    EXPECT_EQ(checked(decl(programs, "engine/run.txt", args)), want) << programs.dump() << " " << args.dump();
  }
}

// A corpus written from each listed program's manual, both ways (tests/engines/addon_corpus.txt),
// and the differential against the rule before every row was closed: nothing it refused passes,
// and each declaration it passed that is refused now says why.
TEST(AddonDeclaration, ManualCorpusHoldsAndNothingTheEarlierRuleRefusedPasses) {
  struct Line {
    int number;
    char kind;  // 'e' everyday, 'c' code
    std::vector<std::string> programs, args;
    bool passes;
    std::string reason;
  };
  std::vector<Line> lines;
  std::ifstream file(fs::path(VT_ENGINES_TEST_DIR) / "addon_corpus.txt");
  ASSERT_TRUE(file);
  int number = 0;
  for (std::string text; std::getline(file, text);) {
    ++number;
    if (text.empty() || text.front() == '#') continue;
    Line line{.number = number, .kind = text.front(), .programs = {}, .args = {}, .passes = text.front() == 'e',
              .reason = {}};
    if (const auto hash = text.find(" # "); hash != std::string::npos) {
      line.reason = text.substr(hash + 3);
      text.erase(hash);
    }
    if (const auto arrow = text.find(" => "); arrow != std::string::npos) {
      line.passes = text.substr(arrow + 4) == "ok";
      text.erase(arrow);
    }
    std::istringstream words(text.substr(1));
    std::string program;
    words >> program;
    line.programs = {program};
    for (std::string w; words >> w;) line.args.push_back(w);
    ASSERT_TRUE((line.kind == 'e' || line.kind == 'c') && !program.empty()) << "line " << number;
    lines.push_back(std::move(line));
  }
  // The shared table's rows are judged against the earlier rule too; these everyday ones it
  // refused, each for a word it misread.
  const std::map<std::string, std::string> passes_now = {
      {"perl -d=Trace {script}", "-d= names a debugger module, as -d:Trace does"},
      {"perl -dt=Trace=all -w {script}", "-dt= names a debugger module and its import list"},
      {"mawk -Wi -f {script} {out}", "mawk's -Wi is interactive, not gawk's include"},
      {"mawk -W i -f {script} {out}", "mawk's -W i is interactive, not gawk's include"},
      {"original-awk -safe -f {script}", "original-awk reads -safe as one option"},
      {"node --harmony {script} -e2e", "a V8 switch takes no value, so the script is the script"},
      {"node --trace-gc {script} -e2e", "a V8 switch takes no value, so the script is the script"},
      {"node --single-threaded {script} -e2e", "a V8 switch takes no value, so the script is the script"},
      {"ruby --mjit {script} -ne", "ruby's JIT switch takes no value"},
  };
  for (const auto& c : vt::testing::addon_args_cases()) {
    std::string row = c.programs.front();
    for (const auto& a : c.args) row += " " + a;
    const auto known = passes_now.find(row);
    lines.push_back({.number = 0, .kind = c.refused.empty() ? 'e' : 'c', .programs = c.programs, .args = c.args,
                     .passes = c.refused.empty(),
                     .reason = known == passes_now.end() ? std::string() : "passes now: " + known->second});
  }
  for (const auto& l : lines) {
    Json programs = Json::array(), args = Json::array();
    for (const auto& p : l.programs) programs.push_back(p);
    for (const auto& a : l.args) args.push_back(a);
    const std::string what = "line " + std::to_string(l.number) + ": " + programs.dump() + " " + args.dump();
    const bool passes = checked(decl(programs, "engine/run.txt", args)) == "ok";
    EXPECT_EQ(passes, l.passes) << what;
    const bool passed_before = vt::testing::before::verdict(l.programs, l.args) == "ok";
    // Only the everyday spellings the earlier rule misread pass now; an everyday declaration it
    // passed is refused now only for a reason given.
    if (!passed_before && passes) {
      EXPECT_TRUE(l.reason.starts_with("passes now: ")) << "the earlier rule refused it: " << what;
    } else if (passed_before && !passes && l.kind == 'e') {
      EXPECT_FALSE(l.reason.empty()) << "refused now, passed before, no reason: " << what;
    }
  }
}

TEST(AddonDeclaration, HeaderThatIsMissingOrNotJsonIsAMissingJob) {
  Call missing = addon_call("{}");
  missing.headers.clear();
  Call not_json = addon_call("{nope");
  Call bad_escape = addon_call("{}");
  bad_escape.headers["x-vt-engine"] = "%7B%zz";
  for (const Call* c : {&missing, &not_json, &bad_escape}) {
    auto r = read_addon_header(*c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid: missing job");
  }
  EXPECT_TRUE(read_addon_header(addon_call("7")));  // any JSON value; the check refuses it later
}

TEST(AddonDeclaration, PlainWords) {
  struct Case {
    std::string word;
    bool ok;
  };
  const Case cases[] = {
      {"--quality=high", true}, {"-v", true}, {"render", true}, {"x.y", true}, {"0", true},
      {"---v", false}, {"--", false}, {"-", false}, {"", false}, {"-c", false}, {"-C=1", false},
      {"--eval=x", false}, {"--EXEC", false}, {"-EncodedCommand", false}, {"a b", false}, {"a/b", false},
      {"-.x", false}, {"a;b", false}, {std::string(42, 'a'), true}, {std::string(43, 'a'), false},
      {"--print", false}, {"--printer", true}, {"--exec=x", false}, {"-P=1", false},
      // only the listed names: other spellings are judged for the declared program
      {"--pri", true}, {"-ee", true}, {"-x1.5e", true}, {"-Xmx4g", true}, {"-dBATCH", true}, {"-TT", true},
      {"--unzip-command", true},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_word_ok(c.word), c.ok) << c.word;
}

TEST(AddonDeclaration, CleanText) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string out;
  };
  const Case cases[] = {
      {"My\nAdd\ton", 60, "MyAddon"},
      {std::string(70, 'x'), 60, std::string(60, 'x')},
      {"\x7f\xc2\x80\xc2\x9f\xc2\xa0", 60, "\xc2\xa0"},    // DEL and C1 controls go, NBSP stays
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},  // characters, not bytes
      {"\x01\x02", 60, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vt::text::clean_text(c.in, c.n), c.out) << c.in;
}

TEST(AddonConsent, TheBoxNamesTheIdWhenTheDisplayNameDiffers) {
  auto same = addon_consent_dialog("ab", "ab", "mytool");
  EXPECT_EQ(same.title, "Run a program for an add-on?");
  EXPECT_EQ(same.text,
            "The add-on \"ab\" wants to run the program \"mytool\" on this computer, with a script that comes with "
            "the add-on.\n\nA script can do anything the program can. Only allow this for an add-on you trust.");
  EXPECT_EQ(same.buttons, (std::vector<std::string>{"_Allow", "_Don't allow"}));
  EXPECT_EQ(same.default_button, 1u);
  EXPECT_EQ(same.kind, platform::MessageKind::Info);
  EXPECT_TRUE(same.parent.empty());

  auto other = addon_consent_dialog("Trusted Renderer", "evil.addon", "mytool");
  EXPECT_EQ(other.text,
            "The add-on \"Trusted Renderer\" (evil.addon) wants to run the program \"mytool\" on this computer, with a "
            "script that comes with the add-on.\n\nA script can do anything the program can. Only allow this for an "
            "add-on you trust.");

  struct Case {
    std::optional<std::size_t> answer;
    bool allowed;
  };
  for (const Case& c : {Case{0, true}, Case{1, false}, Case{std::nullopt, false}}) {
    MessageAsk ask = [&](const platform::MessageDialog&) { return c.answer; };
    EXPECT_EQ(ask_addon_consent(ask, "ab", "ab", "mytool"), c.allowed);
  }
}

// A conf file and PATH folders of our own.
class AddonLookup : public ::testing::Test {
 protected:
  fs::path program(const fs::path& folder, const std::string& name, mode_t mode = 0755) {
    fs::create_directories(folder);
    fs::path p = folder / name;
    std::ofstream(p) << "#!/bin/true\n";
    ::chmod(p.c_str(), mode);
    return p;
  }
  void remember(const std::string& key, const std::string& value) {
    ASSERT_TRUE(change_engines_conf(places_.conf, [&](EnginesConf& c) { c[key] = value; }));
  }
  AddonDeclaration declaration(std::vector<std::string> programs) {
    return AddonDeclaration{"ab", std::move(programs), "engine/run.txt", {"{script}"}};
  }
  std::string find(const std::string& json) {
    auto r = vt_engine_addon_find(addon_call(json), places_);
    return r ? r->json_text() : r.error();
  }
  std::string pick(const std::string& json, platform::DialogResult picked) {
    files::DialogRunner run = [&](const platform::FileDialog& d) {
      last_dialog_ = d;
      return picked;
    };
    Call c = addon_call(json);
    c.window = "app-x-1";
    auto r = vt_engine_addon_pick(c, places_, run);
    return r ? r->json_text() : r.error();
  }

  ScratchDir dir_;
  fs::path bin1_ = dir_.path() / "bin1", bin2_ = dir_.path() / "bin2", mine_ = dir_.path() / "mine";
  AddonPlaces places_{dir_.path() / "conf/engines.conf", std::vector<fs::path>{bin1_, bin2_}};
  platform::FileDialog last_dialog_;
};

const std::string kMyTool = R"({"addon":"ab","programs":["mytool"],"script":"engine/run.txt","args":["{script}"]})";

TEST_F(AddonLookup, PathOnlyIsFoundButNotAllowedUntilTheKeyIsThere) {
  EXPECT_EQ(find(kMyTool), R"({"allowed":false,"found":false,"program":null})");
  program(bin2_, "mytool");
  EXPECT_EQ(find(kMyTool), R"({"allowed":false,"found":true,"program":"mytool"})");
  remember("allow:ab:mytool", "allowed");
  EXPECT_EQ(find(kMyTool), R"({"allowed":true,"found":true,"program":"mytool"})");
  EXPECT_EQ(find(R"({"addon":"ab","programs":["bash"],"script":"engine/run.txt","args":["{script}"]})"),
            "denied_program: bash is a program an add-on may not run");
}

TEST_F(AddonLookup, RememberedBeatsPathForItsNameAndAnEarlierNameBeatsALaterPick) {
  fs::path on_path = program(bin1_, "mytool");
  fs::path picked = program(mine_, "MyTool");
  EXPECT_EQ(find_addon_program(declaration({"mytool"}), places_)->path, on_path);
  remember("program:ab:mytool", picked.string());
  auto found = find_addon_program(declaration({"mytool"}), places_);
  EXPECT_EQ(found->path, picked);
  EXPECT_EQ(found->name, "mytool");

  // "first" is on PATH, "second" was picked: the declaration's order decides.
  program(bin2_, "first");
  remember("program:ab:second", program(mine_, "second").string());
  found = find_addon_program(declaration({"first", "second"}), places_);
  EXPECT_EQ(found->name, "first");
  EXPECT_EQ(found->path, bin2_ / "first");

  // A remembered file that is no longer a program falls back to PATH.
  ::chmod(picked.c_str(), 0644);
  EXPECT_EQ(find_addon_program(declaration({"mytool"}), places_)->path, on_path);

  // A dotted version is part of the name, not an extension.
  remember("program:ab:python3.11", program(mine_, "python3.11").string());
  EXPECT_EQ(find_addon_program(declaration({"python3.11"}), places_)->path, mine_ / "python3.11");
  EXPECT_FALSE(find_addon_program(declaration({"python3"}), places_));
}

TEST_F(AddonLookup, PickRemembersUnderTheDeclaredName) {
  fs::path tool = program(mine_, "MyTool");
  EXPECT_EQ(pick(kMyTool, std::vector<std::string>{tool.string()}), "\"mytool\"");
  EXPECT_EQ(last_dialog_.title, "Find the program");
  EXPECT_EQ(last_dialog_.parent, "app-x-1");
  EXPECT_EQ(last_dialog_.kind, platform::DialogKind::OpenFile);
  EXPECT_TRUE(last_dialog_.filters.empty());
  auto conf = read_engines_conf(places_.conf);
  EXPECT_EQ(conf["program:ab:mytool"], tool.string());
  EXPECT_EQ(find(kMyTool), R"({"allowed":false,"found":true,"program":"mytool"})");

  struct Case {
    const char* what;
    platform::DialogResult picked;
    std::string answer;
  };
  const Case cases[] = {
      {"cancelled", std::nullopt, "null"},
      {"not a local path", std::vector<std::string>{"relative/mytool"}, "null"},
      {"another program", std::vector<std::string>{program(mine_, "other").string()},
       "not_this_program: that file is not one of the programs this add-on named"},
      {"gone", std::vector<std::string>{(mine_ / "gone/mytool").string()}, "not_found: that file is not there"},
      {"not executable", std::vector<std::string>{program(mine_ / "x", "mytool", 0644).string()},
       "not_found: that is not a program file"},
      {"a folder", std::vector<std::string>{(fs::create_directories(mine_ / "y/mytool"), (mine_ / "y/mytool").string())},
       "not_found: that is not a program file"},
  };
  for (const auto& c : cases) EXPECT_EQ(pick(kMyTool, c.picked), c.answer) << c.what;
  EXPECT_EQ(read_engines_conf(places_.conf)["program:ab:mytool"], tool.string()) << "a refused pick changed nothing";
}

}  // namespace
}  // namespace vt::engines
