#include "engines/p2s_presets.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/scratch_dir.h"

namespace vt::engines {
namespace {

namespace fs = std::filesystem;
using vt::testing::ScratchDir;

// The fixture tree: small presets of our own with inherits chains, no slicer's own files.
const fs::path kBbl = fs::path(VT_ENGINES_TEST_DIR) / "bbl";

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string resolved_text(const fs::path& folder, const std::string& name) {
  auto keys = resolve_preset(folder, name);
  return keys ? apply_overrides(*keys, {}) : keys.error();
}

TEST(P2sPresets, ResolvesTheChainChildFirst) {
  // The child's printable_height once, in its place; the parent's keys after, in its order; the
  // parent's empty "inherits" ends the chain and no "inherits" is left; values as written.
  EXPECT_EQ(resolved_text(kBbl / "machine", "Bambu Lab P2S 0.4 nozzle"),
            "{\"type\":\"machine\",\"name\":\"Bambu Lab P2S 0.4 nozzle\",\"nozzle_diameter\":[\n        \"0.4\"\n    ],"
            "\"printable_height\":\"256\",\"machine_start_gcode\":\"G28 ; \\\"home\\\"\\nG1 Z5\","
            "\"printable_area\":[\"0x0\", \"256x0\", \"256x256\", \"0x256\"]}");
}

TEST(P2sPresets, TheRouteWithTheFixtureTree) {
  SlicerSettings s;
  auto in = p2s_presets(s, kBbl);
  ASSERT_TRUE(in) << in.error();
  ASSERT_EQ(in->files.size(), 3u);
  EXPECT_EQ(in->files[0].first, "vt-machine.json");
  EXPECT_EQ(in->files[1].first, "vt-process.json");
  EXPECT_EQ(in->files[2].first, "vt-filament.json");
  EXPECT_EQ(in->files[0].second, resolved_text(kBbl / "machine", "Bambu Lab P2S 0.4 nozzle"));
  // The six overrides in place; "skirt_loops", in no file of the chain, appended last; the
  // array of strings with commas and braces copied unchanged.
  EXPECT_EQ(in->files[1].second,
            R"({"type":"process","name":"0.20mm Standard @BBL P2S","layer_height":"0.2","wall_loops":"2",)"
            R"("from":"system","top_shell_layers":"4","sparse_infill_density":"15%",)"
            R"("post_process":["echo a, b", "{ if x } }{ [y] "],"enable_support":"0",)"
            R"("bottom_shell_layers":"3","skirt_loops":"1"})");
  EXPECT_EQ(in->files[2].second,
            R"({"type":"filament","name":"Generic PLA @BBL P2S","filament_type":["PLA"],)"
            R"("filament_diameter":["1.75"],"nozzle_temperature":["220"]})");
  std::string args;
  for (const auto& a : in->args) args += a + "\n";
  std::ifstream golden(fs::path(VT_ENGINES_TEST_DIR) / "golden" / "p2s-args.txt", std::ios::binary);
  EXPECT_EQ(args, std::string(std::istreambuf_iterator<char>(golden), std::istreambuf_iterator<char>()));
  EXPECT_EQ(in->result, "out/plate.gcode.3mf");

  s.walls = 5;
  s.top = 0;
  s.bottom = 20;
  s.infill = 100;
  s.supports = true;
  s.skirt = false;
  s.material = "petg";
  in = p2s_presets(s, kBbl);
  ASSERT_TRUE(in) << in.error();
  EXPECT_NE(in->files[1].second.find(R"("wall_loops":"5","from")"), std::string::npos) << in->files[1].second;
  EXPECT_NE(in->files[1].second.find(R"("top_shell_layers":"0","sparse_infill_density":"100%")"), std::string::npos);
  EXPECT_NE(in->files[1].second.find(R"("enable_support":"1","bottom_shell_layers":"20","skirt_loops":"0"})"),
            std::string::npos);
  EXPECT_NE(in->files[2].second.find(R"("name":"Generic PETG @BBL P2S")"), std::string::npos);
}

TEST(P2sPresets, LayerHeightPicksTheProcess) {
  const std::pair<double, const char*> cases[] = {
      {0.05, "0.12mm High Quality @BBL P2S"}, {0.14, "0.12mm High Quality @BBL P2S"},
      {0.1400001, "0.20mm Standard @BBL P2S"}, {0.22, "0.20mm Standard @BBL P2S"},
      {0.2200001, "0.24mm Standard @BBL P2S"}, {0.8, "0.24mm Standard @BBL P2S"},
  };
  for (const auto& [layer, name] : cases) {
    SlicerSettings s;
    s.layer = layer;
    EXPECT_EQ(p2s_process_name(layer), name) << layer;
    auto in = p2s_presets(s, kBbl);
    ASSERT_TRUE(in) << in.error();
    EXPECT_NE(in->files[1].second.find(std::string("\"name\":\"") + name + "\""), std::string::npos) << layer;
  }
}

TEST(P2sPresets, MissingPresetsAreNamed) {
  SlicerSettings s;
  s.material = "tpu";
  auto in = p2s_presets(s, kBbl);
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error(), "no_profile: this OrcaSlicer has no preset Generic TPU @BBL P2S");

