/*
 * Runs the file commands against a real temporary folder and checks both the answer and what is
 * left on disk. The fixture sets up one granted folder, one granted file and one place without a
 * grant, and the tests hand its grants to the commands as calls built by two helpers: one puts the
 * path in JSON arguments, the other in a header beside a byte body. Results are flattened to an
 * error string or a JSON value so that tables of cases can compare them directly. Later tests
 * cover lower-casing, repair of invalid UTF-8, and links that lead out of the granted places.
 */
#include "files/file_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "files/atomic_write.h"
#include "support/percent_encode.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace vt::files;
using vt::shell::Call;
using vt::shell::CommandResult;
using vt::shell::Json;
using vt::files::testing::slurp;
using vt::files::testing::spit;
using vt::files::testing::TempDir;
using vt::files::testing::temp_leftovers;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

// The whole refusal text is compared, so a change to its wording in the gate must be made here
// too.
constexpr const char* kNotAllowed =
    "not_allowed: the app can reach only files you opened or saved, or folders you chose";

// Builds the JSON form of a call, with the path under "path" in the arguments. Reading, removing,
// stat and listing take their path this way; the commands that carry a body use raw() instead.
Call named(const std::string& command, const std::string& path) {
  Call c;
  c.command = command;
  c.args = Json{{"path", path}};
  return c;
}

using vt::testing::percent_encode;

// Builds the form with a byte body. The path travels in the x-vt-path header, percent-encoded, so
// spaces, plus signs and other special characters in a file name survive the trip.
Call raw(const std::string& command, const std::string& path, const std::string& body) {
  Call c;
  c.command = command;
  c.raw = true;
  c.body = vt::to_bytes(body);
  c.headers["x-vt-path"] = percent_encode(path);
  return c;
}

// A success becomes "<ok>", so a command that should have been refused shows up as a plain
// mismatch in the comparison and error() is not asked of a successful result.
std::string result_error(const CommandResult& r) { return r.ok() ? std::string("<ok>") : r.error(); }
// Errors and byte answers become marker strings. None of the expected values in these tests is
// such a string, so a failure cannot pass for true, false, null or an object.
Json result_json(const CommandResult& r) {
  if (!r.ok()) return Json("<error: " + r.error() + ">");
  if (r->is_bytes()) return Json("<bytes>");
  return r->json();
}

// A granted folder `root/granted`, a granted file `root/single.dwg`, and an ungranted `root/other`.
class FileCommands : public ::testing::Test {
 protected:
  // With no store path the grants live in memory only. The folders and the file are made before
  // they are granted, because a grant also records where its path really leads.
  FileCommands() : grants_(std::nullopt, {}) {
    fs::create_directories(granted());
    fs::create_directories(dir_.path() / "other");
    spit(dir_.path() / "single.dwg", "single");
    grant_folder(grants_, granted());
    grant_file(grants_, p("single.dwg"));
  }
  // An empty rel gives the folder itself without a trailing slash. Joining does not resolve dots,
  // so granted("../other/x") reaches the command with its ".." still in it.
  std::string granted(const std::string& rel = "") const {
    return rel.empty() ? dir_.str("granted") : (dir_.path() / "granted" / rel).string();
  }
  std::string p(const std::string& rel) const { return dir_.str(rel); }

  TempDir dir_;
  Grants grants_;
};

}  // namespace

