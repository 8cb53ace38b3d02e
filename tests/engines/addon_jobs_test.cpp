/*
 * Drives add-on jobs from the declared settings to a finished run. Plain tests pin how settings
 * turn into the job file's text and how placeholders in a declaration's arguments are filled in.
 * The fixture tests then send whole calls, a zip body with the declaration in a header, through
 * vt_engine_addon_start. There a fake program stands in for the engine, a callback answers the
 * permission question, and one scratch folder holds the conf file, the job folders and what the
 * fake recorded. Jobs run on their own after a start, so the tests wait for the state to leave
 * Running before they read results.
 */
#include "engines/addon_jobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engines/engines_conf.h"
#include "engines/slicer_settings.h"
#include "support/file_text.h"
#include "support/percent_encode.h"
#include "support/scratch_dir.h"
#include "zip_builder.h"

namespace vt::engines {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::Call;
using shell::Json;
using vt::testing::ScratchDir;
using testing::archive;
using testing::Entry;

using vt::testing::slurp;

// Gives the job file or the error as one string, so a table row can expect either. It also serves
// as the expected value: the text "64" for samples must give exactly what empty settings give.
std::string settings_answer(const Json& settings) {
  auto s = parse_render_settings(settings_pairs(settings));
  return s ? write_job_file(*s) : s.error();
}

TEST(RenderSettings, EdgeCases) {
  struct Case {
    const char* what;
    Json settings;
    std::string answer;  // the job file, or the error
  };
  // The limit is on the product: 8192 x 8192 is 67108864 pixels and passes, while one more column
  // makes 67117056 and is refused with this message instead of a side's range error.
  const std::string too_big = "invalid: the picture is too big";
  // Answers are compared as text, so the order of the keys matters as much as their values.
  auto job = [](const std::string& middle) {
    return R"({"format":"veltrane-engine-job-1",)" + middle + R"(,"manifest":"veltrane-render.json","out":"out"})";
  };
  // Some rows pin the order of checks. A bad device is reported although the width is bad too, and
  // a last frame of 1000001 fails its own limit before the span of 100000 is looked at. The width
  // 4294967296 is 2 to the 32nd, which must be refused as no number and not wrap to 0.
  const Case cases[] = {
      {"defaults", Json::object(),
       job(R"("engine":"cycles","samples":64,"device":"cpu","denoise":true,"output":"png","width":1920,"height":1080,"frames":null)")},
      {"8192 squared", {{"width", 8192}, {"height", 8192}},
       job(R"("engine":"cycles","samples":64,"device":"cpu","denoise":true,"output":"png","width":8192,"height":8192,"frames":null)")},
      {"one more", {{"width", 8193}, {"height", 8192}}, too_big},
      {"samples as text", {{"samples", "64"}}, settings_answer(Json::object())},
      {"samples as a number", {{"samples", 64}}, settings_answer(Json::object())},
      {"samples 0", {{"samples", 0}}, "invalid: samples must be 1 to 4096"},
      {"samples 64.5", {{"samples", 64.5}}, "invalid: samples is not a number"},
      {"samples +7", {{"samples", "+7"}}, settings_answer({{"samples", 7}})},
      {"samples with a blank", {{"samples", " 7"}}, "invalid: samples is not a number"},
      {"width overflowing", {{"width", "4294967296"}}, "invalid: width is not a number"},
      {"height 0", {{"height", 0}}, "invalid: height must be 1 to 16384"},
      {"frames as text", {{"frames", "1,250,24"}},
       job(R"("engine":"cycles","samples":64,"device":"cpu","denoise":true,"output":"png","width":1920,"height":1080,"frames":[1,250,24])")},
      {"frames as an array", {{"frames", Json::array({1, 250, 24})}}, "invalid: first frame is not a number"},
      {"two parts", {{"frames", "1,2"}}, "invalid: frames must be first,last,fps"},
      {"last below first", {{"frames", "10,9,24"}}, "invalid: the frame range is wrong"},
      {"100000 apart", {{"frames", "0,100000,24"}}, settings_answer({{"frames", "0,100000,24"}})},
      {"100001 apart", {{"frames", "0,100001,24"}}, "invalid: the frame range is wrong"},
      {"fps 241", {{"frames", "0,1,241"}}, "invalid: fps must be 1 to 240"},
      {"last frame too far", {{"frames", "0,1000001,24"}}, "invalid: last frame must be 0 to 1000000"},
      {"device before width", {{"device", "tpu"}, {"width", 0}}, "invalid: device must be cpu or gpu"},
      {"quality", {{"quality", "high"}}, "invalid: quality is not a setting of this engine"},
      {"engine", {{"engine", "luxcore"}}, "invalid: engine must be cycles or eevee"},
      {"denoise", {{"denoise", "yes"}}, "invalid: denoise must be true or false"},
      {"format", {{"format", "jpg"}}, "invalid: format must be png or exr"},
      {"all set", {{"engine", "eevee"}, {"device", "gpu"}, {"denoise", "0"}, {"format", "exr"}, {"samples", 8}},
       job(R"("engine":"eevee","samples":8,"device":"gpu","denoise":false,"output":"exr","width":1920,"height":1080,"frames":null)")},
  };
  for (const auto& c : cases) EXPECT_EQ(settings_answer(c.settings), c.answer) << c.what;
}

TEST(AddonArgs, PlaceholdersAreReplacedOnlyWhenWhole) {
  // The last two arguments hold a placeholder inside a longer word and must come out untouched.
  AddonDeclaration d{"ab", {"mytool"}, "engine/sub/run.py",
                     {"--frames", "{script}", "{job}", "{manifest}", "{out}", "{width}", "{height}", "{samples}",
                      "x{script}", "--w={width}"}};
  // Three different numbers, so that a mix-up of width, height and samples would show in the
  // result.
  RenderSettings s;
  s.width = 640;
  s.height = 480;
  s.samples = 16;
  EXPECT_EQ(expand_addon_args(d, "/tmp/job", s),
            (std::vector<std::string>{"--frames", "/tmp/job/engine/sub/run.py", "/tmp/job/vt-engine-job.json",
                                      "/tmp/job/veltrane-render.json", "/tmp/job/out", "640", "480", "16", "x{script}",
                                      "--w={width}"}));
}

Call start_call(const std::string& json, const std::vector<Entry>& entries) {
  Call c;
  c.command = "vt_engine_addon_start";
  c.raw = true;
  auto zip = archive(entries);
  c.body.assign(zip.begin(), zip.end());
  // The declaration travels in a header, so it is percent-encoded to keep quotes and other special
  // characters out of the header's value.
  c.headers["x-vt-engine"] = vt::testing::percent_encode_all(json);
  return c;
}

// Names no settings, so the job file written for it is the one for the defaults.
const std::string kDecl =
    R"({"addon":"ab","programs":["mytool"],"script":"engine/run.txt","args":["--frames","{script}","{job}"]})";

// A fake `mytool` on a PATH of our own, a conf file, job folders in "tmp", and a scripted box.
class AddonJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    fs::create_directories(tmp_);
    // The fake takes the name the declarations ask for, because the program is looked up by name.
    fs::copy_file(VT_FAKE_ENGINE, bin_ / "mytool");
    start_.places.conf = dir_.path() / "conf/engines.conf";
    // Only this folder is searched, so the programs installed on the machine can't change a test's
    // outcome.
    start_.places.path = std::vector<fs::path>{bin_};
    start_.temp_root = tmp_;
    start_.run.supervisor = VT_JOB_SUPERVISOR;
    // Reads answer_ at the time of the question, so a test can change its mind between two starts.
    // The value is the chosen button: 0 allows, 1 declines, and no value means the box was closed.
    start_.ask = [this](const platform::MessageDialog& d) {
      asked_.push_back(d);
      return answer_;
    };
    ::setenv("VT_FAKE_PLAN", plan_.c_str(), 1);
    // The last "\\n" reaches the plan as a backslash and an n, for the fake to read; the real line
    // break after it ends the plan's line.
    std::ofstream(plan_) << "snapshot " << (dir_.path() / "seen").string()
                         << "\nwrite out/a.png picture\nout VTRESULT out/a.png\\n\n";
  }
  // The environment belongs to the whole process, so the variable would otherwise still name this
  // test's plan in later tests.
  void TearDown() override { ::unsetenv("VT_FAKE_PLAN"); }

  // A started job answers with its id as JSON text, such as "1"; a refusal answers with its error.
  std::string start(const Call& c) {
    auto r = vt_engine_addon_start(jobs_, c, start_);
    return r ? r->json_text() : r.error();
  }
  JobStatus ended(std::uint64_t id) {
    auto job = jobs_.find_job(id);
    EXPECT_TRUE(job);
    // EXPECT_TRUE records a failure but goes on, so this return keeps a null job from being used
    // below.
    if (!job) return {};
    while (job->status().state == JobState::Running) std::this_thread::sleep_for(10ms);
    return job->status();
  }
  std::size_t job_folders() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(tmp_), fs::directory_iterator()));
  }

  ScratchDir dir_;
  // These paths are built from dir_, which must therefore stay declared before them.
  fs::path bin_ = dir_.path() / "bin", tmp_ = dir_.path() / "tmp", plan_ = dir_.path() / "plan";
  AddonStart start_;
  EngineJobs jobs_;
  std::optional<std::size_t> answer_ = 1;
  std::vector<platform::MessageDialog> asked_;
};

