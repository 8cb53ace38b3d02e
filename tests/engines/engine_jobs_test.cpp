/*
 * Takes engine jobs from registration through status, cancel and result fetch to the removal of
 * their folders. Most tests make a real job folder in a scratch folder, set the shared job's state
 * under its mutex as a runner would, and then compare what the vt_engine calls answer with what is
 * left on disk. A fetch that succeeds uses the job up, while a refused one leaves it in place, so
 * many tests look at both the registry and the folder afterwards. The tests with links, a FIFO and
 * deep trees hold reading and removal to the job's own folder.
 */
#include "engines/engine_jobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include "platform/folders.h"
#include "support/eventually.h"
#include "support/file_text.h"
#include "support/scratch_dir.h"
#include "support/test_scale.h"

namespace vt::engines {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::Json;
using vt::testing::ScratchDir;

using vt::testing::eventually;

using vt::testing::spit;

// Owns one descriptor, with a negative value meaning none. Replacing the descriptor closes the old
// one, so the deep-tree test can walk down hundreds of levels with one folder held open between
// steps.
struct UniqueFdHolder {
  int fd;
  explicit UniqueFdHolder(int f) : fd(f) {}
  ~UniqueFdHolder() { reset(-1); }
  void reset(int f) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
};

// A registry with one job whose folder lies in a scratch folder.
struct JobFixture {
  // Declared ahead of the registry, so it is destroyed after it and after the job handle.
  ScratchDir tmp;
  EngineJobs jobs;
  fs::path folder;
  std::uint64_t id = 0;
  // The very object the registry holds, so a field set here shows up in the next status or result
  // call. This handle also keeps the job readable after a fetch has taken it out of the registry.
  std::shared_ptr<EngineJob> job;
  JobFixture() {
    auto made = new_job_folder(tmp.path());
    EXPECT_TRUE(made) << made.error();
    folder = *made;
    // std::tie assigns to the two existing members; a structured binding would declare new locals
    // and leave the members unset.
    std::tie(id, job) = jobs.register_job(folder);
  }
  // Plays the runner's part. State and result change under one lock, so another thread that takes
  // the lock sees both or neither.
  void finish(JobState state, std::optional<std::string> result) {
    std::lock_guard lock(job->mu);
    job->state = state;
    job->result = std::move(result);
  }
  // Folds success and failure into one string to compare. It is a real fetch: after "(bytes)" the
  // job and its folder are gone, and a second call answers no_job.
  std::string result_error() {
    auto got = vt_engine_result(jobs, id);
    return got ? std::string("(bytes)") : got.error();
  }
};

TEST(EngineJobs, IdsStartAtOneAndAreNeverReused) {
  EngineJobs jobs;
  auto [first, a] = jobs.register_job("/tmp/x1");
  auto [second, b] = jobs.register_job("/tmp/x2");
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(jobs.find_job(1), a);
  jobs.remove_job(2);
  EXPECT_EQ(jobs.find_job(2), nullptr);
  // Id 2 was freed just above, yet the next id is 3. A caller still holding a stale id therefore
  // gets no_job and not somebody else's job.
  EXPECT_EQ(jobs.register_job("/tmp/x3").first, 3u);
  // Zero lies below the first id, 7 has not been handed out yet, and the last is the top of the
  // type's range.
  for (std::uint64_t unknown : {std::uint64_t{0}, std::uint64_t{7}, std::numeric_limits<std::uint64_t>::max()}) {
    EXPECT_EQ(vt_engine_status(jobs, unknown).error(), "no_job: no such job");
    EXPECT_EQ(vt_engine_result(jobs, unknown).error(), "no_job: no such job");
    EXPECT_EQ(vt_engine_cancel(jobs, unknown).error(), "no_job: no such job");
  }
}

TEST(EngineJobs, StatusOfAFreshJobAndOfItsProgress) {
  EngineJobs jobs;
  auto [id, job] = jobs.register_job("/tmp/none");
  // Compares the raw text, which also pins the order of the keys and prints a zero progress as 0,
  // not 0.0.
  EXPECT_EQ(vt_engine_status(jobs, id)->json_text(), R"({"state":"running","progress":0,"error":"","log":[]})");
  struct Case {
    float progress;
    const char* text;
  };
  // A float prints as the short decimal that reads back as the same float: 0.1f gives 0.1, where
  // widening it to double first would give 0.10000000149011612. JSON has no NaN or infinity, so
  // those become null.
  const Case cases[] = {
      {0.1f, "0.1"},  {0.25f, "0.25"}, {1.0f, "1"},        {0.09375f, "0.09375"},
      {0.3333333f, "0.3333333"},       {std::nanf(""), "null"}, {INFINITY, "null"}, {-INFINITY, "null"},
  };
  for (const Case& c : cases) {
    {
      // The lock ends with this block, leaving the mutex free for the status call that follows.
      std::lock_guard lock(job->mu);
      job->progress = c.progress;
    }
    EXPECT_EQ(vt_engine_status(jobs, id)->json()["progress"].dump(), c.text) << c.progress;
  }
  {
    std::lock_guard lock(job->mu);
    job->state = JobState::Failed;
    job->error = "timed_out";
    job->progress = 0.5f;
  }
  for (int i = 1; i <= 45; ++i) job->add_log_line("line " + std::to_string(i));
  Json status = vt_engine_status(jobs, id)->json();
  EXPECT_EQ(status["state"], "failed");
  EXPECT_EQ(status["error"], "timed_out");
  ASSERT_EQ(status["log"].size(), 40u);
  EXPECT_EQ(status["log"][0], "line 6");
  EXPECT_EQ(status["log"][39], "line 45");
  {
    std::lock_guard lock(job->mu);
    job->state = JobState::Cancelled;
  }
  EXPECT_EQ(vt_engine_status(jobs, id)->json()["state"], "cancelled");
}

TEST(EngineJobs, JobFoldersArePrivateAndNamedForTheProcessAndTheTime) {
  // The process id is decimal and the second number is hex padded to 16 digits: 0x1234abcd has 8
  // digits and gets 8 zeros in front.
  EXPECT_EQ(job_folder_name(4242, 0x1234abcdULL), "veltrane-engine-4242-000000001234abcd");
  EXPECT_EQ(job_folder_name(1, 0), "veltrane-engine-1-0000000000000000");
  ScratchDir tmp;
  auto a = new_job_folder(tmp.path());
  auto b = new_job_folder(tmp.path());
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  // Both names carry the same process id, so two folders made back to back must differ in the hex
  // part.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), tmp.path());
  EXPECT_TRUE(a->filename().string().starts_with("veltrane-engine-" + std::to_string(::getpid()) + "-"));
  // The literal holds the prefix and both dashes, 17 characters. With process id 4242 the name
  // would be 17 + 4 + 16 = 37 long.
  EXPECT_EQ(a->filename().string().size(), std::string("veltrane-engine--").size() + std::to_string(::getpid()).size() + 16);
  // The folder and its "out" are both made by new_job_folder and both closed to other users. lstat
  // does not follow links, so a link to a folder would fail the S_ISDIR check.
  for (const fs::path& p : {*a, *a / "out"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  // A missing parent is not created; the system's error text and number come through in the
  // message.
  auto failed = new_job_folder(tmp.path() / "missing");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "job_failed: No such file or directory (os error 2)");
}

TEST(EngineJobs, TheTemporaryFolderIsAnAbsoluteTmpdirOrTmp) {
  const char* old = std::getenv("TMPDIR");
  // Copied before the first setenv, because the pointer from getenv may stop being valid once the
  // environment changes.
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/var/tmp/x", 1);
  EXPECT_EQ(platform::system_temp_dir(), "/var/tmp/x");
  ::setenv("TMPDIR", "relative", 1);
  // A relative TMPDIR would depend on the working folder, so it counts as unset.
  EXPECT_EQ(platform::system_temp_dir(), "/tmp");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(platform::system_temp_dir(), "/tmp");
  // If the variable was not set at the start, the unsetenv above has already restored that.
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
}

TEST(EngineJobs, ResultNames) {
  // The name must be one file directly in "out". Plates and result.json pass by their exact names,
  // while .png, .exr and .zip pass by a lower-case ending with any stem, even an empty one. So
  // "out/other.gcode" fails, but "out/plate.gcode.zip" passes through its .zip.
  const std::pair<const char*, bool> cases[] = {
      {"out/result.json", true},      {"out/plate_1.gcode", true},     {"out/plate.gcode", true},
      {"out/plate.gcode.3mf", true},  {"out/picture.png", true},       {"out/a b.exr", true},
      {"out/x.zip", true},            {"out/sub/picture.png", false},  {"out/picture.PNG", false},
      {"out/result.JSON", false},     {"out/../x.png", false},         {"result.json", false},
      {"out/", false},                {"out", false},                  {"out/other.gcode", false},
      {"out/plate.gcode.zip", true},  {"/out/x.png", false},           {"out\\x.png", false},
      {"out/x:y.png", false},         {"out//x.png", false},           {"out/.png", true},
      {"in/x.png", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(result_name_ok(name), ok) << name;
  JobFixture f;
  // No such file is created, yet the answer is bad_result and not no_picture: the name is judged
  // before the disk is looked at.
  f.finish(JobState::Done, "out/sub/picture.png");
  EXPECT_EQ(f.result_error(), "bad_result: the engine named a file it may not hand back");
}

TEST(EngineJobs, AGoodFetchHandsTheBytesOverAndRemovesFolderAndJob) {
  JobFixture f;
  spit(f.folder / "input.stl", "solid");
  spit(f.folder / "out" / "plate.gcode", "G28\nG1 X10\n");
  f.finish(JobState::Done, "out/plate.gcode");
  // Receives the byte count from the fetch's callback: "G28\n" is 4 and "G1 X10\n" is 7, which
  // makes 11.
  std::uint64_t told = 0;
  auto got = vt_engine_result(f.jobs, f.id, [&](std::uint64_t n) { told = n; });
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(got->is_bytes());
  auto bytes = got->bytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "G28\nG1 X10\n");
  EXPECT_EQ(told, 11u);
  EXPECT_FALSE(fs::exists(f.folder));
  EXPECT_EQ(f.jobs.find_job(f.id), nullptr);
  EXPECT_EQ(f.result_error(), "no_job: no such job");
}

// Three fetches at once each read the whole file before the first removed the job: the shell
// held three copies. Claimed first, it reads once; the others answer as for a fetched job.
TEST(EngineJobs, ConcurrentFetchesHandTheResultOverOnce) {
  JobFixture f;
  // 256 MiB or 1 MiB, both whole multiples of the 1 MiB block below. The loop writes whole blocks,
  // so the file ends exactly at this size, which the expected answer repeats.
  const std::size_t size = vt::testing::volume<std::size_t>(std::size_t{256} << 20, std::size_t{1} << 20);
  {
    std::ofstream out(f.folder / "out" / "big.png", std::ios::binary);
    std::string block(std::size_t{1} << 20, 'b');
    for (std::size_t done = 0; done < size; done += block.size()) out.write(block.data(), static_cast<long>(block.size()));
  }
  f.finish(JobState::Done, "out/big.png");
  std::atomic<int> reads{0};
  // Sized before the threads start and not resized after, so each thread writes its own slot
  // without a lock; the slots are read after the joins.
  std::vector<std::string> answers(3);
  std::vector<std::thread> callers;
  std::atomic<int> ready{0};
  for (std::size_t i = 0; i < answers.size(); ++i) {
    callers.emplace_back([&, i] {
      // A starting gate: each thread counts itself in and spins until all three have arrived, so
      // that the fetches overlap.
      ready.fetch_add(1);
      while (ready.load() < 3) std::this_thread::yield();
      auto got = vt_engine_result(f.jobs, f.id, [&](std::uint64_t) { reads.fetch_add(1); });
      answers[i] = got ? "bytes " + std::to_string(got->bytes().size()) : std::string(got.error());
    });
  }
  for (auto& t : callers) t.join();
  // The callback runs for the fetch that won the claim; the two losers must be turned away before
  // they read.
  EXPECT_EQ(reads.load(), 1);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "bytes " + std::to_string(size)), 1);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "no_job: no such job"), 2);
  EXPECT_FALSE(fs::exists(f.folder));
}

