/*
 * Keeps each thread's log name in thread-local storage, so no lock is needed, and hands the system
 * a shortened copy.
 */
#include "common/thread_name.h"

#include <pthread.h>

#include <atomic>

namespace vt {
namespace {
thread_local std::string t_name;
thread_local bool t_main = false;
}  // namespace

void set_thread_name(std::string_view name) {
  t_name = std::string(name);
  // Linux takes at most 16 bytes with the final NUL and refuses longer names.
  std::string sys = t_name.substr(0, 15);
  pthread_setname_np(pthread_self(), sys.c_str());
}

void set_system_thread_name(std::string_view name) {
  std::string sys(name.substr(0, 15));
  pthread_setname_np(pthread_self(), sys.c_str());
}

void mark_main_thread() { t_main = true; }
bool is_main_thread() { return t_main; }

std::string thread_name() {
  // The main mark wins over a given name.
  if (t_main) return "main";
  if (!t_name.empty()) return t_name;
  return "worker";
}
}  // namespace vt
