/*
 * Keeps the table of engine jobs, makes and removes their folders, and answers the status, result
 * and cancel commands. The table has its own lock, while a job's state, progress, log and claim
 * sit behind that job's mutex; callers hold a shared pointer, so a job outlives its table entry
 * while in use. A result is claimed, read through descriptors that follow no link below the job
 * folder, and then both folder and entry go. At exit the order is cancel, stop the threads, remove
 * the folders.
 */
#include "engines/engine_jobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <system_error>
#include <thread>

#include "common/thread_name.h"
#include "common/unique_fd.h"
#include "common/unix_time.h"
#include "engines/package_reader.h"
#include "engines/system_text.h"
#include "files/file_commands.h"
#include "platform/folders.h"
#include "shell/async_runtime.h"

namespace vt::engines {
namespace {

namespace fs = std::filesystem;
using shell::Answer;
using shell::CommandResult;
using shell::Json;
using shell::OrderedJson;

constexpr std::string_view kNoJob = "no_job: no such job";
constexpr std::string_view kNotDone = "not_done: the job has not finished";
constexpr std::string_view kNoResultName = "no_picture: no picture";
constexpr std::string_view kBadName = "bad_result: the engine named a file it may not hand back";
constexpr std::string_view kNoPicture = "no_picture: the engine did not make a picture";
constexpr std::string_view kNotPlain = "bad_result: the picture is not a plain file, or is too big";
constexpr std::string_view kOutside = "bad_result: the picture is outside the job folder";

Error fail(std::string_view text) { return err(std::string(text)); }

// Removes the entry `name` of the folder `dir`, a folder with everything in it. The walk keeps
// its own stack of open folders (no recursion, so any depth a program makes is reached), opens
// each with O_NOFOLLOW (a link is removed, never entered) and passes over what cannot go.
void remove_at(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(dir, name, 0);
    return;
  }
  struct Level {
    UniqueFd fd;
    std::string name;                 // its name in the level above
    std::vector<std::string> folders;  // sub-folders still to go
  };
  // Removes a level's files and answers it with its sub-folders listed.
  auto enter = [](UniqueFd fd, std::string level_name) {
    Level level{std::move(fd), std::move(level_name), {}};
    // A second descriptor for the same folder, because closedir closes the one given to fdopendir
    // while level.fd must stay open for the removals.
    UniqueFd listing(::openat(level.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* d = listing ? ::fdopendir(listing.get()) : nullptr;
    // A folder that cannot be listed counts as having no sub-folders; its own removal then
    // succeeds only if it is empty.
    if (!d) return level;
    (void)listing.release();
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat est {};
      if (::fstatat(level.fd.get(), e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(est.st_mode)) level.folders.emplace_back(n);
      else ::unlinkat(level.fd.get(), e->d_name, 0);
    }
    ::closedir(d);
    return level;
  };
  UniqueFd top(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Without a descriptor the contents cannot be reached, so only an empty folder goes here.
  if (!top) {
    ::unlinkat(dir, name, AT_REMOVEDIR);
    return;
  }
  std::vector<Level> stack;
  stack.push_back(enter(std::move(top), name));
  // Works depth first: for a/b, a is entered and lists b, b is pushed and emptied, then b is
  // removed through a's descriptor and a through dir.
  while (!stack.empty()) {
    Level& level = stack.back();
    if (!level.folders.empty()) {
      // The name is moved out and unlisted before the push below, which may reallocate the stack
      // and leave the reference "level" dangling. Unlisting it also means a folder that cannot be
      // removed is tried once and cannot loop.
      std::string sub = std::move(level.folders.back());
      level.folders.pop_back();
      UniqueFd fd(::openat(level.fd.get(), sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd) {
        stack.push_back(enter(std::move(fd), std::move(sub)));
      } else if (::unlinkat(level.fd.get(), sub.c_str(), AT_REMOVEDIR) != 0) {
        ::unlinkat(level.fd.get(), sub.c_str(), 0);  // swapped for a link or a file since the look
      }
      continue;
    }
    // The name is saved first, since pop_back destroys the level and closes its descriptor.
    std::string done = std::move(level.name);
    stack.pop_back();
    ::unlinkat(stack.empty() ? dir : stack.back().fd.get(), done.c_str(), AT_REMOVEDIR);
  }
}

// The float's shortest decimal form as a JSON number (whole values as integers).
Json progress_json(float progress) {
  // JSON has no NaN or infinity, so these become null.
  if (!std::isfinite(progress)) return nullptr;
  // The bound keeps the cast well inside the 64-bit range; 100.0f is sent as 100.
  if (progress == std::floor(progress) && std::fabs(progress) < 1e15f) return static_cast<std::int64_t>(progress);
  char buf[64];
  // Widening 0.1f directly would show 0.10000000149011612; going through its shortest text "0.1"
  // gives the double that prints as 0.1.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, progress);
  double value = progress;
  if (ec == std::errc()) std::from_chars(buf, end, value);
  return value;
}

}  // namespace

std::string_view job_state_name(JobState state) {
  switch (state) {
    case JobState::Running: return "running";
    case JobState::Done: return "done";
    case JobState::Failed: return "failed";
    case JobState::Cancelled: return "cancelled";
  }
  return "running";
}

OrderedJson job_status_json(const JobStatus& status) {
  OrderedJson j = OrderedJson::object();
  j["state"] = job_state_name(status.state);
  j["progress"] = progress_json(status.progress);
  j["error"] = status.error;
  j["log"] = status.log;
  return j;
}

// The caller must hold mu. The oldest lines are dropped once the log exceeds kJobLogLines.
void EngineJob::add_log_line_locked(std::string line) {
  log.push_back(std::move(line));
  while (log.size() > kJobLogLines) log.pop_front();
}

void EngineJob::add_log_line(std::string line) {
  std::lock_guard lock(mu);
  add_log_line_locked(std::move(line));
}

// Everything is copied under one lock, so state, progress, error and log belong to the same
// moment.
JobStatus EngineJob::status() {
  std::lock_guard lock(mu);
  return JobStatus{state, progress, error, std::vector<std::string>(log.begin(), log.end())};
}

std::pair<std::uint64_t, std::shared_ptr<EngineJob>> EngineJobs::register_job(fs::path folder) {
  // Held until the job is in the table, so jobs are entered in the order of their ids. The lock
  // order is id_mu_, then map_mu_.
  std::lock_guard id_lock(id_mu_);
  std::uint64_t id = ++next_id_;
  auto job = std::make_shared<EngineJob>(std::move(folder));
  {
    std::lock_guard map_lock(map_mu_);
    jobs_[id] = job;
  }
  return {id, std::move(job)};
}

std::shared_ptr<EngineJob> EngineJobs::find_job(std::uint64_t id) const {
  std::lock_guard lock(map_mu_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

// An unknown id is ignored. A thread that still holds the job's pointer keeps the job alive after
// its entry is gone.
void EngineJobs::remove_job(std::uint64_t id) {
  std::shared_ptr<EngineJob> gone;  // released after the lock
  std::lock_guard lock(map_mu_);
  if (auto it = jobs_.find(id); it != jobs_.end()) {
    gone = std::move(it->second);
    jobs_.erase(it);
  }
}

// Only sets the flags and waits for nothing; each store takes that flag's own lock while the table
// is locked.
void EngineJobs::cancel_all() {
  std::lock_guard lock(map_mu_);
  for (const auto& [id, job] : jobs_) job->cancel.store(true);
}

OwnThreads& job_threads() {
  static OwnThreads* threads = new OwnThreads("vt-job");  // the exit stops it; never destroyed
  return *threads;
}

void stop_engine_jobs(EngineJobs& jobs) {
  // The folders go last, since a job thread still running could write into a folder already being
  // removed.
  jobs.cancel_all();
  job_threads().stop();
  remove_registered_job_folders(jobs);
}

// Returns copies, so the slow work of deleting folders happens without the table lock.
std::vector<fs::path> EngineJobs::folders() const {
  std::lock_guard lock(map_mu_);
  std::vector<fs::path> out;
  for (const auto& [id, job] : jobs_) out.push_back(job->folder);
  return out;
}

std::string job_folder_name(std::uint64_t pid, std::uint64_t ns) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kJobFolderPrefix);
  out += std::to_string(pid);
  out += '-';
  // Sixteen digits from the highest four bits down, zeros included: pid 12 and ns 255 give the
  // prefix followed by "12-00000000000000ff".
  for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(ns >> shift) & 0xF];
  return out;
}

Result<fs::path> new_job_folder(const fs::path& temp_root) {
  fs::path root = temp_root.empty() ? platform::system_temp_dir() : temp_root;
  auto pid = static_cast<std::uint64_t>(::getpid());
  std::uint64_t last = 0;
  int error = EEXIST;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint64_t ns = unix_time_ns();
    // If the clock has not moved on since the last attempt, the next number is taken, so no
    // attempt repeats a name that was already found in use.
    if (attempt > 0 && ns <= last) ns = last + 1;
    last = ns;
    fs::path folder = root / job_folder_name(pid, ns);
    // One mkdir: a name already there (anyone's) is never used.
    if (::mkdir(folder.c_str(), 0700) != 0) {
      error = errno;
      // Only a taken name is worth another attempt; after 100 of them the EEXIST text is reported.
      if (error == EEXIST) continue;
      break;
    }
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir && ::mkdirat(dir.get(), "out", 0700) == 0) return folder;
    // Saved before the clean-up, whose own system calls may overwrite errno.
    error = errno;
    remove_job_folder(folder);
    break;
  }
  return err("job_failed: " + system_text(error));
}

bool result_name_ok(std::string_view name) {
  if (!entry_name_ok(name) || name.size() < 4 || !name.starts_with("out/")) return false;
  // Nothing deeper than "out" is allowed: "out/a.png" passes, "out/x/a.png" does not.
  if (name.find('/', 4) != std::string_view::npos) return false;
  if (name.ends_with(".png") || name.ends_with(".exr") || name.ends_with(".zip")) return true;
  return name == "out/result.json" || name == "out/plate.gcode" || name == "out/plate_1.gcode" ||
         name == "out/plate.gcode.3mf";
}

// Each step opens relative to the descriptor before it, so renaming a folder midway cannot
// redirect the read. A missing folder or file answers that no picture was made, other system
// errors carry their own text.
Result<SharedBytes> read_job_result(const fs::path& folder, std::string_view name,
                                    const std::function<void(std::uint64_t)>& opened) {
  if (!result_name_ok(name)) return fail(kBadName);
  auto missing = [](int e) { return e == ENOENT || e == ENOTDIR; };
  auto other = [](int e) { return err("no_picture: " + system_text(e)); };

  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return missing(errno) ? fail(kNoPicture) : errno == ELOOP ? fail(kOutside) : other(errno);
  // "out" must be the job folder's own folder: a link there could lead anywhere.
  UniqueFd out(::openat(dir.get(), "out", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!out) {
    // Kept because the fstatat below may change errno. That look is needed since opening a link
    // with O_DIRECTORY can fail with ENOTDIR instead of ELOOP, which would pass for a missing
    // folder.
    int e = errno;
    struct stat st {};
    if (e == ELOOP || (::fstatat(dir.get(), "out", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)))
      return fail(kOutside);
    return missing(e) ? fail(kNoPicture) : other(e);
  }
  // Drops "out/", so "out/plate.gcode" is looked up as "plate.gcode".
  std::string file(name.substr(4));
  struct stat st {};
  if (::fstatat(out.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return missing(errno) ? fail(kNoPicture) : other(errno);
  // A FIFO or a device is never opened; a link is refused even when it points inside.
  if (!S_ISREG(st.st_mode)) return fail(kNotPlain);
  // The entry may have been swapped since the look above; O_NONBLOCK keeps the open from hanging
  // on a FIFO, and the type is checked again on the descriptor.
  UniqueFd fd(::openat(out.get(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return errno == ELOOP ? fail(kNotPlain) : missing(errno) ? fail(kNoPicture) : other(errno);
  if (::fstat(fd.get(), &st) != 0) return other(errno);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxResultBytes) return fail(kNotPlain);
  auto bytes = files::read_regular_file_shared(fd, static_cast<std::size_t>(st.st_size), opened, kMaxResultBytes);
  if (!bytes) return err("no_picture: " + without_code(bytes.error()));
  return bytes;
}

void remove_job_folder(const fs::path& folder) {
  // A path that is empty or ends in a slash has no last name and is left alone.
  if (!folder.has_filename()) return;
  fs::path parent = folder.parent_path();
  UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  remove_at(dir.get(), folder.filename().c_str());
}

void remove_registered_job_folders(const EngineJobs& jobs) {
  for (const auto& folder : jobs.folders()) remove_job_folder(folder);
}

CommandResult vt_engine_status(EngineJobs& jobs, std::uint64_t id) {
  auto job = jobs.find_job(id);
  if (!job) return fail(kNoJob);
  return Answer(job_status_json(job->status()));
}

CommandResult vt_engine_result(EngineJobs& jobs, std::uint64_t id, const std::function<void(std::uint64_t)>& size_ahead) {
  auto job = jobs.find_job(id);
  if (!job) return fail(kNoJob);
  std::optional<std::string> name;
  {
    // The claim: one call reads the file; others meanwhile answer as for a fetched job.
    std::lock_guard lock(job->mu);
    if (job->handing_over) return fail(kNoJob);
    if (job->state != JobState::Done) return fail(kNotDone);
    if (!job->result) return fail(kNoResultName);
    // Copied under the lock, because the read below runs without it.
    name = job->result;
    job->handing_over = true;
  }
  // Each failure path must call this, or later calls would answer no_job for a result that is
  // still there.
  auto give_back = [&] {
    std::lock_guard lock(job->mu);
    job->handing_over = false;
  };
  Result<SharedBytes> bytes = err("");
  try {
    bytes = async_rt::run_blocking([&] {
      auto got = read_job_result(job->folder, *name, size_ahead);
      // The folder goes only after a complete read, so a failed one can be tried again.
      if (got) remove_job_folder(job->folder);
      return got;
    });
  } catch (const std::exception& e) {
    give_back();
    return err(e.what());
  } catch (...) {
    give_back();
    return err("the blocking task failed");
  }
  if (!bytes) {
    give_back();
    return std::move(bytes).take_error();
  }
  // The claim is not given back here: a call that found the job before its removal still sees
  // handing_over and answers no_job.
  jobs.remove_job(id);
  return Answer(std::move(*bytes));
}

CommandResult vt_engine_cancel(EngineJobs& jobs, std::uint64_t id, std::chrono::milliseconds delay) {
  auto job = jobs.find_job(id);
  if (!job) return fail(kNoJob);
  // The job stays in the table, so its status can still be asked for; the thread gets a copy of
  // the folder path and does not need the job.
  job->cancel.store(true);
  // The exit cuts the delay short; without a thread the folder stays until the process ends.
  (void)job_threads().start([folder = job->folder, delay] {
    set_thread_name("vt-job-remove");
    (void)job_threads().sleep_for(delay);
    remove_job_folder(folder);
  });
  return Answer(Json(nullptr));
}

}  // namespace vt::engines
