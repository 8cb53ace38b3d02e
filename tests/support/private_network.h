#pragma once
// Moves the calling test process into a network namespace of its own with only loopback up, so
// a test that must hold fixed ports sees none taken by other tests' ephemeral ports (the
// kernel hands those out from a range that covers them). Answers false where namespaces cannot
// be made (no rights); the test then runs in the shared one.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "common/unique_fd.h"

namespace vt::testing {

inline bool enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &req) != 0) return false;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  return ::ioctl(fd.get(), SIOCSIFFLAGS, &req) == 0;
}

}  // namespace vt::testing
