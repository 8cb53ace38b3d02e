#include "engines/job_runner.h"
#include "engines/program_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/process.h"
#include "support/file_text.h"
#include "support/scratch_dir.h"
#include "support/test_scale.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vt::engines;
using vt::testing::ScratchDir;

namespace {

// An engine job record as the runner sees it.
struct TestJob {
  fs::path folder;
  std::mutex mu;
  std::string error;
  std::deque<std::string> log;
  std::optional<std::string> result;
  float progress = 0;
  JobState state = JobState::Running;
  CancelFlag cancel;
};

using vt::testing::slurp;

// Processes whose environment carries the token (this process's own aside).
std::vector<pid_t> processes_with(const std::string& token) {
  const std::string needle = "VT_FAKE_TOKEN=" + token + std::string(1, '\0');
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    pid_t pid = std::atoi(e->d_name);
    if (pid == ::getpid()) continue;
    std::string env = slurp(fs::path("/proc") / e->d_name / "environ");
    if (env.find(needle) != std::string::npos) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

// The job's supervisors among the processes carrying the token: the supervisor itself and,
// where the job is kept by one, its keeper.
std::vector<pid_t> supervisors_with(const std::string& token) {
  std::vector<pid_t> found;
  for (pid_t pid : processes_with(token)) {
    std::string comm = slurp(fs::path("/proc") / std::to_string(pid) / "comm");
    if (comm.starts_with("veltrane-job-s")) found.push_back(pid);
  }
  return found;
}

// The supervisor proper (the program's parent, below a keeper if there is one), or -1.
pid_t supervisor_with(const std::string& token) {
  auto all = supervisors_with(token);
  for (pid_t pid : all) {
    std::string stat = slurp(fs::path("/proc") / std::to_string(pid) / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    pid_t parent = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
    if (std::find(all.begin(), all.end(), parent) != all.end()) return pid;
  }
  return all.empty() ? -1 : all.front();
}

// Whether a process is there and not a zombie (an orphan waits for init to reap it).
bool running(pid_t pid) {
  const std::string stat = slurp(fs::path("/proc") / std::to_string(pid) / "stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::string random_token() {
  std::random_device rd;
  std::ostringstream s;
  s << std::hex << rd() << rd() << rd();
  return s.str();
}

// A copy of the fake engine and a fresh token. Plans are read from "plan" in the job folder:
// the runner gives the program the job folder as its working folder.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = dir_.path() / "engine";
    fs::copy_file(VT_FAKE_ENGINE, engine_);
    token_ = random_token();
    ::setenv("VT_FAKE_PLAN", "plan", 1);
    ::setenv("VT_FAKE_TOKEN", token_.c_str(), 1);
    opts_.supervisor = VT_JOB_SUPERVISOR;
  }
  void TearDown() override {
    ::unsetenv("VT_FAKE_PLAN");
    ::unsetenv("VT_FAKE_TOKEN");
  }

  // A job folder holding the plan.
  fs::path folder(const std::string& name, const std::string& plan) {
    fs::path f = dir_.path() / name;
    fs::create_directories(f / "out");
    std::ofstream(f / "plan") << plan;
    return f;
  }

  void run(TestJob& job, const std::vector<std::string>& args = {}, std::uint64_t limit = 120) {
    run_job(engine_, args, job, limit, opts_);
  }

  // A job for each case's plan (folders job0, job1, ...), each run on a thread of its own, put
  // into `threads` for the test to join.
  template <class Cases>
  std::vector<std::unique_ptr<TestJob>> start_each(const Cases& cases, std::vector<std::thread>& threads) {
    std::vector<std::unique_ptr<TestJob>> jobs;
    int n = 0;
    for (const auto& c : cases) {
      auto job = std::make_unique<TestJob>();
      job->folder = folder("job" + std::to_string(n++), c.plan);
      threads.emplace_back([this, j = job.get()] { run(*j); });
      jobs.push_back(std::move(job));
    }
    return jobs;
  }

  // Waits (without a limit the test relies on) for a file the plan writes once it is set up.
  static void wait_for(const fs::path& p) {
    for (int i = 0; i < 3000 && !fs::exists(p); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(p)) << p;
  }

  ScratchDir dir_;
  fs::path engine_;
  std::string token_;
  RunOptions opts_;
};

}  // namespace

TEST(JobEndTest, MappingTable) {
  using vt::Result;
  auto ran = [](bool exited, int code) { return Result<RunOutcome>(RunOutcome{exited, code}); };
  auto ran_lost = [] { return Result<RunOutcome>(RunOutcome{false, 0, true}); };
  struct Case {
    const char* name;
    Result<RunOutcome> run;
    bool cancelled;
    std::string error;
    bool has_result;
    JobState state;
    std::string error_after;
  };
  Case cases[] = {
      {"start failure", vt::err("cannot_start: the program could not start: No such file"), false, "", false,
       JobState::Failed, "cannot_start"},
      {"cancel before the start", vt::err("cannot_start: the program could not start: No such file"), true, "",
       false, JobState::Cancelled, ""},
      {"supervisor lost", ran_lost(), false, "", false, JobState::Failed, "supervisor_lost"},
      {"supervisor lost after an error", ran_lost(), false, "bad_input", false, JobState::Failed, "supervisor_lost"},
      {"cancel, then the supervisor lost", ran_lost(), true, "", false, JobState::Cancelled, ""},
      {"error text without a colon", vt::err("weird"), false, "", false, JobState::Failed, "weird"},
      {"cancel while running", ran(false, 0), true, "", false, JobState::Cancelled, ""},
      {"cancel set after the program exited", ran(true, 0), true, "", true, JobState::Cancelled, ""},
      {"cancel keeps an error", ran(true, 1), true, "bad_input", false, JobState::Cancelled, "bad_input"},
      {"done", ran(true, 0), false, "", true, JobState::Done, ""},
      {"error and exit 0", ran(true, 0), false, "bad_input", true, JobState::Failed, "bad_input"},
      {"error and exit 3", ran(true, 3), false, "bad_input", false, JobState::Failed, "bad_input"},
      {"exit 3", ran(true, 3), false, "", true, JobState::Failed, "script_failed"},
      {"exit 0 without result", ran(true, 0), false, "", false, JobState::Failed, "engine_failed"},
      {"exit 1 with result", ran(true, 1), false, "", true, JobState::Failed, "engine_failed"},
      {"stopped by the limit", ran(false, 0), false, "", false, JobState::Failed, "timed_out"},
      {"stopped, earlier error stays", ran(false, 0), false, "slow", false, JobState::Failed, "slow"},
  };
  for (const auto& c : cases) {
    JobEnd end = job_end(c.run, c.cancelled, c.error, c.has_result);
    EXPECT_EQ(end.state, c.state) << c.name;
    EXPECT_EQ(end.error, c.error_after) << c.name;
  }
}

TEST(JobSinkTest, AppliesEventsAndKeepsTheLast40LogLines) {
  TestJob job;
  JobSink sink = job_sink(job);
  for (int i = 1; i <= 45; ++i) sink(line_event("line " + std::to_string(i)));
  sink(line_event("VTRESULT out/a.png"));
  sink(line_event("VTRESULT out/b.png"));
  sink(line_event("VTERROR first"));
  sink(line_event("VTERROR second"));
  sink(line_event("VTPROGRESS 0.75"));
  ASSERT_EQ(job.log.size(), 40u);
  EXPECT_EQ(job.log.front(), "line 6");
  EXPECT_EQ(job.log.back(), "line 45");
  EXPECT_EQ(job.result, "out/b.png");
  EXPECT_EQ(job.error, "second");
  EXPECT_FLOAT_EQ(job.progress, 0.75f);

  TestJob slicer;
  JobSink s = slicer_sink(slicer);
  s(line_event("VTRESULT out/a.png"));
  s(line_event("VTERROR nope"));
  s(line_event("VTPROGRESS 0.5"));
  s(line_event("hello"));
  EXPECT_FALSE(slicer.result.has_value());
  EXPECT_EQ(slicer.error, "");
  EXPECT_FLOAT_EQ(slicer.progress, 0.5f);
  EXPECT_EQ(slicer.log, std::deque<std::string>{"hello"});
}

TEST_F(RunnerTest, JobOutcomes) {
  std::string lines45;
  for (int i = 1; i <= 45; ++i) lines45 += "out log " + std::to_string(i) + "\\n\n";
  struct Case {
    const char* name;
    std::string plan;
    JobState state;
    std::string error;
  };
  const Case cases[] = {
      {"error then exit 0", "out VTERROR bad_input\\n\nexit 0\n", JobState::Failed, "bad_input"},
      {"result then exit 0", "write out/a.png x\nout VTRESULT out/a.png\\n\nexit 0\n", JobState::Done, ""},
      {"exit 3", "exit 3\n", JobState::Failed, "script_failed"},
      {"exit 1", "out VTRESULT out/a.png\\n\nexit 1\n", JobState::Failed, "engine_failed"},
      {"exit 0 without result", "exit 0\n", JobState::Failed, "engine_failed"},
      {"SIGSEGV after a result", "out VTRESULT out/a.png\\n\nraise 11\n", JobState::Failed, "engine_failed"},
      {"signal 3 is not exit 3", "raise 3\n", JobState::Failed, "engine_failed"},
      {"result on stderr, no final line feed", "err VTRESULT out/b.png\n", JobState::Done, ""},
      {"45 lines", lines45, JobState::Failed, "engine_failed"},
  };
  std::vector<std::thread> threads;
  auto jobs = start_each(cases, threads);
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const Case& c = cases[i];
    TestJob& job = *jobs[i];
    EXPECT_EQ(job.state, c.state) << c.name;
    EXPECT_EQ(job.error, c.error) << c.name;
    if (c.state == JobState::Done) {
      EXPECT_FLOAT_EQ(job.progress, 1.0f) << c.name;
    }
  }
  TestJob& many = *jobs.back();
  ASSERT_EQ(many.log.size(), 40u);
  EXPECT_EQ(many.log.front(), "log 6");
  EXPECT_EQ(many.log.back(), "log 45");
  EXPECT_TRUE(processes_with(token_).empty());
}

