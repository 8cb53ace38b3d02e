/*
 * Runs slicer jobs from the start call to their final state, with a scripted fake in place of the
 * real slicers. A call carries the job in a header and the plate in its body; starting it gives
 * either a refusal or an id, which the tests poll until the job stops running and then use to
 * fetch the result. The fixture keeps home, system root and job folders in one scratch folder. The
 * plan has to be written before a job starts, and a test must wait for that job before it writes
 * the next plan.
 */
#include "engines/slicer_jobs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engines/engine_jobs.h"
#include "support/file_text.h"
#include "support/percent_encode.h"
#include "support/scratch_dir.h"

namespace vt::engines {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::Call;
using shell::Json;
using vt::testing::ScratchDir;

const fs::path kTests = VT_ENGINES_TEST_DIR;

using vt::testing::slurp;
using vt::testing::spit_making_folders;

// Builds the call as raw bytes, with the job JSON percent-encoded in the x-vt-engine header. The
// fill byte 0x5a is 'Z', which the PrusaSlicer test looks for in plate.stl. The default of 84
// bytes passes the size check, while 83 is refused below.
Call start_call(const std::string& job_json, std::size_t plate_bytes = 84) {
  Call c;
  c.command = "vt_engine_start";
  c.raw = true;
  c.body.assign(plate_bytes, 0x5a);
  c.headers["x-vt-engine"] = vt::testing::percent_encode(job_json);
  return c;
}

// A home and an empty system root of our own; slicers are the fake engine in ~/.local/bin,
// following the plan in "plan"; job folders go to "tmp".
class SlicerJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(root_);
    fs::create_directories(tmp_);
    start_.places.conf = home_ / ".config/engines.conf";
    start_.places.home = home_;
    start_.places.root = root_;
    start_.temp_root = tmp_;
    // The supervisor's path comes from the build, so the jobs run under the real one even though
    // the slicer is a fake.
    start_.run.supervisor = VT_JOB_SUPERVISOR;
    ::setenv("VT_FAKE_PLAN", plan_.c_str(), 1);
    set_plan("exit 0\n");
  }
  // The variable belongs to the whole test process, so it is taken away again before another test
  // can see it.
  void TearDown() override { ::unsetenv("VT_FAKE_PLAN"); }

  // The fake takes the name of the slicer to be found. copy_file carries the permission bits over,
  // so the copy stays executable, and overwrite_existing allows a second install under the same
  // name.
  void install(const std::string& name) {
    fs::path p = home_ / ".local/bin" / name;
    fs::create_directories(p.parent_path());
    fs::copy_file(VT_FAKE_ENGINE, p, fs::copy_options::overwrite_existing);
  }
  void install_tree() {
    fs::path bbl = home_ / ".local/share/OrcaSlicer/profiles/BBL";
    fs::create_directories(bbl);
    // BBL exists by now, so the copy puts the contents of the test tree straight into it and not
    // into a folder below it.
    fs::copy(kTests / "bbl", bbl, fs::copy_options::recursive);
  }
  // The path never changes, only the text, so VT_FAKE_PLAN stays valid when a test switches plans.
  void set_plan(const std::string& plan) { spit_making_folders(plan_, plan); }

  // The answer's text: the job id, or the error.
  std::string start(const Call& c) {
    // Success and refusal both become text, so a call that is wrongly accepted shows up as a
    // mismatch in the table of refusals.
    auto r = vt_engine_start(jobs_, c, start_);
    return r ? r->json_text() : r.error();
  }
  std::uint64_t start_ok(const Call& c) {
    auto r = vt_engine_start(jobs_, c, start_);
    EXPECT_TRUE(r) << r.error();
    // Returns 0 when the start was refused; the first real id is 1, as the PrusaSlicer test
    // checks.
    return r ? r->json().get<std::uint64_t>() : 0;
  }
  // Waits until the job has ended (the test's own limit is ctest's).
  JobStatus ended(std::uint64_t id) {
    auto job = jobs_.find_job(id);
    EXPECT_TRUE(job);
    // Without a job there is nothing to poll, so a default status goes back and the caller's
    // checks go on.
    if (!job) return {};
    while (job->status().state == JobState::Running) std::this_thread::sleep_for(10ms);
    return job->status();
  }
  std::vector<fs::path> job_folders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp_)) out.push_back(e.path());
    return out;
  }
  // What the fake was handed in its n-th run.
  fs::path seen(int n) const { return dir_.path() / "seen" / std::to_string(n); }

  // Must stay the first member: members are built in the order they are declared, and the paths
  // below are made from dir_. Being declared before jobs_, it also outlives it on destruction.
  ScratchDir dir_;
  fs::path home_ = dir_.path() / "home";
  fs::path root_ = dir_.path() / "root";
  fs::path tmp_ = dir_.path() / "tmp";
  fs::path plan_ = dir_.path() / "plan";
  SlicerStart start_;
  EngineJobs jobs_;
};

