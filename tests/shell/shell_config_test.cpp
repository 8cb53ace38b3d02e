/*
 * Tests the reading of shell.json into a ShellConfig, from text with parse_shell_config and from
 * disk with read_shell_config, which is given the site folder and looks beside it. The text may be
 * an object or an array that fills the fields by position. Reading is all or nothing: one wrong
 * type, repeated known key or syntax error gives the defaults for everything. Unknown keys are
 * skipped, and a missing or unreadable file also ends in the defaults.
 */
#include "shell/shell_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "shell/shell_flags.h"

namespace fs = std::filesystem;
using vt::shell::parse_shell_config;
using vt::shell::read_shell_config;
using vt::shell::ShellConfig;
using vt::shell::UpdateConfig;


namespace {

// Compares field by field. A field added to UpdateConfig or ShellConfig must be added in these two
// functions as well, or the tests for defaults will not notice it.
bool same(const UpdateConfig& a, const UpdateConfig& b) {
  return a.endpoint == b.endpoint && a.pubkey == b.pubkey && a.auto_update == b.auto_update &&
         a.edition == b.edition && a.test == b.test;
}
// Whether both have an update block is compared first, so the last part looks into the blocks just
// when both exist.
bool same(const ShellConfig& a, const ShellConfig& b) {
  return a.app == b.app && a.name == b.name && a.version == b.version && a.headers == b.headers &&
         a.suite == b.suite && a.account == b.account && a.store == b.store && a.portable == b.portable &&
         a.updates.has_value() == b.updates.has_value() && (!a.updates || same(*a.updates, *b.updates));
}
bool is_default(const ShellConfig& c) { return same(c, ShellConfig{}); }

constexpr const char* kFull = R"({
  "app": "brevan", "name": "Veltrane Brevan", "version": "4.2",
  "headers": {"X-B": "2", "X-A": "1"},
  "suite": true, "account": false, "store": true, "portable": true,
  "updates": {"endpoint": "https://u.example/feed", "pubkey": "K", "auto": false, "edition": "pro", "test": true}
})";

TEST(ShellConfigRead, FullObjectFillsEveryField) {
  ShellConfig c = parse_shell_config(kFull);
  EXPECT_EQ(c.app, "brevan");
  EXPECT_EQ(c.name, "Veltrane Brevan");
  EXPECT_EQ(c.version, "4.2");
  ASSERT_EQ(c.headers.size(), 2u);
  // The text gives X-B first; the map orders by name, so X-A leads.
  EXPECT_EQ(c.headers.begin()->first, "X-A");  // ascending byte order
  EXPECT_EQ(c.headers.at("X-B"), "2");
  EXPECT_TRUE(c.suite);
  // account has three states: true, false and not given. Sign-in is off here because the file says
  // false outright.
  EXPECT_EQ(c.account, false);
  EXPECT_FALSE(c.sign_in_on());
  EXPECT_TRUE(c.store);
  EXPECT_TRUE(c.portable);
  ASSERT_TRUE(c.updates);
  EXPECT_TRUE(same(*c.updates, UpdateConfig{"https://u.example/feed", "K", false, "pro", true}));
}

// The positions are app, name, version, headers, suite, account, store, portable and updates. The
// update block can be an array too, in the order endpoint, pubkey, auto, edition, test.
TEST(ShellConfigRead, ArrayFormTakesValuesByPosition) {
  ShellConfig c = parse_shell_config(R"(["a","n","v",{"H":"1"},true,false,true,false,["e","k",false,"ed",true]])");
  EXPECT_EQ(c.app, "a");
  EXPECT_EQ(c.name, "n");
  EXPECT_EQ(c.version, "v");
  EXPECT_EQ(c.headers.at("H"), "1");
  EXPECT_TRUE(c.suite);
  EXPECT_EQ(c.account, false);
  EXPECT_TRUE(c.store);
  ASSERT_TRUE(c.updates);
  EXPECT_TRUE(same(*c.updates, UpdateConfig{"e", "k", false, "ed", true}));

  // Missing trailing elements take their defaults.
  ShellConfig shortc = parse_shell_config(R"(["a","n"])");
  EXPECT_EQ(shortc.app, "a");
  EXPECT_EQ(shortc.name, "n");
  EXPECT_FALSE(shortc.suite);
  EXPECT_FALSE(shortc.updates);
  // To reach the ninth position the eight before it must be filled with values of the right type;
  // null is accepted for account. The one-element block then keeps auto_update at its default,
  // true.
  ShellConfig short_updates = parse_shell_config(R"(["","","",{},false,null,false,false,["e"]])");
  ASSERT_TRUE(short_updates.updates);
  EXPECT_TRUE(same(*short_updates.updates, UpdateConfig{"e", "", true, "", false}));
  EXPECT_TRUE(is_default(parse_shell_config("[]")));
}