TEST_F(RunnerTest, ProgramsThatCannotStart) {
  fs::path plain = dir_.path() / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  TestJob job;
  job.folder = folder("job", "");
  run_job(plain, {}, job, 60, opts_);
  EXPECT_EQ(job.state, JobState::Failed);
  EXPECT_EQ(job.error, "cannot_start");

  CancelFlag cancel;
  auto missing = run_program(dir_.path() / "missing", {}, job.folder, cancel, 60, [](const JobEvent&) {}, opts_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("cannot_start: the program could not start: ")) << missing.error();
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();

  auto no_folder = run_program(engine_, {}, dir_.path() / "gone", cancel, 60, [](const JobEvent&) {}, opts_);
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().starts_with("cannot_start: ")) << no_folder.error();
}

// A cancel that comes before the program starts (its folder may be gone by then) is a cancel.
TEST_F(RunnerTest, ACancelBeforeTheStartIsCancelled) {
  TestJob job;
  job.folder = folder("job", "write ran 1\nexit 0\n");
  job.cancel.store(true);
  run(job);
  EXPECT_EQ(job.state, JobState::Cancelled);
  EXPECT_EQ(job.error, "");
  EXPECT_FALSE(fs::exists(job.folder / "ran"));
  TestJob gone;
  gone.folder = dir_.path() / "gone";
  gone.cancel.store(true);
  run(gone);
  EXPECT_EQ(gone.state, JobState::Cancelled);
  EXPECT_EQ(gone.error, "");
}