TEST_F(FileCommands, ReadFile) {
  // The explicit length 3 keeps the zero byte in the middle; built from a plain C string the
  // content would end after "a". The read must hand back all three bytes.
  spit(granted("a.bin"), std::string("a\0b", 3));
  fs::create_directories(granted("sub"));
  fs::create_symlink(granted("sub"), granted("link-to-sub"));
  fs::create_symlink(granted("a.bin"), granted("link-to-a"));
  // Nothing opens this pipe for writing, so an ordinary blocking open for reading would hang the
  // test instead of failing it.
  ASSERT_EQ(::mkfifo(granted("fifo").c_str(), 0600), 0);

  auto ok = vt_read_file(grants_, named("vt_read_file", granted("a.bin")));
  ASSERT_TRUE(ok.ok()) << ok.error();
  ASSERT_TRUE(ok->is_bytes());
  EXPECT_EQ(vt::to_string(ok->bytes()), std::string("a\0b", 3));
  EXPECT_EQ(vt::to_string(vt_read_file(grants_, named("vt_read_file", granted("link-to-a")))->bytes()),
            std::string("a\0b", 3));
  EXPECT_EQ(vt::to_string(vt_read_file(grants_, named("vt_read_file", p("single.dwg")))->bytes()), "single");

  // The grant is checked before the file is looked for: other/x does not exist either, yet it
  // answers not_allowed, while a missing name inside the granted folder answers not_found.
  // "single.dwgx" merely begins with a granted file's path, which is not enough. A link to a
  // folder fails just as the folder does.
  struct Case {
    std::string path;
    std::string want;
  } refusals[] = {
      {p("other/x"), kNotAllowed},
      {p("single.dwgx"), kNotAllowed},
      {granted("../other/x"), kNotAllowed},
      {granted("missing"), "not_found: No such file or directory (os error 2)"},
      {granted("sub"), "Is a directory (os error 21)"},
      {granted("link-to-sub"), "Is a directory (os error 21)"},
      {granted("fifo"), "not_a_file: that is not a regular file"},  // answered, not waited on
      {"vt-doc:/3F/plan.dwg", "unsupported: reading is not available for tablet documents"},
  };
  for (const auto& c : refusals)
    EXPECT_EQ(result_error(vt_read_file(grants_, named("vt_read_file", c.path))), c.want) << c.path;
}

// The answer is a sealed memory file that a web process maps as it is; its length is told ahead
// of the bytes; a large file is read in parts at once.
TEST_F(FileCommands, ReadFileAnswersASealedMemoryFileOfTheWholeFile) {
  // The sizes are an empty file, one of 70000 bytes, and 24 MiB plus 4099 bytes. The last is large
  // enough to be read in parts, and its odd length leaves a tail that is no multiple of a
  // 4096-byte page.
  for (std::size_t n : {std::size_t{0}, std::size_t{70000}, (std::size_t{24} << 20) + 4099}) {
    SCOPED_TRACE(n);
    std::string data(n, '\0');
    // The first factor repeats every 256 bytes, so the shifted index is mixed in to make
    // neighbouring 64 KiB blocks differ: offset 0 holds 0 and offset 65536 holds 0 ^ 1 = 1. Parts
    // put in the wrong place would therefore show, unless they lay a multiple of 16 MiB apart,
    // where the pattern starts again.
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 7) ^ (i >> 16));
    spit(granted("big.bin"), data);
    Call call = named("vt_read_file", granted("big.bin"));
    std::vector<std::uint64_t> told;  // the length, told before the bytes are read
    call.size_ahead = [&](std::uint64_t size) { told.push_back(size); };
    auto answer = vt_read_file(grants_, call);
    ASSERT_TRUE(answer.ok()) << answer.error();
    // Exactly one announcement is expected, for the empty file too: the braces make a vector with
    // the single element n, so for n = 0 it holds one 0 and is not an empty vector.
    EXPECT_EQ(told, std::vector<std::uint64_t>{n});
    // An assertion rather than an expectation, because std::get<3> on the next line throws when
    // the variant holds another alternative.
    ASSERT_EQ(answer->value.index(), 3u);
    const vt::SharedBytes& shared = std::get<3>(answer->value);
    EXPECT_EQ(vt::to_string(shared.view()), data);
    EXPECT_EQ(static_cast<unsigned>(fcntl(shared.fd(), F_GET_SEALS)) & vt::SharedBytes::kSeals, vt::SharedBytes::kSeals);
  }
}

