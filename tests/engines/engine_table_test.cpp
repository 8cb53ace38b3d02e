/*
 * Checks how a file is recognised as an engine's program and how a search settles on one. A search
 * tries the path remembered in engines.conf first and then the install places in order; the first
 * program that exists decides, even when it is too old to use. Each search runs on a home and a
 * system root inside a scratch folder, so programs installed on the machine do not affect it. The
 * command tests go through the JSON answers and replace the file dialog with a lambda that counts
 * or scripts its replies.
 */
#include "engines/engine_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engines/engines_conf.h"
#include "platform/process.h"
#include "support/scratch_dir.h"

namespace vt::engines {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using vt::testing::ScratchDir;

// Makes the parent folders too. With executable false the file has the right name and content but
// lacks the execute bit, which is what the checks and searches are meant to notice.
void make_program(const fs::path& p, bool executable = true) {
  fs::create_directories(p.parent_path());
  // The unnamed stream is flushed and closed at the end of this statement, before the permissions
  // are set.
  std::ofstream(p) << "#!/bin/sh\n";
  // Replaces the whole mode, so the umask has no say: 0700 for a program, 0600 for a plain file.
  fs::permissions(p, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

// The editors made here have identical content, so a version such as 5.4 can come just from the
// folder name.
fs::path ue_editor(const fs::path& home, const std::string& folder) {
  return home / folder / "Engine/Binaries/Linux/UnrealEditor";
}

// A home and a system root of our own, with "engines.conf" in the home's config folder.
struct Fixture {
  // Members are initialised in the order they are declared, and home and root are built from this
  // one's path.
  ScratchDir dir;
  fs::path home = dir.path() / "home";
  fs::path root = dir.path() / "root";
  // Builds a new value on each call, but the paths are the same, so what one call writes to
  // engines.conf the next one reads.
  SearchPlaces places() const {
    SearchPlaces p;
    p.conf = home / ".config/engines.conf";
    p.home = home;
    p.root = root;
    return p;
  }
  // The home's .config folder is not made here; writing engines.conf for the first time has to
  // create it.
  Fixture() {
    fs::create_directories(home);
    fs::create_directories(root);
  }
  // Writes the path straight into the file without the check a pick goes through, so a test can
  // plant a path that is gone or too old. A failed assertion returns from this helper, not from
  // the test that called it.
  void remember(const std::string& id, const std::string& path) const {
    ASSERT_TRUE(change_engines_conf(places().conf, [&](EnginesConf& m) { m[id] = path; }));
  }
};

// The id must be in the table: engine_by_id gives nullptr for an unknown one, and this
// dereferences without looking.
const EngineEntry& entry(std::string_view id) { return *engine_by_id(id); }

TEST(EngineTable, IdsLabelsAndOrder) {
  // Stops the test on a wrong size, since the next lines index the table.
  ASSERT_EQ(engine_table().size(), 3u);
  EXPECT_EQ(engine_table()[0].id, "unreal");
  EXPECT_EQ(engine_table()[1].id, "prusaslicer");
  EXPECT_EQ(engine_table()[2].id, "orcaslicer");
  // Ids are matched with their case, so "Unreal" is as unknown as "blender".
  EXPECT_EQ(engine_by_id("Unreal"), nullptr);
  EXPECT_EQ(engine_by_id("blender"), nullptr);
}

TEST(EngineTable, UeFolderVersions) {
  using V = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  // "UE_" must match in case, and major and minor must both be numbers that fit 32 bits:
  // 4294967295 passes and 4294967296 does not. One plus sign before a number is accepted, but a
  // second one, a minus or a space is not. A third part is ignored, so "UE_5.3.1" gives 5 and 3.
  const std::pair<const char*, V> cases[] = {
      {"UE_5.3", V({5, 3})},   {"UE_5.3.1", V({5, 3})},     {"UE_5", std::nullopt},      {"UE_5.x", std::nullopt},
      {"ue_5.3", std::nullopt}, {"UE_+5.+4", V({5, 4})},    {"UE_5.", std::nullopt},     {"UE_.3", std::nullopt},
      {"UE_5.-3", std::nullopt}, {"UE_4294967295.0", V({4294967295u, 0})}, {"UE_4294967296.0", std::nullopt},
      {"UE_5.10", V({5, 10})}, {"UE_ 5.3", std::nullopt},   {"UE_++5.3", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ue_folder_version(name), want) << name;
}

TEST(EngineTable, PickedProgramsAreCheckedByNameAndKind) {
  ScratchDir dir;
  struct Case {
    const char* engine;
    const char* file;
    enum { Program, Plain, Folder, Missing } what;
    std::string want;  // "" passes
  };
  // The slicers' names are compared without regard to case, and an AppImage may carry more text
  // after a separator: "PrusaSlicer_2.8.AppImage" passes, while the X in "PrusaSlicerX.AppImage"
  // runs on from the name and fails. The last three cases have a good name, so the file's kind
  // decides.
  const Case cases[] = {
      {"unreal", "UnrealEditor", Case::Program, ""},
      {"unreal", "UnrealEditor-Cmd", Case::Program, "not_this_program: that file is not Unreal Engine's program"},
      {"unreal", "UnrealEditor.exe", Case::Program, "not_this_program: that file is not Unreal Engine's program"},
      {"prusaslicer", "PRUSA-SLICER", Case::Program, ""},
      {"prusaslicer", "prusa-slicer-console", Case::Program, ""},
      {"prusaslicer", "PrusaSlicer-2.8.1+linux-x64.AppImage", Case::Program, ""},
      {"prusaslicer", "PrusaSlicer_2.8.AppImage", Case::Program, ""},
      {"prusaslicer", "prusaslicer.appimage", Case::Program, ""},
      {"prusaslicer", "PrusaSlicerX.AppImage", Case::Program, "not_this_program: that file is not PrusaSlicer's program"},
      {"prusaslicer", "orca-slicer", Case::Program, "not_this_program: that file is not PrusaSlicer's program"},
      {"orcaslicer", "OrcaSlicer_Linux_V2.1.AppImage", Case::Program, ""},
      {"prusaslicer", "prusa-slicer", Case::Plain, "not_found: that is not a program file"},
      {"prusaslicer", "prusa-slicer", Case::Folder, "not_found: that is not a program file"},
      {"prusaslicer", "prusa-slicer", Case::Missing, "not_found: that file is not there"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own numbered folder, because several use the name prusa-slicer for
    // different kinds of file.
    fs::path p = dir.path() / std::to_string(n++) / c.file;
    // Missing has no branch here: nothing is created, not even the numbered folder.
    if (c.what == Case::Program) make_program(p);
    if (c.what == Case::Plain) make_program(p, false);
    if (c.what == Case::Folder) fs::create_directories(p);
    auto got = check_engine_program(entry(c.engine), p);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.file << ": " << got.error();
      // The path comes back as it was given.
      EXPECT_EQ(*got, p);
    } else {
      ASSERT_FALSE(got) << c.file;
      EXPECT_EQ(got.error(), c.want) << c.file;
    }
  }
}

TEST(EngineSearch, TheNewestUeFolderDecides) {
  Fixture f;
  make_program(ue_editor(f.home, "UE_5.2"));
  make_program(ue_editor(f.home, "UE_5.4"));
  fs::create_directories(f.home / "UE_5.9");  // no editor inside: passed over
  auto got = find_engine(entry("unreal"), f.places());
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.version, "5.4");
  EXPECT_EQ(got.path, ue_editor(f.home, "UE_5.4").string());
  EXPECT_EQ(got.why, "");
}

// Byte order puts UE_5.2 before UE_5.10 and UE_5.9 before UE_5.10; the version decides.
TEST(EngineSearch, UeFoldersAreTriedByVersionNumber) {
  struct Case {
    std::vector<std::string> folders;
    std::string newest;
  };
  // The major number is compared first, so 10.0 beats 9.9 and 9.9 beats 5.10. "UE_+5.10" sorts as
  // 5.10 but keeps its own spelling in the path.
  const Case cases[] = {
      {{"UE_5.2", "UE_5.10"}, "UE_5.10"},
      {{"UE_5.9", "UE_5.10"}, "UE_5.10"},
      {{"UE_5.10", "UE_10.0", "UE_9.9"}, "UE_10.0"},
      {{"UE_5.4", "UE_+5.10"}, "UE_+5.10"},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (const auto& folder : c.folders) make_program(ue_editor(f.home, folder));
    auto candidates = install_candidates(entry("unreal"), f.places());
    ASSERT_FALSE(candidates.empty());
    // Checks the order of the candidates by itself; the search below then shows that the first of
    // them is the one taken.
    EXPECT_EQ(candidates.front(), ue_editor(f.home, c.newest)) << c.newest;
    auto got = find_engine(entry("unreal"), f.places());
    EXPECT_TRUE(got.found) << c.newest;
    EXPECT_EQ(got.path, ue_editor(f.home, c.newest).string());
  }
  Fixture f;
  make_program(ue_editor(f.home, "UE_5.2"));
  make_program(ue_editor(f.home, "UE_5.10"));
  auto got = find_engine(entry("unreal"), f.places());
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.version, "5.10");
  EXPECT_EQ(got.why, "");
}

TEST(EngineSearch, AnOldEditorStopsTheSearch) {
  Fixture f;
  // This editor exists, so it ends the search although it is refused. Its version and path are
  // still filled in, so a caller can say which install is too old.
  make_program(ue_editor(f.home, "UE_5.2"));
  make_program(f.home / "UnrealEngine/Engine/Binaries/Linux/UnrealEditor");  // a later candidate
  auto got = find_engine(entry("unreal"), f.places());
  EXPECT_FALSE(got.found);
  EXPECT_EQ(got.version, "5.2");
  EXPECT_EQ(got.path, ue_editor(f.home, "UE_5.2").string());
  EXPECT_EQ(got.why, "too_old");
}

TEST(EngineSearch, ARememberedEditorWinsUntilForgotten) {
  Fixture f;
  ScratchDir elsewhere;
  fs::path old_editor = ue_editor(elsewhere.path(), "UE_5.2");
  make_program(old_editor);
  make_program(ue_editor(f.home, "UE_5.4"));
  // The home holds a usable 5.4, but the remembered 5.2 is tried first and stops the search. After
  // the forget, the same search reaches the 5.4.
  f.remember("unreal", old_editor.string());
  auto got = find_engine(entry("unreal"), f.places());
  EXPECT_FALSE(got.found);
  EXPECT_EQ(got.why, "too_old");
  EXPECT_EQ(got.path, old_editor.string());

  auto forgot = vt_engine_forget(f.places(), "unreal");
  ASSERT_TRUE(forgot) << forgot.error();
  EXPECT_EQ(forgot->json(), Json(nullptr));
  got = find_engine(entry("unreal"), f.places());
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.version, "5.4");
}

TEST(EngineSearch, ASourceBuildHasNoKnownVersion) {
  Fixture f;
  fs::path editor = f.home / "UnrealEngine/Engine/Binaries/Linux/UnrealEditor";
  make_program(editor);
  auto got = find_engine(entry("unreal"), f.places());
  // Found goes together with a reason here: "unknown_version" is a remark and does not mean that
  // the search failed.
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.version, "");
  EXPECT_EQ(got.why, "unknown_version");
  EXPECT_EQ(got.path, editor.string());
}

