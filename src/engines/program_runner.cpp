#include "engines/program_runner.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/thread_name.h"
#include "common/unique_fd.h"
#include "engines/job_supervisor/proc_stat.h"
#include "engines/job_supervisor/protocol.h"
#include "platform/job_cgroup.h"
#include "platform/process.h"

namespace vt::engines {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kSupervisorGrace = std::chrono::seconds(10);
constexpr int kWakeSupervisorMs = 500;
constexpr std::size_t kMaxAdopted = 4096;

Error cannot_start(std::string_view why) {
  return err("cannot_start: the program could not start: " + std::string(why));
}

std::optional<long long> number_after(std::string_view line, std::string_view word) {
  if (!line.starts_with(word)) return std::nullopt;
  line.remove_prefix(word.size());
  long long v = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
  if (ec != std::errc() || end != line.data() + line.size()) return std::nullopt;
  return v;
}

// Hands the run's eventfd to the cancel flag for as long as the run waits.
class WakerHold {
 public:
  WakerHold(CancelFlag& flag, int fd) : flag_(flag) { flag_.set_waker(fd); }
  ~WakerHold() { flag_.set_waker(-1); }
  WakerHold(const WakerHold&) = delete;
  WakerHold& operator=(const WakerHold&) = delete;

 private:
  CancelFlag& flag_;
};

// The two output readers of one run; always joined.
class Readers {
 public:
  Readers() : stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Readers() { finish(std::chrono::milliseconds(0)); }
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  void start(int fd, const JobSink& sink, const char* name) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    try {
      threads_.emplace_back([this, fd, &sink, name] {
        set_thread_name(name);
        read_output_lines(fd, sink, stop_.get());
        std::lock_guard lock(mu_);
        --running_;
        done_.notify_all();
      });
    } catch (const std::system_error&) {
      std::lock_guard lock(mu_);
      --running_;
      throw;
    }
  }

  // Waits up to `grace` for the pipes to end, then stops the readers and joins them.
  void finish(std::chrono::milliseconds grace) {
    {
      std::unique_lock lock(mu_);
      done_.wait_for(lock, grace, [&] { return running_ == 0; });
    }
    if (stop_.valid()) {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(stop_.get(), &one, sizeof one);
    }
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  UniqueFd stop_;
  std::mutex mu_;
  std::condition_variable done_;
  int running_ = 0;
  std::vector<std::thread> threads_;
};

Containment containment_asked(Containment way) {
  if (way != Containment::Auto) return way;
  const char* env = std::getenv("VT_JOB_CONTAINMENT");
  const std::string_view asked = env ? env : "";
  if (asked == "scope") return Containment::UserScope;
  if (asked == "cgroup") return Containment::OwnCgroup;
  if (asked == "keeper") return Containment::Keeper;
  return Containment::Auto;
}

// Puts the supervisor (not yet started on its program) into a cgroup of the job's own when
// one can be had; none means the keeper. Fails only for a way asked for by name.
Result<std::optional<platform::JobCgroup>> contain(pid_t supervisor, Containment way) {
  static std::atomic<unsigned> serial{0};
  const std::string name = "veltrane-job-" + std::to_string(::getpid()) + "-" + std::to_string(supervisor) + "-" +
                           std::to_string(serial.fetch_add(1));
  if (way == Containment::Auto || way == Containment::UserScope) {
    auto scope = platform::job_cgroup_in_user_scope(supervisor, name + ".scope");
    if (scope) return std::optional<platform::JobCgroup>(std::move(*scope));
    if (way == Containment::UserScope) return err(scope.error());
  }
  if (way == Containment::Auto || way == Containment::OwnCgroup) {
    auto own = platform::job_cgroup_below_own(supervisor, name);
    if (own) return std::optional<platform::JobCgroup>(std::move(*own));
    if (way == Containment::OwnCgroup) return err(own.error());
  }
  return std::optional<platform::JobCgroup>();
}

}  // namespace