TEST_F(FileCommands, ReadFileThatWasDeleted) {
  // No file is ever made at this path. The grant stands regardless, so the answer has to be
  // not_found and not the refusal.
  grant_file(grants_, p("gone.dwg"));
  EXPECT_THAT(result_error(vt_read_file(grants_, named("vt_read_file", p("gone.dwg")))), StartsWith("not_found: "));
}

TEST_F(FileCommands, WriteFile) {
  // Neither "new" nor "deeper" exists yet, so the write has to make both. The space and the plus
  // sign in the name check that the header is decoded exactly, with "+" staying a plus.
  auto r = vt_write_file(grants_, raw("vt_write_file", granted("new/deeper/plan dwg+1.dwg"), "payload"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->json(), Json(nullptr));
  EXPECT_EQ(slurp(granted("new/deeper/plan dwg+1.dwg")), "payload");

  // Here the grant covers the single file and not its folder, and replacing it must still work and
  // leave no temporary file beside it.
  ASSERT_TRUE(vt_write_file(grants_, raw("vt_write_file", p("single.dwg"), "replaced")).ok());
  EXPECT_EQ(slurp(p("single.dwg")), "replaced");
  EXPECT_THAT(temp_leftovers(dir_.path()), IsEmpty());

  // The JSON forms of the body are taken too.
  Call arr = raw("vt_write_file", granted("arr"), "");
  // Turns the raw call into the JSON form: the path stays in the header while the arguments become
  // an array of byte values, where 104 and 105 are "h" and "i".
  arr.raw = false;
  arr.body.clear();
  arr.args = Json::array({104, 105});
  ASSERT_TRUE(vt_write_file(grants_, arr).ok());
  EXPECT_EQ(slurp(granted("arr")), "hi");
}

TEST_F(FileCommands, WriteFileRefusals) {
  // Each of these calls is spoiled in one respect. A header that is absent and one that cannot be
  // decoded ("%zz") give the same answer, "missing path".
  Call no_header = raw("vt_write_file", granted("x"), "b");
  no_header.headers.clear();
  Call bad_header = raw("vt_write_file", granted("x"), "b");
  bad_header.headers["x-vt-path"] = "%zz";
  Call bad_body = raw("vt_write_file", granted("x"), "");
  bad_body.raw = false;
  bad_body.args = Json("text");
  Call doc_bad_body = raw("vt_write_file", "vt-doc:/3F/a", "");
  doc_bad_body.raw = false;
  doc_bad_body.args = Json(1);

  // The order of the checks is part of what is tested. A tablet document with a bad body answers
  // "expected bytes", so the body is checked before the kind of path. The granted folder with a
  // trailing slash passes the grant check and fails later, for want of a file name.
  struct Case {
    Call call;
    std::string want;
  } cases[] = {
      {no_header, "missing path"},
      {bad_header, "missing path"},
      {bad_body, "expected bytes"},
      {doc_bad_body, "expected bytes"},
      {raw("vt_write_file", "vt-doc:/3F/a", "b"), "unsupported: writing is not available for tablet documents"},
      {raw("vt_write_file", p("other/new/x"), "b"), kNotAllowed},
      {raw("vt_write_file", "relative/x", "b"), kNotAllowed},
      {raw("vt_write_file", granted("sub/../../other/x"), "b"), kNotAllowed},
      {raw("vt_write_file", granted() + "/", "b"), "no file name"},
  };
  for (const auto& c : cases) EXPECT_EQ(result_error(vt_write_file(grants_, c.call)), c.want);
  // The refused write made nothing, not even the folders on its way.
  EXPECT_FALSE(fs::exists(p("other/new")));
  // The calls with a bad header or body were aimed at this name, so an early refusal must not
  // leave an empty file behind.
  EXPECT_FALSE(fs::exists(granted("x")));
}

TEST_F(FileCommands, WriteOverAFolderFailsAndKeepsIt) {
  // The folder has content, so a write that cleared the way by removing its target would lose
  // "inner". The failure must also clean up any temporary file it had made.
  fs::create_directories(granted("folder/inner"));
  EXPECT_EQ(result_error(vt_write_file(grants_, raw("vt_write_file", granted("folder"), "x"))),
            "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(granted("folder/inner")));
  EXPECT_THAT(temp_leftovers(granted()), IsEmpty());
}

TEST_F(FileCommands, CreateFileExclusive) {
  // An existing file is an ordinary answer here, not an error: the first call gives true, the
  // second gives false and leaves the first holder's "me" in place.
  auto made = vt_create_file_exclusive(grants_, raw("vt_create_file_exclusive", granted("a.vtlock"), "me"));
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made->json(), Json(true));
  auto again = vt_create_file_exclusive(grants_, raw("vt_create_file_exclusive", granted("a.vtlock"), "you"));
  EXPECT_EQ(result_json(again), Json(false));
  EXPECT_EQ(slurp(granted("a.vtlock")), "me");

  // A granted file's lock file is reachable through the lock-file rule.
  EXPECT_EQ(result_json(vt_create_file_exclusive(grants_, raw("vt_create_file_exclusive", p("single.dwg.vtlock"), "x"))),
            Json(true));
  // Removal goes through the same lock-file rule as creation; otherwise a holder could make a lock
  // beside a granted file and not release it.
  EXPECT_EQ(result_json(vt_remove_file(grants_, named("vt_remove_file", p("single.dwg.vtlock")))), Json(true));

  // Grants the document key 3F, so the loop below tries one granted and one unknown key. Both must
  // give the same "unsupported" answer, which shows that it does not depend on the grant.
  grants_.update([](GrantList& l) {
    l.docs.push_back({"3F", "u", "n", true});
    return false;
  });
  for (const char* doc : {"vt-doc:/3F/plan.dwg", "vt-doc:/zz/plan.dwg"})
    EXPECT_EQ(result_error(vt_create_file_exclusive(grants_, raw("vt_create_file_exclusive", doc, "x"))),
              "unsupported: exclusive create is not available for tablet documents");
  // The .vtlock ending opens nothing by itself; the file it belongs to has to be granted, and
  // other/x is not.
  EXPECT_EQ(result_error(vt_create_file_exclusive(grants_, raw("vt_create_file_exclusive", p("other/x.vtlock"), "x"))),
            kNotAllowed);
  EXPECT_FALSE(fs::exists(p("other/x.vtlock")));
}

// All threads aim at one name and share the fixture's grants. The system must pick a single
// winner; a check for existence followed by a separate create could let two through. Errors go
// into neither counter, so the sums 1 and 7 also show that no call failed.
TEST_F(FileCommands, EightConcurrentExclusiveCreatesGiveOneTrue) {
  std::atomic<int> trues{0}, falses{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto r = vt_create_file_exclusive(
          grants_, raw("vt_create_file_exclusive", granted("race.vtlock"), "holder " + std::to_string(i)));
      if (r.ok() && r->json() == Json(true)) ++trues;
      if (r.ok() && r->json() == Json(false)) ++falses;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(trues.load(), 1);
  EXPECT_EQ(falses.load(), 7);
}

TEST_F(FileCommands, RemoveFile) {
  spit(granted("f"), "x");
  spit(granted("sub/content"), "keep");
  fs::create_symlink(granted("sub"), granted("link-to-sub"));
  fs::create_symlink(granted("nowhere"), granted("broken"));

  // The rows run in order and build on each other: the first removes f and gives true, the second
  // finds it gone and gives false. An empty error means the JSON answer is compared, otherwise the
  // error text. Links are removed as links, so the one that leads nowhere still gives true and the
  // one to a folder is not refused as a folder.
  struct Case {
    std::string path;
    Json answer;
    std::string error;
  } cases[] = {
      {granted("f"), true, ""},
      {granted("f"), false, ""},
      {granted("missing"), false, ""},
      {granted("link-to-sub"), true, ""},
      {granted("broken"), true, ""},
      {granted("sub"), nullptr, "not_a_file: that is a folder"},
      {p("other/f"), nullptr, kNotAllowed},
      {"vt-doc:/3F/a", nullptr, "unsupported: removing is not available for tablet documents"},
  };
  for (const auto& c : cases) {
    auto r = vt_remove_file(grants_, named("vt_remove_file", c.path));
    if (c.error.empty())
      EXPECT_EQ(result_json(r), c.answer) << c.path;
    else
      EXPECT_EQ(result_error(r), c.error) << c.path;
  }
  EXPECT_EQ(slurp(granted("sub/content")), "keep");  // the link went, not what it pointed at
  // symlink_status looks at the link itself, where a plain exists() would follow it to its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(granted("link-to-sub"))));
}

TEST_F(FileCommands, Stat) {
  spit(granted("f"), "12345");
  // Only the modification time is set; UTIME_OMIT leaves the access time alone. One second and
  // 234567800 nanoseconds are 1234.5678 ms, and the expected 1234.0 shows that the fraction is cut
  // off, since rounding would give 1235.
  timespec times[2] = {{0, UTIME_OMIT}, {1, 234567800}};
  ASSERT_EQ(::utimensat(AT_FDCWD, granted("f").c_str(), times, 0), 0);
  fs::create_directories(granted("sub"));
  fs::create_symlink(granted("f"), granted("link"));
  fs::create_symlink(granted("nowhere"), granted("broken"));
  ASSERT_EQ(::mkfifo(granted("fifo").c_str(), 0600), 0);

  auto r = vt_stat(grants_, named("vt_stat", granted("f")));
  ASSERT_TRUE(r.ok()) << r.error();
  // Comparing the dumped text pins the number's form as well: mtime is a floating-point value,
  // written "1234.0", and size is an integer.
  EXPECT_EQ(r->json().dump(), R"({"mtime":1234.0,"size":5})");
  // Stat follows a link inside the grant, so it reports the target's size and time and not those
  // of the link.
  EXPECT_EQ(result_json(vt_stat(grants_, named("vt_stat", granted("link")))), r->json());

  // Whatever is not a regular file at the end of the path gives null, the same as a missing one,
  // so callers need no error handling to ask whether a file is there.
  for (const char* rel : {"sub", "missing", "broken", "fifo"})
    EXPECT_EQ(result_json(vt_stat(grants_, named("vt_stat", granted(rel)))), Json(nullptr)) << rel;
  EXPECT_EQ(result_error(vt_stat(grants_, named("vt_stat", p("other/f")))), kNotAllowed);
  EXPECT_EQ(result_error(vt_stat(grants_, named("vt_stat", "vt-doc:/3F/a"))),
            "unsupported: file information is not available for tablet documents");
}

TEST_F(FileCommands, StatBefore1970HasNoMtime) {
  spit(granted("old"), "x");
  // This is one day before 1970, which gives a negative number of seconds.
  timespec times[2] = {{0, UTIME_OMIT}, {-86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, granted("old").c_str(), times, 0), 0);
  // Reads the time back first, since a file system may not store negative times; without that the
  // test would fail for a reason that has nothing to do with the command.
  struct stat st {};
  ASSERT_EQ(::stat(granted("old").c_str(), &st), 0);
  if (st.st_mtim.tv_sec >= 0) GTEST_SKIP() << "this file system keeps no times before 1970";
  EXPECT_EQ(result_json(vt_stat(grants_, named("vt_stat", granted("old")))), (Json{{"mtime", nullptr}, {"size", 1}}));
}

TEST_F(FileCommands, ListDir) {
  fs::create_directories(granted("list/B"));
  fs::create_directories(granted("list/a"));
  spit(granted("list/c.txt"), "");
  spit(granted("list/A.txt"), "");
  // The literal is split because a hex escape takes in as many hex digits as follow, and "b" is
  // one.
  spit(granted("list/\xc3\x89" "b"), "");  // "Éb"
  spit(granted("list/\xc3\xa9" "a"), "");  // "éa"
  spit(granted("list/z"), "");
  fs::create_symlink(granted("list/a"), granted("list/link-to-a"));
  spit(granted("list/bad\xff"), "");

  auto r = vt_list_dir(grants_, named("vt_list_dir", granted("list")));
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<std::string> names;
  // Folds both fields into one string, with "/" marking a folder, so a single comparison checks
  // names, kinds and order.
  for (const auto& e : r->json()) names.push_back(e.at("name").get<std::string>() + (e.at("dir").get<bool>() ? "/" : ""));
  // Folders come first, then the rest, each group ordered by lower-cased name. "éa" precedes "Éb"
  // because both start with é once lowered; by raw bytes É (C3 89) would come before é (C3 A9). A
  // link to a folder counts as a non-folder, and the invalid byte FF appears as the replacement
  // character.
  EXPECT_THAT(names, ::testing::ElementsAre("a/", "B/", "A.txt", "bad\xef\xbf\xbd", "c.txt", "link-to-a", "z",
                                            "\xc3\xa9" "a", "\xc3\x89" "b"));
  EXPECT_EQ(r->json()[0].dump(), R"({"dir":true,"name":"a"})");

  // A link may be the folder to list, although a link found inside a listing is not followed to
  // decide its kind.
  fs::create_symlink(granted("list"), granted("link-to-list"));
  EXPECT_EQ(result_json(vt_list_dir(grants_, named("vt_list_dir", granted("link-to-list")))).size(), names.size());
  // An empty folder gives an empty array, distinct from null and from an error.
  EXPECT_EQ(result_json(vt_list_dir(grants_, named("vt_list_dir", granted("list/a")))), Json::array());

  struct Case {
    std::string path;
    std::string want;
  } refusals[] = {
      {granted("list/c.txt"), "Not a directory (os error 20)"},
      {granted("missing"), "not_found: No such file or directory (os error 2)"},
      {p("other"), kNotAllowed},
      {"vt-doc:/3F/a", "unsupported: listing is not available for tablet documents"},
  };
  for (const auto& c : refusals)
    EXPECT_EQ(result_error(vt_list_dir(grants_, named("vt_list_dir", c.path))), c.want) << c.path;
}

// The path is first absent and then a number. Only failure is asked for, not a particular text; an
// exception escaping from the JSON access would fail the test.
TEST_F(FileCommands, AMissingPathArgumentIsAnErrorNotACrash) {
  Call c;
  c.command = "vt_read_file";
  c.args = Json::object();
  EXPECT_FALSE(vt_read_file(grants_, c).ok());
  c.args = Json{{"path", 5}};
  EXPECT_FALSE(vt_stat(grants_, c).ok());
}

TEST(UnicodeLower, FullMapping) {
  // Lowering may change the length: İ takes two bytes and its result three. Sigma depends on its
  // surroundings: it becomes ς when a letter comes before it and none follows. A full stop is
  // looked past, so in "ΑΣ.txt" the t counts as following, while the space in "ΑΣ b" ends the
  // word.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"ABC.Txt", "abc.txt"},
      {"\xc3\x84Z", "\xc3\xa4z"},                                // ÄZ
      {"\xc4\xb0", "i\xcc\x87"},                                 // İ becomes i and a combining dot
      {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x82"},  // ΣΑΣ: final sigma
      {"\xce\xa3", "\xcf\x83"},                                  // a lone Σ is not final
      {"\xce\x91\xce\xa3.txt", "\xce\xb1\xcf\x83.txt"},          // ΑΣ.txt: a letter follows the dot
      {"\xce\x91\xce\xa3 b", "\xce\xb1\xcf\x82 b"},
      {"\xd0\x96", "\xd0\xb6"},  // Ж
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.want) << c.in;
}

// Valid text passes through unchanged. A stray byte and a sequence cut off at the end, such as C3
// alone, each become one U+FFFD, whose UTF-8 form is EF BF BD.
TEST(LossyUtf8, ReplacesInvalidBytes) {
  EXPECT_EQ(lossy_utf8("ok \xc3\xa9"), "ok \xc3\xa9");
  EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(lossy_utf8("\xc3"), "\xef\xbf\xbd");
}

// A grant holds where a file really is: links inside the granted folder that lead outside are
// refused by every command, on the descriptor the command then uses; a link to another granted
// place works.
TEST_F(FileCommands, LinksLeadingOutOfTheGrantsAreRefusedByEveryCommand) {
  spit(p("other/secret.txt"), "secret");
  spit(p("elsewhere/keep.txt"), "keep");
  fs::create_directories(p("second"));
  spit(p("second/inside.txt"), "inside");
  grant_folder(grants_, p("second"));
  // Seen as text, paths below this link still begin with the granted folder, so comparing the path
  // alone would open the whole file system. The refusals below have to come from where the file
  // really is.
  fs::create_symlink("/", granted("root"));
  fs::create_symlink("/proc/self/environ", granted("env"));
  fs::create_symlink(p("other"), granted("out"));
  fs::create_symlink(p("other/secret.txt"), granted("secret-link"));
  fs::create_symlink(p("second"), granted("to-second"));

  struct Case {
    std::string what;
    CommandResult result;
  };
  // The commands run first and are checked together afterwards; the label in each entry tells
  // which one gave the wrong answer.
  std::vector<Case> refused;
  refused.push_back({"read /etc/hostname", vt_read_file(grants_, named("vt_read_file", granted("root/etc/hostname")))});
  refused.push_back({"read environ", vt_read_file(grants_, named("vt_read_file", granted("env")))});
  refused.push_back({"read via folder link", vt_read_file(grants_, named("vt_read_file", granted("out/secret.txt")))});
  refused.push_back({"read file link", vt_read_file(grants_, named("vt_read_file", granted("secret-link")))});
  refused.push_back({"write", vt_write_file(grants_, raw("vt_write_file", granted("out/new.txt"), "x"))});
  refused.push_back({"write new folders", vt_write_file(grants_, raw("vt_write_file", granted("out/a/b/new.txt"), "x"))});
  refused.push_back({"write at root", vt_write_file(grants_, raw("vt_write_file", granted("root/vt-e2e-never"), "x"))});
  refused.push_back({"create", vt_create_file_exclusive(grants_, raw("vt_create_file_exclusive", granted("out/lock"), "x"))});
  refused.push_back({"remove", vt_remove_file(grants_, named("vt_remove_file", granted("out/secret.txt")))});
  refused.push_back({"stat", vt_stat(grants_, named("vt_stat", granted("out/secret.txt")))});
  refused.push_back({"stat environ", vt_stat(grants_, named("vt_stat", granted("env")))});
  refused.push_back({"list", vt_list_dir(grants_, named("vt_list_dir", granted("out")))});
  refused.push_back({"list root", vt_list_dir(grants_, named("vt_list_dir", granted("root")))});
  for (const auto& c : refused) EXPECT_EQ(result_error(c.result), kNotAllowed) << c.what;

  // Nothing outside was read, written or removed.
  EXPECT_EQ(slurp(p("other/secret.txt")), "secret");
  // These checks look at the real destination, since an error answer alone would not show that a
  // command stopped before making something there.
  EXPECT_FALSE(fs::exists(p("other/new.txt")));
  EXPECT_FALSE(fs::exists(p("other/a")));
  EXPECT_FALSE(fs::exists(p("other/lock")));
  EXPECT_FALSE(fs::exists("/vt-e2e-never"));
  EXPECT_THAT(temp_leftovers(p("other")), IsEmpty());

  // A link to another granted place works for every command.
  EXPECT_EQ(vt::to_string(vt_read_file(grants_, named("vt_read_file", granted("to-second/inside.txt")))->bytes()),
            "inside");
  EXPECT_TRUE(vt_write_file(grants_, raw("vt_write_file", granted("to-second/deep/w.txt"), "w")).ok());
  EXPECT_EQ(slurp(p("second/deep/w.txt")), "w");
  EXPECT_EQ(result_json(vt_create_file_exclusive(grants_, raw("vt_create_file_exclusive", granted("to-second/l"), "l"))),
            Json(true));
  EXPECT_EQ(result_json(vt_stat(grants_, named("vt_stat", granted("to-second/inside.txt"))))["size"], 6);
  // The three entries are inside.txt, deep and l, so this has to run before the next line removes
  // l.
  EXPECT_EQ(result_json(vt_list_dir(grants_, named("vt_list_dir", granted("to-second")))).size(), 3u);
  EXPECT_EQ(result_json(vt_remove_file(grants_, named("vt_remove_file", granted("to-second/l")))), Json(true));
  // Removing the link itself is inside the grant and leaves what it leads to.
  EXPECT_EQ(result_json(vt_remove_file(grants_, named("vt_remove_file", granted("out")))), Json(true));
  EXPECT_EQ(slurp(p("other/secret.txt")), "secret");
}

// A link swapped between an inside and an outside file while it is read: every answer is the
// inside file or the refusal, never the outside file.
TEST_F(FileCommands, ALinkSwappedDuringReadsNeverGivesTheOutsideFile) {
  spit(granted("inside.txt"), "inside");
  spit(p("other/outside.txt"), "outside");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // Each new link is made under a second name and renamed over the first. Rename replaces in one
    // step, so once "swap" exists there is no moment without it, and a read sees one target or the
    // other. Even rounds point inside, odd rounds outside.
    const std::string link = granted("swap"), tmp = granted("swap.next");
    for (int i = 0; !stop; ++i) {
      // The error_code overloads keep a failed call from throwing; an exception leaving the thread
      // function would end the whole test program.
      std::error_code ec;
      fs::remove(tmp, ec);
      fs::create_symlink(i % 2 ? p("other/outside.txt") : granted("inside.txt"), tmp, ec);
      fs::rename(tmp, link, ec);
    }
  });
  // A not_found answer counts as refused because reads may start before the first rename has made
  // the link. The outside content, or an unexpected error, lands in "other", which must stay 0.
  int inside = 0, refused = 0, other = 0;
  for (int i = 0; i < 3000; ++i) {
    auto r = vt_read_file(grants_, named("vt_read_file", granted("swap")));
    if (r.ok() && vt::to_string(r->bytes()) == "inside") ++inside;
    else if (!r.ok() && (r.error() == kNotAllowed || r.error().starts_with("not_found: "))) ++refused;
    else ++other;
  }
  // The flag has to be set before the join, as the swapper loops until it sees it.
  stop = true;
  swapper.join();
  EXPECT_EQ(other, 0);
  EXPECT_GT(refused, 0);
}

TEST(GrantedPlaces, AGrantThroughALinkAlsoGrantsWhereItLeads) {
  TempDir dir;
  fs::create_directories(dir.path() / "real");
  fs::create_symlink(dir.path() / "real", dir.path() / "via");
  Grants grants(std::nullopt, {});
  grant_folder(grants, dir.str("via"));
  grant_file(grants, dir.str("via") + "/new.dwg");  // not made yet: where its folder really is
  auto list = grants.snapshot();
  // Both spellings are stored, the one that was granted first and then the place it leads to.
  // Commands check the real location, so with the link's path alone the read at the end would be
  // refused.
  EXPECT_EQ(list.dirs, (std::vector<std::string>{dir.str("via"), dir.str("real")}));
  EXPECT_EQ(list.files, (std::vector<std::string>{dir.str("via") + "/new.dwg", dir.str("real") + "/new.dwg"}));
  spit(dir.path() / "real" / "a.txt", "a");
  EXPECT_EQ(vt::to_string(vt_read_file(grants, named("vt_read_file", dir.str("via") + "/a.txt"))->bytes()), "a");
}