TEST(EngineSearch, AGoneRememberedPathFallsThroughToTheInstallPlaces) {
  Fixture f;
  // Nothing is created at this path. A remembered program that is missing lets the search go on,
  // unlike one that is there but too old.
  f.remember("prusaslicer", (f.home / "gone/prusa-slicer").string());
  // Both copies are usable, so the result shows that the system's usr/local/bin is tried before
  // the home's .local/bin.
  make_program(f.root / "usr/local/bin/prusa-slicer");
  make_program(f.home / ".local/bin/prusa-slicer");
  auto got = find_engine(entry("prusaslicer"), f.places());
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.why, "unknown_version");
  EXPECT_EQ(got.path, (f.root / "usr/local/bin/prusa-slicer").string());

  // The Debian program comes first; the slicers' own names only.
  make_program(f.root / "usr/bin/prusa-slicer");
  // Lacks the execute bit, so it is passed over and the search for orca-slicer goes on to the copy
  // in the home.
  make_program(f.root / "usr/bin/orca-slicer", false);
  make_program(f.home / ".local/bin/orca-slicer");
  EXPECT_EQ(find_engine(entry("prusaslicer"), f.places()).path, (f.root / "usr/bin/prusa-slicer").string());
  EXPECT_EQ(find_engine(entry("orcaslicer"), f.places()).path, (f.home / ".local/bin/orca-slicer").string());
}