// A failed read gives the claim back: the page may ask again.
TEST(EngineJobs, AFailedFetchLeavesTheJobToAskAgain) {
  JobFixture f;
  f.finish(JobState::Done, "out/later.png");
  // Had the claim stayed taken, the second fetch would answer no_job, as the losers of the race
  // above do.
  EXPECT_EQ(f.result_error(), "no_picture: the engine did not make a picture");
  spit(f.folder / "out" / "later.png", "png");
  EXPECT_EQ(f.result_error(), "(bytes)");
}

TEST(EngineJobs, OnlyADoneJobWithAResultHandsOneOver) {
  for (JobState s : {JobState::Running, JobState::Failed, JobState::Cancelled}) {
    JobFixture f;
    // The file is there and its name is allowed, which leaves the job's state as the reason for
    // the refusal.
    spit(f.folder / "out" / "result.json", "{}");
    f.finish(s, "out/result.json");
    EXPECT_EQ(f.result_error(), "not_done: the job has not finished");
    EXPECT_TRUE(fs::exists(f.folder / "out" / "result.json"));
    EXPECT_NE(f.jobs.find_job(f.id), nullptr);
  }
  JobFixture f;
  // Done without a result has its own message, distinct from the one for a named file that is
  // missing.
  f.finish(JobState::Done, std::nullopt);
  EXPECT_EQ(f.result_error(), "no_picture: no picture");
}