TEST_F(SlicerJobs, RefusalsLeaveNoFolder) {
  install("orca-slicer");  // PrusaSlicer stays missing
  struct Case {
    Call call;
    const char* answer;
  };
  Call no_header = start_call("{}");
  no_header.headers.clear();
  Call bad_byte = start_call("{}");
  // Valid JSON but for the raw 0x7f at its end, which alone makes the header count as missing.
  bad_byte.headers["x-vt-engine"] = "{\"engine\":\"prusaslicer\"}\x7f";
  Call bad_escape = start_call("{}");
  // %7B is a proper escape for "{", but %zz has no hex digits.
  bad_escape.headers["x-vt-engine"] = "%7B%zz";
  Call not_utf8 = start_call("{}");
  // Decodes without trouble to the byte 0xFF, which cannot occur in UTF-8.
  not_utf8.headers["x-vt-engine"] = "%FF";
  Call json_body = start_call(R"({"engine":"orcaslicer"})");
  json_body.raw = false;
  json_body.args = "not bytes";
  // A plate may also come as a JSON array of numbers. The answer expected is not_found, which
  // shows that these 84 values got past the plate check.
  Call bytes_as_array = start_call(R"({"engine":"prusaslicer"})");
  bytes_as_array.raw = false;
  bytes_as_array.args = Json(std::vector<int>(84, 1));

  // Many rows break more than one rule, so that the answer shows which check comes first. With a
  // one-byte plate, walls at 0 and an unknown colour, the unknown name is what gets reported; with
  // 83 bytes and no PrusaSlicer, it is the plate.
  const Case cases[] = {
      {no_header, "invalid: missing job"},
      {bad_byte, "invalid: missing job"},
      {bad_escape, "invalid: missing job"},
      {not_utf8, "invalid: missing job"},
      {start_call("{\"engine\":"), "invalid: missing job"},
      {start_call("[\"prusaslicer\"]"), "invalid: missing engine"},
      {start_call("{}"), "invalid: missing engine"},
      {start_call(R"({"engine":7})"), "invalid: missing engine"},
      {start_call(R"({"engine":"cura"})"), "unknown_engine: no such engine"},
      {start_call(R"({"engine":"unreal"})"), "invalid: that engine does not render here"},
      // Settings before the plate, the plate before the search.
      {start_call(R"({"engine":"prusaslicer","settings":{"walls":0,"colour":"red"}})", 1),
       "invalid: unknown setting colour"},
      {json_body, "invalid: expected the plate"},
      {start_call(R"({"engine":"prusaslicer"})", 83), "invalid: the plate is not a sensible size"},
      {start_call(R"({"engine":"prusaslicer"})", 0), "invalid: the plate is not a sensible size"},
      {start_call(R"({"engine":"prusaslicer"})"), "not_found: PrusaSlicer is not available"},
      {bytes_as_array, "not_found: PrusaSlicer is not available"},
      // The route is checked after the search.
      {start_call(R"({"engine":"prusaslicer","settings":{"target":"bambu-p2s"}})"),
       "not_found: PrusaSlicer is not available"},
      {start_call(R"({"engine":"orcaslicer","settings":{"target":"bambu-x1"}})"), "invalid: unknown printer"},
  };
  for (const auto& c : cases) EXPECT_EQ(start(c.call), c.answer) << c.answer;

  // With the program now found, the same call gets as far as the route check and its answer
  // changes.
  install("prusa-slicer");
  EXPECT_EQ(start(start_call(R"({"engine":"prusaslicer","settings":{"target":"bambu-p2s"}})")),
            "invalid: that route uses OrcaSlicer");
  // Asked only where the machine has no such presets of its own in the system folder.
  if (!fs::is_directory("/usr/share/OrcaSlicer/profiles/BBL")) {
    EXPECT_EQ(start(start_call(R"({"engine":"orcaslicer","settings":{"target":"bambu-p2s"}})")),
              "no_profile: this OrcaSlicer has no Bambu Lab presets");
  }
  install_tree();
  // The tree is found now, so the search goes on to the single filament preset, and the test tree
  // has none for TPU on this printer.
  EXPECT_EQ(start(start_call(R"({"engine":"orcaslicer","settings":{"target":"bambu-p2s","material":"tpu"}})")),
            "no_profile: this OrcaSlicer has no preset Generic TPU @BBL P2S");
  // Checked both on disk and in the job list, after all the refusals above.
  EXPECT_TRUE(job_folders().empty());
  EXPECT_TRUE(jobs_.folders().empty());

  // No folder can be made: the system's words, and still nothing behind.
  start_.temp_root = dir_.path() / "no such tmp";
  // This call is valid and its slicer is installed, so making the folder is the one step left to
  // fail.
  EXPECT_EQ(start(start_call(R"({"engine":"prusaslicer"})")), "job_failed: No such file or directory (os error 2)");
  EXPECT_TRUE(jobs_.folders().empty());
}

