/*
 * Checks how settings JSON becomes the text, arguments and job folder handed to a slicer. Settings
 * are parsed once, then passed to the generators, whose output must match the golden files byte
 * for byte. The later tests write those inputs into a folder from new_job_folder and look at the
 * disk: contents and modes after a success, nothing left after a failure.
 */
#include "engines/slicer_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engines/engine_jobs.h"
#include "support/file_text.h"
#include "support/scratch_dir.h"

namespace vt::engines {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using vt::testing::ScratchDir;
using vt::testing::slurp;

// Uses EXPECT because ASSERT needs a void function. A missing file is thus reported by its path,
// and the caller's comparison still runs.
std::string golden(const std::string& name) {
  fs::path p = fs::path(VT_ENGINES_TEST_DIR) / "golden" / name;
  EXPECT_TRUE(fs::exists(p)) << p;
  return slurp(p);
}

// A refused JSON text is recorded as a failure and replaced by default settings, so the caller
// never reads the value of an empty result.
SlicerSettings settings(const std::string& json) {
  auto s = parse_slicer_settings(settings_pairs(Json::parse(json)));
  EXPECT_TRUE(s) << s.error();
  return s ? *s : SlicerSettings{};
}

// Puts a line feed after every argument, the last one included, so {"a", "b"} gives "a\nb\n" and
// the golden lists must end in a line feed too.
std::string lines(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += a + "\n";
  return out;
}

// Every member but the defaults' own, with start and end G-code holding a double quote, a
// backslash and two lines; nozzle 0.3 under a 0.2 layer; speed 40; PETG.
const char* const kCustom = R"({"material":"petg","bed":"[300, 250.5, 320]","nozzle":0.3,"filament":"2.85",
  "nozzle_temp":"239.5","bed_temp":85,"fan":35,"retract":"1.25","walls":3,"top":5,"bottom":6,"infill":22,
  "speed":40,"supports":true,"skirt":false,"start":"G28 ; \"home\"\nM117 back\\slash",
  "end":"M84\nM117 \"done\" \\ ok"})";

TEST(SlicerFiles, GoldenFilesWithoutSettings) {
  SlicerSettings s = settings("{}");
  EXPECT_EQ(prusa_print_ini(s), golden("default-vt-print.ini"));
  EXPECT_EQ(orca_machine_json(s), golden("default-vt-machine.json"));
  EXPECT_EQ(orca_process_json(s), golden("default-vt-process.json"));
  EXPECT_EQ(orca_filament_json(s), golden("default-vt-filament.json"));
}

TEST(SlicerFiles, GoldenFilesOfANonDefaultSet) {
  SlicerSettings s = settings(kCustom);
  // The numbers are compared as text at full double precision: 0.22499999999999998 below is what
  // 0.3 * 0.75 gives in doubles, so printing a rounded 0.225 would break the match.
  EXPECT_EQ(prusa_print_ini(s), golden("custom-vt-print.ini"));
  EXPECT_EQ(orca_machine_json(s), golden("custom-vt-machine.json"));
  EXPECT_EQ(orca_process_json(s), golden("custom-vt-process.json"));
  EXPECT_EQ(orca_filament_json(s), golden("custom-vt-filament.json"));

  // What the golden files show, said once more where a reader looks for it.
  EXPECT_NE(prusa_print_ini(s).find("\nfirst_layer_height = 0.22499999999999998\n"), std::string::npos);
  // With speed 40 the outer wall gets 24, which is 60 percent of it, while the inner walls and the
  // infill keep the full 40.
  EXPECT_NE(orca_process_json(s).find(R"("outer_wall_speed":"24","inner_wall_speed":"40","sparse_infill_speed":"40")"),
            std::string::npos);
  EXPECT_NE(orca_filament_json(s).find(R"("filament_type":["PETG"])"), std::string::npos);
  // The presets are JSON whose strings read back as the G-code given.
  Json machine = Json::parse(orca_machine_json(s));
  EXPECT_EQ(machine["machine_start_gcode"], "G28 ; \"home\"\nM117 back\\slash");
  EXPECT_EQ(machine["machine_end_gcode"], "M84\nM117 \"done\" \\ ok");
}

