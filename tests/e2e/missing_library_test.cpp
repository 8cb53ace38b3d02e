// A library the program loads on first use that is missing or broken: the command that needs it
// answers an error naming it, the start log says so once, and the program goes on. Each library
// is hidden from one run of the real program by an empty file (or another library) mounted over
// it in a mount namespace of the run's own, so the rest of the machine keeps it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.h"

using namespace vt::e2e;
using nlohmann::json;

namespace {

struct Hidden {
  const char* soname;
  const char* failing;  // the report entry whose command needs the library
  std::string answer;   // what that command answers, up to the loader's own reason
  // What is mounted over it: an empty file (missing), or another library that lacks the
  // functions the program calls in it (broken).
  const char* over = "";
  const char* reason = "file too short";
};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(MissingLibrary, TheCommandThatNeedsItAnswersAnErrorAndTheProgramGoesOn) {
#ifndef VT_LAZY_LIBRARIES
  GTEST_SKIP() << "this build links every library at start";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "mounting over a library needs root";
  if (std::system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "no mount namespace can be made here";
  const Hidden cases[] = {
      {"libcups.so.2", "printers", "print_failed: printing needs libcups.so.2, which could not be loaded: "},
      {"libhidapi-hidraw.so.0", "hidList", "failed: HID input needs libhidapi-hidraw.so.0, which could not be loaded: "},
      {"libavahi-client.so.3", "scanners", "mdns: mDNS needs libavahi-client.so.3, which could not be loaded: "},
      {"libavahi-common.so.3", "scanners", "mdns: mDNS needs libavahi-common.so.3, which could not be loaded: "},
      {"libhidapi-hidraw.so.0", "hidList", "failed: HID input needs libhidapi-hidraw.so.0, which could not be loaded: ",
       "/usr/lib/x86_64-linux-gnu/libpugixml.so.1", "undefined symbol: hid_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.soname) + " under " + (*c.over ? c.over : "an empty file"));
    const fs::path library = fs::path("/usr/lib/x86_64-linux-gnu") / c.soname;
    ASSERT_TRUE(fs::exists(library)) << library;
    Display display;
    ShellHome home;
    fs::path site = copy_fixture("missing_library", home.dir() / "site");
    install_report_script(site / "app");
    fs::path over = c.over;
    if (over.empty()) {
      over = home.dir() / "empty.so";
      write_file(over, "");
    }
    ASSERT_TRUE(fs::exists(over)) << over;
    Process shell({"unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                   "mount --bind \"$1\" \"$2\" && exec \"$3\"", "sh", over.string(), library.string(), VT_BINARY},
                  home.env(display, site / "app"), home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
    auto r = wait_for_report(display, 60s);
    ASSERT_TRUE(r) << slurp(home.startup_log()) << slurp(home.dir() / "err.txt");
    SCOPED_TRACE(r->dump(2));

    const json& failed = (*r)[c.failing];
    EXPECT_FALSE(failed.contains("ok"));
    EXPECT_TRUE(failed.value("message", "").starts_with(c.answer)) << failed.dump();
    // The loader's reason follows, naming the file.
    EXPECT_NE(failed.value("message", "").find(c.soname, c.answer.size()), std::string::npos) << failed.dump();
    EXPECT_NE(failed.value("message", "").find(c.reason), std::string::npos) << failed.dump();
    // A command of another kind answers as ever, after the failed one.
    EXPECT_EQ((*r)["info"]["ok"]["platform"], "linux") << (*r)["info"].dump();
    if (std::string(c.failing) != "hidList") {
      EXPECT_TRUE((*r)["hidListAgain"]["ok"].is_array()) << (*r)["hidListAgain"].dump();
    } else {
      EXPECT_EQ((*r)["hidListAgain"], failed) << "asked again, it answers the same";
    }

    EXPECT_EQ(shell.stop(), 0) << slurp(home.dir() / "err.txt");
    const std::string log = slurp(home.startup_log());
    const std::string line = std::string(" needs ") + c.soname + ", which could not be loaded; it answers an error";
    EXPECT_EQ(count_of(log, line), 1u) << log;
    EXPECT_EQ(log.find("PANIC"), std::string::npos) << log;
  }
#endif
}
