// Grants hold where files really are, end to end: a page of a fixture site drives the real file
// commands through links in a granted folder that lead out of the grants, and reads a link the
// test keeps swapping; the grants come from launch arguments, so the shell writes a fresh
// grants.json itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "page_report_util.h"

using namespace vt::e2e;
using nlohmann::json;

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
}

}  // namespace

TEST(FileLinks, LinksOutOfTheGrantsAreRefusedByEveryCommandAndAFreshStoreIsPrivate) {
  Display display;
  ShellHome home;
  fs::path site = copy_fixture("file_links", home.dir() / "site") / "app";
  install_report_file_script(site);

  const fs::path work = home.dir() / "work";
  const fs::path granted = work / "granted", second = work / "second", outside = work / "outside";
  // Opening a sheet-set file grants its folder too.
  write_file(granted / "plan.vtsheets", "sheets");
  write_file(second / "set.vtsheets", "sheets");
  write_file(second / "inside.txt", "inside");
  write_file(outside / "secret.txt", "secret");
  write_file(outside / "keep.txt", "keep");
  fs::create_directory_symlink("/", granted / "root");
  fs::create_symlink("/proc/self/environ", granted / "env");
  fs::create_directory_symlink(outside, granted / "out");
  fs::create_symlink(outside / "secret.txt", granted / "secret-link");
  fs::create_directory_symlink(second, granted / "to-second");
  fs::create_symlink(granted / "plan.vtsheets", granted / "swap");
  const fs::path report = granted / "report.json";

  auto g = [&](const std::string& rel) { return (granted / rel).string(); };
  json cases = json::array();
  auto add = [&](const char* name, const char* op, const std::string& path, const char* text = "") {
    cases.push_back({{"name", name}, {"op", op}, {"path", path}, {"text", text}});
  };
  add("readHostname", "read", g("root/etc/hostname"));
  add("readEnviron", "read", g("env"));
  add("readThroughFolderLink", "read", g("out/secret.txt"));
  add("readFileLink", "read", g("secret-link"));
  add("writeOutside", "write", g("out/new.txt"), "leak");
  add("writeOutsideNewFolders", "write", g("out/a/b/new.txt"), "leak");
  add("createOutside", "create", g("out/lock"), "leak");
  add("removeOutside", "remove", g("out/keep.txt"));
  add("statOutside", "stat", g("out/secret.txt"));
  add("statEnviron", "stat", g("env"));
  add("listOutside", "list", g("out"));
  add("listRoot", "list", g("root"));
  add("readSecond", "read", g("to-second/inside.txt"));
  add("writeSecond", "write", g("to-second/made/w.txt"), "written");
  add("statSecond", "stat", g("to-second/inside.txt"));
  add("listSecond", "list", g("to-second"));
  add("removeSecond", "remove", g("to-second/made/w.txt"));
  write_file(site / "cases.json",
             json{{"report", report.string()}, {"cases", cases}, {"swap", {{"path", g("swap")}, {"times", 400}}}}.dump());

  // The swapper runs from before the start until the report is in.
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int i = 0; !stop; ++i) {
      std::error_code ec;
      fs::remove(granted / "swap.next", ec);
      fs::create_symlink(i % 2 ? outside / "secret.txt" : granted / "plan.vtsheets", granted / "swap.next", ec);
      fs::rename(granted / "swap.next", granted / "swap", ec);
      if (i % 64 == 0) std::this_thread::yield();
    }
  });
  Process shell({VT_BINARY, (granted / "plan.vtsheets").string(), (second / "set.vtsheets").string()},
                home.env(display, site), home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  auto r = wait_for_report_file(display, report, 150s);
  stop = true;
  swapper.join();
  shell.stop();
  ASSERT_TRUE(r) << slurp(home.startup_log()) << slurp(home.dir() / "err.txt");
  SCOPED_TRACE(r->dump(2));
  ASSERT_FALSE(r->contains("exception"));

  const json& c = (*r)["cases"];
  for (const char* name : {"readHostname", "readEnviron", "readThroughFolderLink", "readFileLink", "writeOutside",
                           "writeOutsideNewFolders", "createOutside", "removeOutside", "statOutside", "statEnviron",
                           "listOutside", "listRoot"}) {
    EXPECT_EQ(c[name]["ok"], false) << name;
    EXPECT_EQ(c[name]["code"], "not_allowed") << name;
  }
  // Nothing outside was read, written or removed.
  EXPECT_EQ(slurp(outside / "secret.txt"), "secret");
  EXPECT_EQ(slurp(outside / "keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_FALSE(fs::exists(outside / "a"));
  EXPECT_FALSE(fs::exists(outside / "lock"));

  // A link to another granted folder works.
  EXPECT_EQ(c["readSecond"], json({{"ok", true}, {"value", "inside"}}));
  EXPECT_EQ(c["writeSecond"]["ok"], true);
  EXPECT_EQ(c["statSecond"]["value"]["size"], 6);
  EXPECT_EQ(c["listSecond"]["ok"], true);
  EXPECT_EQ(c["removeSecond"], json({{"ok", true}, {"value", true}}));

  // The swapped link gave the inside file or a refusal, never the outside file.
  const json& swaps = (*r)["swapReads"];
  EXPECT_FALSE(swaps.contains("read:secret"));
  int total = 0;
  for (const auto& [k, v] : swaps.items()) {
    EXPECT_TRUE(k == "read:sheets" || k == "refused:not_allowed") << k;
    total += v.get<int>();
  }
  EXPECT_EQ(total, 400);

  // The shell wrote grants.json itself: 0600 in a 0700 folder; its web data folder is 0700 too.
  EXPECT_EQ(mode_of(home.config_dir() / "grants.json"), 0600u);
  EXPECT_EQ(mode_of(home.config_dir()), 0700u);
  EXPECT_EQ(mode_of(home.dir() / "data" / "com.veltrane.brevan"), 0700u);
}