TEST_F(RunnerTest, ProgramSeesOnlyItsStandardDescriptorsAndTheJobFolder) {
  int stray = ::open("/dev/null", O_RDONLY);  // inheritable, yet must not reach the program
  ASSERT_GE(stray, 0);
  TestJob job;
  job.folder = folder("job", "record seen\nout VTRESULT out/a.png\\n\n");
  const std::vector<std::string> args = {"two  words", "", "$(touch pwned)", "-x", "*", "ünï"};
  run(job, args);
  ::close(stray);
  EXPECT_EQ(job.state, JobState::Done) << job.error;
  std::string seen = slurp(job.folder / "seen");
  std::string want = "arg=" + engine_.string() + "\n";
  for (const auto& a : args) want += "arg=" + a + "\n";
  want += "cwd=" + job.folder.string() + "\nfds=0,1,2\nstdin=0\ntoken=" + token_ + "\n";
  EXPECT_EQ(seen, want);
  EXPECT_FALSE(fs::exists(job.folder / "pwned"));
}

TEST_F(RunnerTest, TimeLimitStopsAfterTheWholeSecondsPassed) {
  TestJob hangs, erred;
  hangs.folder = folder("hangs", "hang\n");
  erred.folder = folder("erred", "out VTERROR slow_start\\n\nhang\n");
  const auto start = std::chrono::steady_clock::now();
  std::thread other([&] { run(erred, {}, 1); });
  run(hangs, {}, 1);
  const auto took = std::chrono::steady_clock::now() - start;
  other.join();
  EXPECT_EQ(hangs.state, JobState::Failed);
  EXPECT_EQ(hangs.error, "timed_out");
  EXPECT_EQ(erred.state, JobState::Failed);
  EXPECT_EQ(erred.error, "slow_start");
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 2s + vt::testing::scaled(1s));
  EXPECT_EQ(processes_with(token_), std::vector<pid_t>{});
}

