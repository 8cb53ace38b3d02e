// Add-on engines end to end: a fixture page starts an add-on's engine (a fake `mytool` on the
// shell's PATH) under a small window manager; the consent box is answered with the keyboard,
// first declined, then allowed, after which a start asks nothing. The page then hands a print
// to Bambu Connect, whose scheme a test desktop file claims, and a fake xdg-open gets the link.
// As an AppImage does when it mounts itself, the job's program runs a set-user-ID helper as it
// starts, and the helper has its owner's privilege.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "harness.h"
#include "x_input.h"

using namespace vt::e2e;
using nlohmann::json;

namespace {

const std::string kConsentTitle = "Run a program for an add-on?";

}  // namespace

TEST(AddonEngines, ConsentBoxJobsAndBambuConnect) {
  if (std::system("command -v openbox >/dev/null && command -v xwininfo >/dev/null") != 0)
    GTEST_SKIP() << "openbox or xwininfo is missing";
  Display display;
  ShellHome home;
  Process wm({"openbox"}, {{"DISPLAY", display.name()}, {"HOME", home.dir().string()}, {"PATH", "/usr/bin:/bin"}},
             home.dir(), home.dir() / "wm-out.txt", home.dir() / "wm-err.txt");

  const fs::path bin = home.dir() / "bin";
  fs::create_directories(bin);
  for (const char* name : {"mytool", "xdg-open", "bambu-connect"}) fs::copy_file(VT_FAKE_ENGINE, bin / name);
  // The helper belongs to another user than the one running the shell, so its privilege shows.
  const fs::path tools = home.dir() / "tools";
  fs::create_directories(tools);
  const fs::path helper = tools / "mount-helper";
  fs::copy_file("/usr/bin/id", helper);
  const uid_t helper_owner = ::geteuid() == 0 ? 65534 : 0;
  const bool setuid_helper =
      ::geteuid() == 0 && ::chown(helper.c_str(), helper_owner, helper_owner) == 0 && ::chmod(helper.c_str(), 04755) == 0;
  const fs::path seen = home.dir() / "seen";
  write_file(home.dir() / "plan", "run euid " + helper.string() + " -u\nsnapshot " + seen.string() +
                                      "\nwrite out/a.png picture\nout VTRESULT out/a.png\\n\n");
  write_file(home.dir() / "data/applications/vt-test-bambu.desktop",
             "[Desktop Entry]\nType=Application\nName=Bambu test\nExec=" + (bin / "bambu-connect").string() +
                 " %u\nMimeType=x-scheme-handler/bambu-connect;\n");
  write_file(home.dir() / "data/applications/mimeinfo.cache",
             "[MIME Cache]\nx-scheme-handler/bambu-connect=vt-test-bambu.desktop;\n");

  fs::path site = copy_fixture("addon_engines", home.dir() / "site") / "app";
  install_report_script(site);
  auto env = home.env(display, site);
  env["PATH"] = bin.string() + ":/usr/bin:/bin";
  env["VT_FAKE_PLAN"] = (home.dir() / "plan").string();
  Process shell({VT_BINARY}, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  const fs::path conf = home.config_dir() / "engines.conf";

  ASSERT_TRUE(answer_box(display, home, kConsentTitle, "Escape", "after-declined")) << slurp(home.dir() / "err.txt");
  EXPECT_FALSE(fs::exists(conf) && slurp(conf).find("allow:") != std::string::npos) << "a refusal was remembered";
  ASSERT_TRUE(answer_box(display, home, kConsentTitle, "Alt_L+a", "after-allowed")) << slurp(home.dir() / "err.txt");

  auto report = wait_for_report(display, 120s);
  ASSERT_TRUE(report) << slurp(home.dir() / "err.txt");
  const json& r = *report;
  SCOPED_TRACE(r.dump(2));

  EXPECT_EQ(r["found"], json::parse(R"({"allowed":false,"found":true,"program":"mytool"})"));
  EXPECT_EQ(r["declined"]["error"], "not_allowed: you did not allow this add-on to run that program");
  EXPECT_EQ(r["allowed"]["state"], "done");
  EXPECT_EQ(r["allowed"]["result"], "picture");
  EXPECT_EQ(slurp(conf), "allow:test.addon:mytool\tallowed\n");
  EXPECT_EQ(r["foundAfter"]["allowed"], true);
  // No box this time: the page would still be waiting for it.
  EXPECT_EQ(r["again"]["state"], "done");
  EXPECT_EQ(r["again"]["result"], "picture");
  EXPECT_EQ(r["noManifest"]["error"], "no_manifest: the package has no manifest");
  EXPECT_EQ(r["noManifest"]["code"], "no_manifest");

  // The jobs' arguments: the script and the out folder of their own job folder.
  const std::string folder = slurp(seen / "1/cwd");
  EXPECT_EQ(slurp(seen / "1/argv"), (bin / "mytool").string() + "\n" + folder + "/engine/render.txt\n" + folder + "/out\n");
  // The set-user-ID helper ran with its owner's user id as it started (not as root, whose id
  // a user namespace of the job would have kept it at).
  if (setuid_helper) {
    EXPECT_EQ(slurp(seen / "1/files/euid"), std::to_string(helper_owner) + "\n");
  }
  // Fetched results take their folders along; the refused start left none.
  for (const auto& e : fs::directory_iterator(home.dir() / "tmp"))
    EXPECT_FALSE(e.path().filename().string().starts_with("veltrane-engine-")) << e.path();

  // Bambu Connect: the print in the private folder, the link to the opener.
  EXPECT_TRUE(r["bambu"].is_null());
  const fs::path own = home.dir() / "tmp" / ("veltrane-" + std::to_string(::geteuid()));
  EXPECT_EQ(slurp(own / "veltrane-print/My plate.gcode.3mf"), std::string("PK\3\4", 4));
  struct stat st {};
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(wait_until([&] { return fs::exists(seen / "3/argv") && !slurp(seen / "3/argv").empty(); }, 20s));
  std::string path_part;
  for (char c : (own / "veltrane-print/My plate.gcode.3mf").string())
    path_part += c == '/' ? std::string("%2F") : c == ' ' ? std::string("%20") : std::string(1, c);
  EXPECT_EQ(slurp(seen / "3/argv"), (bin / "xdg-open").string() + "\nbambu-connect://import-file?path=" + path_part +
                                        "&name=My%20plate.gcode.3mf&version=1.0.0\n");
  wm.stop();
}