// Opening a FIFO for reading normally blocks until a writer appears, so a fetch that opened it
// that way would hang this test instead of failing it.
TEST(EngineJobs, WhatIsNotAPlainFileInsideIsRefusedWithoutHangingAndTheJobStays) {
  ScratchDir outside;
  spit(outside.path() / "secret.png", "secret");
  fs::create_directories(outside.path() / "out");
  // Same name as the result asked for. When "out" becomes a link to this folder, the path leads to
  // a real plain file, and the refusal has to come from where it lies.
  spit(outside.path() / "out" / "x.png", "secret");
  struct Case {
    const char* what;
    std::function<void(const fs::path& folder)> plant;
    std::string want;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, "no_picture: the engine did not make a picture"},
      {"a link to a file outside",
       [&](const fs::path& f) { fs::create_symlink(outside.path() / "secret.png", f / "out" / "x.png"); },
       "bad_result: the picture is not a plain file, or is too big"},
      {"a link to a file inside",
       [&](const fs::path& f) {
         // The target lies inside the job folder and is still refused: a link as the last part of
         // the path is enough.
         spit(f / "in.png", "inside");
         fs::create_symlink(f / "in.png", f / "out" / "x.png");
       },
       "bad_result: the picture is not a plain file, or is too big"},
      {"out is a link",
       [&](const fs::path& f) {
         fs::remove(f / "out");
         fs::create_directory_symlink(outside.path() / "out", f / "out");
       },
       "bad_result: the picture is outside the job folder"},
      {"out is missing", [&](const fs::path& f) { fs::remove(f / "out"); },
       "no_picture: the engine did not make a picture"},
      {"out is a file",
       [&](const fs::path& f) {
         // A path below a plain file cannot be resolved, and that is answered like a missing file.
         fs::remove(f / "out");
         spit(f / "out", "x");
       },
       "no_picture: the engine did not make a picture"},
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo((f / "out" / "x.png").c_str(), 0600), 0); },
       "bad_result: the picture is not a plain file, or is too big"},
      {"a folder", [](const fs::path& f) { fs::create_directory(f / "out" / "x.png"); },
       "bad_result: the picture is not a plain file, or is too big"},
      {"one byte over 512 MiB",
       [](const fs::path& f) {
         // 512u << 20 is 536870912, so the file becomes 536870913 bytes: a plain file in the right
         // place, refused for its size.
         spit(f / "out" / "x.png", "");
         fs::resize_file(f / "out" / "x.png", (512u << 20) + 1);  // sparse: no bytes are written
       },
       "bad_result: the picture is not a plain file, or is too big"},
  };
  for (const Case& c : cases) {
    JobFixture f;
    c.plant(f.folder);
    f.finish(JobState::Done, "out/x.png");
    EXPECT_EQ(f.result_error(), c.want) << c.what;
    // A failed fetch changes nothing: the job, its state and its folder stay.
    EXPECT_NE(f.jobs.find_job(f.id), nullptr) << c.what;
    EXPECT_TRUE(fs::exists(f.folder)) << c.what;
    EXPECT_EQ(vt_engine_status(f.jobs, f.id)->json()["state"], "done");
  }
  EXPECT_TRUE(fs::exists(outside.path() / "secret.png"));
}

