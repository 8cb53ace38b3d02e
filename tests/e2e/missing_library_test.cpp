// A library the program loads on first use that is missing or broken: the command that needs it
// answers an error naming it, the start log says so once, and the program goes on. Each library
// is hidden from one run of the real program by an empty file (or another library) mounted over
// it in a mount namespace of the run's own, so the rest of the machine keeps it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "harness.h"

using namespace vt::e2e;
using nlohmann::json;

namespace {

struct Failing {
  const char* entry;   // the report entry whose command needs the library
  std::string answer;  // what that command answers, up to the loader's own reason
};

struct Hidden {
  const char* soname;
  std::vector<Failing> failing;
  // What is mounted over it: an empty file (missing), or another library that lacks the
  // functions the program calls in it (broken).
  const char* over = "";
  const char* reason = "file too short";
  const char* logged = nullptr;  // the library the start log names, when another stands on it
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
  if (std::system("unshare -m -n true 2>/dev/null") != 0) GTEST_SKIP() << "no mount or network namespace here";
  const std::string cups = "print_failed: printing needs libcups.so.2, which could not be loaded: ";
  const std::string hid = "failed: HID input needs libhidapi-hidraw.so.0, which could not be loaded: ";
  const std::string curl = "network: an HTTP request needs libcurl.so.4, which could not be loaded: ";
  const Hidden cases[] = {
      {"libcups.so.2", {{"printers", cups}}},
      {"libhidapi-hidraw.so.0", {{"hidList", hid}, {"hidListAgain", hid}}},
      {"libavahi-client.so.3",
       {{"scanners", "mdns: mDNS needs libavahi-client.so.3, which could not be loaded: "},
        {"printers", cups}}},  // the printing library stands on it
      {"libavahi-common.so.3", {{"scanners", "mdns: mDNS needs libavahi-common.so.3, which could not be loaded: "}}},
      {"libsodium.so.23", {{"liveOpen", "error: a live session needs libsodium.so.23, which could not be loaded: "}}},
      {"libcrypto.so.3",
       {{"liveOpen", "error: a live session needs libcrypto.so.3, which could not be loaded: "},
        {"controlStart", "error: the MCP server needs libcrypto.so.3, which could not be loaded: "}}},
      {"libhidapi-hidraw.so.0", {{"hidList", hid}, {"hidListAgain", hid}}, "/usr/lib/x86_64-linux-gnu/libpugixml.so.1",
       "undefined symbol: hid_"},
      {"libcurl.so.4", {{"signIn", curl}}},
      {"libssl.so.3", {{"signIn", curl}}, "", "libssl.so.3: file too short", "libcurl.so.4"},  // libcurl stands on it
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
    // A network namespace of its own too, with only loopback: the sign-in's request, where the
    // library is there, goes nowhere.
    Process shell({"unshare", "-m", "-n", "--propagation", "private", "/bin/sh", "-c",
                   "ip link set lo up && mount --bind \"$1\" \"$2\" && exec \"$3\"", "sh", over.string(),
                   library.string(), VT_BINARY},
                  home.env(display, site / "app"), home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
    auto r = wait_for_report(display, 60s);
    ASSERT_TRUE(r) << slurp(home.startup_log()) << slurp(home.dir() / "err.txt");
    SCOPED_TRACE(r->dump(2));

    for (const auto& f : c.failing) {
      const json& failed = (*r)[f.entry];
      const std::string message = failed.is_object() ? failed.value("message", "") : "";
      EXPECT_TRUE(message.starts_with(f.answer)) << f.entry << ": " << failed.dump();
      // The loader's reason follows, naming the file.
      EXPECT_NE(message.find(c.soname, f.answer.size()), std::string::npos) << f.entry << ": " << failed.dump();
      EXPECT_NE(message.find(c.reason), std::string::npos) << f.entry << ": " << failed.dump();
    }
    // Commands of other kinds answer as ever, after the failed ones: the program information,
    // and whichever of the HID list, the live session and the MCP server did not need it.
    auto needs = [&](const char* entry) {
      return std::any_of(c.failing.begin(), c.failing.end(),
                         [&](const Failing& f) { return std::string(f.entry) == entry; });
    };
    EXPECT_EQ((*r)["info"]["ok"]["platform"], "linux") << (*r)["info"].dump();
    if (!needs("hidListAgain")) {
      EXPECT_TRUE((*r)["hidListAgain"]["ok"].is_array()) << (*r)["hidListAgain"].dump();
    }
    if (!needs("liveOpen")) {
      EXPECT_TRUE((*r)["liveOpen"]["ok"].is_number()) << (*r)["liveOpen"].dump();
    }
    if (!needs("controlStart")) {
      EXPECT_TRUE((*r)["controlStart"]["ok"].is_object()) << (*r)["controlStart"].dump();
    }

    EXPECT_EQ(shell.stop(), 0) << slurp(home.dir() / "err.txt");
    const std::string log = slurp(home.startup_log());
    const std::string line =
        std::string(" needs ") + (c.logged ? c.logged : c.soname) + ", which could not be loaded; it answers an error";
    EXPECT_EQ(count_of(log, line), 1u) << log;
    EXPECT_EQ(log.find("PANIC"), std::string::npos) << log;
  }
#endif
}
