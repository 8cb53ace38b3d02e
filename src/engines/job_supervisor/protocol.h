#pragma once
// What the shell and veltrane-job-supervisor say to each other.
//
// The supervisor is started as `veltrane-job-supervisor <program> [arguments...]` with the
// job's pipes as stdout and stderr, stdin from /dev/null, the job folder as its working
// folder, the control pipe's read end as descriptor 3 and the status pipe's write end as 4.
//
// Control (shell to supervisor): the first byte says how the job is kept, and only then is the
// program started: 's' or 'o' when the shell has put the supervisor into a cgroup of the job's
// own (a scope of the user's manager, or a child of the shell's own cgroup, which the
// supervisor leaves and removes once the job is gone), 'k' when a keeper is to stay above the
// supervisor. After it, any byte, or the end of the
// pipe, means "stop": the program's whole tree is killed. The shell closing its end, or dying,
// is enough.
//
// Status (supervisor to shell), one text line each, in this order:
//   "started <pid>"     the program runs, in process group <pid>
//   "nostart <errno>"   it could not be started; nothing further follows
//   "exited <code>"     it ended by itself with that exit code
//   "signaled <n>"      it ended by itself through signal n
//   "stopped"           it was killed on request
//   "adopted <pid> <start>"  a process of the job now has the supervisor as its parent
//   "lost"              the keeper saw the supervisor end without finishing (killed from
//                       outside); it ends what is left of the job
//   "gone"              no process of the tree is left; the supervisor exits next
namespace vt::engines::supervisor {

inline constexpr int kControlFd = 3;
inline constexpr int kStatusFd = 4;
inline constexpr const char* kProgramName = "veltrane-job-supervisor";
inline constexpr char kContainedByScope = 's';
inline constexpr char kContainedByOwnCgroup = 'o';
inline constexpr char kKeptByKeeper = 'k';

}  // namespace vt::engines::supervisor
