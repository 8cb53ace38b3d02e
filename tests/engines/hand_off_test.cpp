// The hand-offs: a scene package to a viewer, into an Unreal project, and a print to Bambu
// Connect. Outside programs are the fake engine, recording what it was started with.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engines/bambu_connect.h"
#include "engines/engines_conf.h"
#include "engines/unreal_link.h"
#include "engines/viewer_hand_off.h"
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
using testing::archive;
using testing::Entry;
using vt::testing::ScratchDir;
using vt::testing::slurp;
using vt::testing::spit_making_folders;
// Builds the call as the handlers expect it: the zip as the raw body, and the JSON options
// percent-encoded in one header, which the handler has to decode before it can parse them.
Call package_call(const std::string& command, const std::string& header, const Json& value,
                  const std::vector<Entry>& entries) {
  Call c;
  c.command = command;
  c.raw = true;
  auto zip = archive(entries);
  c.body.assign(zip.begin(), zip.end());
  c.headers[header] = vt::testing::percent_encode_all(value.dump());
  return c;
}
// Folds success and failure into one string, so that a table can hold either. A success is JSON
// text, which is why a returned path comes with quotes and goes through unquoted() before it is
// compared.
std::string answer_of(const shell::CommandResult& r) { return r ? r->json_text() : r.error(); }
std::string unquoted(const std::string& json_text) { return Json::parse(json_text).get<std::string>(); }

// Waits until a file is there (a detached program writes it when it gets round to it).
bool appears(const fs::path& p) {
  // Gives up after 1000 rounds of 10 ms, about ten seconds.
  for (int i = 0; i < 1000; ++i) {
    // An empty file counts as not there yet: a file exists from the moment it is opened, before
    // its text has been written.
    if (fs::exists(p) && !slurp(p).empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Children of this process that have ended but were not collected.
int zombie_children() {
  int zombies = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    // Only the all-digit names under /proc are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = slurp(e.path() / "stat");
    // The command name stands in brackets and may itself hold spaces or ")", so the fields are
    // counted from the last ")".
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    // In "12 (fake) Z 7" the state is two characters after the bracket and the parent's pid four,
    // which is also why shorter text is skipped above.
    char state = stat[close + 2];
    long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    if (ppid == ::getpid() && state == 'Z') ++zombies;
  }
  return zombies;
}

// Runs the viewer hand-off against a private world: the search path holds only bin_, so viewers
// installed on the machine play no part, and the documents folder lies in the scratch folder.
// Copies of the fake engine stand in for the viewers. Each one started inherits VT_FAKE_PLAN and
// stores its arguments and working folder under seen/1, seen/2 and so on, which the tests then
// read.
class HandOff : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    ::setenv("VT_FAKE_PLAN", plan_.c_str(), 1);
    spit_making_folders(plan_, "snapshot " + (dir_.path() / "seen").string() + "\n");
    // The same single folder in two forms, a list of paths and the text of a PATH variable.
    places_.path = std::vector<fs::path>{bin_};
    places_.path_list = bin_.string();
    places_.documents = docs_;
  }
  // The environment belongs to the whole process, so a plan left set would reach programs started
  // by later tests.
  void TearDown() override { ::unsetenv("VT_FAKE_PLAN"); }
  // copy_file throws when the target exists, so a test can install each name once.
  void install(const std::string& name) { fs::copy_file(VT_FAKE_ENGINE, bin_ / name); }
  std::string open(const Json& header, const std::vector<Entry>& entries) {
    return answer_of(vt_engine_open(package_call("vt_engine_open", "x-vt-open", header, entries), places_));
  }
  // The n-th program started, counted from 1, as each snapshot takes the first free number.
  fs::path seen(int n) const { return dir_.path() / "seen" / std::to_string(n); }

  // Must stay the first member: the paths below are initialised from it, and members are
  // initialised in the order of their declaration.
  ScratchDir dir_;
  fs::path bin_ = dir_.path() / "bin", docs_ = dir_.path() / "Documents", plan_ = dir_.path() / "plan";
  fs::path root_ = docs_ / "Veltrane hand-off";
  ViewerPlaces places_;
};

// Holds the scene both as text and as binary, so that a test can tell which of the two the viewer
// was given, and one entry that needs a sub-folder.
const std::vector<Entry> kScene = {
    {.name = "scene.usda", .data = "#usda 1.0 (text)\n"},
    {.name = "scene.usdc", .data = "PXR-USDC"},
    {.name = "textures/wood.png", .data = "png"},
};

