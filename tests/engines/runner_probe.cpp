// Runs one program through the engine runner and waits, so that a test can kill the process
// that runs it. Usage: vt_runner_probe <supervisor> <job folder> <program> [arguments...]
#include <cstdio>
#include <string>
#include <vector>

#include "engines/program_runner.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: vt_runner_probe <supervisor> <job folder> <program> [arguments...]\n", stderr);
    return 64;
  }
  vt::engines::RunOptions opts;
  opts.supervisor = argv[1];
  vt::engines::CancelFlag cancel;
  std::vector<std::string> args(argv + 4, argv + argc);
  auto run = vt::engines::run_program(argv[3], args, argv[2], cancel, 3600, [](const vt::engines::JobEvent&) {}, opts);
  if (!run) {
    std::fprintf(stderr, "%s\n", run.error().c_str());
    return 1;
  }
  return run->exited ? run->exit_code : 2;
}
