// A page's own window.close() and the frames inside a page, end to end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "harness.h"

using namespace vt::e2e;
using nlohmann::json;

TEST(PageClose, TheHubStaysAnAppWindowClosesThroughItsCloseRequestAndFramesReachNoOpener) {
  Display display;
  ShellHome home;
  fs::path bin = home.dir() / "bin";
  fs::path record = home.dir() / "opened.txt";
  write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + record.string() + "'\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  fs::path site = copy_fixture("page_close", home.dir() / "site") / "app";
  install_report_script(site);
  auto env = home.env(display, site);
  env["PATH"] = bin.string() + ":/usr/bin:/bin";
  Process shell({VT_BINARY}, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  auto report = wait_for_report(display, 90s);
  ASSERT_TRUE(report) << slurp(home.dir() / "err.txt") << slurp(home.startup_log());
  const json& r = *report;
  SCOPED_TRACE(r.dump(2));

  // The hub ignored its page's window.close(): it is here to report, and still listed.
  EXPECT_EQ(r["opened"]["id"], "app-oskelt-1");
  EXPECT_EQ(r["notices"], json::parse(R"([{"id":"app-oskelt-1","type":"opened"},{"id":"app-oskelt-1","type":"closed"}])"));
  EXPECT_EQ(r["list"], json::array({"main"}));
  EXPECT_TRUE(shell.running());

  // The app window went through its close request: its place was saved and its torn-off
  // block remembered for the app's next start.
  auto places = json::parse(slurp(home.config_dir() / "places.json"), nullptr, false);
  ASSERT_FALSE(places.is_discarded()) << slurp(home.config_dir() / "places.json");
  EXPECT_TRUE(places.contains("oskelt")) << places.dump();
  std::string popups = slurp(home.config_dir() / "popup-windows.txt");
  EXPECT_NE(popups.find("\nrestore\toskelt|Layers\n"), std::string::npos) << popups;

  // The frames to an https page loaded in place (or failed to): none went to the opener.
  EXPECT_FALSE(fs::exists(record)) << slurp(record);
  shell.stop();
}