TEST_F(HandOff, ListsViewersWithUsdviewOnlyWhenOnPath) {
  // Compares the exact text, so the order of the keys counts too. The system's program is listed
  // as found although bin_ is still empty here.
  EXPECT_EQ(answer_of(vt_engine_open_list(places_)),
            R"([{"id":"usdview","name":"usdview","found":false,"version":"","reads":["usd"]},)"
            R"({"id":"system","name":"The system's own program","found":true,"version":"","reads":["usd","glb"]}])");
  // The second listing must notice the new program, so the first result cannot simply be kept.
  install("usdview");
  EXPECT_EQ(Json::parse(answer_of(vt_engine_open_list(places_)))[0]["found"], true);
}

TEST_F(HandOff, UsdviewGetsTheBinarySceneAndNamesDoNotCollide) {
  install("usdview");
  const Json header = {{"program", "usdview"}, {"kind", "usd"}, {"name", "My scene"}};
  std::string first = unquoted(open(header, kScene));
  // The answer is the folder that was made, not the scene file in it.
  EXPECT_EQ(first, (root_ / "My scene").string());
  // The viewer runs on by itself: wait for the last thing it writes.
  ASSERT_TRUE(appears(seen(1) / "cwd"));
  // The program is started by its full path with one argument. scene.usdc is chosen although
  // scene.usda comes first in the package.
  EXPECT_EQ(slurp(seen(1) / "argv"), (bin_ / "usdview").string() + "\n" + first + "/scene.usdc\n");
  EXPECT_EQ(slurp(seen(1) / "cwd"), first);
  EXPECT_EQ(slurp(fs::path(first) / "textures/wood.png"), "png");

  // A taken name gets a number instead of overwriting the earlier hand-off, whose viewer may still
  // have its files open.
  EXPECT_EQ(unquoted(open(header, kScene)), (root_ / "My scene-2").string());
  // A name that climbs stays inside the root; one of only dots is "scene".
  EXPECT_EQ(unquoted(open({{"program", "usdview"}, {"kind", "usd"}, {"name", "../evil"}}, kScene)),
            (root_ / "evil").string());
  EXPECT_EQ(unquoted(open({{"program", "usdview"}, {"kind", "usd"}, {"name", "..."}}, kScene)),
            (root_ / "scene").string());
  EXPECT_EQ(unquoted(open({{"program", "usdview"}, {"kind", "usd"}, {"name", "..."}}, kScene)),
            (root_ / "scene-2").string());
  // This is where "../evil" would have landed had it been resolved from the hand-off root.
  EXPECT_FALSE(fs::exists(docs_ / "evil"));
  // Five hand-offs have succeeded by now: two of "My scene", then "evil", "scene" and "scene-2".
  // Folder 5 exists only once all five viewers have started.
  ASSERT_TRUE(appears(seen(5) / "argv"));
  // The viewers were collected when they ended.
  for (int i = 0; i < 500 && zombie_children() > 0; ++i) std::this_thread::sleep_for(10ms);
  // The wait above ends after 500 rounds of 10 ms at the latest, so an uncollected viewer shows up
  // here as a count and not as a hang.
  EXPECT_EQ(zombie_children(), 0);
}

TEST_F(HandOff, TheSystemsProgramGetsTheScenePath) {
  // On Linux xdg-open opens a file with whatever program the desktop has set for its type.
  install("xdg-open");
  std::string folder = unquoted(open({{"program", "system"}, {"kind", "glb"}, {"name", "car"}},
                                     {{.name = "scene.glb", .data = "glTF"}}));
  ASSERT_TRUE(appears(seen(1) / "argv"));
  EXPECT_EQ(slurp(seen(1) / "argv"), (bin_ / "xdg-open").string() + "\n" + folder + "/scene.glb\n");
}

TEST_F(HandOff, RefusalsWriteNothing) {
  Call missing = package_call("vt_engine_open", "x-vt-open", Json::object(), kScene);
  // With the headers cleared the options are absent altogether, not merely an empty object.
  missing.headers.clear();
  Call bad_escape = missing;
  // "%7B" decodes to "{", but "zz" are not hex digits, so the header cannot be decoded and is
  // answered like a missing one.
  bad_escape.headers["x-vt-open"] = "%7B%zz";
  Call json_body = package_call("vt_engine_open", "x-vt-open", {{"program", "system"}}, kScene);
  // The call now carries a JSON argument in place of bytes.
  json_body.raw = false;
  json_body.args = Json("no");
  struct Case {
    const char* what;
    Call call;
    std::string answer;
  };
  auto call = [](const Json& h, const std::vector<Entry>& e) { return package_call("vt_engine_open", "x-vt-open", h, e); };
  // usdview is not installed in this test, so the rows also show the order of the checks: glb for
  // usdview is refused for its kind before anyone looks for the program. An absent kind is an
  // empty string, which leaves the two spaces in "read  files".
  const Case cases[] = {
      {"no header", missing, "invalid: missing job"},
      {"bad escape", bad_escape, "invalid: missing job"},
      {"not an object", call(Json::array(), kScene), "unknown_engine: no such program"},
      {"unknown program", call({{"program", "blender"}, {"kind", "usd"}}, kScene), "unknown_engine: no such program"},
      {"body not bytes", json_body, "invalid: expected the package"},
      {"glb for usdview", call({{"program", "usdview"}, {"kind", "glb"}}, kScene),
       "invalid: usdview does not read glb files"},
      {"no kind", call({{"program", "system"}}, kScene), "invalid: The system's own program does not read  files"},
      {"no glb", call({{"program", "system"}, {"kind", "glb"}}, kScene), "no_file: the package has no glb file"},
      {"usdview missing", call({{"program", "usdview"}, {"kind", "usd"}}, kScene),
       "not_found: usdview is not on this computer"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_of(vt_engine_open(c.call, places_)), c.answer) << c.what;
  // SetUp does not create this folder, so its absence shows that each refusal came before anything
  // was made on disk.
  EXPECT_FALSE(fs::exists(docs_));
}

// A sub-folder that cannot be made once answered the system's text as the hand-off folder,
// started no viewer and skipped the entries after it.
TEST_F(HandOff, ASubFolderThatCannotBeMadeIsAnErrorAndStartsNoViewer) {
  // The viewer has to be present, or its absence would be the answer and the entries would not be
  // reached.
  install("usdview");
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string answer;
  };
  // In the first row "tex" is written as a file and then needed as a folder for "tex/wood.png". A
  // name may have 255 bytes on the usual Linux file systems, so 256 is the first length that
  // fails. Failing to make a folder answers the bare system text, failing to make a file puts
  // "job_failed: " before it.
  const Case cases[] = {
      {"a file where a folder goes",
       {{.name = "scene.usdc", .data = "s"}, {.name = "tex", .data = "file"}, {.name = "tex/wood.png", .data = "p"}},
       "Not a directory (os error 20)"},
      {"a folder name over 255 bytes",
       {{.name = "scene.usdc", .data = "s"}, {.name = std::string(256, 'd') + "/w", .data = "p"}},
       "File name too long (os error 36)"},
      {"a file name over 255 bytes",
       {{.name = "scene.usdc", .data = "s"}, {.name = std::string(256, 'f'), .data = "p"}},
       "job_failed: File name too long (os error 36)"},
  };
  for (const auto& c : cases) {
    const auto r = vt_engine_open(
        package_call("vt_engine_open", "x-vt-open", {{"program", "usdview"}, {"kind", "usd"}, {"name", "x"}}, c.entries),
        places_);
    // Stops the test on a success, since there would be no error to compare in the next line.
    ASSERT_FALSE(r.ok()) << c.what << ": " << r->json_text();
    EXPECT_EQ(r.error(), c.answer) << c.what;
  }
  // Nothing can be awaited when nothing should happen, so a viewer started by mistake gets 300 ms
  // to leave its snapshot.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(seen(1))) << "a viewer was started";
}

TEST_F(HandOff, ARootThatIsALinkIsRefused) {
  install("usdview");
  fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(docs_);
  fs::create_directory_symlink(elsewhere, root_);
  // The link leads to a real folder that could be written to, so it is refused for being a link.
  EXPECT_EQ(open({{"program", "usdview"}, {"kind", "usd"}, {"name", "x"}}, kScene),
            "job_failed: Not a directory (os error 20)");
  // Checks the far end as well: an error answer alone would not show that no entry was written
  // through the link.
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // With the link gone the hand-off goes through.
  fs::remove(root_);
  // No name is given this time, so the path is taken from the answer.
  EXPECT_TRUE(fs::exists(fs::path(unquoted(open({{"program", "usdview"}, {"kind", "usd"}}, kScene))) / "scene.usdc"));
}

// ---------------------------------------------------------------- the Unreal project link

class Unreal : public ::testing::Test {
 protected:
  // The project is valid but not yet chosen: the configuration starts with an unrelated key only,
  // which later shows whether saving the choice keeps the others.
  void SetUp() override {
    spit_making_folders(project_ / "Game.uproject", "{}");
    spit_making_folders(conf_, "orcaslicer\t/usr/bin/orca-slicer\n");
  }
  // The project folder is not passed along; the handler looks it up in conf_. A test that expects
  // a send to go through must therefore store "unreal-project" first.
  std::string send(const std::string& name, const std::vector<Entry>& entries) {
    return answer_of(vt_engine_send(conf_, package_call("vt_engine_send", "x-vt-open", {{"name", name}}, entries)));
  }
  // Replaces the real dialog with a function that keeps the request in dialog_ and answers at
  // once. A nullopt stands for a dialog that was cancelled.
  std::string pick(platform::DialogResult picked) {
    files::DialogRunner run = [&](const platform::FileDialog& d) {
      dialog_ = d;
      return picked;
    };
    return answer_of(vt_engine_project_pick(conf_, "app-x-1", run));
  }

  ScratchDir dir_;
  fs::path project_ = dir_.path() / "Game", conf_ = dir_.path() / "conf/engines.conf";
  // Where a send named "Ship" ends up; another name gets its own folder beside it.
  fs::path target_ = project_ / "Veltrane/Ship";
  platform::FileDialog dialog_;
};

// veltrane-render.json is the manifest, without which a package is refused.
const std::vector<Entry> kUnrealScene = {
    {.name = "veltrane-render.json", .data = "{}"},
    {.name = "scene.usdc", .data = "first scene"},
    {.name = "tex/wood.png", .data = "first png"},
};

TEST(UnrealProject, Check) {
  ScratchDir dir;
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::string answer;
  };
  const std::string not_project = "not_a_project: that folder has no Unreal project file (.uproject)";
  // Only a regular file with something before a lower-case ".uproject" makes a folder a project.
  // The first row must stay first, because its folder "0" is the target of the link further down.
  const Case cases[] = {
      {"a project", {"Game.uproject"}, {}, "ok"},
      {"upper case", {"Game.UPROJECT"}, {}, not_project},
      {"a folder of that name", {}, {"x.uproject"}, not_project},
      {"no name before it", {".uproject"}, {}, not_project},
      {"empty", {}, {}, not_project},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path folder = dir.path() / std::to_string(n++);
    fs::create_directories(folder);
    for (const auto& f : c.files) spit_making_folders(folder / f, "{}");
    for (const auto& f : c.folders) fs::create_directories(folder / f);
    auto st = check_unreal_project(folder);
    EXPECT_EQ(st ? "ok" : st.error(), c.answer) << c.what;
  }
  auto gone = check_unreal_project(dir.path() / "gone");
  EXPECT_EQ(gone.error(), "not_found: that folder is not there");
  // A plain file gets the same answer as a path that does not exist.
  spit_making_folders(dir.path() / "file", "x");
  EXPECT_EQ(check_unreal_project(dir.path() / "file").error(), "not_found: that folder is not there");
  // A link to a project file counts.
  fs::create_directories(dir.path() / "linked");
  fs::create_symlink(dir.path() / "0/Game.uproject", dir.path() / "linked/Game.uproject");
  EXPECT_TRUE(check_unreal_project(dir.path() / "linked"));
}