TEST(EngineJobs, ACancelledDoneJobKeepsItsStateAndLosesItsFolder) {
  JobFixture f;
  spit(f.folder / "out" / "result.json", "{}");
  f.finish(JobState::Done, "out/result.json");
  ASSERT_TRUE(vt_engine_cancel(f.jobs, f.id));
  EXPECT_TRUE(f.job->cancel.load());
  // Cancelling twice is harmless: each schedules its own removal.
  EXPECT_EQ(vt_engine_cancel(f.jobs, f.id)->json(), Json(nullptr));
  // The folder goes some time after the cancel call has returned, so this polls instead of
  // checking once.
  EXPECT_TRUE(eventually([&] { return !fs::exists(f.folder); }));
  EXPECT_EQ(vt_engine_status(f.jobs, f.id)->json()["state"], "done");
  // The job is still registered as done with its result name, so the fetch gets past the state
  // check and fails at the missing file.
  EXPECT_EQ(f.result_error(), "no_picture: the engine did not make a picture");
  EXPECT_NE(f.jobs.find_job(f.id), nullptr);
}

TEST(EngineJobs, ARunningJobIsOnlyFlaggedForTheRunner) {
  JobFixture f;
  ASSERT_TRUE(vt_engine_cancel(f.jobs, f.id, 0ms));
  EXPECT_TRUE(f.job->cancel.load());
  // Cancel sets the flag and leaves the state to the runner, but the folder is removed even while
  // the state says running.
  EXPECT_EQ(vt_engine_status(f.jobs, f.id)->json()["state"], "running");
  EXPECT_TRUE(eventually([&] { return !fs::exists(f.folder); }));
}

