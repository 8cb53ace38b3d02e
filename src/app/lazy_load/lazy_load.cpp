// Binds a function of a library loaded on first use (stubs_x86_64.S, libraries.inc). Runs on
// whatever thread first calls the function; two threads that bind one function at once both find
// the same address. The libraries stay loaded for the life of the process.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "shell/start_log.h"

namespace {

// One stub's slot, as the stubs lay it out.
struct LazySymbol {
  void* target;  // where the stub jumps: first its binding path, then the function
  const char* name;
  const char* library;
};

}  // namespace

// The slots, laid out one after another in their own section.
extern "C" LazySymbol __start_vt_lazy_slots[] __attribute__((visibility("hidden")));
extern "C" LazySymbol __stop_vt_lazy_slots[] __attribute__((visibility("hidden")));

extern "C" int vt_lazy_library_load(const char* soname, const char* feature, char* why, std::size_t why_size) noexcept;

// A stub's first call. Its feature asked vt_lazy_library_load already, or this loads the library
// whole as that ask does. When it cannot be loaded the call throws: the command it came from
// answers the error (the dispatcher and the worker threads take what a command throws), where
// returning would jump nowhere.
extern "C" __attribute__((visibility("hidden"))) void* vt_lazy_bind(LazySymbol* symbol) {
  char why[512] = {};
  if (vt_lazy_library_load(symbol->library, "a command", why, sizeof why) != 0)
    throw std::runtime_error(std::string("a command needs ") + symbol->library + ", which could not be loaded: " + why);
  return __atomic_load_n(&symbol->target, __ATOMIC_ACQUIRE);
}

// Loads a library and binds every function the program calls in it, so that no later call can
// fail. Answers 0, or -1 with the reason in `why`. A library that failed is tried again on the
// next ask (it may have been installed since); the start log names it once.
extern "C" int vt_lazy_library_load(const char* soname, const char* feature, char* why,
                                    std::size_t why_size) noexcept {
  static std::mutex mu;
  static std::set<std::string> loaded, logged;
  std::lock_guard lock(mu);
  if (loaded.count(soname)) return 0;
  std::string reason;
  if (void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL); !handle) {
    const char* e = dlerror();
    reason = e ? e : "not found";
  } else {
    for (LazySymbol* s = __start_vt_lazy_slots; s != __stop_vt_lazy_slots && reason.empty(); ++s) {
      if (std::strcmp(s->library, soname) != 0) continue;
      if (void* function = dlsym(handle, s->name)) {
        __atomic_store_n(&s->target, function, __ATOMIC_RELEASE);
      } else {
        const char* e = dlerror();
        reason = e ? e : std::string(s->name) + " is missing";
      }
    }
  }
  if (reason.empty()) {
    loaded.insert(soname);
    return 0;
  }
  std::snprintf(why, why_size, "%s", reason.c_str());
  if (logged.insert(soname).second)
    vt::startlog::log_stage(std::string("library: ") + feature + " needs " + soname +
                            ", which could not be loaded; it answers an error, the rest goes on: " + reason);
  return -1;
}