TEST_F(Unreal, PickKeepsOtherKeysAndSendNeedsIt) {
  EXPECT_EQ(send("Ship", kUnrealScene), "no_project: pick your Unreal project folder first");
  EXPECT_EQ(answer_of(vt_engine_project(conf_)), "null");
  // Cancelling is no error: it answers null and leaves the configuration alone.
  EXPECT_EQ(pick(std::nullopt), "null");
  // The scratch folder contains the project folder but no project file of its own, so only the
  // picked folder itself is searched.
  EXPECT_EQ(pick(std::vector<std::string>{dir_.path().string()}),
            "not_a_project: that folder has no Unreal project file (.uproject)");
  // The refused folder must not have been stored.
  EXPECT_EQ(answer_of(vt_engine_project(conf_)), "null");
  EXPECT_EQ(unquoted(pick(std::vector<std::string>{project_.string()})), project_.string());
  EXPECT_EQ(dialog_.title, "Pick your Unreal project folder");
  EXPECT_EQ(dialog_.kind, platform::DialogKind::PickFolder);
  EXPECT_EQ(dialog_.parent, "app-x-1");
  // The orcaslicer line from SetUp has to survive beside the new key.
  EXPECT_EQ(read_engines_conf(conf_),
            (EnginesConf{{"orcaslicer", "/usr/bin/orca-slicer"}, {"unreal-project", project_.string()}}));
  EXPECT_EQ(unquoted(answer_of(vt_engine_project(conf_))), project_.string());
}