TEST(EngineSearch, ListInAnEmptyPlaceFindsNothing) {
  Fixture f;
  auto list = vt_engine_list(f.places());
  ASSERT_TRUE(list) << list.error();
  // Pins the whole text: the engines in table order, the keys in order, and empty strings where
  // nothing is known.
  EXPECT_EQ(list->json_text(),
            R"([{"id":"unreal","name":"Unreal Engine","kind":"link","found":false,"version":"","path":"","why":"not_found"},)"
            R"({"id":"prusaslicer","name":"PrusaSlicer","kind":"slicer","found":false,"version":"","path":"","why":"not_found"},)"
            R"({"id":"orcaslicer","name":"OrcaSlicer","kind":"slicer","found":false,"version":"","path":"","why":"not_found"}])");
  // No home and no folder for engines.conf takes nothing away but the places.
  SearchPlaces bare;
  // Just the root is set; the conf and home fields stay as a new SearchPlaces leaves them.
  bare.root = f.root;
  EXPECT_EQ(find_engine(entry("unreal"), bare).why, "not_found");
}

TEST(EngineCommands, UnknownEnginesAreRefusedBeforeAnyDialog) {
  Fixture f;
  int dialogs = 0;
  // Counts its calls and answers like a closed dialog. A count of 0 at the end proves that the id
  // was checked before a dialog was opened.
  files::DialogRunner run = [&](const platform::FileDialog&) -> platform::DialogResult {
    ++dialogs;
    return std::nullopt;
  };
  for (const char* id : {"blender", "Unreal", ""}) {
    EXPECT_EQ(vt_engine_find(f.places(), id).error(), "unknown_engine: no such engine");
    EXPECT_EQ(vt_engine_pick(f.places(), "main", id, run).error(), "unknown_engine: no such engine");
    EXPECT_EQ(vt_engine_forget(f.places(), id).error(), "unknown_engine: no such engine");
  }
  EXPECT_EQ(dialogs, 0);
}

