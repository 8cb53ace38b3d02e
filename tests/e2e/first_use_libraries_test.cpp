// Each library the program loads on first use, hidden from one run of the real program (an empty
// file mounted over it in a mount namespace of the run's own): every command the command table
// says can reach it, or a library that stands on it, is called once with valid arguments. The
// program answers each, never ends on its own, and exits 0 at the end.
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "shell/command_table.h"

using namespace vt::e2e;
using nlohmann::json;

namespace {

const fs::path kLibDir = "/usr/lib/x86_64-linux-gnu";

#ifdef VT_LAZY_LIBRARIES
// The libraries as the stubs list them.
std::vector<std::string> first_use_libraries() {
  std::ifstream in(VT_LAZY_LIBRARIES);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  const std::regex line(R"re(VT_LAZY_LIBRARY\(\w+, "([^"]+)"\))re");
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}
#endif

// What ldd says a library loads.
std::string dependencies_of(const fs::path& library) {
  std::string out;
  if (FILE* p = ::popen(("ldd '" + library.string() + "' 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The first-use libraries that cannot load without `hidden`: itself and those standing on it.
std::set<std::string> gone_with(const std::string& hidden, const std::vector<std::string>& all) {
  std::set<std::string> gone{hidden};
  for (const auto& lib : all)
    if (dependencies_of(kLibDir / lib).find("\t" + hidden + " ") != std::string::npos) gone.insert(lib);
  return gone;
}

const std::vector<std::string> kHidden = {"libcurl.so.4",  "libssl.so.3",           "libcrypto.so.3",
                                          "libcups.so.2",  "librtmidi.so.6",        "libhidapi-hidraw.so.0",
                                          "libavahi-client.so.3", "libavahi-common.so.3", "libsodium.so.23"};

std::vector<std::string> commands_reaching(const std::set<std::string>& gone) {
  std::vector<std::string> out;
  for (const auto& cmd : vt::shell::commands::all())
    if (std::any_of(cmd.libraries.begin(), cmd.libraries.end(),
                    [&](std::string_view lib) { return gone.contains(std::string(lib)); }))
      out.emplace_back(cmd.name);
  return out;
}

class FirstUseLibrary : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(FirstUseLibrary, EveryCommandThatCanReachItAnswersAndTheProgramGoesOn) {
#ifndef VT_LAZY_LIBRARIES
  GTEST_SKIP() << "this build links every library at start";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "mounting over a library needs root";
  if (std::system("unshare -m -n true 2>/dev/null") != 0) GTEST_SKIP() << "no mount or network namespace here";
  const std::string soname = GetParam();
  const auto all = first_use_libraries();
  ASSERT_NE(std::find(all.begin(), all.end(), soname), all.end()) << soname << " is no longer loaded on first use";
  const fs::path library = kLibDir / soname;
  ASSERT_TRUE(fs::exists(library)) << library;
  const auto gone = gone_with(soname, all);
  const auto commands = commands_reaching(gone);
  ASSERT_FALSE(commands.empty()) << "no command of the table names " << soname;

  Display display;
  ShellHome home;
  const fs::path site = copy_fixture("first_use_libraries", home.dir() / "site") / "app";
  install_report_script(site);
  write_file(site / "commands.js", "window.COMMANDS = " + json(commands).dump() + ";\nwindow.SITE = " +
                                        json(VT_SITE_URL).dump() + ";\n");
  const fs::path over = home.dir() / "empty.so";
  write_file(over, "");
  // Only loopback in the run's network namespace, with a private address beside 127.0.0.1 for the
  // commands that go only to the local network: requests and offers go nowhere.
  Process shell({"unshare", "-m", "-n", "--propagation", "private", "/bin/sh", "-c",
                 "ip link set lo up && ip addr add 192.168.77.1/24 dev lo && mount --bind \"$1\" \"$2\" && "
                 "exec \"$3\"",
                 "sh", over.string(),
                 library.string(), VT_BINARY},
                home.env(display, site), home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  auto r = wait_for_report(display, 90s);
  ASSERT_TRUE(r) << slurp(home.startup_log()) << slurp(home.dir() / "err.txt");
  SCOPED_TRACE(r->dump(2));

  bool named = false;  // some command's answer names the hidden library or one standing on it
  for (const auto& name : commands) {
    const json& got = (*r)[name];
    EXPECT_FALSE(got.value("missing", false)) << "the fixture has no call for " << name;
    ASSERT_TRUE(got.contains("ok") || got.contains("message")) << name << ": " << got.dump();
    if (!got.contains("message")) continue;
    const std::string message = got["message"];
    // An error is "code: message", whichever feature answered it.
    EXPECT_TRUE(std::regex_search(message, std::regex(R"(^[a-z_]+: )"))) << name << ": " << message;
    for (const auto& lib : gone)
      if (message.find(lib + ", which could not be loaded") != std::string::npos) named = true;
  }
  // Without a MIDI device plugged in, nothing reaches the MIDI library.
  if (soname != "librtmidi.so.6") {
    EXPECT_TRUE(named) << "no answer names " << soname;
  }
  // A room's name is a digest: the room commands answer the live sessions' error, as opening one does.
  if (gone.contains("libcrypto.so.3")) {
    for (const char* name : {"vt_live_advertise", "vt_live_unadvertise", "vt_live_browse", "vt_live_open"})
      EXPECT_TRUE((*r)[name].value("message", "").starts_with(
          "error: a live session needs libcrypto.so.3, which could not be loaded: "))
          << name << ": " << (*r)[name].dump();
  }
  EXPECT_EQ((*r)["info"], "linux");

  EXPECT_EQ(shell.stop(), 0) << slurp(home.dir() / "err.txt");
  const std::string log = slurp(home.startup_log());
  EXPECT_EQ(log.find("PANIC"), std::string::npos) << log;
  EXPECT_EQ(log.find(", which could not be loaded; it answers an error") != std::string::npos, named) << log;
#endif
}

// Every library of the stubs is hidden by one of the runs below, and some command of the table
// can reach it.
TEST(FirstUseLibraries, EachOneIsHiddenInTurnAndReachedBySomeCommand) {
#ifndef VT_LAZY_LIBRARIES
  GTEST_SKIP() << "this build links every library at start";
#else
  for (const auto& lib : first_use_libraries()) {
    EXPECT_NE(std::find(kHidden.begin(), kHidden.end(), lib), kHidden.end()) << lib << " is never hidden";
    EXPECT_FALSE(commands_reaching({lib}).empty()) << "no command of the table names " << lib;
  }
#endif
}

// A call that comes before its library's check, with the library missing, throws to its caller
// through the stub: the caller goes on. With the library there, the same call is made.
TEST(FirstUseLibraries, ACallBeforeItsCheckThrowsToItsCallerWhenTheLibraryIsMissing) {
#ifndef VT_LAZY_LIBRARIES
  GTEST_SKIP() << "this build links every library at start";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "mounting over a library needs root";
  if (std::system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "no mount namespace here";
  ShellHome home;
  const fs::path over = home.dir() / "empty.so";
  write_file(over, "");
  for (const bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "hidden" : "there");
    const fs::path out = home.dir() / (hidden ? "hidden.txt" : "there.txt");
    Process probe({"unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                   hidden ? "mount --bind \"$1\" \"$2\" && exec \"$3\"" : "exec \"$3\"", "sh", over.string(),
                   (kLibDir / "libcrypto.so.3").string(), VT_PROBE_lazy_stub_probe},
                  {{"HOME", home.dir().string()}, {"PATH", "/usr/bin:/bin"}}, home.dir(), out,
                  home.dir() / "err.txt");
    EXPECT_EQ(probe.wait(30s), 0) << slurp(home.dir() / "err.txt");
    const std::string said = slurp(out);
    if (hidden) {
      EXPECT_TRUE(said.starts_with("caught: a command needs libcrypto.so.3, which could not be loaded: ")) << said;
    } else {
      EXPECT_EQ(said, "called: 1f\n");  // the first byte of the digest of "room"
    }
  }
#endif
}

INSTANTIATE_TEST_SUITE_P(Hidden, FirstUseLibrary, ::testing::ValuesIn(kHidden),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                           std::string name;
                           for (char c : param.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });
