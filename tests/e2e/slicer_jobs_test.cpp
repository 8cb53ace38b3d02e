// Slicer jobs end to end: a fixture page slices plates through the bridge with fake slicers of
// ours, installed in the test's home and remembered in its "engines.conf", and follows, fetches
// and cancels the jobs; the shell killed mid-job leaves no slicer process behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

using namespace vt::e2e;
using nlohmann::json;

namespace {

const fs::path kEngines = VT_ENGINES_TEST_DIR;

// The fake in the home: copies answer only to their own path.
struct Slicers {
  explicit Slicers(const ShellHome& home) : home_(home) {}

  void install(const std::string& name) {
    fs::path p = home_.dir() / ".local/bin" / name;
    fs::create_directories(p.parent_path());
    fs::copy_file(VT_FAKE_ENGINE, p);
    installed_.push_back(p);
  }
  // "engines.conf" naming the installed slicers, keys in byte order.
  void remember(const std::vector<std::pair<std::string, std::string>>& ids_and_names) const {
    std::string conf;
    for (const auto& [id, name] : ids_and_names) conf += id + "\t" + (home_.dir() / ".local/bin" / name).string() + "\n";
    write_file(home_.config_dir() / "engines.conf", conf);
  }
  void install_presets() const {
    fs::path bbl = home_.dir() / ".local/share/OrcaSlicer/profiles/BBL";
    fs::create_directories(bbl);
    fs::copy(kEngines / "bbl", bbl, fs::copy_options::recursive);
  }
  fs::path seen(int run) const { return home_.dir() / "seen" / std::to_string(run); }
  // A plan for every job: it records what it was handed, reports progress and log lines, and
  // then hangs, ends without output, or writes its output as the settings say.
  std::string plan() const {
    return "snapshot " + (home_.dir() / "seen").string() +
           "\n"
           // The tree is up before the lines that tell the page the job is busy.
           "if_has vt-print.ini HANGME tree 2 1\n"
           "if_has vt-machine.json HANGME tree 2 1\n"
           "out VTPROGRESS 0.5\\n\n"
           "out slicing the plate\\n\n"
           "err a warning\\n\n"
           "if_has vt-print.ini HANGME hang\n"
           "if_has vt-machine.json HANGME hang\n"
           "if_has vt-print.ini NOOUT exit 0\n"
           "write out/plate.gcode prusa gcode\\n\n"
           "write out/plate_1.gcode orca gcode\\n\n"
           "write out/plate.gcode.3mf p2s 3mf\\n\n";
  }
  // Processes running one of the installed copies.
  std::vector<pid_t> running() const {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (dirent* e = ::readdir(proc)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      std::error_code ec;
      fs::path exe = fs::read_symlink(fs::path("/proc") / e->d_name / "exe", ec);
      for (const auto& p : installed_)
        if (!ec && exe == p) found.push_back(std::atoi(e->d_name));
    }
    ::closedir(proc);
    return found;
  }

 private:
  const ShellHome& home_;
  std::vector<fs::path> installed_;
};

std::string args_after_program(const fs::path& argv_file) {
  std::string argv = slurp(argv_file);
  return argv.substr(argv.find('\n') + 1);
}

std::string plate_bytes(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += static_cast<char>(i & 255);
  return out;
}

std::map<std::string, std::string> shell_env(const ShellHome& home, const Display& display, const fs::path& site,
                                             const std::string& plan) {
  write_file(home.dir() / "plan", plan);
  auto env = home.env(display, site);
  env["VT_FAKE_PLAN"] = (home.dir() / "plan").string();
  return env;
}

}  // namespace

TEST(SlicerPage, SliceFollowFetchAndCancel) {
  Display display;
  ShellHome home;
  Slicers slicers(home);
  slicers.install("prusa-slicer");
  slicers.install("orca-slicer");
  slicers.remember({{"orcaslicer", "orca-slicer"}, {"prusaslicer", "prusa-slicer"}});
  slicers.install_presets();

  fs::path site = copy_fixture("slicer_jobs", home.dir() / "site") / "app";
  install_report_script(site);
  write_file(site / "mode.js", "const MODE = \"main\";\n");
  Process shell({VT_BINARY}, shell_env(home, display, site, slicers.plan()), home.dir(), home.dir() / "out.txt",
                home.dir() / "err.txt");
  auto report = wait_for_report(display, 120s);
  ASSERT_TRUE(report) << slurp(home.dir() / "err.txt");
  const json& r = *report;
  SCOPED_TRACE(r.dump(2));

  // PrusaSlicer with no settings: the golden settings file, the 7 arguments, the job folder as
  // working folder, progress and log lines, and the output byte for byte.
  EXPECT_EQ(r["prusa"]["status"]["state"], "done");
  EXPECT_EQ(r["prusa"]["status"]["progress"], 1);
  EXPECT_EQ(r["prusa"]["status"]["error"], "");
  // Standard output and standard error are read apart: their lines come in either order.
  auto log = r["prusa"]["status"]["log"].get<std::vector<std::string>>();
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"a warning", "slicing the plate"}));
  EXPECT_EQ(r["prusa"]["result"], "prusa gcode\n");
  EXPECT_EQ(args_after_program(slicers.seen(1) / "argv"), slurp(kEngines / "golden/prusa-args.txt"));
  EXPECT_EQ(slurp(slicers.seen(1) / "files/vt-print.ini"), slurp(kEngines / "golden/default-vt-print.ini"));
  EXPECT_EQ(slurp(slicers.seen(1) / "files/plate.stl"), plate_bytes(84));
  const fs::path first_folder = slurp(slicers.seen(1) / "cwd");
  EXPECT_EQ(first_folder.parent_path(), home.dir() / "tmp");
  EXPECT_TRUE(first_folder.filename().string().starts_with("veltrane-engine-")) << first_folder;
  EXPECT_FALSE(fs::exists(first_folder));  // gone with the fetched result

  // OrcaSlicer: its three files and 13 arguments; "out/plate_1.gcode".
  EXPECT_EQ(r["orca"]["status"]["state"], "done");
  EXPECT_EQ(r["orca"]["result"], "orca gcode\n");
  EXPECT_EQ(args_after_program(slicers.seen(2) / "argv"), slurp(kEngines / "golden/orca-args.txt"));
  for (const char* f : {"vt-machine.json", "vt-process.json", "vt-filament.json"})
    EXPECT_EQ(slurp(slicers.seen(2) / "files" / f), slurp(kEngines / "golden" / (std::string("default-") + f))) << f;

  // The P2S route: the resolved presets of the home's OrcaSlicer, "out/plate.gcode.3mf".
  EXPECT_EQ(r["p2s"]["status"]["state"], "done");
  EXPECT_EQ(r["p2s"]["result"], "p2s 3mf\n");
  EXPECT_EQ(args_after_program(slicers.seen(3) / "argv"), slurp(kEngines / "golden/p2s-args.txt"));
  EXPECT_NE(slurp(slicers.seen(3) / "files/vt-process.json").find(R"("name":"0.20mm Standard @BBL P2S")"),
            std::string::npos);

  EXPECT_EQ(r["p2sPrusa"]["error"], "invalid: that route uses OrcaSlicer");
  EXPECT_EQ(r["unreal"]["error"], "invalid: that engine does not render here");
  EXPECT_EQ(r["small"]["error"], "invalid: the plate is not a sensible size");
  EXPECT_EQ(r["noOutput"]["status"]["state"], "failed");
  EXPECT_EQ(r["noOutput"]["status"]["error"], "engine_failed");

  // Cancel: seen running with its progress and lines, then cancelled; its tree and then its
  // folder go.
  EXPECT_EQ(r["cancel"]["running"]["state"], "running");
  EXPECT_EQ(r["cancel"]["running"]["progress"], 0.5);
  EXPECT_EQ(r["cancel"]["cancel"], nullptr);
  EXPECT_EQ(r["cancel"]["end"]["state"], "cancelled");
  EXPECT_TRUE(wait_until([&] { return slicers.running().empty(); }, 30s));
  const fs::path cancelled_folder = slurp(slicers.seen(5) / "cwd");
  EXPECT_TRUE(wait_until([&] { return !fs::exists(cancelled_folder); }, 30s)) << cancelled_folder;
  EXPECT_FALSE(fs::exists(slicers.seen(6)));  // no job ran but these five
  shell.stop();
}

TEST(SlicerPage, KilledShellLeavesNoSlicerBehind) {
  Display display;
  ShellHome home;
  Slicers slicers(home);
  slicers.install("orca-slicer");
  slicers.remember({{"orcaslicer", "orca-slicer"}});

  fs::path site = copy_fixture("slicer_jobs", home.dir() / "site") / "app";
  install_report_script(site);
  write_file(site / "mode.js", "const MODE = \"kill\";\n");
  Process shell({VT_BINARY}, shell_env(home, display, site, slicers.plan()), home.dir(), home.dir() / "out.txt",
                home.dir() / "err.txt");
  auto report = wait_for_report(display, 120s);
  ASSERT_TRUE(report) << slurp(home.dir() / "err.txt");
  const json& r = *report;
  SCOPED_TRACE(r.dump(2));

  // With no PrusaSlicer the search answers first; an installed one in the system is found.
  const bool system_prusa = fs::exists("/usr/bin/prusa-slicer") || fs::exists("/usr/local/bin/prusa-slicer");
  EXPECT_EQ(r["p2sPrusa"]["error"],
            system_prusa ? "invalid: that route uses OrcaSlicer" : "not_found: PrusaSlicer is not available");

  EXPECT_EQ(r["running"]["state"], "running");
  ASSERT_GE(slicers.running().size(), 3u);  // the slicer and its two children
  shell.signal(SIGKILL);
  EXPECT_TRUE(shell.wait(30s));
  EXPECT_TRUE(wait_until([&] { return slicers.running().empty(); }, 30s)) << slicers.running().size();
}