TEST(EngineJobs, RemovalNeverFollowsALinkOutOfTheFolder) {
  ScratchDir outside;
  fs::create_directories(outside.path() / "keep/deeper");
  spit(outside.path() / "keep/file", "keep");
  spit(outside.path() / "keep/deeper/file", "keep");
  JobFixture f;
  fs::create_directories(f.folder / "out/a/b/c");
  spit(f.folder / "out/a/b/c/file", "x");
  fs::create_directory_symlink(outside.path() / "keep", f.folder / "out/a/link-to-folder");
  fs::create_symlink(outside.path() / "keep/file", f.folder / "out/a/b/link-to-file");
  // A removal that followed this link would start deleting at the system's root.
  fs::create_symlink("/", f.folder / "root");
  remove_job_folder(f.folder);
  // symlink_status looks at the entry itself. A plain exists follows links and would report a
  // leftover dangling link as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.folder)));
  EXPECT_TRUE(fs::exists(outside.path() / "keep/file"));
  EXPECT_TRUE(fs::exists(outside.path() / "keep/deeper/file"));
  // A job folder that is itself a link is removed as a link.
  fs::create_directory_symlink(outside.path() / "keep", f.tmp.path() / "veltrane-engine-link");
  remove_job_folder(f.tmp.path() / "veltrane-engine-link");
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.tmp.path() / "veltrane-engine-link")));
  EXPECT_TRUE(fs::exists(outside.path() / "keep/deeper/file"));
}

// The package reader accepts an entry 130 folders deep; removal once stopped at 128 and left
// the whole job folder behind.
TEST(EngineJobs, RemovalReachesEveryDepth) {
  // 130 is just past the old stop at 128; 600 shows that the limit has not merely moved a little.
  for (int depth : {130, 600}) {
    JobFixture f;
    UniqueFdHolder at(::open(f.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < depth; ++i) {
      ASSERT_EQ(::mkdirat(at.fd, "a", 0700), 0);
      // Files sit at levels 0, 3, 6 and links at 0, 7, 14, so removal meets levels with a folder
      // alone, with either extra and with both.
      if (i % 3 == 0) ::close(::openat(at.fd, "file", O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
      if (i % 7 == 0) {
        ASSERT_EQ(::symlinkat("/", at.fd, "root"), 0);
      }
      // The argument is evaluated before reset closes the old descriptor, so the child is opened
      // while its parent is still open.
      at.reset(::openat(at.fd, "a", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_GE(at.fd, 0);
    }
    at.reset(-1);
    remove_job_folder(f.folder);
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.folder))) << depth;
  }
  // Through a done job's fetch too.
  JobFixture f;
  std::string deep = "out";
  for (int i = 0; i < 130; ++i) deep += "/d";
  // The result lies in "out" beside the deep tree, so the fetch itself is simple and the cleanup
  // after it has to go down 130 levels.
  fs::create_directories(f.folder / deep);
  spit(f.folder / deep / "x", "x");
  spit(f.folder / "out" / "result.json", "{}");
  f.finish(JobState::Done, "out/result.json");
  EXPECT_EQ(f.result_error(), "(bytes)");
  EXPECT_FALSE(fs::exists(f.folder));
}

TEST(EngineJobs, RegisteredFoldersGoAtExit) {
  ScratchDir tmp;
  EngineJobs jobs;
  auto a = new_job_folder(tmp.path()), b = new_job_folder(tmp.path());
  ASSERT_TRUE(a && b);
  jobs.register_job(*a);
  jobs.register_job(*b);
  spit(*b / "out" / "x.png", "x");
  // One folder holds a file and the other just its empty "out"; both must go, leaving the scratch
  // folder empty.
  remove_registered_job_folders(jobs);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace vt::engines
