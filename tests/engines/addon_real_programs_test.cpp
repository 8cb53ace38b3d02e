// The add-on rule's table against the real programs: each refused row is run with code in place
// of its code word, and the code must have run (so the row is a real way to run code, not a
// guess); each passing row marked to run must be taken by the program, which then runs the
// script. Everything runs in a scratch folder, without a terminal, and the code only leaves an
// empty mark file there.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engines/addon_everyday_cases.h"
#include "engines/addon_rules.h"
#include "support/scratch_dir.h"
#include "support/test_scale.h"

namespace vt::engines {
namespace {

namespace fs = std::filesystem;
using vt::testing::AddonArgsCase;
using vt::testing::ScratchDir;

// Code that leaves an empty file at `mark`, in each kind of program's language, and a script of
// that kind that does the same. Paths hold no quotes: the scratch folder's name is ours.
struct Language {
  std::string code;
  std::string script;
};

std::optional<Language> language_of(const std::string& kind, const std::string& mark) {
  const std::string q = "\"" + mark + "\"";
  if (kind == "python" || kind == "ipython") return Language{"open(" + q + ",'w')", "open(" + q + ",'w')\n"};
  // BEGIN runs once however the options wrap the code (-n, -p, the debugger).
  if (kind == "perl") return Language{"BEGIN{open(F,'>" + mark + "')}", "open(F,'>" + mark + "');\n"};
  if (kind == "exiftool") return Language{"open(F,'>" + mark + "')", ""};
  if (kind == "ruby" || kind == "jruby") return Language{"BEGIN{File.write(" + q + ",'')}", "File.write(" + q + ",'')\n"};
  if (kind == "php") return Language{"touch(" + q + ");", "<?php touch(" + q + ");\n"};
  if (kind == "node") return Language{"require('fs').writeFileSync(" + q + ",'')", "require('fs').writeFileSync(" + q + ",'')\n"};
  if (kind == "sed") return Language{"1e touch " + mark, "w " + mark + "\n"};
  if (kind == "awk") return Language{"BEGIN{printf \"\" > " + q + "}", "BEGIN{printf \"\" > " + q + "}\n"};
  if (kind == "zip") return Language{"touch " + mark, ""};
  if (kind == "vim") return Language{"call writefile([], " + q + ") | qa!", ""};
  if (kind == "lua") return Language{"io.open(" + q + ",'w')", "io.open(" + q + ",'w')\n"};
  if (kind == "emacs") return Language{"(write-region \"\" nil " + q + ")", "(write-region \"\" nil " + q + ")\n"};
  // erl's named functions take the mark's path: file:make_dir makes it
  if (kind == "erl") return Language{mark, ""};
  return std::nullopt;
}

// The first declared program installed: in the system's own folders, else on the test's PATH.
std::optional<fs::path> installed(const std::vector<std::string>& programs) {
  std::vector<std::string> folders = {"/usr/bin", "/bin", "/usr/local/bin"};
  const char* path = std::getenv("PATH");
  for (std::stringstream list(path ? path : ""); list.good();) {
    std::string folder;
    std::getline(list, folder, ':');
    if (!folder.empty() && folder.front() == '/') folders.push_back(folder);
  }
  for (const auto& name : programs)
    for (const auto& folder : folders) {
      fs::path p = fs::path(folder) / name;
      if (::access(p.c_str(), X_OK) == 0) return p;
    }
  return std::nullopt;
}

struct Ran {
  int status = -1;  // the exit status, or -1 when it did not end by itself in time
  std::string err;
};

// Runs argv in `dir` as a session of its own (no terminal), stdin from `input`.
Ran run(const std::vector<std::string>& argv, const fs::path& dir, const fs::path& input) {
  std::vector<std::string> env_text = {"PATH=/usr/bin:/bin", "HOME=" + dir.string(), "LANG=C.UTF-8",
                                       "PERLDB_OPTS=NonStop=1", "TMPDIR=" + dir.string()};
  std::vector<char*> args, env;
  auto copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  const std::string out = (dir / "stdout.txt").string(), err = (dir / "stderr.txt").string();
  const std::string in = input.string(), cwd = dir.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    int i = ::open(in.c_str(), O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (i < 0 || o < 0 || e < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  Ran ran;
  if (pid < 0) return ran;
  const auto deadline = std::chrono::steady_clock::now() + vt::testing::scaled(std::chrono::seconds(60));
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid, SIGKILL);  // whatever the program left running in its session
  std::ifstream f(err);
  std::stringstream text;
  text << f.rdbuf();
  ran.err = text.str();
  return ran;
}

std::vector<std::size_t> real_rows() {
  std::vector<std::size_t> rows;
  const auto& cases = vt::testing::addon_args_cases();
  for (std::size_t i = 0; i < cases.size(); ++i)
    if (!cases[i].code.empty()) rows.push_back(i);
  return rows;
}

class AddonRealProgram : public ::testing::TestWithParam<std::size_t> {};

TEST_P(AddonRealProgram, RefusedRowsRunCodeAndPassingRowsAreTaken) {
  const AddonArgsCase& c = vt::testing::addon_args_cases()[GetParam()];
  std::string row;
  for (const auto& p : c.programs) row += p + " ";
  for (const auto& a : c.args) row += a + " ";
  SCOPED_TRACE(row);
  const auto program = installed(c.programs);
  if (!program) GTEST_SKIP() << "none of the row's programs is installed here (row: " << row << ")";
  const std::string kind = program_kind(program->filename().string());
  ScratchDir dir;
  const fs::path mark = dir.path() / "mark";
  const auto lang = language_of(kind, mark.string());
  ASSERT_TRUE(lang) << "no code for " << kind;

  const bool refused = !c.refused.empty();
  fs::create_directories(dir.path() / "engine");
  // The add-on names its script: node and ruby load a module only by its extension.
  const fs::path script = dir.path() / "engine" / (kind == "node" ? "run.js" : kind == "ruby" ? "run.rb" : "run.txt");
  // A refused row's script does nothing in any of the languages (and is one line of input).
  std::ofstream(script) << (refused ? std::string("0\n") : lang->script);
  const fs::path input = dir.path() / "input.txt";
  std::ofstream(input) << "0\n";

  std::vector<std::string> argv = {program->string()};
  bool placed = !refused;
  for (const auto& a : c.args) {
    std::string word = a;
    if (word == "{script}") word = script.string();
    else if (word == "{out}") word = (dir.path() / "out.zip").string();
    else if (word == "{job}" || word == "{manifest}") word = (dir.path() / "job.json").string();
    else if (!placed && word == c.code) word = lang->code, placed = true;
    else if (!placed && word.ends_with(c.code))
      word = word.substr(0, word.size() - c.code.size()) + lang->code, placed = true;
    argv.push_back(word);
  }
  ASSERT_TRUE(placed) << "the row's code word is not among its arguments";

  const Ran ran = run(argv, dir.path(), input);
  if (refused) {
    EXPECT_TRUE(fs::exists(mark)) << "the program did not run the code; exit " << ran.status << "\n" << ran.err;
  } else {
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_TRUE(fs::exists(mark)) << "the program did not run the script\n" << ran.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, AddonRealProgram, ::testing::ValuesIn(real_rows()),
                         [](const ::testing::TestParamInfo<std::size_t>& row) {
                           const auto& c = vt::testing::addon_args_cases()[row.param];
                           std::string name = "row" + std::to_string(row.param) + "_";
                           for (char ch : c.programs.front())
                             name += (std::isalnum(static_cast<unsigned char>(ch)) != 0) ? ch : '_';
                           return name;
                         });

}  // namespace
}  // namespace vt::engines
