// Two figures of the engine runner, each beside its floor measured in the same run:
//  1. spawn to the first progress event: run_program with the fake engine printing
//     "VTPROGRESS 0.1" at once, against a bare posix_spawn of the same program whose first
//     line is read from a pipe;
//  2. cancel to run_program's return with the tree gone, against kill(-pgid, SIGKILL) and
//     waitpid of the same tree.
// Prints median and worst, the ratio of the first and the difference of the second.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engines/program_runner.h"

#include "../support/page_bench.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vt::bench::median;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
double worst(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// The fake engine in its own process group with stdout on a pipe; answers its pid and the
// pipe's read end.
std::pair<pid_t, int> spawn_bare(const fs::path& engine, const fs::path& folder) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addchdir_np(&fa, folder.c_str());
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  std::string prog = engine.string();
  char* argv[] = {prog.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, prog.c_str(), &fa, &attr, argv, environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  return {pid, fds[0]};
}

// Reads until the first line feed.
void read_line(int fd) {
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') {
  }
}

void plan(const fs::path& folder, const std::string& text) { std::ofstream(folder / "plan") << text; }

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  char tmpl[] = "/tmp/vt-runner-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path folder = dir / "job";
  fs::create_directories(folder / "out");
  ::setenv("VT_FAKE_PLAN", "plan", 1);
  vt::engines::RunOptions opts;
  opts.supervisor = VT_JOB_SUPERVISOR;
  const fs::path engine = VT_FAKE_ENGINE;

  // 1. Spawn to the first progress event.
  plan(folder, "out VTPROGRESS 0.1\\n\nexit 0\n");
  std::vector<double> bare, runner;
  for (int i = 0; i < reps; ++i) {
    auto t0 = Clock::now();
    auto [pid, fd] = spawn_bare(engine, folder);
    read_line(fd);
    bare.push_back(ms_since(t0));
    ::close(fd);
    ::waitpid(pid, nullptr, 0);

    vt::engines::CancelFlag cancel;
    std::atomic<double> first{-1};
    auto t1 = Clock::now();
    auto run = vt::engines::run_program(
        engine, {}, folder, cancel, 60,
        [&](const vt::engines::JobEvent& e) {
          if (e.kind == vt::engines::JobEvent::Kind::Progress && first.load() < 0) first = ms_since(t1);
        },
        opts);
    if (!run || first.load() < 0) {
      std::fprintf(stderr, "run failed: %s\n", run ? "no progress" : run.error().c_str());
      return 1;
    }
    runner.push_back(first.load());
  }
  const double spawn_ratio = median(runner) / median(bare);
  std::printf("%-44s %10s %10s\n", "spawn to first progress", "median ms", "worst ms");
  std::printf("%-44s %10.2f %10.2f\n", "  bare posix_spawn, first line from a pipe", median(bare), worst(bare));
  std::printf("%-44s %10.2f %10.2f\n", "  run_program, first progress event", median(runner), worst(runner));
  std::printf("  ratio (median): %.2f (at most 2)\n\n", spawn_ratio);

  // 2. Cancel to return with the tree gone.
  plan(folder, "tree 2 2\nout up\\n\nhang\n");
  std::vector<double> kill_floor, cancel_ms;
  for (int i = 0; i < reps; ++i) {
    auto [pid, fd] = spawn_bare(engine, folder);
    read_line(fd);
    auto t0 = Clock::now();
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    kill_floor.push_back(ms_since(t0));
    ::close(fd);

    vt::engines::CancelFlag cancel;
    std::atomic<bool> up{false};
    Clock::time_point t1;
    std::thread canceller([&] {
      while (!up.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
      t1 = Clock::now();
      cancel.store(true);
    });
    auto run = vt::engines::run_program(
        engine, {}, folder, cancel, 60,
        [&](const vt::engines::JobEvent& e) {
          if (e.kind == vt::engines::JobEvent::Kind::Log && e.text == "up") up = true;
        },
        opts);
    canceller.join();
    cancel_ms.push_back(ms_since(t1));
    if (!run || run->exited) {
      std::fprintf(stderr, "cancel run failed\n");
      return 1;
    }
  }
  std::printf("%-44s %10s %10s\n", "cancel to return, tree gone", "median ms", "worst ms");
  std::printf("%-44s %10.2f %10.2f\n", "  kill(-pgid, SIGKILL) and waitpid", median(kill_floor), worst(kill_floor));
  std::printf("%-44s %10.2f %10.2f\n", "  run_program after cancel", median(cancel_ms), worst(cancel_ms));
  std::printf("  over the floor: median %.2f ms, worst %.2f ms (at most 40)\n", median(cancel_ms) - median(kill_floor),
              worst(cancel_ms) - worst(kill_floor));
  std::printf("RESULT {\"spawn_ratio\": %.3f, \"spawn_ms\": %.3f, \"spawn_floor_ms\": %.3f, "
              "\"cancel_median_ms\": %.3f, \"cancel_worst_ms\": %.3f, \"kill_median_ms\": %.3f, "
              "\"kill_worst_ms\": %.3f}\n",
              spawn_ratio, median(runner), median(bare), median(cancel_ms), worst(cancel_ms), median(kill_floor),
              worst(kill_floor));
  fs::remove_all(dir);
  return 0;
}