// The result path is relative to the job folder and differs by slicer: plate.gcode for one,
// plate_1.gcode for the other.
TEST(SlicerFiles, ArgumentListsAndOutputs) {
  SlicerSettings s = settings("{}");
  SlicerInputs prusa = prusa_inputs(s);
  EXPECT_EQ(lines(prusa.args), golden("prusa-args.txt"));
  EXPECT_EQ(prusa.result, "out/plate.gcode");
  // Asserted, not expected, since indexing an empty vector on the next line would be undefined.
  ASSERT_EQ(prusa.files.size(), 1u);
  EXPECT_EQ(prusa.files[0].first, "vt-print.ini");

  SlicerInputs orca = orca_inputs(s);
  EXPECT_EQ(lines(orca.args), golden("orca-args.txt"));
  EXPECT_EQ(orca.result, "out/plate_1.gcode");
  ASSERT_EQ(orca.files.size(), 3u);
  EXPECT_EQ(orca.files[0].first, "vt-machine.json");
  EXPECT_EQ(orca.files[1].first, "vt-process.json");
  EXPECT_EQ(orca.files[2].first, "vt-filament.json");
}

TEST(SlicerFiles, QuotingAndEscaping) {
  // In the raw literals \n is two characters, while in the plain ones it is one line feed. The
  // three characters a, line feed, b therefore become six, counting the two quotes.
  const std::pair<std::string, std::string> quoted[] = {
      {"", R"("")"},
      {"G28", R"("G28")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"a\nb", R"("a\nb")"},
      {"a\tb\rc", "\"a\tb\rc\""},  // only the three are escaped
      {"\\\"\n", R"("\\\"\n")"},
  };
  for (const auto& [in, out] : quoted) EXPECT_EQ(json_quote(in), out) << in;

  // These rows fix the order of the two steps: backslashes are dropped before line feeds are
  // written as \n. The other way round, the new backslash would be dropped as well and "G28 X0"
  // would run on as "G28 X0nG1 Z5".
  const std::pair<std::string, std::string> escaped[] = {
      {"G28 X0\nG1 Z5", R"(G28 X0\nG1 Z5)"},
      {"M117 a\\b\nM84", R"(M117 ab\nM84)"},  // the backslash goes, the line feed becomes "\n"
      {"a\\nb", "anb"},                        // a written "\n" loses its backslash first
      {"a\rb\n", "a\rb\\n"},
      {"", ""},
  };
  for (const auto& [in, out] : escaped) EXPECT_EQ(ini_escape(in), out) << in;
}

// A job folder as new_job_folder makes it.
struct Folder {
  ScratchDir dir;
  fs::path path;
  Folder() {
    auto f = new_job_folder(dir.path());
    EXPECT_TRUE(f) << f.error();
    path = *f;
  }
};

TEST(SlicerFiles, WritesThePlateAndTheFilesPrivately) {
  Folder f;
  std::vector<std::uint8_t> plate(84, 7);
  // The Orca inputs are used because they bring three files, so the loop below checks more than
  // one name.
  SlicerInputs in = orca_inputs(settings("{}"));
  ASSERT_TRUE(write_job_inputs(f.path, plate, in));
  EXPECT_EQ(slurp(f.path / "plate.stl"), std::string(84, '\7'));
  for (const auto& [name, text] : in.files) {
    EXPECT_EQ(slurp(f.path / name), text) << name;
    struct stat st {};
    ASSERT_EQ(::stat((f.path / name).c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_TRUE(fs::is_directory(f.path / "out"));
}

// Each case builds its own Folder, because the failed write removes the one it was given.
TEST(SlicerFiles, TheFirstFailureRemovesTheFolder) {
  // A name already there is never written through, a link least of all.
  {
    Folder f;
    fs::path elsewhere = f.dir.path() / "elsewhere.ini";
    std::ofstream(elsewhere) << "kept";
    fs::create_symlink(elsewhere, f.path / "vt-print.ini");
    auto st = write_job_inputs(f.path, std::vector<std::uint8_t>(84), prusa_inputs(settings("{}")));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "job_failed: File exists (os error 17)");
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.path)));
    // The link's target lies outside the job folder, so it must survive both the refused write and
    // the removal of the folder that held the link.
    EXPECT_EQ(slurp(elsewhere), "kept");
  }
  // "out" replaced by a file.
  {
    Folder f;
    fs::remove(f.path / "out");
    std::ofstream(f.path / "out") << "x";
    auto st = write_job_inputs(f.path, std::vector<std::uint8_t>(84), prusa_inputs(settings("{}")));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().starts_with("job_failed: File exists")) << st.error();
    EXPECT_FALSE(fs::exists(f.path));
  }
  // A file name that cannot be made.
  {
    Folder f;
    SlicerInputs in;
    // The first name can be written and the second cannot, as its parent folders do not exist. A
    // failure part way through must still take everything with it.
    in.files = {{"a.json", "{}"}, {"no/such/b.json", "{}"}};
    auto st = write_job_inputs(f.path, std::vector<std::uint8_t>(84), in);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "job_failed: No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(f.path));
  }
}

}  // namespace
}  // namespace vt::engines