// For updates, null means no block, while {} means a block in which every field has its default.
// For account, null equals leaving it out, and sign-in stays on.
TEST(ShellConfigRead, NullAndEmptyBlocks) {
  EXPECT_EQ(parse_shell_config(R"({"account":null})").account, std::nullopt);
  EXPECT_TRUE(parse_shell_config(R"({"account":null})").sign_in_on());
  EXPECT_EQ(parse_shell_config(R"({"account":true})").account, true);
  EXPECT_FALSE(parse_shell_config(R"({"account":false})").sign_in_on());

  EXPECT_FALSE(parse_shell_config(R"({"updates":null,"app":"x"})").updates);
  EXPECT_EQ(parse_shell_config(R"({"updates":null,"app":"x"})").app, "x");
  ShellConfig empty_block = parse_shell_config(R"({"updates":{}})");
  ASSERT_TRUE(empty_block.updates);
  EXPECT_TRUE(same(*empty_block.updates, UpdateConfig{}));
  EXPECT_TRUE(empty_block.updates->auto_update);
  EXPECT_FALSE(empty_block.updates->test);
}

// A "suite" inside an unknown value is not taken for the real one, even though its type would be
// wrong there. Repeated names within skipped values do no harm either.
TEST(ShellConfigRead, SkipsUnknownKeysWhateverTheyHold) {
  ShellConfig c = parse_shell_config(
      R"({"extra":[{"suite":"no","x":[1,{"y":null}]}],"suite":true,"more":{"a":1,"a":2},"updates":{"later":[{}],"test":true}})");
  EXPECT_TRUE(c.suite);
  ASSERT_TRUE(c.updates);
  EXPECT_TRUE(c.updates->test);
  // An unknown key given twice is still only skipped.
  EXPECT_TRUE(parse_shell_config(R"({"x":1,"x":"two","store":true})").store);
}

// Header names are data, so a repeat is allowed and the last value wins, unlike a repeated key of
// the config itself, which makes the text invalid.
TEST(ShellConfigRead, HeadersRepeatedNameKeepsTheLaterValue) {
  ShellConfig c = parse_shell_config(R"({"headers":{"X-Frame":"a","Y":"b","X-Frame":"c"}})");
  EXPECT_EQ(c.headers, (std::map<std::string, std::string>{{"X-Frame", "c"}, {"Y", "b"}}));
  // Values are kept as given, whatever they say.
  EXPECT_EQ(parse_shell_config(R"({"headers":{"bad name":"\u0001"}})").headers.at("bad name"), "\x01");
}

TEST(ShellConfigRead, DepthLimitCountsFromTheTopEvenInUnknownKeys) {
  // For 128 levels this builds 127 nested arrays inside the top object, which is accepted. 129 is
  // one too many, and then "suite" falls back as well, although it stands before the deep value.
  auto with_unknown = [](int levels) {
    // The top object is one level; the unknown value adds the rest.
    std::string v = std::string(static_cast<std::size_t>(levels - 1), '[') + std::string(static_cast<std::size_t>(levels - 1), ']');
    return R"({"suite":true,"deep":)" + v + "}";
  };
  EXPECT_TRUE(parse_shell_config(with_unknown(128)).suite);
  EXPECT_TRUE(is_default(parse_shell_config(with_unknown(129))));
}

struct InvalidCase {
  const char* what;
  std::string text;
};

class ShellConfigInvalid : public ::testing::TestWithParam<InvalidCase> {};

// Each of these is not a valid file: everything takes its default, including the keys that
// were fine, so the edition is never half read.
TEST_P(ShellConfigInvalid, GivesAllDefaults) {
  ShellConfig c = parse_shell_config(GetParam().text);
  EXPECT_TRUE(is_default(c)) << GetParam().what;
  // The script made for the page is compared too, so a rejected file must lead to the same flags
  // as no file.
  EXPECT_EQ(vt::shell::shell_flags_script(c), vt::shell::shell_flags_script(ShellConfig{})) << GetParam().what;
}

