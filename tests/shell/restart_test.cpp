#include "shell/restart.h"

#include <gtest/gtest.h>

using vt::shell::restart_target;

// The restart starts the AppImage when the copy runs as one, else the program's own path.
TEST(RestartTest, TargetIsTheImageElseTheOwnPath) {
  const std::filesystem::path own = "/usr/bin/veltrane-brevan";
  EXPECT_EQ(restart_target(std::string("/home/a/V.AppImage"), own), std::filesystem::path("/home/a/V.AppImage"));
  EXPECT_EQ(restart_target(std::nullopt, own), own);
  EXPECT_EQ(restart_target(std::string(""), own), own);
  EXPECT_EQ(restart_target(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_FALSE(vt::shell::restart_requested());
}
