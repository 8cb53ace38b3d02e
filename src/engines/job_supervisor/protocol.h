#pragma once
// What the shell and veltrane-job-supervisor say to each other.
//
// The supervisor is started as `veltrane-job-supervisor <program> [arguments...]` with the
// job's pipes as stdout and stderr, stdin from /dev/null, the job folder as its working
// folder, the control pipe's read end as descriptor 3 and the status pipe's write end as 4.
//
// Control (shell to supervisor): any byte, or the end of the pipe, means "stop": the program's
// whole tree is killed. The shell closing its end, or dying, is enough.
//
// Status (supervisor to shell), one text line each, in this order:
//   "isolated"          the job runs in a PID namespace of its own, which ends with the
//                       supervisor (only then)
//   "started <pid>"     the program runs, in process group <pid> (isolated: <pid> is the
//                       namespace's first process)
//   "nostart <errno>"   it could not be started; nothing further follows
//   "exited <code>"     it ended by itself with that exit code
//   "signaled <n>"      it ended by itself through signal n
//   "stopped"           it was killed on request
//   "lost"              the job's namespace ended without a word from it (killed from outside)
//   "gone"              no process of the tree is left; the supervisor exits next
namespace vt::engines::supervisor {

inline constexpr int kControlFd = 3;
inline constexpr int kStatusFd = 4;
inline constexpr const char* kProgramName = "veltrane-job-supervisor";
// Set in the supervisor's environment, it runs the job without namespaces even where the
// system allows them (the tests of the other way).
inline constexpr const char* kNoNamespacesVariable = "VT_JOB_NO_NAMESPACES";

}  // namespace vt::engines::supervisor