TEST_F(RunnerTest, KillingTheRunningProcessTakesTheTreeWithIt) {
  fs::path job = folder("job", "tree 2 2\ndaemon daemon.pid\nwrite up 1\nhang\n");
  auto probe = vt::platform::run_detached({VT_RUNNER_PROBE, VT_JOB_SUPERVISOR, job.string(), engine_.string()});
  ASSERT_TRUE(probe) << probe.error();
  wait_for(job / "up");
  ASSERT_FALSE(processes_with(token_).empty());
  ASSERT_EQ(::kill(*probe, SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();
  std::vector<pid_t> left = processes_with(token_);
  while (!left.empty() && std::chrono::steady_clock::now() - killed < 1s) {
    std::this_thread::sleep_for(10ms);
    left = processes_with(token_);
  }
  EXPECT_EQ(left, std::vector<pid_t>{});
}

TEST_F(RunnerTest, FloodWithoutLineFeedsStaysSmall) {
  auto peak_kib = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return 0L;
  };
  const long before = peak_kib();
  TestJob job;
  job.folder = folder("job", "flood 100 nolf\nout \\nVTPROGRESS 0.5\\n\nexit 1\n");
  run(job);
  const long after = peak_kib();
  EXPECT_FLOAT_EQ(job.progress, 0.5f);
  ASSERT_FALSE(job.log.empty());
  EXPECT_EQ(job.log.front(), std::string(400, 'x'));
  EXPECT_LT(after - before, 8 * 1024) << "peak grew by " << (after - before) << " KiB";
}

// Once the tree is gone, a pipe still held outside it keeps the readers only for their grace.
TEST_F(RunnerTest, ReadersStopAfterTheTreeIsGone) {
  fs::path sock = dir_.path() / "s";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  int held = -1;
  std::thread taker([&] {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    char byte;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{&byte, 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(c, &msg, MSG_CMSG_CLOEXEC) == 1) std::memcpy(&held, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof held);
    [[maybe_unused]] auto w = ::write(c, "k", 1);
    ::close(c);
  });
  fs::path job = folder("job", "pass_stdout " + sock.string() + "\nexit 4\n");
  opts_.reader_grace = 200ms;
  CancelFlag cancel;
  auto run = run_program(engine_, {}, job, cancel, 120, [](const JobEvent&) {}, opts_);
  taker.join();
  EXPECT_GE(held, 0);  // the pipe was still held when the run returned
  ::close(held);
  ::close(listener);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->exited);
  EXPECT_EQ(run->exit_code, 4);
}