  ScratchDir dir;
  write(dir.path() / "machine" / "Bambu Lab P2S 0.4 nozzle.json", R"({"inherits":"gone parent"})");
  in = p2s_presets(SlicerSettings{}, dir.path());
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error(), "no_profile: this OrcaSlicer has no preset gone parent");
  // The machine is resolved first: a tree without one fails on it.
  EXPECT_EQ(p2s_presets(SlicerSettings{}, dir.path() / "none").error(),
            "no_profile: this OrcaSlicer has no preset Bambu Lab P2S 0.4 nozzle");
}

TEST(P2sPresets, ChainsOfTwelveFiles) {
  ScratchDir dir;
  // p0 inherits p1 ... p10 inherits p11: twelve files.
  for (int i = 0; i < 12; ++i) {
    std::string parent = i < 11 ? R"(,"inherits":"p)" + std::to_string(i + 1) + "\"" : "";
    write(dir.path() / ("p" + std::to_string(i) + ".json"),
          "{\"k" + std::to_string(i) + "\":\"" + std::to_string(i) + "\"" + parent + "}");
  }
  auto keys = resolve_preset(dir.path(), "p0");
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(keys->size(), 12u);
  EXPECT_EQ(keys->back(), (std::pair<std::string, std::string>{"k11", "\"11\""}));

  // With p11 gone, the chain from p0 opens its 12th file and misses it; one more file on top
  // makes p10 the 12th, whose parent is then never opened: the depth answers, not the missing file.
  fs::remove(dir.path() / "p11.json");
  EXPECT_EQ(resolve_preset(dir.path(), "p0").error(), "no_profile: this OrcaSlicer has no preset p11");
  write(dir.path() / "q.json", R"({"inherits":"p0"})");
  EXPECT_EQ(resolve_preset(dir.path(), "q").error(), "invalid: a preset inherits too deeply");
}

TEST(P2sPresets, NamesMustBePlainBeforeAnythingIsOpened) {
  ScratchDir dir;
  fs::path sub = dir.path() / "process";
  // A readable preset outside the sub-folder that a climbing name would reach.
  write(dir.path() / "x.json", R"({"a":"1"})");
  write(sub / "child.json", R"({"inherits":"../x"})");
  write(sub / "slash.json", R"({"inherits":"a/b"})");
  write(sub / "back.json", R"({"inherits":"a\\b"})");
  write(sub / "dots.json", R"({"inherits":"a..b"})");
  for (const char* name : {"child", "slash", "back", "dots"})
    EXPECT_EQ(resolve_preset(sub, name).error(), "invalid: a preset name is not plain") << name;
  EXPECT_EQ(resolve_preset(sub, "../x").error(), "invalid: a preset name is not plain");
  // The outside file was never opened: a FIFO there would hold a reader that did.
  fs::remove(dir.path() / "x.json");
  ASSERT_EQ(::mkfifo((dir.path() / "x.json").c_str(), 0600), 0);
  EXPECT_EQ(resolve_preset(sub, "child").error(), "invalid: a preset name is not plain");
}

