// Binds a function of a library loaded on first use (stubs_x86_64.S, libraries.inc). Runs on
// whatever thread first calls the function; two threads that bind one function at once both find
// the same address. The libraries stay loaded for the life of the process.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

// One stub's slot, as the stubs lay it out.
struct LazySymbol {
  void* target;  // where the stub jumps: first its binding path, then the function
  const char* name;
  const char* library;
};

}  // namespace

extern "C" __attribute__((visibility("hidden"))) void* vt_lazy_bind(LazySymbol* symbol) noexcept {
  void* handle = dlopen(symbol->library, RTLD_LAZY | RTLD_LOCAL);
  void* function = handle ? dlsym(handle, symbol->name) : nullptr;
  if (!function) {
    // Linked at start, the same library missing would have stopped the program before main.
    const char* why = dlerror();
    std::fprintf(stderr, "veltrane-brevan: cannot load %s from %s: %s\n", symbol->name, symbol->library,
                 why ? why : "not found");
    std::abort();
  }
  __atomic_store_n(&symbol->target, function, __ATOMIC_RELEASE);
  return function;
}
