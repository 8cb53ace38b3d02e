/*
 * Covers the text file that remembers engine paths, the Unreal project and per-add-on permissions,
 * from single lines up to two threads saving at once. Parsing forgives: a line it does not accept
 * is dropped. Writing does not: one value that would break the format refuses the whole map.
 * change_engines_conf joins the two, reading the file, letting a callback edit the map and saving
 * the result, so the disk tests check both its answer and the bytes left behind. The last two
 * tests pin the rules for the add-on ids and program names used inside allow: and program: keys.
 */
#include "engines/engines_conf.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/file_text.h"
#include "support/scratch_dir.h"

namespace vt::engines {
namespace {

namespace fs = std::filesystem;
using vt::testing::ScratchDir;
using vt::testing::slurp;
using vt::testing::spit;

TEST(EnginesConf, LinesAreReadAsThePartsOfTheFileSay) {
  struct Case {
    const char* what;
    std::string text;
    EnginesConf want;
  };
  // The first TAB splits key from value, so "unreal\ta\tb" gives the key "unreal" and the value
  // "a\tb". A key such as "allow:ab" is dropped because no program name follows a second colon.
  const Case cases[] = {
      {"CR LF ends a line", "unreal\t/opt/UE_5.4/UnrealEditor\r\n", {{"unreal", "/opt/UE_5.4/UnrealEditor"}}},
      {"a last line without LF counts", "orcaslicer\t/usr/bin/orca-slicer", {{"orcaslicer", "/usr/bin/orca-slicer"}}},
      {"a CR not before LF stays", "orcaslicer\t/a\r", {{"orcaslicer", "/a\r"}}},
      {"not an engine id", "blender\t/usr/bin/blender\n", {}},
      {"upper-case add-on id", "program:My-Addon:tool\t/x\n", {}},
      {"program name with .exe", "allow:a1:mytool.exe\tallowed\n", {}},
      {"no second colon", "allow:ab\tallowed\n", {}},
      {"empty value", "prusaslicer\t\n", {}},
      {"no tab", "prusaslicer /usr/bin/prusa-slicer\n", {}},
      {"a second tab belongs to the value", "unreal\ta\tb\n", {{"unreal", "a\tb"}}},
      {"the later of two wins", "unreal\t/first\nunreal\t/second\n", {{"unreal", "/second"}}},
      {"the four kinds", "unreal-project\t/p\nallow:a1:x\tallowed\nprogram:a1:x\t/bin/x\nprusaslicer\t/ps\n",
       {{"unreal-project", "/p"}, {"allow:a1:x", "allowed"}, {"program:a1:x", "/bin/x"}, {"prusaslicer", "/ps"}}},
      {"keys are case-sensitive", "Unreal\t/x\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_engines_conf(c.text), c.want) << c.what;
}

TEST(EnginesConf, AMissingUnreadableOrNonUtf8FileIsAnEmptyMap) {
  ScratchDir dir;
  EXPECT_TRUE(read_engines_conf(std::nullopt).empty());
  EXPECT_TRUE(read_engines_conf(dir.path() / "engines.conf").empty());
  // On Linux a folder can be opened for reading and fail only at the read itself, so it is a
  // different case from a missing file.
  fs::create_directory(dir.path() / "folder.conf");
  EXPECT_TRUE(read_engines_conf(dir.path() / "folder.conf").empty());
  // The byte 0xff occurs nowhere in UTF-8. It spoils the whole file: the valid unreal line before
  // it is lost as well.
  spit(dir.path() / "engines.conf", "unreal\t/ok\nprusaslicer\t/bad\xff\n");
  EXPECT_TRUE(read_engines_conf(dir.path() / "engines.conf").empty());
  spit(dir.path() / "engines.conf", "unreal\t/ok\n");
  EXPECT_EQ(read_engines_conf(dir.path() / "engines.conf"), (EnginesConf{{"unreal", "/ok"}}));
}

TEST(EnginesConf, WrittenInByteOrderOfTheKeys) {
  // The entries are given out of order on purpose; "allow" sorts before "program", and that before
  // "unreal".
  auto text = write_engines_conf({{"unreal", "/u"}, {"program:a1:x", "/p"}, {"allow:a1:x", "allowed"}});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "allow:a1:x\tallowed\nprogram:a1:x\t/p\nunreal\t/u\n");
  EXPECT_EQ(*write_engines_conf({}), "");
}

TEST(EnginesConf, ValuesThatWouldBreakTheFileAreRefusedAndTheFileStaysAsItWas) {
  ScratchDir dir;
  fs::path conf = dir.path() / "engines.conf";
  const std::string before = "orcaslicer\t/usr/bin/orca-slicer\nunreal\ta\tb\n";
  spit(conf, before);
  // Read with its second TAB, the map cannot be written back.
  for (std::string bad : {std::string("/a\tb"), std::string("/a\nb"), std::string("/a\rb"), std::string("/bad\xff")}) {
    // The callback's edit touches only the map, so a refused save must leave the file byte for
    // byte as it was.
    auto st = change_engines_conf(conf, [&](EnginesConf& m) { m["prusaslicer"] = bad; });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "invalid: that path cannot be remembered");
    EXPECT_EQ(slurp(conf), before);
  }
  // Removing the entry with the inner TAB makes the map writable again.
  auto st = change_engines_conf(conf, [](EnginesConf& m) { m.erase("unreal"); });
  EXPECT_TRUE(st) << st.error();
  EXPECT_EQ(slurp(conf), "orcaslicer\t/usr/bin/orca-slicer\n");
}

TEST(EnginesConf, SaveFailuresAnswerTheirTextsWithoutACode) {
  ScratchDir dir;
  auto st = change_engines_conf(std::nullopt, [](EnginesConf& m) { m["unreal"] = "/u"; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "no folder for engines.conf");

  // The text is made first only when asked: an unwritable value then wins over a missing folder.
  st = change_engines_conf(
      std::nullopt, [](EnginesConf& m) { m["unreal"] = "/a\nb"; }, true);
  EXPECT_EQ(st.error(), "invalid: that path cannot be remembered");
  // Without the last argument the folder is checked first, so the same bad value gets the other
  // answer.
  st = change_engines_conf(std::nullopt, [](EnginesConf& m) { m["unreal"] = "/a\nb"; });
  EXPECT_EQ(st.error(), "no folder for engines.conf");

  // The folder cannot be made: a file stands where it should be.
  spit(dir.path() / "file", "x");
  st = change_engines_conf(dir.path() / "file" / "sub" / "engines.conf", [](EnginesConf& m) { m["unreal"] = "/u"; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Not a directory (os error 20)");

  // The write fails: a folder holds the file's name; it is left as it was.
  fs::create_directories(dir.path() / "engines.conf" / "inside");
  st = change_engines_conf(dir.path() / "engines.conf", [](EnginesConf& m) { m["unreal"] = "/u"; });
  ASSERT_FALSE(st);
  // The system's text is not pinned, only that it carries no "code:" prefix.
  EXPECT_EQ(st.error().find(':'), std::string::npos) << st.error();
  EXPECT_TRUE(fs::is_directory(dir.path() / "engines.conf" / "inside"));
}

TEST(EnginesConf, MissingFoldersAreMadePrivateAndBadLinesGoAtTheNextSave) {
  ScratchDir dir;
  fs::path conf = dir.path() / "a" / "b" / "engines.conf";
  ASSERT_TRUE(change_engines_conf(conf, [](EnginesConf& m) { m["unreal"] = "/u"; }));
  EXPECT_EQ(static_cast<unsigned>(fs::status(dir.path() / "a").permissions()) & 0777u, 0700u);
  EXPECT_EQ(static_cast<unsigned>(fs::status(dir.path() / "a" / "b").permissions()) & 0777u, 0700u);
  spit(conf, "junk\nunreal\t/u\nblender\t/b\n");
  // Even a callback that changes nothing causes a rewrite, and lines dropped in parsing are not in
  // the map to be written.
  ASSERT_TRUE(change_engines_conf(conf, [](EnginesConf&) {}));
  EXPECT_EQ(slurp(conf), "unreal\t/u\n");
}

TEST(EnginesConf, TwoThreadsSavingDifferentKeysLoseNone) {
  ScratchDir dir;
  fs::path conf = dir.path() / "engines.conf";
  constexpr int kEach = 40;
  auto saver = [&](char who) {
    for (int i = 0; i < kEach; ++i) {
      // Keys run from "program:aa:p0" to "program:ab:p39". The id needs two letters, as a single
      // one is refused.
      std::string key = std::string("program:a") + who + ":p" + std::to_string(i);
      auto st = change_engines_conf(conf, [&](EnginesConf& m) { m[key] = "/bin/x"; });
      EXPECT_TRUE(st) << st.error();
    }
  };
  std::thread a(saver, 'a'), b(saver, 'b');
  a.join();
  b.join();
  // If two read-change-write rounds could overlap, the later save would put back a map without the
  // other thread's key and the count would fall below 80.
  EXPECT_EQ(read_engines_conf(conf).size(), 2u * kEach);
}

TEST(EnginesConf, AddonIds) {
  // Ids have 2 to 64 characters and start with a lower-case letter; a dot or hyphen may neither be
  // doubled nor come last.
  const std::pair<std::string, bool> cases[] = {
      {"ab", true},          {"a", false},          {"1ab", false},   {"a..b", false}, {"a--b", false},
      {"ab-", false},        {"ab.", false},        {"aB", false},    {"a-b.c9", true}, {"a_b", false},
      {std::string(64, 'a'), true}, {std::string(65, 'a'), false}, {"", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(addon_id_ok(id), ok) << id;
}

TEST(EnginesConf, ProgramNames) {
  // Only the ending counts for .exe, in either case, so "tool.exe2" passes. The limit is 40
  // characters, and the two bytes of a non-ASCII letter are refused.
  const std::pair<std::string, bool> cases[] = {
      {"PrusaSlicer-2.8", true}, {"mytool", true},   {"", false},          {"-x", false},
      {"a b", false},            {"mytool.EXE", false}, {"mytool.exe", false}, {"tool.exe2", true},
      {"_x", false},             {"x_y.z", true},    {"x/y", false},       {"\xc3\xa9", false},
      {std::string(40, 'a'), true}, {std::string(41, 'a'), false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(program_name_ok(name), ok) << name;
}

}  // namespace
}  // namespace vt::engines