TEST_F(SlicerJobs, PrusaSlicerJob) {
  install("prusa-slicer");
  // The plan has one command to a line, ended by a real line feed. The doubled backslash reaches
  // the fake as the two characters \n, which stand for the line feed in what it writes.
  set_plan("snapshot " + (dir_.path() / "seen").string() +
           "\nout VTPROGRESS 0.5\\n\nout slicing\\n\nerr VTRESULT out/x.png\\nVTERROR nope\\n\n"
           "write out/plate.gcode G1 X1 Y1\\n\n");
  std::uint64_t id = start_ok(start_call(R"({"engine":"prusaslicer","settings":{}})"));
  EXPECT_EQ(id, 1u);
  // Taken before the result is fetched, because fetching it removes the folder, as the last check
  // shows.
  auto folder = jobs_.find_job(id)->folder;
  JobStatus st = ended(id);
  EXPECT_EQ(st.state, JobState::Done);
  // The program reported no more than 0.5; a job that is done counts as complete all the same.
  EXPECT_EQ(st.progress, 1.0f);
  EXPECT_EQ(st.error, "");  // a slicer's VTERROR and VTRESULT lines change nothing
  // The progress line is used up and does not appear in the log.
  EXPECT_EQ(st.log, std::vector<std::string>{"slicing"});

  std::string argv = slurp(seen(1) / "argv");
  // The first line is the program itself, whose path changes with the scratch folder, so it is cut
  // off before the comparison.
  EXPECT_EQ(argv.substr(argv.find('\n') + 1), slurp(kTests / "golden/prusa-args.txt"));
  EXPECT_EQ(slurp(seen(1) / "cwd"), folder.string());
  EXPECT_EQ(slurp(seen(1) / "files/vt-print.ini"), slurp(kTests / "golden/default-vt-print.ini"));
  EXPECT_EQ(slurp(seen(1) / "files/plate.stl"), std::string(84, 'Z'));
  // Exactly two entries, plate.stl and vt-print.ini, so no stray file was handed over.
  EXPECT_EQ(std::distance(fs::directory_iterator(seen(1) / "files"), fs::directory_iterator{}), 2);

  auto result = vt_engine_result(jobs_, id);
  ASSERT_TRUE(result) << result.error();
  auto bytes = result->bytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "G1 X1 Y1\n");
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(SlicerJobs, OrcaSlicerJobsPlainAndP2s) {
  install("orca-slicer");
  install_tree();
  // One plan writes both outputs with different text, so each route has to pick its own: "orca"
  // from plate_1.gcode for the plain job, "p2s" from plate.gcode.3mf for the other.
  set_plan("snapshot " + (dir_.path() / "seen").string() +
           "\nwrite out/plate_1.gcode orca\nwrite out/plate.gcode.3mf p2s\n");

  std::uint64_t plain = start_ok(start_call(R"({"engine":"orcaslicer"})"));
  JobStatus st = ended(plain);
  EXPECT_EQ(st.state, JobState::Done);
  EXPECT_EQ(*jobs_.find_job(plain)->result, "out/plate_1.gcode");
  std::string argv = slurp(seen(1) / "argv");
  EXPECT_EQ(argv.substr(argv.find('\n') + 1), slurp(kTests / "golden/orca-args.txt"));
  for (const char* f : {"vt-machine.json", "vt-process.json", "vt-filament.json"})
    EXPECT_EQ(slurp(seen(1) / "files" / f), slurp(kTests / "golden" / (std::string("default-") + f))) << f;

  // Started only after the first job has ended, so its snapshot is certain to be number 2.
  std::uint64_t p2s = start_ok(start_call(R"({"engine":"orcaslicer","settings":{"target":"bambu-p2s"}})"));
  st = ended(p2s);
  EXPECT_EQ(st.state, JobState::Done);
  auto result = vt_engine_result(jobs_, p2s);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(std::string(result->bytes().begin(), result->bytes().end()), "p2s");
  argv = slurp(seen(2) / "argv");
  EXPECT_EQ(argv.substr(argv.find('\n') + 1), slurp(kTests / "golden/p2s-args.txt"));
  EXPECT_NE(slurp(seen(2) / "files/vt-process.json").find(R"("name":"0.20mm Standard @BBL P2S")"), std::string::npos);
  EXPECT_NE(slurp(seen(2) / "files/vt-machine.json").find(R"("name":"Bambu Lab P2S 0.4 nozzle")"), std::string::npos);
}