// The script and the manifest are both required: without either one the start is refused.
const std::vector<Entry> kPackage = {
    {.name = "engine/run.txt", .data = "print('hi')\n"},
    {.name = "veltrane-render.json", .data = "{}"},
    {.name = "scene/scene.usda", .data = "#usda 1.0\n"},
    {.name = "vt-engine-job.json", .data = "from the package"},
};

// The steps build on each other: asked_ grows to 1, 2 and 3 while nothing is remembered, then
// stays at 3 once the permission is saved.
TEST_F(AddonJobs, DeclinedAsksAgainAllowedIsRememberedAndRuns) {
  // The name holds a JSON line break. The question must show "MyAddon", so that a name can't add
  // lines of its own to the text.
  const std::string named = R"({"addon":"ab","name":"My\nAddon","programs":["mytool"],"script":"engine/run.txt","args":["--frames","{script}","{job}"]})";
  EXPECT_EQ(start(start_call(named, kPackage)), "not_allowed: you did not allow this add-on to run that program");
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_NE(asked_[0].text.find("\"MyAddon\" (ab) wants to run the program \"mytool\""), std::string::npos)
      << asked_[0].text;
  // A refusal is not saved, which is why the next start has to ask again.
  EXPECT_TRUE(read_engines_conf(start_.places.conf).empty());
  EXPECT_EQ(job_folders(), 0u);

  answer_ = std::nullopt;  // closed
  EXPECT_EQ(start(start_call(kDecl, kPackage)), "not_allowed: you did not allow this add-on to run that program");
  EXPECT_EQ(asked_.size(), 2u);

  answer_ = 0;
  std::string id = start(start_call(kDecl, kPackage));
  // The two refused starts used up no id. The assertion stops the test here, since everything
  // below looks up job 1.
  ASSERT_EQ(id, "1");
  EXPECT_EQ(asked_.size(), 3u);
  EXPECT_EQ(read_engines_conf(start_.places.conf), (EnginesConf{{"allow:ab:mytool", "allowed"}}));
  auto status = ended(1);
  EXPECT_EQ(status.state, JobState::Done) << status.error;
  auto job = jobs_.find_job(1);
  EXPECT_EQ(job->result, "out/a.png");

  // What the program was handed: the arguments, the unpacked package and the job file, which
  // replaced the package's entry of that name.
  fs::path seen = dir_.path() / "seen/1";
  // The job folder's name isn't known beforehand, so it is taken from the working directory the
  // fake recorded.
  const std::string folder = slurp(seen / "cwd");
  EXPECT_EQ(fs::path(folder).parent_path(), tmp_);
  EXPECT_EQ(slurp(seen / "argv"), (bin_ / "mytool").string() + "\n--frames\n" + folder + "/engine/run.txt\n" + folder +
                                      "/vt-engine-job.json\n");
  EXPECT_EQ(slurp(seen / "files/vt-engine-job.json"), settings_answer(Json::object()));
  EXPECT_EQ(slurp(seen / "files/veltrane-render.json"), "{}");
  // Read from the job folder itself, which must still be there after the job has ended.
  EXPECT_EQ(slurp(fs::path(folder) / "scene/scene.usda"), "#usda 1.0\n");
  struct stat st {};
  ASSERT_EQ(::stat((fs::path(folder) / "engine/run.txt").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits: files and folders are open to
  // their owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((fs::path(folder) / "engine").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The second start asks nothing.
  EXPECT_EQ(start(start_call(kDecl, kPackage)), "2");
  EXPECT_EQ(asked_.size(), 3u);
  EXPECT_EQ(ended(2).state, JobState::Done);
}

TEST_F(AddonJobs, RefusalsLeaveNoJobFolder) {
  // Permission is saved up front, so rows that declare "mytool" get past the question and fail for
  // their own reason.
  ASSERT_TRUE(change_engines_conf(start_.places.conf, [](EnginesConf& c) { c["allow:ab:mytool"] = "allowed"; }));
  Call json_body = start_call(kDecl, kPackage);
  json_body.raw = false;
  json_body.args = Json("not bytes");
  Call missing = start_call(kDecl, kPackage);
  missing.headers.clear();
  struct Case {
    const char* what;
    Call call;
    std::string answer;
  };
  // In the last row "a" is unpacked as a file, so "a/b" can't be created beneath it and the
  // system's error 20 comes back. Script and manifest are present there, so neither of those
  // checks can answer first.
  const Case cases[] = {
      {"no header", missing, "invalid: missing job"},
      {"bad settings", start_call(R"({"addon":"ab","programs":["mytool"],"script":"engine/run.txt","args":["{script}"],"settings":{"samples":0}})", kPackage),
       "invalid: samples must be 1 to 4096"},
      {"body not bytes", json_body, "invalid: expected the package"},
      {"program missing", start_call(R"({"addon":"ab","programs":["other"],"script":"engine/run.txt","args":["{script}"]})", kPackage),
       "not_found: the program is not on this computer"},
      {"not a package", start_call(kDecl, {}), "not_package: that is not a package"},
      {"no script", start_call(kDecl, {{.name = "veltrane-render.json", .data = "{}"}}),
       "no_script: the package does not hold the add-on's script"},
      {"no manifest", start_call(kDecl, {{.name = "engine/run.txt", .data = "x"}}),
       "no_manifest: the package has no manifest"},
      {"a file where a folder goes", start_call(kDecl, {{.name = "veltrane-render.json", .data = "{}"},
                                                        {.name = "engine/run.txt", .data = "x"},
                                                        {.name = "out/x", .data = "x"},
                                                        {.name = "a", .data = "x"},
                                                        {.name = "a/b", .data = "x"}}),
       "job_failed: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(start(c.call), c.answer) << c.what;
    // Counted after each row, so a folder left behind is blamed on the row that made it.
    EXPECT_EQ(job_folders(), 0u) << c.what;
  }
  // This covers the program "other" too: it has no saved permission, yet a program that isn't
  // found is refused before anyone is asked.
  EXPECT_TRUE(asked_.empty());
}

}  // namespace
}  // namespace vt::engines