// The same tree tests under each way of keeping a job's tree; a way this system cannot give
// is skipped with the reason.
class ContainedRunnerTest : public RunnerTest, public ::testing::WithParamInterface<Containment> {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    if (auto available = containment_available(GetParam()); !available)
      GTEST_SKIP() << "this way cannot be had here: " << available.error();
    opts_.containment = GetParam();
  }

  // Waits (up to a second) for the token's processes to be gone; answers those left.
  std::vector<pid_t> left_after_a_second() {
    const auto since = std::chrono::steady_clock::now();
    std::vector<pid_t> left = processes_with(token_);
    while (!left.empty() && std::chrono::steady_clock::now() - since < 1s) {
      std::this_thread::sleep_for(10ms);
      left = processes_with(token_);
    }
    return left;
  }
};

std::string containment_name(const ::testing::TestParamInfo<Containment>& info) {
  switch (info.param) {
    case Containment::UserScope:
      return "scope";
    case Containment::OwnCgroup:
      return "cgroup";
    case Containment::Keeper:
      return "keeper";
    case Containment::Auto:
      break;
  }
  return "auto";
}

// An AppImage mounts itself through the set-user-ID fusermount as it starts: a program of the
// job that is set-user-ID (here a copy of id) runs with its owner's privilege (a user namespace
// once took it away).
TEST_P(ContainedRunnerTest, SetUserIdHelperRunsWithItsPrivilege) {
  fs::path helper;
  if (const char* given = std::getenv("VT_TEST_SETUID_HELPER")) {
    helper = given;  // made by the run as root for this unprivileged one
  } else if (::geteuid() == 0) {
    // As root the change shows the other way: a helper of user 65534's.
    fs::create_directories(dir_.path() / "bin");
    helper = dir_.path() / "bin" / "helper";
    fs::copy_file("/usr/bin/id", helper);
    ASSERT_EQ(::chown(helper.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(helper.c_str(), 04755), 0);
  } else {
    GTEST_SKIP() << "no set-user-ID helper: the run as root makes one for this one";
  }
  struct stat st {};
  ASSERT_EQ(::stat(helper.c_str(), &st), 0);
  ASSERT_TRUE(st.st_mode & S_ISUID) << helper;
  ASSERT_NE(st.st_uid, ::geteuid()) << "the helper must belong to another user to show the change";
  TestJob job;
  job.folder = folder("job", "run ruid " + helper.string() + " -ru\nrun euid " + helper.string() +
                                 " -u\nwrite out/a.png x\nout VTRESULT out/a.png\\n\n");
  run(job);
  EXPECT_EQ(job.state, JobState::Done) << job.error;
  EXPECT_EQ(slurp(job.folder / "ruid"), std::to_string(::getuid()) + "\n");
  EXPECT_EQ(slurp(job.folder / "euid"), std::to_string(st.st_uid) + "\n");
  EXPECT_EQ(processes_with(token_), std::vector<pid_t>{});
}

// A job that makes a setsid daemon and then kills its supervisor, or stops it first (so that it
// hears of nothing the job does next) and then kills it: nothing of the job is left, and it
// ends "supervisor_lost". Several rounds at once, since the order of events varies.
TEST_P(ContainedRunnerTest, TreeGoesWhenTheJobKillsItsSupervisor) {
  const std::string kill = "daemon daemon.pid\nignore_term\ntree 2 1\nwrite up 1\nsignal_supervisor 9 kill\nhang\n";
  const std::string late_kill =
      "daemon daemon.pid\nignore_term\ntree 2 1\nwrite up 1\nsleep 300\nsignal_supervisor 9 kill\nhang\n";
  const std::string stop_then_kill = "signal_supervisor 19 stop\ndaemon daemon.pid\ntree 2 1\n"
                                     "signal_supervisor 9 kill\nhang\n";
  struct Case {
    const char* name;
    std::string plan;
  } cases[] = {
      {"kill", kill},
      {"kill", kill},
      {"kill after the daemon was told of", late_kill},
      {"stop, daemon, kill", stop_then_kill},
      {"stop, daemon, kill", stop_then_kill},
      {"stop, daemon, kill", stop_then_kill},
  };
  std::vector<std::thread> threads;
  auto jobs = start_each(cases, threads);
  for (auto& t : threads) t.join();
  EXPECT_EQ(left_after_a_second(), std::vector<pid_t>{});
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const TestJob& job = *jobs[i];
    // The supervisor's end may take the program before it writes "sent".
    const std::string said = slurp(job.folder / "kill");
    EXPECT_TRUE(said.starts_with("sent") || said.starts_with("sending")) << cases[i].name << ": " << said;
    EXPECT_EQ(job.state, JobState::Failed) << cases[i].name;
    EXPECT_EQ(job.error, "supervisor_lost") << cases[i].name;
    const std::string daemon = slurp(job.folder / "daemon.pid");
    ASSERT_FALSE(daemon.empty()) << cases[i].name;
    EXPECT_FALSE(running(std::stoi(daemon))) << cases[i].name << ": the daemon lives on";
  }

  // A supervisor stopped by its job is woken: the job still ends as its program did.
  TestJob stopper;
  stopper.folder = folder("stopper", "signal_supervisor 19 stop\nsleep 100\nwrite out/a.png x\n"
                                     "out VTRESULT out/a.png\\n\nexit 0\n");
  run(stopper);
  EXPECT_TRUE(slurp(stopper.folder / "stop").starts_with("sent")) << slurp(stopper.folder / "stop");
  EXPECT_EQ(stopper.state, JobState::Done) << stopper.error;
  EXPECT_EQ(processes_with(token_), std::vector<pid_t>{});
}

