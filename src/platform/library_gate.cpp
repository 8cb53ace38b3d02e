#include "platform/library_gate.h"

#include <cstddef>
#include <string>

// Defined by the program when it loads some libraries on first use (src/app/lazy_load/); absent
// when every library is linked at start (sanitizer builds, the test programs).
extern "C" int vt_lazy_library_load(const char* soname, const char* feature, char* why, std::size_t why_size)
    __attribute__((weak));

namespace vt::platform {

Status need_library(std::string_view soname, std::string_view feature) {
  if (!vt_lazy_library_load) return {};
  const std::string name(soname), what(feature);
  char why[512] = {};
  if (vt_lazy_library_load(name.c_str(), what.c_str(), why, sizeof why) == 0) return {};
  return err(what + " needs " + name + ", which could not be loaded: " + why);
}

Status need_libraries(std::initializer_list<std::string_view> sonames, std::string_view feature) {
  for (auto soname : sonames)
    if (auto ready = need_library(soname, feature); !ready) return ready;
  return {};
}

}  // namespace vt::platform
