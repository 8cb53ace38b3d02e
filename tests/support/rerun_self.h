#pragma once
// Runs this test program again for one test in a fresh environment: what a test needs when the
// thing it checks is bound to the process (its one session bus, for example).
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/scratch_dir.h"

namespace vt::testing {

// The standard output of a shell command, without its last line break.
inline std::string run_text(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 256> buf{};
  while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Runs this program again with only `filter`, `env` added, through `wrap` (may be empty);
// answers its exit status. A child that ran nothing (a renamed test) fails too.
inline int rerun(const std::string& filter, const std::string& env, const std::string& wrap) {
  ScratchDir out_dir;
  const std::string out = (out_dir.path() / "out.txt").string();
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string cmd = env + " " + wrap + " '" + self + "' --gtest_filter='" + filter + "' >'" + out + "' 2>&1";
  int status = std::system(cmd.c_str());
  if (run_text("grep -c '^\\[       OK \\] " + filter + "' '" + out + "'") != "1") return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vt::testing