// Whatever ends the supervisor from outside ends the job's tree with it, and the job says why
// it failed.
TEST_P(ContainedRunnerTest, TreeGoesWithAKilledSupervisor) {
  TestJob job;
  job.folder = folder("job", "daemon daemon.pid\nignore_term\ntree 2 1\nwrite up 1\nhang\n");
  std::thread runner([&] { run(job); });
  wait_for(job.folder / "up");
  pid_t sup = supervisor_with(token_);
  ASSERT_GT(sup, 0);
  ASSERT_EQ(::kill(sup, SIGKILL), 0);
  EXPECT_EQ(left_after_a_second(), std::vector<pid_t>{});
  runner.join();
  EXPECT_EQ(job.state, JobState::Failed);
  EXPECT_EQ(job.error, "supervisor_lost");
}

TEST_P(ContainedRunnerTest, TreeOfAStoppedSupervisorStillEnds) {
  // A cancel reaches a stopped supervisor at once, not after the runner's grace for it.
  TestJob cancelled;
  cancelled.folder = folder("cancelled", "daemon daemon.pid\nignore_term\nwrite up 1\nhang\n");
  std::thread runner([&] { run(cancelled); });
  wait_for(cancelled.folder / "up");
  auto sups = supervisors_with(token_);
  ASSERT_FALSE(sups.empty());
  for (pid_t sup : sups) ASSERT_EQ(::kill(sup, SIGSTOP), 0);
  const auto start = std::chrono::steady_clock::now();
  cancelled.cancel.store(true);
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(cancelled.state, JobState::Cancelled);
  EXPECT_EQ(processes_with(token_), std::vector<pid_t>{});

  // A program that ends while its supervisor is stopped still ends its job.
  TestJob ends;
  ends.folder = folder("ends", "write up 1\nsleep 300\nwrite out/a.png x\nout VTRESULT out/a.png\\n\nexit 0\n");
  std::thread second([&] { run(ends); });
  wait_for(ends.folder / "up");
  sups = supervisors_with(token_);
  ASSERT_FALSE(sups.empty());
  for (pid_t sup : sups) ASSERT_EQ(::kill(sup, SIGSTOP), 0);
  second.join();
  EXPECT_EQ(ends.state, JobState::Done) << ends.error;
  EXPECT_EQ(processes_with(token_), std::vector<pid_t>{});
}

