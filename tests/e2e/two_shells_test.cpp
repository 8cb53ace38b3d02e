// The two-shell rig itself: each program comes up on its own display, inside its own namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "two_shells.h"

using namespace vt::e2e;

namespace {

// True when both paths lead to the same namespace object, which takes the inode and the device
// together, since an inode number is unique only within one device. A failed stat, as when the
// process has already gone, gives false, so a caller can poll this.
bool in_namespace(pid_t pid, const vt::testing::NetNamespace& ns) {
  struct stat proc {}, named {};
  return ::stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &proc) == 0 &&
         ::stat(("/run/netns/" + ns.name()).c_str(), &named) == 0 && proc.st_ino == named.st_ino &&
         proc.st_dev == named.st_dev;
}

}  // namespace

TEST(TwoShellsRig, EachShellRunsOnItsOwnDisplayInsideItsOwnNamespace) {
  std::unique_ptr<TwoShells> shells;
  try {
    shells = std::make_unique<TwoShells>();
  } catch (const std::exception& e) {
    GTEST_SKIP() << "network namespaces cannot be made here: " << e.what();
  }
  // Both are started before either is waited for, so the two shells come up side by side.
  for (ShellBox* box : {&shells->a(), &shells->b()}) shells->start(*box, "hello");
  for (ShellBox* box : {&shells->a(), &shells->b()}) {
    EXPECT_TRUE(box->title_words("hello", 0, 60s)) << box->logs();
    EXPECT_TRUE(wait_until([&] { return in_namespace(box->process->pid(), *box->ns); }, 10s));
  }
  EXPECT_NE(shells->a().display.name(), shells->b().display.name());
  EXPECT_EQ(shells->a().ip, "10.231.1.1");
  EXPECT_EQ(shells->b().ip, "10.231.1.2");
}