TEST(EngineCommands, APickIsCheckedRememberedAndFound) {
  Fixture f;
  fs::path picked = f.home / "apps/PRUSA-SLICER";
  make_program(picked);
  fs::path wrong = f.home / "apps/UnrealEditor-Cmd";
  make_program(wrong);
  std::vector<platform::FileDialog> asked;
  // One reply for each pick, in order: closed, a relative path, the wrong program, the right one.
  std::vector<platform::DialogResult> answers = {std::nullopt, std::vector<std::string>{"relative/prusa-slicer"},
                                                 std::vector<std::string>{wrong.string()},
                                                 std::vector<std::string>{picked.string()}};
  files::DialogRunner run = [&](const platform::FileDialog& d) {
    asked.push_back(d);
    // The request was stored first, so the first call has size 1 and takes answer 0. Another pick
    // in this test needs another answer in the list.
    return answers[asked.size() - 1];
  };
  EXPECT_EQ(vt_engine_pick(f.places(), "app-oskelt-1", "prusaslicer", run)->json(), Json(nullptr));
  // A relative path from the dialog counts as no choice: the answer is null and not an error.
  EXPECT_EQ(vt_engine_pick(f.places(), "app-oskelt-1", "prusaslicer", run)->json(), Json(nullptr));
  EXPECT_EQ(vt_engine_pick(f.places(), "main", "unreal", run).error(),
            "not_this_program: that file is not Unreal Engine's program");
  // The refused pick ended before the write, so the file does not even exist yet.
  EXPECT_FALSE(fs::exists(*f.places().conf));  // nothing remembered

  auto got = vt_engine_pick(f.places(), "main", "prusaslicer", run);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->json_text(), R"({"id":"prusaslicer","name":"PrusaSlicer","kind":"slicer","found":true,"version":"",)"
                              R"("path":")" + picked.string() + R"(","why":"unknown_version"})");
  // The file holds the full path under the engine's id, and the find below gets to it from there,
  // since apps is not an install place.
  EXPECT_EQ(read_engines_conf(f.places().conf), (EnginesConf{{"prusaslicer", picked.string()}}));
  EXPECT_EQ(vt_engine_find(f.places(), "prusaslicer")->json()["path"], picked.string());

  // Stops the test if a dialog is missing, since the next lines index the requests by pick.
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0].title, "Find PrusaSlicer");
  EXPECT_EQ(asked[0].parent, "app-oskelt-1");
  EXPECT_EQ(asked[0].kind, platform::DialogKind::OpenFile);
  EXPECT_TRUE(asked[0].filters.empty());
  EXPECT_EQ(asked[2].title, "Find Unreal Engine");
}