// Cancel ends the job "cancelled" and leaves no process of its tree, however it misbehaves.
TEST_P(ContainedRunnerTest, TreeCancelLeavesNothing) {
  struct Case {
    const char* name;
    std::string plan;
  } cases[] = {
      {"plain", "write up 1\nhang\n"},
      {"daemon holding stdout", "daemon daemon.pid\nwrite up 1\nhang\n"},
      {"ignores SIGTERM", "ignore_term\nwrite up 1\nhang\n"},
      {"forked tree", "tree 2 2\nwrite up 1\nhang\n"},
      {"closed its stdout", "close 1\nclose 2\ndaemon daemon.pid\nwrite up 1\nhang\n"},
  };
  std::vector<std::thread> threads;
  auto jobs = start_each(cases, threads);
  for (auto& job : jobs) wait_for(job->folder / "up");
  EXPECT_FALSE(processes_with(token_).empty());
  for (auto& job : jobs) job->cancel.store(true);
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(jobs[i]->state, JobState::Cancelled) << cases[i].name;
    EXPECT_EQ(jobs[i]->error, "") << cases[i].name;
  }
  EXPECT_EQ(processes_with(token_), std::vector<pid_t>{});
}

// A daemon left behind by a program that succeeded neither keeps the job running nor outlives it.
TEST_P(ContainedRunnerTest, TreeDaemonOfAFinishedProgramGoesWithIt) {
  TestJob job;
  job.folder = folder("job", "daemon daemon.pid\nwrite out/a.png x\nout VTRESULT out/a.png\\n\nexit 0\n");
  run(job);
  EXPECT_EQ(job.state, JobState::Done) << job.error;
  EXPECT_FLOAT_EQ(job.progress, 1.0f);
  pid_t daemon = std::stoi(slurp(job.folder / "daemon.pid"));
  EXPECT_NE(::kill(daemon, 0), 0);
  EXPECT_EQ(processes_with(token_), std::vector<pid_t>{});
}