TEST(P2sPresets, TheMemberScanner) {
  struct Case {
    const char* file;
    const char* resolved;  // apply_overrides with none, or the error
  } cases[] = {
      {R"(  {"a":1,"b":"x"} trailing text)", R"({"a":1,"b":"x"})"},
      {R"({,,"a" : 1 ,, "a":2,})", R"({"a":1})"},  // commas tolerated, the first "a" wins
      {R"({"a":{"b":[1,{"c":"}"}],"d":"]"},"e":"\"q"})", R"({"a":{"b":[1,{"c":"}"}],"d":"]"},"e":"\"q"})"},
      {R"({"esc\"key":"v"})", R"({"esc\\\"key":"v"})"},  // keys as written, then quoted
      {R"({"a":]],"b":2})", R"({"a":]],"b":2})"},        // a stray "]" never takes the depth below 0
      {R"({"a":1)", "invalid: a preset file could not be read"},
      {R"({"a":"open})", "invalid: a preset file could not be read"},
      {R"({"a" 1})", "invalid: a preset file could not be read"},
      {R"({a:1})", "invalid: a preset file could not be read"},
      {R"({"a)", "invalid: a preset file could not be read"},
      {R"(["a"])", "invalid: a preset file could not be read"},
      {"", "invalid: a preset file could not be read"},
      {"\xEF\xBB\xBF{}", "invalid: a preset file could not be read"},
      {"{\"a\":\"\xFF\"}", "no_profile: this OrcaSlicer has no preset p"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    write(dir.path() / "p.json", c.file);
    EXPECT_EQ(resolved_text(dir.path(), "p"), c.resolved) << c.file;
  }
}

TEST(P2sPresets, OverridesReplaceInPlaceOrAppend) {
  PresetKeys keys = {{"a", "1"}, {"b", "[\"x\"]"}};
  EXPECT_EQ(apply_overrides(keys, {{"b", "\"2\""}, {"c", "\"3\""}, {"a", "\"4\""}}),
            R"({"a":"4","b":"2","c":"3"})");
  EXPECT_EQ(apply_overrides({}, {}), "{}");
}

TEST(P2sPresets, ProfileFolderCandidates) {
  ScratchDir dir;
  const fs::path bin = dir.path() / "release" / "bin";
  const fs::path program = bin / "orca-slicer";
  write(program, "");
  if (fs::is_directory("/usr/share/OrcaSlicer/profiles/BBL")) GTEST_SKIP() << "this computer has OrcaSlicer's presets";
  EXPECT_EQ(bbl_profile_dir(program).error(), "no_profile: this OrcaSlicer has no Bambu Lab presets");

  // Later candidates first, so that each earlier one is seen to win over them.
  const fs::path candidates[] = {bin / "../share/OrcaSlicer/profiles/BBL", bin / "../Resources/profiles/BBL",
                                 bin / "resources/profiles/BBL"};
  for (const auto& c : candidates) {
    fs::create_directories(c);
    auto found = bbl_profile_dir(program);
    ASSERT_TRUE(found) << c;
    EXPECT_EQ(*found, c);
  }
  // A file where a folder belongs does not count.
  ScratchDir other;
  write(other.path() / "bin" / "resources/profiles/BBL", "");
  EXPECT_FALSE(bbl_profile_dir(other.path() / "bin" / "orca-slicer"));

  // A link in a bin folder into an unpacked release: the release's own presets.
  const fs::path link = other.path() / ".local" / "bin" / "orca-slicer";
  fs::create_directories(link.parent_path());
  fs::create_symlink(program, link);
  auto via_link = bbl_profile_dir(link);
  ASSERT_TRUE(via_link) << via_link.error();
  EXPECT_EQ(fs::canonical(*via_link), fs::canonical(bin / "resources/profiles/BBL"));
}

}  // namespace
}  // namespace vt::engines
