#pragma once
// The shell's own short threads (site requests, the pop-up watch, delayed saves, the start-log
// watchdog, the update schedule): started here, and joined by the exit step, whose stop cuts
// their waits short.
#include "common/own_threads.h"

namespace vt::shell {

inline OwnThreads& shell_threads() {
  static OwnThreads* threads = new OwnThreads("vt-shell");  // the exit step stops it; never destroyed
  return *threads;
}

}  // namespace vt::shell