// A job's own cgroup goes at its end with the cgroups the job made inside it, whether the job
// ends by itself or is cancelled while inside them.
TEST_F(RunnerTest, CgroupsAJobMadeInsideItsOwnGoWithIt) {
  if (auto available = containment_available(Containment::OwnCgroup); !available)
    GTEST_SKIP() << "no cgroup of our own here: " << available.error();
  opts_.containment = Containment::OwnCgroup;
  // Where cgroup v2 is mounted (/sys/fs/cgroup/unified on a hybrid system), and our own place.
  std::string mount, own;
  {
    std::ifstream info("/proc/self/mountinfo");
    for (std::string line; std::getline(info, line);) {
      std::istringstream words(line);
      std::string id, parent_id, dev, root, point, word;
      words >> id >> parent_id >> dev >> root >> point;
      while (words >> word && word != "-") {
      }
      if (words >> word && word == "cgroup2" && root == "/") mount = point;
    }
    std::ifstream self("/proc/self/cgroup");
    for (std::string line; std::getline(self, line);)
      if (line.starts_with("0::")) own = line.substr(3);
  }
  ASSERT_FALSE(mount.empty());
  const fs::path parent = fs::path(mount) / fs::path(own).relative_path();
  auto job_cgroups = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(parent))
      if (e.is_directory() && e.path().filename().string().starts_with("veltrane-job-" + std::to_string(::getpid())))
        names.push_back(e.path().filename().string());
    return names;
  };
  ASSERT_EQ(job_cgroups(), std::vector<std::string>{});

  TestJob ended;
  ended.folder = folder("ended", "nest_cgroup " + mount + " inner nested\nwrite out/a.png x\nout VTRESULT out/a.png\\n\nexit 0\n");
  run(ended);
  EXPECT_EQ(ended.state, JobState::Done) << ended.error;
  EXPECT_EQ(slurp(ended.folder / "nested"), "ok");
  EXPECT_EQ(job_cgroups(), std::vector<std::string>{});

  TestJob cancelled;
  cancelled.folder = folder("cancelled", "nest_cgroup " + mount + " a/b/c nested\nwrite up 1\nhang\n");
  std::thread runner([&] { run(cancelled); });
  wait_for(cancelled.folder / "up");
  EXPECT_EQ(slurp(cancelled.folder / "nested"), "ok");
  EXPECT_EQ(job_cgroups().size(), 1u);
  cancelled.cancel.store(true);
  runner.join();
  EXPECT_EQ(cancelled.state, JobState::Cancelled);
  EXPECT_EQ(job_cgroups(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Ways, ContainedRunnerTest,
                         ::testing::Values(Containment::UserScope, Containment::OwnCgroup, Containment::Keeper),
                         containment_name);

// The cancel and daemon tests again, as an unprivileged user.
TEST(RunnerUnprivilegedTest, TreeTestsPassAsNobody) {
  if (::geteuid() != 0) GTEST_SKIP() << "already unprivileged: the tree tests ran as this user";
  auto setpriv = vt::platform::find_program("setpriv");
  if (!setpriv) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  std::error_code ec;
  const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  const std::vector<std::string> as_nobody = {setpriv->string(), "--reuid=65534", "--regid=65534",
                                              "--clear-groups", "--", "/usr/bin/env", "TMPDIR=/tmp"};
  auto with = [&](std::vector<std::string> rest) {
    std::vector<std::string> argv = as_nobody;
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
  };
  // A set-user-ID helper of root's, for the job of the unprivileged run to start.
  ScratchDir tools;
  fs::permissions(tools.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  const fs::path helper = tools.path() / "helper";
  fs::copy_file("/usr/bin/id", helper);
  ASSERT_EQ(::chown(helper.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(helper.c_str(), 04755), 0);
  auto reach = vt::platform::run_and_wait(
      with({"/bin/sh", "-c",
            "test -x \"$1\" && test -x \"$2\" && test -x \"$3\" && test -x \"$4\" && test -x \"$5\"", "sh",
            self, VT_JOB_SUPERVISOR, VT_FAKE_ENGINE, VT_RUNNER_PROBE, helper.string()}),
      30s);
  if (!reach || reach->exit_code != 0) {
    GTEST_SKIP() << "user 65534 cannot reach the build output (" << self
                 << "); give the build folder and its parents o+rx to run this";
  }
  auto run = vt::platform::run_and_wait(
      with({"VT_TEST_SETUID_HELPER=" + helper.string(), self,
            "--gtest_filter=RunnerTest.Tree*:RunnerTest.Killing*:Ways/ContainedRunnerTest.*"}),
      300s);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 0) << run->output;
  // The keeper can always be had; the cgroup ways only where this user may make one.
  for (const char* name : {"SetUserIdHelperRunsWithItsPrivilege", "TreeGoesWhenTheJobKillsItsSupervisor",
                           "TreeGoesWithAKilledSupervisor", "TreeOfAStoppedSupervisorStillEnds",
                           "TreeCancelLeavesNothing", "TreeDaemonOfAFinishedProgramGoesWithIt"}) {
    EXPECT_NE(run->output.find("[       OK ] Ways/ContainedRunnerTest." + std::string(name) + "/keeper"),
              std::string::npos)
        << name << "\n" << run->output;
  }
  EXPECT_NE(run->output.find("[       OK ] RunnerTest.KillingTheRunningProcessTakesTheTreeWithIt"), std::string::npos)
      << run->output;
}