TEST_F(Unreal, SendsReplaceTheSceneAndKeepTheLayers) {
  // Stores the project directly, as choosing it through the dialog has its own test.
  ASSERT_TRUE(change_engines_conf(conf_, [&](EnginesConf& c) { c["unreal-project"] = project_.string(); }));
  // A file of the person's in the target that looks like a temporary stays theirs.
  spit_making_folders(target_ / ".tex_wood.png.tmp", "theirs");
  EXPECT_EQ(unquoted(send("Ship", kUnrealScene)), target_.string());
  EXPECT_EQ(slurp(target_ / "scene.usdc"), "first scene");
  EXPECT_EQ(slurp(target_ / "tex/wood.png"), "first png");
  EXPECT_EQ(slurp(target_ / ".tex_wood.png.tmp"), "theirs");
  // In USD an earlier sublayer is stronger than a later one. The user layer therefore comes before
  // the scene, so that the person's edits win over what is sent.
  const std::string root =
      "#usda 1.0\n(\n    defaultPrim = \"World\"\n    upAxis = \"Z\"\n    metersPerUnit = 1\n    subLayers = [\n"
      "        @./Ship.user.usda@,\n        @./scene.usdc@\n    ]\n)\n";
  EXPECT_EQ(slurp(target_ / "Ship.root.usda"), root);
  EXPECT_EQ(slurp(target_ / "Ship.user.usda"), "#usda 1.0\n(\n    defaultPrim = \"World\"\n)\n");
  // Counted by line: 10 for the header, 2 for the bracket, 26 for defaultPrim and 2 for the
  // closing bracket.
  EXPECT_EQ(slurp(target_ / "Ship.user.usda").size(), 40u);

  // The person's edit of the user layer survives; the scene is replaced; the root layer keeps
  // the first send's scene name.
  spit_making_folders(target_ / "Ship.user.usda", "my edits");
  // This package offers a text scene too, yet the layers from the first send must come out
  // unchanged.
  EXPECT_EQ(unquoted(send("Ship", {{.name = "veltrane-render.json", .data = "{}"},
                                   {.name = "scene.usda", .data = "text scene"},
                                   {.name = "scene.usdc", .data = "second scene"}})),
            target_.string());
  EXPECT_EQ(slurp(target_ / "scene.usdc"), "second scene");
  EXPECT_EQ(slurp(target_ / "Ship.user.usda"), "my edits");
  EXPECT_EQ(slurp(target_ / "Ship.root.usda"), root);

  // A scene of text only is what a new root layer points at.
  EXPECT_EQ(unquoted(send("Text", {{.name = "veltrane-render.json", .data = "{}"},
                                   {.name = "scene.usda", .data = "t"}})),
            (project_ / "Veltrane/Text").string());
  EXPECT_NE(slurp(project_ / "Veltrane/Text/Text.root.usda").find("@./scene.usda@"), std::string::npos);

  // Temporary names are short, never an entry name (":" is refused in those), never the same.
  const std::string a = temporary_entry_name(), b = temporary_entry_name();
  EXPECT_NE(a, b);
  EXPECT_NE(a.find(':'), std::string::npos);
  EXPECT_LE(a.size(), 64u);
}