TEST(EngineCommands, ForgettingWhatWasNeverRememberedRewritesTheFileUnchanged) {
  Fixture f;
  f.remember("orcaslicer", "/opt/orca-slicer");
  // Appended behind the back of change_engines_conf; the stream closes at the end of the
  // statement, so the forget below sees the line.
  std::ofstream(*f.places().conf, std::ios::app) << "junk line\n";
  auto got = vt_engine_forget(f.places(), "prusaslicer");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->json(), Json(nullptr));
  std::ifstream in(*f.places().conf);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file is written anew from the entries that were understood: the tab-separated orcaslicer
  // entry stays and the junk line is gone.
  EXPECT_EQ(text, "orcaslicer\t/opt/orca-slicer\n");
}

TEST(ProgramSearch, PathFoldersSkipEmptyAndRelativeEntries) {
  // An empty entry in PATH traditionally means the working folder, so it is dropped like "rel" and
  // ".". The rest keep their order, and "/d/" keeps its slash.
  EXPECT_EQ(platform::path_folders("/a::rel:/b/c:.:/d/"),
            (std::vector<fs::path>{"/a", "/b/c", "/d/"}));
  EXPECT_TRUE(platform::path_folders("").empty());
}

TEST(ProgramSearch, FindOnPathGoesFolderByFolderThenNameByName) {
  ScratchDir dir;
  fs::path a = dir.path() / "A", b = dir.path() / "B";
  make_program(a / "y");
  make_program(b / "x");
  make_program(b / "y");
  make_program(a / "x", false);          // not executable: passed over
  fs::create_directories(b / "z");       // a folder: passed over
  // A comes first and yields y alone; B then yields x and y, so A/y precedes B/x although x is the
  // first name. From B, "../A/y" would reach a real program, so its absence from the result shows
  // that names containing a path are skipped.
  auto found = platform::find_on_path({"x", "y", "z", "", "..", "../A/y"}, {a, b});
  EXPECT_EQ(found, (std::vector<fs::path>{a / "y", b / "x", b / "y"}));
}

}  // namespace
}  // namespace vt::engines
