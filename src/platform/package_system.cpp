#include "platform/package_system.h"

namespace vt::platform {

const PackageSystem& system_packages() {
  static const SystemPackages instance;
  return instance;
}

}  // namespace vt::platform