// The old temporary names were the entry's own name with a dot and ".tmp": a package holding
// that name lost it, and a long entry name gave a temporary name over 255 bytes.
TEST_F(Unreal, EntriesThatLookLikeTemporariesAndLongNamesAreSent) {
  ASSERT_TRUE(change_engines_conf(conf_, [&](EnginesConf& c) { c["unreal-project"] = project_.string(); }));
  // The longest name the usual Linux file systems take. A dot before it and ".tmp" after it would
  // make 260 bytes.
  const std::string long_name(255, 'n');
  const std::string long_folder(200, 'f');
  const std::vector<Entry> entries = {
      {.name = "veltrane-render.json", .data = "{}"},
      {.name = "scene.usdc", .data = "scene"},
      {.name = ".scene.usdc.tmp", .data = "mine"},
      {.name = ".tex_wood.png.tmp", .data = "also mine"},
      {.name = "tex/wood.png", .data = "png"},
      {.name = long_name, .data = "long"},
      {.name = long_folder + "/" + std::string(59, 'g'), .data = "deep"},
  };
  EXPECT_EQ(unquoted(send("Ship", entries)), target_.string());
  EXPECT_EQ(slurp(target_ / "scene.usdc"), "scene");
  EXPECT_EQ(slurp(target_ / ".scene.usdc.tmp"), "mine");
  EXPECT_EQ(slurp(target_ / ".tex_wood.png.tmp"), "also mine");
  EXPECT_EQ(slurp(target_ / "tex/wood.png"), "png");
  EXPECT_EQ(slurp(target_ / long_name), "long");
  EXPECT_EQ(slurp(target_ / long_folder / std::string(59, 'g')), "deep");
  // Looks for leftovers of the sender's own temporaries, which bear this mark, at the top of the
  // target.
  for (const auto& e : fs::directory_iterator(target_))
    EXPECT_EQ(e.path().filename().string().find(".veltrane-send:"), std::string::npos) << e.path();
}

