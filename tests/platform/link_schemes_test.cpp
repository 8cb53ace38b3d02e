#include "platform/link_schemes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/rerun_self.h"
#include "support/scratch_dir.h"

namespace vt::platform {
namespace {

namespace fs = std::filesystem;

// GIO reads the desktop's folders once per process: each case runs in a program of its own
// whose XDG folders hold only what the case put there.
TEST(LinkSchemes, AHandlerIsFoundOnlyWhenADesktopFileClaimsTheScheme) {
  struct Case {
    const char* what;
    bool desktop_file;
  };
  for (const Case& c : {Case{"registered", true}, Case{"nobody", false}}) {
    vt::testing::ScratchDir dir;
    fs::create_directories(dir.path() / "data/applications");
    fs::create_directories(dir.path() / "empty");
    // An installed program's desktop file, and the cache that update-desktop-database makes.
    if (c.desktop_file) {
      std::ofstream(dir.path() / "data/applications/vt-test-bambu.desktop")
          << "[Desktop Entry]\nType=Application\nName=Test\nExec=/bin/true %u\n"
             "MimeType=x-scheme-handler/bambu-connect;\n";
      std::ofstream(dir.path() / "data/applications/mimeinfo.cache")
          << "[MIME Cache]\nx-scheme-handler/bambu-connect=vt-test-bambu.desktop;\n";
    }
    const std::string d = dir.path().string();
    const std::string env = "VT_SCHEME_CHILD=" + std::string(c.desktop_file ? "yes" : "no") + " XDG_DATA_HOME='" + d +
                            "/data' XDG_CONFIG_HOME='" + d + "/config' XDG_DATA_DIRS='" + d + "/empty' XDG_CONFIG_DIRS='" +
                            d + "/empty'";
    EXPECT_EQ(vt::testing::rerun("LinkSchemes.InAFreshEnvironment", env, ""), 0) << c.what;
  }
}

TEST(LinkSchemes, InAFreshEnvironment) {
  const char* expect = std::getenv("VT_SCHEME_CHILD");
  if (!expect) GTEST_SKIP() << "runs inside AHandlerIsFoundOnlyWhenADesktopFileClaimsTheScheme";
  EXPECT_EQ(scheme_has_handler("bambu-connect"), std::string(expect) == "yes");
}

}  // namespace
}  // namespace vt::platform
