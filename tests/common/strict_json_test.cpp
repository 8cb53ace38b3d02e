/*
 * Checks strict JSON parsing from text and from files, where a success carries the value together
 * with the JSON Pointers of names repeated within one object. A table of texts checks the verdict
 * and the form of the error, and further tests cover nesting depth, repeated names and pointer
 * escaping. The file tests share a fixture that gives each test its own folder, emptied before the
 * test and removed after it. They also put folders, FIFOs and a device link where a file is
 * expected, which must produce errors and not a hang.
 */
#include "common/strict_json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/text.h"

namespace fs = std::filesystem;
using vt::json::parse_strict;
using vt::json::read_strict_file;
using namespace std::literals;

namespace {

// A depth of 2 gives "[[]]": the innermost array is empty, so the depth equals the number of
// opening brackets.
std::string nested_arrays(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

struct TextCase {
  const char* what;
  // A view keeps its length, so the cases written with the sv suffix reach the parser with their
  // NUL bytes. A plain literal would be cut at the first NUL.
  std::string_view text;
  bool valid;
};

class StrictJsonText : public ::testing::TestWithParam<TextCase> {};

TEST_P(StrictJsonText, AcceptsOnlyStrictJson) {
  const auto& c = GetParam();
  auto r = parse_strict(c.text);
  EXPECT_EQ(r.ok(), c.valid) << c.what;
  if (!r.ok()) {
    EXPECT_TRUE(r.error().starts_with("invalid: ")) << r.error();
    // The error must be safe to log or answer as JSON whatever bytes the input held.
    EXPECT_TRUE(vt::text::valid_utf8(r.error())) << c.what;
    // Printable ASCII is narrower than valid UTF-8. A byte of 0x80 or more fails whether char is
    // signed (it is negative) or unsigned (it is above 0x7F).
    for (char ch : r.error()) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrictJsonText,
    ::testing::Values(
        TextCase{"object", R"({"a":1,"b":[true,null,"x"]})", true},
        TextCase{"white space around", " \t\r\n{}\n\t ", true},
        TextCase{"scalar", "12", true},
        TextCase{"byte-order mark", "\xEF\xBB\xBF{}", false},
        TextCase{"trailing text", "{} x", false},
        TextCase{"second value", "{}{}", false},
        TextCase{"trailing comma", R"({"a":1,})", false},
        TextCase{"empty", "", false},
        TextCase{"only white space", "  \n", false},
        TextCase{"form feed is not white space", "\f{}", false},
        TextCase{"comment", "{} // no", false},
        TextCase{"NUL after the value", "{}\0garbage"sv, false},
        TextCase{"NUL at the end", "{\"a\":1}\0"sv, false},
        TextCase{"NUL in a string", "[\"a\0b\"]"sv, false},
        TextCase{"escaped NUL in a string", R"(["a\u0000b"])", true},
        TextCase{"invalid UTF-8 in a string", "[\"\xFF\"]", false},
        TextCase{"invalid UTF-8 in a name", "{\"\xC3\x28\":1}", false},
        TextCase{"overlong UTF-8", "[\"\xC0\xAF\"]", false},
        TextCase{"lone surrogate escape", R"(["\ud800"])", false},
        TextCase{"surrogate pair escape", R"(["\ud83d\ude00"])", true},
        TextCase{"number overflow", "1e400", false},
        TextCase{"leading zero", "[01]", false},
        TextCase{"single quotes", "{'a':1}", false}));

TEST(StrictJsonDepth, HundredTwentyEightLevelsAllowedOneMoreRefused) {
  EXPECT_TRUE(parse_strict(nested_arrays(128)).ok());
  auto deep = parse_strict(nested_arrays(129));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "invalid: nested deeper than 128 levels");
  // Objects count like arrays.
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"k\":";
  objects += "1";
  for (int i = 0; i < 128; ++i) objects += "}";
  EXPECT_TRUE(parse_strict(objects).ok());
  // One array around 128 objects makes 129 levels, so arrays and objects must share one count.
  EXPECT_FALSE(parse_strict("[" + objects + "]").ok());
}

TEST(StrictJsonDepth, VeryDeepInputDoesNotOverflowTheStack) {
  // The brackets are never closed, so the text is invalid in any case. What counts is that the
  // call returns, where a parser recursing once per level could run out of stack.
  EXPECT_FALSE(parse_strict(std::string(1'000'000, '[')).ok());
}

TEST(StrictJsonRepeated, RecordsEveryRepeatedMemberAndKeepsTheLaterValue) {
  auto r = parse_strict(R"({"a":1,"b":{"c":1,"c":2,"x/y~":0,"x/y~":1},"a":[{"d":0,"d":{"e":3}}],"f":[0,{"g":1,"g":2}]})");
  ASSERT_TRUE(r.ok()) << r.error();
  // Array elements appear by index and names are escaped: "x/y~" becomes "x~1y~0". "/a/0/d" lies
  // inside the second "a", the array that replaced the number 1.
  EXPECT_EQ(r->repeated, (std::set<std::string>{"/a", "/b/c", "/b/x~1y~0", "/a/0/d", "/f/1/g"}));
  EXPECT_EQ(r->value["a"][0]["d"]["e"], 3);
  EXPECT_EQ(r->value["b"]["c"], 2);
  EXPECT_TRUE(r->is_repeated("/b/c"));
  // A repeat inside an object does not mark the object that holds it.
  EXPECT_FALSE(r->is_repeated("/b"));
}

TEST(StrictJsonRepeated, RepeatedContainerReplacesTheEarlierOneWhole) {
  auto r = parse_strict(R"({"u":{"x":1,"y":2},"u":{"z":3}})");
  ASSERT_TRUE(r.ok());
  // The members x and y of the first "u" are gone: the two objects are not merged.
  EXPECT_EQ(r->value, vt::json::Json::parse(R"({"u":{"z":3}})"));
}

TEST(StrictJsonRepeated, SameNameInSiblingObjectsIsNotRepeated) {
  auto r = parse_strict(R"([{"a":1},{"a":2}])");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->repeated.empty());
}

TEST(StrictJsonPointer, EscapesTildeAndSlash) {
  // The tilde has to be escaped before the slash. The other way round, the "~1" made from the
  // slash would be escaped again and give "a~0b~01c".
  EXPECT_EQ(vt::json::pointer_token("a~b/c"), "a~0b~1c");
  EXPECT_EQ(vt::json::pointer_token(""), "");
}

class StrictJsonFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep apart tests that run at the same time in different
    // processes.
    dir_ = fs::temp_directory_path() / ("vt-strict-json-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was cut short may have left a folder of the same name, as process ids are reused.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, std::string_view text) {
    // The stream is a temporary, so the file is flushed and closed before the path is returned.
    // Writing by length keeps NUL bytes.
    std::ofstream(dir_ / name, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    return dir_ / name;
  }
  fs::path dir_;
};

TEST_F(StrictJsonFile, ReadsAWholeFile) {
  // The one element comes after 200,000 spaces, so a reader that stopped after a first short read
  // would see an unclosed array.
  std::string big = "[" + std::string(200'000, ' ') + "\"end\"]";
  auto r = read_strict_file(write("big.json", big));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->value[0], "end");
}

TEST_F(StrictJsonFile, FileWithTrailingNulIsInvalid) {
  EXPECT_FALSE(read_strict_file(write("nul.json", "{}\0\0"sv)).ok());
}

TEST_F(StrictJsonFile, MissingFolderAndFifoAreErrorsWithoutBlocking) {
  EXPECT_FALSE(read_strict_file(dir_ / "none.json").ok());
  EXPECT_FALSE(read_strict_file(dir_).ok());
  ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
  // Nobody writes to the FIFO: a blocking reader would hang here.
  EXPECT_FALSE(read_strict_file(dir_ / "fifo.json").ok());
}

// The one reader of the shell's own files: what stands in place of a file counts as unreadable,
// without blocking, without reading a device, and without reading past the limit.
TEST_F(StrictJsonFile, SmallFileReaderRefusesWhatIsNotASmallRegularFile) {
  using vt::json::read_small_file;
  EXPECT_EQ(*read_small_file(write("ok.txt", "text")), "text");
  EXPECT_EQ(*read_small_file(write("empty.txt", "")), "");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // The device yields zeros without end, so reading it until end of file would not finish.
  fs::create_symlink("/dev/zero", dir_ / "zero");
  fs::create_directories(dir_ / "folder");
  write("big", std::string(4097, 'g'));
  struct Case {
    fs::path path;
    std::string want;
  } cases[] = {
      {dir_ / "none", "not_found: no such file"},
      {dir_ / "fifo", "not a regular file"},
      {dir_ / "zero", "not a regular file"},
      {dir_ / "folder", "a folder, not a file"},
      {dir_ / "big", "larger than 4096 bytes"},
  };
  for (const auto& c : cases) {
    auto r = read_small_file(c.path, 4096);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), c.want) << c.path;
  }
  // The limit is inclusive: exactly 4096 bytes are read, while the 4097 bytes of "big" are refused
  // above.
  EXPECT_EQ(read_small_file(write("edge", std::string(4096, 'e')), 4096)->size(), 4096u);
}

}  // namespace
