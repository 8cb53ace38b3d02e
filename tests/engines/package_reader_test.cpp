/*
 * Feeds ZIP archives built in memory, and archives made by zip and Python, to read_package and
 * compares the entries or the exact error text. The helpers build records with add, put them back
 * to back with concat, and let outcome flatten a read into one string, so that a table row can
 * expect either a listing or an error. Two tables call entry_name_ok and clean_file_name directly,
 * since a name is judged by one rule and tidied by another. Tests that need an outside program
 * skip themselves where it is not installed.
 */
#include "engines/package_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engines/zip_builder.h"
#include "support/scratch_dir.h"

namespace vt::engines {
namespace {

namespace fs = std::filesystem;
using namespace vt::engines::testing;
using vt::testing::ScratchDir;

// Callers get the whole text, a code before the colon and a sentence after it, so the tests
// compare both. Several faults share a code: "damaged" and "bad_name" differ only in the sentence.
constexpr const char* kNotPackage = "not_package: that is not a package";
constexpr const char* kTooBig = "too_big: the package is too big";
constexpr const char* kCompressed = "compressed_entry: the package has a compressed file";
constexpr const char* kCutShort = "damaged: the package is cut short";
constexpr const char* kDamaged = "damaged: a file in the package is damaged";
constexpr const char* kNotText = "bad_name: a file name is not text";
constexpr const char* kRefused = "bad_name: a file name in the package is not allowed";
constexpr const char* kTwice = "bad_name: a file name is there twice";

// Built from pointer and length, so zero bytes inside an entry survive into the comparison.
std::string text_of(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// "name=bytes;..." of a read, or its error.
std::string outcome(const Zip& z) {
  // A package that reads well but holds no entries gives "", which is how a table row expects
  // success with nothing in it. Entries are listed in the order read_package returns them.
  auto got = read_package(z);
  if (!got) return got.error();
  std::string out;
  for (const auto& e : *got) out += e.name + "=" + text_of(e.bytes) + ";";
  return out;
}

// Joins bare records with no central directory behind them, so a test decides exactly which bytes
// follow an entry.
Zip concat(std::initializer_list<Zip> parts) {
  Zip out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Zip one(const Entry& e) {
  Zip z;
  add(z, e);
  return z;
}

// The table covers where the walk over the local headers starts, stops and fails. One bad record
// fails the whole read: the deflated entry comes after a good one, yet only the error is answered.
TEST(PackageReader, ShapesOfAPackage) {
  Zip end_only;
  central(end_only, {});
  // 30 bytes is the fixed part of a local header. At that length, starting with PK is enough to
  // count as a package, and the walk then finds no local header and returns no entries. One byte
  // less is not a package.
  Zip pk_padding = {'P', 'K'};
  pk_padding.resize(30, 0);
  Zip short_pk = pk_padding;
  short_pk.resize(29);
  Zip not_pk(40, 'x');
  Zip whole = archive({{.name = "a.txt", .data = "alpha"}, {.name = "dir/b.bin", .data = std::string("\0\1\2", 3)},
                       {.name = "empty", .data = ""}});
  // The record is 30 bytes of header, 1 of name and 10 of data, 41 in all. Dropping one leaves 9
  // of the 10 data bytes the header promises.
  Zip cut_in_data = one({.name = "a", .data = "0123456789"});
  cut_in_data.resize(cut_in_data.size() - 1);
  // 30 + 6 bytes cut to 33, which leaves three of the six letters of the name.
  Zip cut_in_name = one({.name = "abcdef", .data = ""});
  cut_in_name.resize(33);
  // 30 + 1 + 8 bytes cut to 35, which leaves four of the eight extra bytes.
  Zip cut_in_extra = one({.name = "a", .data = "", .extra = std::string(8, 'e')});
  cut_in_extra.resize(35);
  // Fewer than 30 bytes after an entry: the walk ends there, whatever they are.
  Zip tail = concat({one({.name = "a", .data = "x"}), Zip(29, 'P')});

  struct Case {
    const char* what;
    Zip zip;
    std::string want;
  };
  // The archive with a zero byte in its data needs the explicit length 33 (12 + 14 + 7 for its
  // three entries), or the expected text would end at that byte. The two 1 GiB rows fix the limit
  // as inclusive: 1 << 30 gets past the size check and fails only because its data is not there,
  // while one more byte is too big.
  const Case cases[] = {
      {"only an end record (22 bytes)", end_only, kNotPackage},
      {"29 bytes", short_pk, kNotPackage},
      {"not PK", not_pk, kNotPackage},
      {"PK and no local header", pk_padding, ""},
      {"a whole archive stops at its central directory", whole, std::string("a.txt=alpha;dir/b.bin=\0\1\2;empty=;", 33)},
      {"ends inside data", cut_in_data, kCutShort},
      {"ends inside a name", cut_in_name, kCutShort},
      {"ends inside an extra field", cut_in_extra, kCutShort},
      {"ends inside a following header", tail, "a=x;"},
      {"extra fields are skipped", one({.name = "a", .data = "x", .extra = "\x01\x00\x04\x00zzzz"}), "a=x;"},
      {"a file of 0 bytes needs a CRC of 0", one({.name = "e", .data = "", .crc = 0}), "e=;"},
      {"a file of 0 bytes with another CRC", concat({one({.name = "e", .data = "", .crc = 1}), Zip(30, 0)}), kDamaged},
      {"a wrong CRC", one({.name = "a", .data = "alpha", .crc = crc_of("alphb")}), kDamaged},
      {"a deflated entry after good ones",
       concat({one({.name = "a", .data = "x"}), one({.name = "b", .data = "y", .method = 8})}), kCompressed},
      {"an entry over 1 GiB", one({.name = "a", .data = "", .size = (1u << 30) + 1}), kTooBig},
      {"an entry of exactly 1 GiB that is not there", one({.name = "a", .data = "", .size = 1u << 30}), kCutShort},
      {"two of one name", concat({one({.name = "a/b", .data = "1"}), one({.name = "a/b", .data = "2"})}), kTwice},
      {"names differing in case", concat({one({.name = "A", .data = "1"}), one({.name = "a", .data = "2"})}),
       "A=1;a=2;"},
      {"a name that is not UTF-8", one({.name = "a\xff", .data = ""}), kNotText},
      {"an empty name", one({.name = "", .data = "x"}), kRefused},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.zip), c.want) << c.what;
}

TEST(PackageReader, EntriesAreViewsIntoThePackage) {
  Zip z = archive({{.name = "a", .data = "first"}, {.name = "b", .data = "second"}});
  auto got = read_package(z);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 2u);
  // Pointers within z show that the bytes were not copied out. It follows that the package must
  // outlive the entries read from it.
  for (const auto& e : *got) {
    EXPECT_GE(e.bytes.data(), z.data());
    EXPECT_LE(e.bytes.data() + e.bytes.size(), z.data() + z.size());
  }
}

// Each record carries several faults at once, and the answer shows which check comes first. The
// order is compression, size limit, data present, name is text, name is allowed, CRC, and last the
// repeated name, which needs the earlier records.
TEST(PackageReader, TheFirstFaultOfARecordIsTheOneAnswered) {
  struct Case {
    const char* what;
    Entry entry;
    std::string want;
  };
  // 0x7FFFFFFF is above the 1 GiB limit and also far more than the record holds, so the first two
  // rows would be cut short if the earlier checks did not answer. In the fourth row the name is
  // both absolute and not UTF-8.
  const Case cases[] = {
      {"compressed before too big", {.name = "/x", .data = "", .method = 8, .size = 0x7FFFFFFF}, kCompressed},
      {"too big before cut short", {.name = "/x", .data = "", .size = 0x7FFFFFFF}, kTooBig},
      {"cut short before the name", {.name = "\xff", .data = "", .size = 100}, kCutShort},
      {"a name not text before a name refused", {.name = "/\xff", .data = "x", .crc = 7}, kNotText},
      {"a name refused before the CRC", {.name = "/x", .data = "x", .crc = 7}, kRefused},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(one(c.entry)), c.want) << c.what;
  // A damaged file before a repeated name.
  EXPECT_EQ(outcome(concat({one({.name = "a", .data = "1"}), one({.name = "a", .data = "2", .crc = 9})})), kDamaged);
}

TEST(PackageReader, EntryCountLimit) {
  Zip z;
  // The names all differ, so no repeated name can fail the read before the count does.
  for (int i = 0; i < 4096; ++i) add(z, {.name = "f" + std::to_string(i), .data = ""});
  // The padding goes on a copy because z must still end right after its last record when one more
  // is added below.
  Zip padded = z;
  padded.resize(padded.size() + 29, 0);  // not a header: too short to be one
  auto got = read_package(padded);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->size(), 4096u);
  add(z, {.name = "one-more", .data = ""});
  EXPECT_EQ(outcome(z), kTooBig);
}

TEST(PackageReader, EntryNames) {
  // Names are judged part by part between slashes: an empty part, "." and ".." are refused
  // wherever they stand, while "..." is an ordinary name. 260 letters pass and 261 do not. The
  // name with a zero byte is given its length, or it would shrink to the valid name "a".
  const std::pair<std::string, bool> cases[] = {
      {"a", true},
      {"sub dir/file name.txt", true},
      {"\xc3\xa9t\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.png", true},
      {std::string(260, 'n'), true},
      {std::string(261, 'n'), false},
      {"", false},
      {"a\\b", false},
      {"c:x", false},
      {"/abs", false},
      {"a/../b", false},
      {"..", false},
      {"./a", false},
      {"a/.", false},
      {"a/", false},
      {"a//b", false},
      {"a\tb", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {"a\xc2\x85", false},   // U+0085, a C1 control
      {"a\xc2\xa0", true},    // U+00A0 is past them
      {"...", true},
      {"a\xff", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(entry_name_ok(name), ok) << name;
  // Inside a package every refused name answers the same.
  for (const auto& [name, ok] : cases) {
    // Left out are the accepted names, the empty one, which has its own row in ShapesOfAPackage,
    // and "a\xff", which is answered as not text before the name rules are asked.
    if (ok || name.empty() || name == "a\xff") continue;
    EXPECT_EQ(outcome(one({.name = name, .data = ""})), kRefused) << name;
  }
}

// Flag 8 says that a descriptor after the data holds the CRC and sizes. The rows show that the
// header must hold the true values anyway: the descriptor may be absent or take several layouts,
// but one that is there must agree with the header.
TEST(PackageReader, SizesAfterTheDataMustBeRepeatedInADescriptor) {
  const std::string data = "payload";
  const std::uint32_t crc = crc_of(data);
  auto streamed = [&](bool header_sizes) {
    Entry e{.name = "a", .data = data, .flags = 8};
    // A CRC of 0 and a size of 0 are right for an empty file, so this header does not contradict
    // itself. Only the payload bytes lying behind it show that something is wrong.
    if (!header_sizes) {
      e.crc = 0;
      e.size = 0;
    }
    return e;
  };
  // Reading "b" after "a" proves that the walk skipped exactly the descriptor's length, which
  // differs between its layouts.
  Zip next = one({.name = "b", .data = "2"});
  struct Case {
    const char* what;
    Zip zip;
    std::string want;
  };
  // Puts whatever `after` appends between the entry and the next record.
  auto with = [&](Entry e, auto&& after) {
    Zip z = one(e);
    after(z);
    return concat({z, next});
  };
  const Case cases[] = {
      {"descriptor with its signature", with(streamed(true), [&](Zip& z) { descriptor(z, crc, data.size()); }),
       "a=payload;b=2;"},
      {"descriptor without it", with(streamed(true), [&](Zip& z) { descriptor(z, crc, data.size(), false); }),
       "a=payload;b=2;"},
      {"descriptor with 64-bit sizes",
       with(streamed(true), [&](Zip& z) { descriptor(z, crc, data.size(), true, true); }), "a=payload;b=2;"},
      {"no descriptor, the next record at once", with(streamed(true), [](Zip&) {}), "a=payload;b=2;"},
      {"no descriptor at the end", one(streamed(true)), "a=payload;"},
      {"the central directory follows", archive({streamed(true)}), "a=payload;"},
      {"a descriptor that repeats another CRC",
       with(streamed(true), [&](Zip& z) { descriptor(z, crc ^ 1, data.size()); }), kDamaged},
      {"a descriptor that repeats another size",
       with(streamed(true), [&](Zip& z) { descriptor(z, crc, data.size() + 1); }), kDamaged},
      {"sizes only in the descriptor (a streamed archive)",
       with(streamed(false), [&](Zip& z) { descriptor(z, crc, data.size()); }), kDamaged},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.zip), c.want) << c.what;
}

// Unwanted characters go first, then spaces and dots at the front and spaces at the end, then the
// cut to 60 characters. If nothing is left, the name becomes "scene". So 30 slashes before 100
// letters use up none of the 60, and the space that followed a dropped emoji goes too. A dot at
// the end stays.
TEST(PackageReader, CleanFileNames) {
  // The literal with \xff is split in two because the "b" after it would otherwise be read as
  // another hex digit.
  const std::pair<std::string, std::string> cases[] = {
      {"Plate 1", "Plate 1"},
      {"\xc3\x89t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xd0\x9c\xd0\xb8\xd1\x80", "\xc3\x89t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xd0\x9c\xd0\xb8\xd1\x80"},
      {"a/b\\c:d", "abcd"},
      {"...", "scene"},
      {"", "scene"},
      {"  ..  word", "word"},
      {"  .. word. ", "word."},
      {". ..", "scene"},          // one pass of trim, dots, trim would leave ".."
      {". . .hidden", "hidden"},
      {"a\tb\nc", "abc"},
      {"x*?<>|\"'y", "xy"},
      {"\xf0\x9f\x98\x80 smile", "smile"},
      {"bad\xff" "byte", "badbyte"},
      {"under_score-dash.ext", "under_score-dash.ext"},
      {std::string(100, 'n'), std::string(60, 'n')},
      {std::string(30, '/') + std::string(100, 'k'), std::string(60, 'k')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clean_file_name(in), want) << in;
  // Sixty letters of a non-Latin script are sixty characters, not sixty bytes.
  std::string greek;
  // Each letter takes two bytes, so the 60 kept are 120 bytes. A limit counted in bytes would keep
  // only 30 letters.
  for (int i = 0; i < 100; ++i) greek += "\xce\xb1";
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "\xce\xb1";
  EXPECT_EQ(clean_file_name(greek), sixty);
}

// Archives written by other programs.
class OtherArchivers : public ::testing::Test {
 protected:
  // `command -v` exits with 0 only if the shell finds the program.
  static bool have(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
  }
  // The command runs inside the scratch folder and may use relative names, while `out` is opened
  // by this process and needs the full path. A failed command is recorded but does not stop the
  // test. If it left no file, the result is an empty Zip.
  Zip run_and_read(const std::string& command, const fs::path& out) {
    std::string full = "cd '" + dir_.path().string() + "' && " + command;
    EXPECT_EQ(std::system(full.c_str()), 0) << full;
    std::ifstream in(out, std::ios::binary);
    return Zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Makes a short text, a file of 70005 bytes that ends in zeros, and an empty one. The folders
  // come first because opening a stream does not create them.
  void files() {
    fs::create_directories(dir_.path() / "in/sub");
    std::ofstream(dir_.path() / "in/a.txt") << "hello";
    std::ofstream(dir_.path() / "in/sub/b.bin", std::ios::binary) << std::string(70000, '\x5a') << std::string(5, '\0');
    std::ofstream(dir_.path() / "in/empty");
  }
  ScratchDir dir_;
};

TEST_F(OtherArchivers, PythonZipfileArchivesReadInFull) {
  if (!have("python3")) GTEST_SKIP() << "python3 is missing";
  // The output is an ordinary file, so zipfile can go back and fill in the header of the entry
  // written through z.open. That is why even this entry reads in full here.
  auto z = run_and_read(
      "python3 -c \"import zipfile,sys\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:\n"
      "  z.writestr('a.txt', b'hello')\n"
      "  z.writestr('sub/b.bin', b'Z' * 70000 + bytes(5))\n"
      "  z.writestr('empty', b'')\n"
      "  with z.open('streamed.txt', 'w') as f: f.write(b'written in parts')\n\" py.zip",
      dir_.path() / "py.zip");
  auto got = read_package(z);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].name, "a.txt");
  EXPECT_EQ(text_of((*got)[1].bytes), std::string(70000, 'Z') + std::string(5, '\0'));
  EXPECT_EQ((*got)[2].bytes.size(), 0u);
  EXPECT_EQ(text_of((*got)[3].bytes), "written in parts");
}

TEST_F(OtherArchivers, InfoZipStoredArchivesReadInFull) {
  if (!have("zip")) GTEST_SKIP() << "zip is missing";
  files();
  // -D: no entries for the folders themselves, whose names end in "/".
  auto z = run_and_read("cd in && zip -q -0 -r -D ../iz.zip a.txt sub empty", dir_.path() / "iz.zip");
  auto got = read_package(z);
  ASSERT_TRUE(got) << got.error();
  // The folder "sub" would be a fourth entry, and its name with the slash at the end would be
  // refused.
  ASSERT_EQ(got->size(), 3u);
  // Entries come in the order the command names them, with the folder's content in the folder's
  // place.
  EXPECT_EQ((*got)[0].name, "a.txt");
  EXPECT_EQ(text_of((*got)[0].bytes), "hello");
  EXPECT_EQ((*got)[1].name, "sub/b.bin");
  EXPECT_EQ((*got)[1].bytes.size(), 70005u);
  EXPECT_EQ((*got)[2].name, "empty");
}

// The `| cat` matters: a direct redirect would give the archiver a file it can seek in, and it
// could then go back and complete the headers.
TEST_F(OtherArchivers, ArchivesWrittenIntoAPipeAreDamaged) {
  if (!have("zip") || !have("python3")) GTEST_SKIP() << "zip or python3 is missing";
  files();
  // Info-ZIP into a pipe: the CRC-32 only in a descriptor behind the data.
  auto piped = run_and_read("cd in && zip -q -0 - a.txt sub/b.bin | cat > ../piped.zip", dir_.path() / "piped.zip");
  // Unlike the descriptor rows that pass above, the header here lacks the true CRC, and the reader
  // does not take it from the descriptor instead.
  EXPECT_EQ(outcome(piped), kDamaged);
  // Python's zipfile into a pipe: no sizes in the headers at all.
  auto streamed = run_and_read(
      "python3 -c \"import zipfile,sys\n"
      "with zipfile.ZipFile(sys.stdout.buffer, 'w', zipfile.ZIP_STORED) as z:\n"
      "  z.writestr('a.txt', b'hello')\n\" | cat > streamed.zip",
      dir_.path() / "streamed.zip");
  // The same case as "sizes only in the descriptor" above, this time from a real archiver.
  EXPECT_EQ(outcome(streamed), kDamaged);
}

}  // namespace
}  // namespace vt::engines
