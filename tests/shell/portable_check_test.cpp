/*
 * Checks how portable_check decides from a program folder's shell.json whether a copy is portable.
 * A portable copy gets the path of its "data" folder back, and the folder is made where possible;
 * otherwise the answer is empty and nothing is created. The main test runs a table of file texts,
 * each in a folder of its own, and the later tests cover a missing program folder and a "data"
 * path that is already taken.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "shell/process_start.h"

namespace fs = std::filesystem;
using vt::shell::portable_check;
using namespace std::literals;

namespace {

class PortableCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep runs side by side out of each other's folders; leftovers under
    // the same name are cleared first.
    dir_ = fs::temp_directory_path() / ("vt-portable-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  // No text means no file is written, while an empty text writes an empty file; the table needs
  // both. Writing by size keeps a NUL and what follows it.
  fs::path case_dir(const std::string& name, std::optional<std::string_view> shell_json) {
    fs::path d = dir_ / name;
    fs::create_directories(d);
    if (shell_json)
      std::ofstream(d / "shell.json", std::ios::binary)
          .write(shell_json->data(), static_cast<std::streamsize>(shell_json->size()));
    return d;
  }
  fs::path dir_;
};

struct Case {
  const char* what;
  std::optional<std::string_view> shell_json;  // none: no file
  bool portable;
  bool read_only_folder = false;
};

TEST_F(PortableCheck, OnlyALiteralTrueInAnObjectMakesACopyPortable) {
  const Case cases[] = {
      {"true", R"({"portable":true})", true},
      {"true among other keys", R"({"app":"x","portable":true,"z":[{}]})", true},
      {"string true", R"({"portable":"true"})", false},
      {"number 1", R"({"portable":1})", false},
      {"array holding true", R"({"portable":[true]})", false},
      {"top-level array", R"([true])", false},
      {"empty file", "", false},
      {"trailing comma", R"({"portable":true,})", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"portable\":true}", false},
      {"no file", std::nullopt, false},
      {"false", R"({"portable":false})", false},
      {"null", R"({"portable":null})", false},
      {"missing member", R"({"app":"x"})", false},
      {"non-object", R"("portable")", false},
      {"given twice", R"({"portable":true,"portable":true})", false},
      {"given twice, later true", R"({"portable":false,"portable":true})", false},
      {"trailing text", "{\"portable\":true}x", false},
      {"text after NUL", "{\"portable\":true}\0x"sv, false},
      // The path is used even when the folder cannot be made (root can make it anyway).
      {"true, read-only program folder", R"({"portable":true})", true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path d = case_dir("case" + std::to_string(n++), c.shell_json);
    // Read and execute still let shell.json be opened, but without the write right no "data"
    // folder can be added.
    if (c.read_only_folder) fs::permissions(d, fs::perms::owner_read | fs::perms::owner_exec);
    auto got = portable_check(d);
    if (c.read_only_folder) {
      // The rights come back before the first ASSERT, which would leave the test at once; TearDown
      // could not empty a folder that is still read-only.
      fs::permissions(d, fs::perms::owner_all);
      ASSERT_TRUE(got) << c.what;
      EXPECT_EQ(*got, d / "data") << c.what;
      // Root is not held back by the permission bits and may have made the folder.
      if (::geteuid() != 0) {
        EXPECT_FALSE(fs::exists(d / "data")) << c.what;
      }
      continue;
    }
    EXPECT_EQ(got.has_value(), c.portable) << c.what;
    if (c.portable) {
      ASSERT_TRUE(got) << c.what;
      EXPECT_EQ(*got, d / "data") << c.what;
      EXPECT_TRUE(fs::is_directory(d / "data")) << c.what;
    } else {
      // A copy that is not portable must not gain a "data" folder just from being checked.
      EXPECT_FALSE(fs::exists(d / "data")) << c.what;
    }
  }
}

TEST_F(PortableCheck, NoProgramFolderIsInstalled) { EXPECT_FALSE(portable_check(std::nullopt)); }

TEST_F(PortableCheck, ExistingDataFolderIsKept) {
  fs::path d = case_dir("kept", R"({"portable":true})");
  fs::create_directories(d / "data");
  std::ofstream(d / "data" / "grants.json") << "[]";
  ASSERT_EQ(portable_check(d), d / "data");
  EXPECT_TRUE(fs::exists(d / "data" / "grants.json"));
}

TEST_F(PortableCheck, DataPathTakenByAFileStillCountsAsPortable) {
  // The folder cannot be created (a file has the name), whoever runs the test.
  fs::path d = case_dir("blocked", R"({"portable":true})");
  std::ofstream(d / "data") << "x";
  auto got = portable_check(d);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, d / "data");
  EXPECT_TRUE(fs::is_regular_file(d / "data"));
}

}  // namespace
