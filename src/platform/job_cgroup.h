#pragma once
// A cgroup of one engine job's own (cgroup v2): everything the job starts stays in it whatever
// it does with its sessions and parents, and `cgroup.kill` ends all of it at once. Made either
// as a transient scope of the user's systemd manager (over D-Bus), or as a child of this
// process's own cgroup where that cgroup can be written (a delegated one, or as root).
#include <chrono>
#include <filesystem>
#include <string>

#include <sys/types.h>

#include "common/result.h"

namespace vt::platform {

enum class JobCgroupKind {
  UserScope,  // a transient scope of the user's systemd manager
  OwnChild,   // a child of this process's own cgroup
};

class JobCgroup {
 public:
  JobCgroup() = default;
  JobCgroup(JobCgroupKind kind, std::filesystem::path dir) : kind_(kind), dir_(std::move(dir)) {}
  JobCgroup(const JobCgroup&) = delete;
  JobCgroup& operator=(const JobCgroup&) = delete;
  JobCgroup(JobCgroup&& other) noexcept;
  JobCgroup& operator=(JobCgroup&& other) noexcept;
  // Ends what is left in it and removes a child cgroup of ours.
  ~JobCgroup();

  bool valid() const { return !dir_.empty(); }
  JobCgroupKind kind() const { return kind_; }
  const std::filesystem::path& dir() const { return dir_; }

  // SIGKILL to every process in it at once, then waits (up to `limit`) until it is empty.
  // True when it was seen empty.
  bool kill_all(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Whether any process is left in it.
  bool populated() const;

 private:
  void release();

  JobCgroupKind kind_ = JobCgroupKind::OwnChild;
  std::filesystem::path dir_;
};

// Puts `pid` into a new transient scope `name` (ending ".scope") of the user's systemd manager
// and waits until it is there. Fails "no user manager: …" when none answers (on
// $XDG_RUNTIME_DIR/systemd/private or the session bus), or with the manager's or the system's
// text.
Result<JobCgroup> job_cgroup_in_user_scope(pid_t pid, const std::string& name);

// Makes the cgroup `name` below this process's own and moves `pid` into it. Fails with the
// reason when cgroup v2 is not mounted or this process's cgroup cannot be written.
Result<JobCgroup> job_cgroup_below_own(pid_t pid, const std::string& name);

// Whether each way can be had here, with the reason when not (tests name it when they skip).
Status user_scope_available();
Status own_child_cgroup_available();

}  // namespace vt::platform