// A job is done only if the program exits with 0 and a regular file, reached directly or through a
// link, is at the output's name. The link texts are relative to out, so ../elsewhere is a file in
// the job folder itself.
TEST_F(SlicerJobs, FinalStates) {
  install("prusa-slicer");
  struct Case {
    const char* plan;
    JobState state;
    const char* error;
  } cases[] = {
      {"exit 0\n", JobState::Failed, "engine_failed"},                         // no output file
      {"write out/plate.gcode x\nexit 2\n", JobState::Failed, "engine_failed"},  // output, but not 0
      {"raise 9\n", JobState::Failed, "engine_failed"},
      {"write out/plate.gcode x\nout VTERROR bad\\n\n", JobState::Done, ""},
      // A folder at the output's name is no output; a link to a file is followed.
      {"mkdir out/plate.gcode\n", JobState::Failed, "engine_failed"},
      {"write elsewhere x\nsymlink ../elsewhere out/plate.gcode\n", JobState::Done, ""},
      {"symlink ../nowhere out/plate.gcode\n", JobState::Failed, "engine_failed"},
  };
  for (const auto& c : cases) {
    set_plan(c.plan);
    // Waiting for the end here also keeps the next set_plan from changing the plan under a running
    // fake.
    JobStatus st = ended(start_ok(start_call(R"({"engine":"prusaslicer"})")));
    EXPECT_EQ(st.state, c.state) << c.plan;
    EXPECT_EQ(st.error, c.error) << c.plan;
  }
  // A program that cannot start.
  spit_making_folders(home_ / ".local/bin/prusa-slicer", "#!/no/such/interpreter\n");
  // The start call still gives an id; that the program could not be run shows only in the job's
  // state, with an error of its own in place of engine_failed.
  JobStatus st = ended(start_ok(start_call(R"({"engine":"prusaslicer"})")));
  EXPECT_EQ(st.state, JobState::Failed);
  EXPECT_EQ(st.error, "cannot_start");
}

TEST_F(SlicerJobs, CancelAndTimeLimit) {
  install("prusa-slicer");
  set_plan("out VTPROGRESS 0.25\\n\ntree 2 1\nhang\n");
  start_.run.reader_grace = 200ms;
  std::uint64_t id = start_ok(start_call(R"({"engine":"prusaslicer"})"));
  // The job is held on to, since its folder is still needed after the cancel.
  auto job = jobs_.find_job(id);
  while (job->status().progress != 0.25f) std::this_thread::sleep_for(10ms);
  // Cancelled only once 0.25 has arrived, which proves that the program is running. That value is
  // exact in binary, so comparing floats for equality works here.
  ASSERT_TRUE(vt_engine_cancel(jobs_, id, 50ms));
  JobStatus st = ended(id);
  EXPECT_EQ(st.state, JobState::Cancelled);
  // A cancel is not an error, so the text stays empty. The folder may go a little later than the
  // state changes, hence the wait that follows.
  EXPECT_EQ(st.error, "");
  while (fs::exists(job->folder)) std::this_thread::sleep_for(10ms);

  // The hanging plan is still in force, so nothing but the limit can end this job.
  start_.limit_seconds = 0;  // stopped once a whole second has passed
  st = ended(start_ok(start_call(R"({"engine":"prusaslicer"})")));
  EXPECT_EQ(st.state, JobState::Failed);
  EXPECT_EQ(st.error, "timed_out");
}

}  // namespace
}  // namespace vt::engines
