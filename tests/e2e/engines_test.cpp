// The engine commands end to end: the engine table in a fresh home, a program picked in the
// native dialog (answered by a scripted file-chooser service), remembered and forgotten, and the
// job commands' refusal of an unknown job.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "fake_portal.h"
#include "harness.h"

using namespace vt::e2e;
using nlohmann::json;

TEST(Engines, ListPickFindForgetAndUnknownJobs) {
  Display display;
  ShellHome home;
  SessionBus bus;
  fs::path program = home.dir() / "apps" / "prusa-slicer";
  write_file(program, "#!/bin/sh\nexit 0\n");
  fs::permissions(program, fs::perms::owner_all);
  FakePortal portal(home.dir(), bus, {json{{"paths", {program.string()}}}.dump()});
  ASSERT_TRUE(portal.ready()) << slurp(home.dir() / "portal-err.txt");

  fs::path site = copy_fixture("engines", home.dir() / "site") / "app";
  install_report_script(site);
  auto env = home.env(display, site, &bus);
  FakePortal::use_portal(env);
  Process shell({VT_BINARY}, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  auto report = wait_for_report(display, 90s);
  ASSERT_TRUE(report) << slurp(home.dir() / "err.txt") << slurp(portal.log());
  const json& r = *report;
  SCOPED_TRACE(r.dump(2));

  // An empty home: nothing of its own is found. The system's slicers may be installed.
  ASSERT_TRUE(r["list"].is_array());
  ASSERT_EQ(r["list"].size(), 3u);
  EXPECT_EQ(r["list"][0], json::parse(R"({"id":"unreal","name":"Unreal Engine","kind":"link","found":false,)"
                                      R"("version":"","path":"","why":"not_found"})"));
  const bool system_prusa = fs::exists("/usr/bin/prusa-slicer") || fs::exists("/usr/local/bin/prusa-slicer");
  const bool system_orca = fs::exists("/usr/bin/orca-slicer") || fs::exists("/usr/local/bin/orca-slicer");
  EXPECT_EQ(r["list"][1]["id"], "prusaslicer");
  if (!system_prusa) {
    EXPECT_EQ(r["list"][1]["why"], "not_found");
  }
  EXPECT_EQ(r["list"][2]["id"], "orcaslicer");
  if (!system_orca) {
    EXPECT_EQ(r["list"][2]["why"], "not_found");
  }

  // The pick: checked, remembered in engines.conf, and found from there.
  EXPECT_EQ(r["pick"]["found"], true);
  EXPECT_EQ(r["pick"]["path"], program.string());
  EXPECT_EQ(r["pick"]["why"], "unknown_version");
  EXPECT_EQ(r["find"]["path"], program.string());
  EXPECT_EQ(r["forget"], nullptr);
  if (!system_prusa) {
    EXPECT_EQ(r["findAfter"]["why"], "not_found");
  }
  EXPECT_NE(r["findAfter"]["path"], program.string());
  EXPECT_EQ(slurp(home.config_dir() / "engines.conf"), "");  // saved empty by the forget

  EXPECT_EQ(r["unknown"]["code"], "unknown_engine");
  for (const char* k : {"status7", "result7", "cancel7"}) {
    EXPECT_EQ(r[k]["code"], "no_job") << k;
    EXPECT_EQ(r[k]["error"], "no_job: no such job") << k;
  }

  auto q = portal.requests();
  ASSERT_EQ(q.size(), 1u) << slurp(portal.log());
  EXPECT_EQ(q[0]["method"], "OpenFile");
  EXPECT_EQ(q[0]["title"], "Find PrusaSlicer");
  EXPECT_EQ(q[0]["multiple"], false);
  shell.stop();
}