// Runs a send in a child whose files may grow to `limit` bytes; answers what the send said.
std::string send_with_file_limit(const fs::path& project, const std::string& name, const std::vector<Entry>& entries,
                                 rlim_t limit) {
  // Built before the fork, so that the limit applies to the send alone.
  auto zip = archive(entries);
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  // The limit holds for a whole process, and a lowered hard limit cannot normally be raised again,
  // so it is set in a child that is thrown away. The child leaves through _exit, which skips the
  // exit handlers and destructors that belong to the parent.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Past the limit a write fails with EFBIG once the signal is ignored.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    // Calls the sender itself, without the configuration, so no other file is written under the
    // limit.
    auto got = send_to_unreal(std::span<const std::uint8_t>(zip.data(), zip.size()), project, name);
    std::string text = got ? "ok: " + *got : std::string(got.error());
    // Memory is not shared after the fork, so the answer travels through the pipe, to which the
    // file size limit does not apply.
    [[maybe_unused]] auto n = ::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reading ends when no write end is left open. That is why the parent closes its own copy first;
  // the child's goes when it exits.
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // Collects the child, which would otherwise stay behind as a zombie and be counted by
  // zombie_children().
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that died before it could write gives an empty string, which matches none of the
  // expected answers.
  return out;
}

TEST_F(Unreal, AFailedWriteIsAFailureAndLeavesNoPartialFile) {
  // The entries fit in 64 bytes; the root layer does not.
  const std::vector<Entry> small = {
      {.name = "veltrane-render.json", .data = "{}"},
      {.name = "scene.usdc", .data = "scene"},
  };
  // The manifest has 2 bytes, the scene 5 and the user layer 40, so all of them fit. The root
  // layer passes 64 bytes before it even reaches its list of sublayers.
  EXPECT_EQ(send_with_file_limit(project_, "Ship", small, 64), "job_failed: File too large (os error 27)");
  EXPECT_EQ(slurp(target_ / "scene.usdc"), "scene");
  // A partial layer would do lasting harm: a layer that already exists is kept by later sends, so
  // the broken one would not be replaced.
  EXPECT_FALSE(fs::exists(target_ / "Ship.root.usda"));
  // An entry over the limit: its temporary goes too.
  const std::vector<Entry> big = {
      {.name = "veltrane-render.json", .data = "{}"},
      {.name = "scene.usdc", .data = std::string(100, 's')},
  };
  // The 100 bytes of the scene do not fit, so this send fails at an entry and not at a layer.
  EXPECT_EQ(send_with_file_limit(project_, "Big", big, 64), "job_failed: File too large (os error 27)");
  // The manifest was written before the failure and stays; neither the scene nor its temporary
  // may.
  for (const auto& e : fs::directory_iterator(project_ / "Veltrane/Big"))
    EXPECT_EQ(e.path().filename(), "veltrane-render.json") << "left: " << e.path();
  // Without the limit the next send writes the layer whole.
  ASSERT_TRUE(change_engines_conf(conf_, [&](EnginesConf& c) { c["unreal-project"] = project_.string(); }));
  // Runs in this process, which has no such limit, into the folder the failed send left behind.
  EXPECT_EQ(unquoted(send("Ship", small)), target_.string());
  EXPECT_EQ(slurp(target_ / "Ship.root.usda"), root_layer_text("Ship", "scene.usdc"));
  EXPECT_EQ(slurp(target_ / "Ship.user.usda"), user_layer_text());
}