Status containment_available(Containment way) {
  switch (way) {
    case Containment::UserScope:
      return platform::user_scope_available();
    case Containment::OwnCgroup:
      return platform::own_child_cgroup_available();
    case Containment::Auto:
    case Containment::Keeper:
      break;
  }
  return {};
}

fs::path supervisor_path() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::path(supervisor::kProgramName);
  return self.parent_path() / supervisor::kProgramName;
}

Result<RunOutcome> run_program(const fs::path& program, const std::vector<std::string>& args, const fs::path& folder,
                               CancelFlag& cancel, std::uint64_t limit_seconds, const JobSink& sink,
                               const RunOptions& opts) {
  const auto start = Clock::now();
  // Whole seconds elapsed greater than the limit: a limit of 1 stops at 2 s.
  std::optional<Clock::time_point> deadline;
  if (limit_seconds < 100ull * 365 * 24 * 3600) {
    deadline = start + std::chrono::seconds(static_cast<std::int64_t>(limit_seconds) + 1);
  }

  // Cancelled before it started: nothing is started (its folder may be on its way out).
  if (cancel.load()) return RunOutcome{};
  const fs::path sup = opts.supervisor ? *opts.supervisor : supervisor_path();
  int ctl[2];
  int st[2];
  if (::pipe2(ctl, O_CLOEXEC) != 0) return cannot_start(std::strerror(errno));
  UniqueFd ctl_read(ctl[0]), ctl_write(ctl[1]);
  if (::pipe2(st, O_CLOEXEC) != 0) return cannot_start(std::strerror(errno));
  UniqueFd st_read(st[0]), st_write(st[1]);

  std::vector<std::string> argv{sup.string(), program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = platform::spawn_piped({sup, std::move(argv), folder, {ctl_read.get(), st_write.get()}});
  if (!child) return cannot_start(child.error());
  ctl_read.reset();
  st_write.reset();

  // The job's cgroup is made before its program starts, so that all of it is born inside.
  auto contained = contain(child->pid, containment_asked(opts.containment));
  char way = supervisor::kKeptByKeeper;
  if (contained && *contained)
    way = (*contained)->kind() == platform::JobCgroupKind::UserScope ? supervisor::kContainedByScope
                                                                     : supervisor::kContainedByOwnCgroup;
  if (!contained || ::write(ctl_write.get(), &way, 1) != 1) {
    const std::string why = contained ? std::string(std::strerror(errno)) : contained.error();
    ctl_write.reset();  // it leaves without starting anything
    int status = 0;
    while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
    }
    return cannot_start("the job could not be contained: " + why);
  }
  std::optional<platform::JobCgroup> cgroup = std::move(*contained);

  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  WakerHold hold(cancel, wake.get());
  Readers readers;

  RunOutcome outcome;
  pid_t group = -1;
  bool started = false, ended = false, gone = false, stop_sent = false, eof = false, lost = false;
  std::optional<int> nostart;
  std::optional<std::string> reader_failure;
  std::optional<Clock::time_point> ending_since;
  std::string pending;
  // Processes the supervisor adopted from the job, with their start times.
  std::vector<std::pair<pid_t, unsigned long long>> adopted;

  auto send_stop = [&] {
    ctl_write.reset();  // the end of the control pipe means "stop"
    ::kill(child->pid, SIGCONT);  // a supervisor stopped by someone still hears it
    stop_sent = true;
    if (!ending_since) ending_since = Clock::now();
  };
  auto on_line = [&](std::string_view line) {
    if (auto pid = number_after(line, "started ")) {
      started = true;
      group = static_cast<pid_t>(*pid);
      try {
        readers.start(child->out.get(), sink, "vt-engine-out");
        readers.start(child->err.get(), sink, "vt-engine-err");
      } catch (const std::system_error& e) {
        reader_failure = e.what();
        send_stop();
      }
    } else if (auto e = number_after(line, "nostart ")) {
      nostart = static_cast<int>(*e);
    } else if (auto code = number_after(line, "exited ")) {
      if (!stop_sent) outcome = {true, static_cast<int>(*code)};
      ended = true;
    } else if (auto sig = number_after(line, "signaled ")) {
      if (!stop_sent) outcome = {true, 128 + static_cast<int>(*sig)};
      ended = true;
    } else if (line == "stopped") {
      ended = true;
    } else if (line.starts_with("adopted ")) {
      auto rest = line.substr(8);
      auto space = rest.find(' ');
      long long adopted_pid = 0;
      unsigned long long began = 0;
      if (space != std::string_view::npos &&
          std::from_chars(rest.data(), rest.data() + space, adopted_pid).ec == std::errc() &&
          std::from_chars(rest.data() + space + 1, rest.data() + rest.size(), began).ec == std::errc() &&
          adopted_pid > 1 && adopted.size() < kMaxAdopted)
        adopted.emplace_back(static_cast<pid_t>(adopted_pid), began);
    } else if (line == "lost") {
      lost = true;
      ended = true;
    } else if (line == "gone") {
      gone = true;
    }
    if (ended && !ending_since) ending_since = Clock::now();
  };

  while (!eof) {
    const auto now = Clock::now();
    if (!stop_sent && !ended && (cancel.load() || (deadline && now >= *deadline))) send_stop();
    if (ending_since && now - *ending_since > kSupervisorGrace) {
      // The supervisor does not finish; it and the program's group go by force.
      ::kill(child->pid, SIGKILL);
      break;
    }
    int timeout_ms = -1;
    Clock::time_point until = ending_since ? *ending_since + kSupervisorGrace
                                           : (deadline ? *deadline : Clock::time_point::max());
    if (until != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    const bool watch_cancel = !stop_sent && !ended;
    if (watch_cancel && !wake.valid()) timeout_ms = timeout_ms < 0 ? 40 : std::min(timeout_ms, 40);
    // A stopped supervisor would see neither the program's end nor a stop: it is woken
    // every half second, also one the program stopped before it could say "started".
    timeout_ms = timeout_ms < 0 ? kWakeSupervisorMs : std::min(timeout_ms, kWakeSupervisorMs);
    if (!eof) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(child->pid), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == child->pid)
        ::kill(child->pid, SIGCONT);
    }
    pollfd fds[2] = {{st_read.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    int n = ::poll(fds, watch_cancel && wake.valid() ? 2 : 1, timeout_ms);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0 || fds[0].revents == 0) continue;
    char buf[256];
    ssize_t got = ::read(st_read.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (got == 0) {
      eof = true;
      break;
    }
    pending.append(buf, static_cast<std::size_t>(got));
    std::size_t lf;
    while ((lf = pending.find('\n')) != std::string::npos) {
      on_line(std::string_view(pending).substr(0, lf));
      pending.erase(0, lf + 1);
    }
  }
  ctl_write.reset();

  int status = 0;
  while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
  }
  const bool clean = gone && !lost && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // Whatever is left in the job's cgroup goes, however the supervisor ended.
  if (cgroup) cgroup->kill_all();
  if (!clean) {
    // The supervisor died: its program's group goes, and its end counts as not seen.
    if (group > 0) ::kill(-group, SIGKILL);
    // And what it had adopted from the job, each while it is still the process it was told of.
    for (const auto& [pid, began] : adopted) {
      supervisor::ProcStat now;
      if (!supervisor::read_proc_stat(pid, &now) || now.start != began) continue;
      ::kill(-pid, SIGKILL);  // a daemon leads a group of its own
      ::kill(pid, SIGKILL);
    }
    outcome = {};
    outcome.supervisor_lost = !stop_sent || lost;
  }
  readers.finish(opts.reader_grace);

  if (nostart) return cannot_start(std::strerror(*nostart));
  // A program may act before its supervisor has said "started": a supervisor killed then (by
  // the job, most likely) was lost, not unable to start it.
  if (!started && (lost || WIFSIGNALED(status))) return outcome;
  if (!started) return cannot_start("the job supervisor ended without starting it");
  if (reader_failure) return cannot_start(*reader_failure);
  return outcome;
}

}  // namespace vt::engines