// Rows that carry a good "suite":true next to the error would differ from the defaults if any part
// were kept. Rows with a bad value at the end of an array test the same for the form by position.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShellConfigInvalid,
    ::testing::Values(
        InvalidCase{"byte-order mark", "\xEF\xBB\xBF{\"suite\":true}"},
        InvalidCase{"suite twice, same value", R"({"suite":true,"name":"n","suite":true})"},
        InvalidCase{"updates twice", R"({"suite":true,"updates":{},"updates":null})"},
        InvalidCase{"update key twice", R"({"suite":true,"updates":{"test":true,"test":true}})"},
        InvalidCase{"update key twice in array form", R"(["","","",{},true,null,false,false,{"auto":true,"auto":false}])"},
        InvalidCase{"string for a bool", R"({"suite":"true"})"},
        InvalidCase{"number for a bool", R"({"suite":true,"store":1})"},
        InvalidCase{"number for text", R"({"suite":true,"name":5})"},
        InvalidCase{"null for text", R"({"suite":true,"app":null})"},
        InvalidCase{"null for a bool", R"({"suite":true,"portable":null})"},
        InvalidCase{"null for headers", R"({"suite":true,"headers":null})"},
        InvalidCase{"array for headers", R"({"suite":true,"headers":["X"]})"},
        InvalidCase{"header value not a string", R"({"suite":true,"headers":{"X":1}})"},
        InvalidCase{"string for account", R"({"suite":true,"account":"false"})"},
        InvalidCase{"string for updates", R"({"suite":true,"updates":"https://x"})"},
        InvalidCase{"wrong type in updates", R"({"suite":true,"updates":{"auto":"yes"}})"},
        InvalidCase{"null in updates", R"({"suite":true,"updates":{"endpoint":null}})"},
        InvalidCase{"too many elements", R"(["","","",{},true,null,false,false,null,"tenth"])"},
        InvalidCase{"too many update elements", R"(["","","",{},true,null,false,false,["","",true,"",false,1]])"},
        InvalidCase{"wrong type by position", R"(["",1])"},
        InvalidCase{"trailing text", "{\"suite\":true} x"},
        InvalidCase{"trailing comma", R"({"suite":true,})"},
        InvalidCase{"not an object", R"("suite")"},
        InvalidCase{"number", "1"},
        InvalidCase{"null", "null"},
        InvalidCase{"empty", ""},
        InvalidCase{"invalid UTF-8 in a value", "{\"suite\":true,\"name\":\"\xFF\"}"},
        InvalidCase{"invalid UTF-8 in an unknown key", "{\"suite\":true,\"\xFF\":1}"}));

class ShellConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vt-shell-config-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "site");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writes the bytes unchanged and makes no folders, so the parent must exist already.
  void write(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  fs::path dir_;
};

TEST_F(ShellConfigFile, ReadsTheFileBesideTheSiteFolder) {
  write(dir_ / "shell.json", R"({"name":"Beside"})");
  write(dir_ / "site" / "shell.json", R"({"name":"Inside"})");
  EXPECT_EQ(read_shell_config(dir_ / "site").name, "Beside");
  // With a trailing slash, parent_path gives the site folder itself, and simple use of it would
  // find the "Inside" file.
  EXPECT_EQ(read_shell_config(dir_ / "site" / "").name, "Beside");
}

// A site root without a parent folder reads no file, not even one in the working folder.
TEST_F(ShellConfigFile, ARootWithoutAParentReadsNothing) {
  write(dir_ / "site" / "shell.json", R"({"name":"Working folder"})");
  auto before = fs::current_path();
  fs::current_path(dir_ / "site");
  // "app" has an empty parent, so joining the file name to it would give plain "shell.json", which
  // exists in the current folder. The results are stored and the working folder is put back before
  // checking, since it belongs to the whole process and TearDown deletes the folder it points to.
  bool relative_default = is_default(read_shell_config("app"));
  bool root_default = is_default(read_shell_config("/"));
  fs::current_path(before);
  EXPECT_TRUE(relative_default);
  EXPECT_TRUE(root_default);
}

TEST_F(ShellConfigFile, MissingOrUnreadableGivesDefaults) {
  EXPECT_TRUE(is_default(read_shell_config(dir_ / "site")));
  // The path now exists but cannot be read as a file, which must end like a missing one.
  fs::create_directories(dir_ / "shell.json");  // a folder in the file's place
  EXPECT_TRUE(is_default(read_shell_config(dir_ / "site")));
}

}  // namespace