TEST_F(Unreal, LinksBelowTheProjectAreNotFollowed) {
  ASSERT_TRUE(change_engines_conf(conf_, [&](EnginesConf& c) { c["unreal-project"] = project_.string(); }));
  fs::path outside = dir_.path() / "outside";
  spit_making_folders(outside / "wood.png", "theirs");
  fs::create_directories(target_);
  // If links were followed, the entry "tex/wood.png" would overwrite the person's wood.png outside
  // the project.
  fs::create_directory_symlink(outside, target_ / "tex");
  EXPECT_EQ(send("Ship", kUnrealScene), "job_failed: Not a directory (os error 20)");
  EXPECT_EQ(slurp(outside / "wood.png"), "theirs");
  EXPECT_EQ(fs::directory_iterator(outside)->path().filename(), "wood.png");

  // An existing layer name, a link included, is kept as it is.
  fs::remove(target_ / "tex");
  // The link now stands at a layer's name instead of an entry's, and that does not stop the send.
  fs::create_symlink(outside / "wood.png", target_ / "Ship.user.usda");
  EXPECT_EQ(unquoted(send("Ship", kUnrealScene)), target_.string());
  EXPECT_TRUE(fs::is_symlink(target_ / "Ship.user.usda"));
  // Keeping the link also means not writing the layer's text through it.
  EXPECT_EQ(slurp(outside / "wood.png"), "theirs");

  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string answer;
  };
  // Each package lacks exactly one of the two things a send needs, so each row can fail for one
  // reason only.
  const Case cases[] = {
      {"no manifest", {{.name = "scene.usdc", .data = "s"}}, "no_manifest: the package has no manifest"},
      {"no scene", {{.name = "veltrane-render.json", .data = "{}"}}, "no_file: the package has no USD file"},
  };
  for (const auto& c : cases) EXPECT_EQ(send("Ship", c.entries), c.answer) << c.what;
}

// ---------------------------------------------------------------- Bambu Connect

TEST(BambuConnect, NamesAndEncoding) {
  struct Case {
    std::string raw, name;
  };
  // Letters outside ASCII are dropped byte by byte, dots and slashes too, and outer spaces are
  // trimmed. "../..//." leaves nothing and becomes "plate", as an empty name does. The rest is cut
  // to 80 characters.
  const Case cases[] = {
      {"", "plate"},
      {"../..//.", "plate"},
      {"Caf\xc3\xa9 pl\xc3\xa2te", "Caf plte"},
      {"part.v2", "partv2"},
      {std::string(100, 'a'), std::string(80, 'a')},
      {"  my_plate-1  ", "my_plate-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(print_name(c.raw), c.name) << c.raw;
  // Letters, digits and "-", "_", "." and "~" stay. Other bytes become "%" and two upper-case hex
  // digits, so the two-byte letter at the end gives "%C3%A9".
  EXPECT_EQ(percent_encode_uri("a-z_0.9~ /\\:%\xc3\xa9"), "a-z_0.9~%20%2F%5C%3A%25%C3%A9");
}

// Runs the Bambu Connect hand-off with a fake xdg-open and its own temporary root. The question
// whether a program is registered for a link scheme goes to a lambda, which notes the scheme in
// schemes_ and answers handler_. A print is written below print_folder() and then opened through a
// link that carries its path.
class Bambu : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    fs::create_directories(temp_);
    fs::copy_file(VT_FAKE_ENGINE, bin_ / "xdg-open");
    ::setenv("VT_FAKE_PLAN", plan_.c_str(), 1);
    spit_making_folders(plan_, "snapshot " + (dir_.path() / "seen").string() + "\n");
    places_.temp_root = temp_;
    places_.path_list = bin_.string();
    // Reads handler_ through this at each call, so a test can change the answer between two
    // prints.
    places_.has_handler = [this](std::string_view scheme) {
      schemes_.emplace_back(scheme);
      return handler_;
    };
  }
  void TearDown() override { ::unsetenv("VT_FAKE_PLAN"); }
  // Without a name the header is left out entirely, which is not the same as sending an empty one.
  Call call(std::optional<std::string> name, std::string bytes) {
    Call c;
    c.command = "vt_engine_bambu_connect";
    c.raw = true;
    c.body.assign(bytes.begin(), bytes.end());
    if (name) c.headers["x-vt-name"] = vt::testing::percent_encode_all(*name);
    return c;
  }
  // The effective user id in the name gives each user a folder of their own under a shared
  // temporary root.
  fs::path print_folder() const { return temp_ / ("veltrane-" + std::to_string(::geteuid())) / "veltrane-print"; }

  ScratchDir dir_;
  // The space in "my temp" is deliberate: it puts a character into the path that must be escaped
  // in the link.
  fs::path bin_ = dir_.path() / "bin", temp_ = dir_.path() / "my temp", plan_ = dir_.path() / "plan";
  BambuPlaces places_;
  bool handler_ = true;
  std::vector<std::string> schemes_;
};

TEST_F(Bambu, WritesThePrintAndOpensTheExactLink) {
  // The length is given because the two zero bytes would otherwise end the string after "PK".
  const std::string pk("PK\0\0", 4);
  EXPECT_EQ(answer_of(vt_engine_bambu_connect(call(std::nullopt, pk), places_)), "null");
  EXPECT_EQ(slurp(print_folder() / "plate.gcode.3mf"), pk);
  EXPECT_EQ(schemes_, (std::vector<std::string>{"bambu-connect"}));
  ASSERT_TRUE(appears(dir_.path() / "seen/1/argv"));
  const std::string path = (print_folder() / "plate.gcode.3mf").string();
  std::string encoded;
  // Encodes the path by hand, for the slash and the space only, so that the expected link does not
  // come from the encoder being tested.
  for (char c : path) encoded += c == '/' ? std::string("%2F") : c == ' ' ? std::string("%20") : std::string(1, c);
  // The snapshot writes one argument a line, so this also shows that the whole link arrived as a
  // single argument.
  EXPECT_EQ(slurp(dir_.path() / "seen/1/argv"), (bin_ / "xdg-open").string() + "\nbambu-connect://import-file?path=" +
                                                    encoded + "&name=plate.gcode.3mf&version=1.0.0\n");
  EXPECT_EQ(encoded.find(' '), std::string::npos);

  // A second print of the same name replaces the first.
  EXPECT_EQ(answer_of(vt_engine_bambu_connect(call("plate", "PK\3\4more"), places_)), "null");
  EXPECT_EQ(slurp(print_folder() / "plate.gcode.3mf"), "PK\3\4more");

  // Nobody registered for the scheme: refused, and the file stays.
  handler_ = false;
  EXPECT_EQ(answer_of(vt_engine_bambu_connect(call("Other", "PK\3\4"), places_)),
            "no_bambu_connect: no program is registered for bambu-connect links");
  // The file is there although the call was refused, so the print is written before the handler is
  // asked for.
  EXPECT_EQ(slurp(print_folder() / "Other.gcode.3mf"), "PK\3\4");
}

TEST_F(Bambu, RefusedFilesAndFoldersWriteNothing) {
  struct Case {
    const char* what;
    Call call;
    std::string answer;
  };
  Call json_body;
  json_body.command = "vt_engine_bambu_connect";
  json_body.args = Json("no");
  // "PK\3" begins correctly but has only three bytes, and four are needed.
  const Case cases[] = {
      {"G-code", call("x", "G1 X0 Y0\n"), "invalid: that is not a sliced 3MF"},
      {"three bytes", call("x", "PK\3"), "invalid: that is not a sliced 3MF"},
      {"not bytes", json_body, "invalid: expected the file"},
  };
  fs::path own = temp_ / ("veltrane-" + std::to_string(::geteuid()));
  for (const auto& c : cases) EXPECT_EQ(answer_of(vt_engine_bambu_connect(c.call, places_)), c.answer) << c.what;
  // The content is checked first: a refused file does not even cause the per-user folder to be
  // made.
  EXPECT_FALSE(fs::exists(own));

  // The per-user folder must be ours alone, and no link.
  fs::create_directories(own);
  ::chmod(own.c_str(), 0755);
  // Mode 0755 lets other users list and enter the folder, which is enough for a refusal even
  // though the owner is right.
  EXPECT_EQ(answer_of(vt_engine_bambu_connect(call("x", "PK\3\4"), places_)),
            "job_failed: the temporary folder is not private");
  // remove() throws on a folder that is not empty, so this line also shows that the refused call
  // left nothing inside.
  fs::remove(own);
  fs::create_directories(dir_.path() / "theirs");
  ::chmod((dir_.path() / "theirs").c_str(), 0700);
  // The folder behind the link has mode 0700 and the right owner, so the link is the only reason
  // left to refuse.
  fs::create_directory_symlink(dir_.path() / "theirs", own);
  EXPECT_EQ(answer_of(vt_engine_bambu_connect(call("x", "PK\3\4"), places_)),
            "job_failed: the temporary folder is not private");
  EXPECT_TRUE(fs::is_empty(dir_.path() / "theirs"));
  // Nobody was asked about the scheme, so both folder refusals came before that step.
  EXPECT_TRUE(schemes_.empty());
}

}  // namespace
}  // namespace vt::engines
