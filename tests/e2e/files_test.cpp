// The file methods end to end: a page of a fixture site, the real program, a seeded grants.json
// and the disk the test looks at afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "page_report_util.h"

using namespace vt::e2e;
using nlohmann::json;

namespace {

const std::string kNotAllowedText = "not_allowed: the app can reach only files you opened or saved, or folders you chose";

// Answers are compared as whole objects, so a missing or extra key fails a check just as a wrong
// value does.
json ok(json value) { return {{"ok", true}, {"value", std::move(value)}}; }

// The code and the message are compared separately: for the code "error" the expected messages
// below carry no prefix, while "not_found", "not_a_file" and "not_allowed" also stand at the head
// of their message.
json failed(const std::string& code, const std::string& message, const std::string& name = "Error") {
  return {{"ok", false}, {"isError", true}, {"name", name}, {"code", code}, {"message", message}};
}

// The code is null rather than left out, because JSON equality tells a null member from an absent
// one.
const json kTypeError = {{"ok", false},
                         {"isError", true},
                         {"name", "TypeError"},
                         {"code", nullptr},
                         {"message", "writeFile needs bytes (Uint8Array)"}};

// The fixed seed gives the same bytes on every run, so a failure can be repeated. The low byte of
// each 64-bit draw is kept.
std::string random_bytes(std::size_t n) {
  std::mt19937_64 gen(42);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// Whole milliseconds since the epoch, cut off and not rounded: 12 s and 345678901 ns give 12000 +
// 345 = 12345. A file that cannot be examined gives -1.
double mtime_ms(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<double>(st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000);
}

// Looks at names at every depth, folders included. The hyphen matters: "drawing.dwg.vtlock"
// contains ".vt" but not ".vt-", so lock files do not count as leftovers.
bool any_temporary_left(const fs::path& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().find(".vt-") != std::string::npos) return true;
  return false;
}

class FilesEndToEnd : public testing::Test {
 protected:
  // Everything the program and the page read must be on disk before run_page starts the program:
  // the site, the grants, paths.json and the files to be listed.
  void SetUp() override {
    site_ = copy_fixture("files", home_.dir() / "site");
    fs::path work = home_.dir() / "work";
    granted_ = work / "granted";
    outside_ = work / "granted-other";  // shares the granted folder's name as a prefix
    single_ = work / "single" / "plan.dwg";

    fs::path listing = granted_ / "listing";
    for (const char* d : {"beta", "Alpha", "_under"}) fs::create_directories(listing / d);
    // The names tell sort orders apart: they mix cases, use one name as the start of another, and
    // include bytes on both sides of the letters. Each file holds its own name as its text.
    for (const char* f : {"c.txt", "A.txt", "b.TXT", "Z.txt", "a", "ab", "ab.txt", "~tilde", "\xc3\x89.txt"})
      write_file(listing / f, f);
    fs::create_directory_symlink(listing / "beta", listing / "link-to-dir");
    // Nothing here writes to the FIFO, so a plain blocking open for reading would wait forever. A
    // failed assertion in SetUp also keeps the test body from running.
    ASSERT_EQ(mkfifo((listing / "pipe").c_str(), 0600), 0);
    // 3145745 bytes: the odd 17 keeps the size from being a multiple of any usual block size, so
    // the last block is a partial one.
    seeded_ = random_bytes(3 * 1024 * 1024 + 17);
    write_file(granted_ / "seeded.bin", seeded_);

    write_file(outside_ / "secret.txt", "secret");
    write_file(single_, "plan");
    write_file(single_.parent_path() / "other.dwg", "other");

    // Exactly as the shell writes its store: compact, keys in their declared order.
    nlohmann::ordered_json grants;
    // Only the file is granted, not its folder, so other.dwg beside it has to be refused.
    grants["files"] = {single_.string()};
    grants["dirs"] = {granted_.string()};
    write_file(home_.config_dir() / "grants.json", grants.dump());

    install_report_file_script(site_ / "app");
    report_ = granted_ / "report.json";
    // The directories get fresh names on each run, so the page learns its paths from this file.
    json paths = {{"report", report_.string()},
                  {"granted", granted_.string()},
                  {"singleFile", single_.string()},
                  {"singleSibling", (single_.parent_path() / "other.dwg").string()},
                  {"outsideFile", (outside_ / "secret.txt").string()},
                  {"outsideRelative", "granted-other/secret.txt"},
                  {"outsideFolder", outside_.string()},
                  {"outsideWrite", (outside_ / "leak.txt").string()}};
    write_file(site_ / "app" / "paths.json", paths.dump());
  }

  // Stops the program before returning, so the test looks at a disk the program no longer changes.
  // Without a report it records a failure, with both logs, and returns an object holding
  // "exception", which the test's first assertion turns into an early end.
  json run_page() {
    Process shell({VT_BINARY}, home_.env(display_, site_ / "app"), home_.dir(), home_.dir() / "out.txt",
                  home_.dir() / "err.txt");
    auto r = wait_for_report_file(display_, report_, 150s);
    shell.stop();
    if (!r) ADD_FAILURE() << slurp(home_.startup_log()) << slurp(home_.dir() / "err.txt");
    return r.value_or(json{{"exception", "no report"}});
  }

  // Members are destroyed in reverse order, so the home directory goes while the X server still
  // runs. The shell is local to run_page and is gone before either.
  Display display_;
  ShellHome home_;
  fs::path site_, granted_, outside_, single_, report_;
  std::string seeded_;
};

TEST_F(FilesEndToEnd, APageWritesReadsCreatesStatsListsAndRemovesInsideItsGrantsOnly) {
  // One run of the program serves all the checks. As r is not const, indexing it by a missing key
  // yields null, so an absent answer fails its comparison.
  json r = run_page();
  SCOPED_TRACE(r.dump(2));
  ASSERT_FALSE(r.contains("exception"));

  // 64 MiB written and read back: the page's hash of both equals the system's hash of the file.
  const fs::path big = granted_ / "big.bin";
  // JSON cannot carry undefined, so the report spells it as a string, distinct from the null that
  // statMissing expects.
  EXPECT_EQ(r["writeBig"], ok("(undefined)"));
  EXPECT_EQ(r["backIsUint8Array"], true);
  EXPECT_EQ(r["backLength"], 64 * 1024 * 1024);
  // Fatal, because the file_size call below throws when the file is missing.
  ASSERT_TRUE(fs::exists(big));
  EXPECT_EQ(fs::file_size(big), 64u * 1024 * 1024);
  std::string disk_hash = sha256_file(big);
  // A SHA-256 digest is 64 hex digits. Checking the length keeps two empty strings from passing as
  // equal hashes.
  EXPECT_EQ(disk_hash.size(), 64u);
  EXPECT_EQ(r["bigHash"], disk_hash);
  EXPECT_EQ(r["backHash"], disk_hash);
  EXPECT_EQ(r["seededHash"], sha256_file(granted_ / "seeded.bin"));
  EXPECT_EQ(r["statBig"], ok({{"size", 64 * 1024 * 1024}, {"mtime", mtime_ms(big)}}));

  // SetUp creates neither "new" nor "sub", so both folders come from the run itself.
  EXPECT_EQ(slurp(granted_ / "new" / "sub" / "note.txt"), "nested");

  // Byte forms: each view writes exactly the bytes it covers; anything else writes nothing.
  const json& forms = r["forms"];
  struct Form {
    const char* key;
    const char* file;
    std::string bytes;
  };
  // Read against the eight bytes 0x0a to 0x11 of the arrayBuffer case: dataView covers three bytes
  // from offset 2, int16 two elements (four bytes) from offset 4, and subarray the two from offset
  // 6. The literals become strings up to their first zero byte, so none may contain one.
  for (const Form& f : {Form{"dataView", "form-dataview.bin", "\x0c\x0d\x0e"},
                        Form{"int16", "form-int16.bin", "\x0e\x0f\x10\x11"},
                        Form{"arrayBuffer", "form-arraybuffer.bin", "\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11"},
                        Form{"subarray", "form-subarray.bin", "\x10\x11"},
                        Form{"empty", "form-empty.bin", ""}}) {
    SCOPED_TRACE(f.key);
    EXPECT_EQ(forms[f.key], ok("(undefined)"));
    // Checked apart from the content, so that a missing file cannot pass for the empty form.
    ASSERT_TRUE(fs::exists(granted_ / f.file));
    EXPECT_EQ(slurp(granted_ / f.file), f.bytes);
  }
  EXPECT_EQ(forms["text"], kTypeError);
  EXPECT_EQ(forms["plainArray"], kTypeError);
  EXPECT_FALSE(fs::exists(granted_ / "form-text.bin"));
  EXPECT_FALSE(fs::exists(granted_ / "form-array.bin"));

  EXPECT_EQ(r["exclusive"], json::array({ok(true), ok(false)}));
  // The second attempt answered false, and the first one's text shows that it left the file alone.
  EXPECT_EQ(slurp(granted_ / "drawing.dwg.vtlock"), "first holder");

  EXPECT_EQ(r["statFolder"], ok(nullptr));
  EXPECT_EQ(r["statMissing"], ok(nullptr));

  // Folders first, then by the lower-case bytes of the name; links and FIFOs are not folders.
  json want = json::array();
  // '_' (0x5f) comes before 'a' (0x61), so "_under" leads. "a" precedes "A.txt" as its prefix, and
  // "A.txt" precedes "ab" because '.' (0x2e) is below 'b'. '~' (0x7e) follows 'z', and the bytes
  // from 0xc3 up come last.
  for (auto [name, dir] : std::initializer_list<std::pair<const char*, bool>>{
           {"_under", true}, {"Alpha", true}, {"beta", true}, {"a", false}, {"A.txt", false}, {"ab", false},
           {"ab.txt", false}, {"b.TXT", false}, {"c.txt", false}, {"link-to-dir", false}, {"pipe", false},
           {"Z.txt", false}, {"~tilde", false}, {"\xc3\x89.txt", false}})
    want.push_back({{"name", name}, {"dir", dir}});
  // Array equality includes the order, so this checks the sorting as well as the entries.
  EXPECT_EQ(r["list"], ok(want));

  EXPECT_EQ(r["listFile"], failed("error", "Not a directory (os error 20)"));
  EXPECT_EQ(r["readMissing"], failed("not_found", "not_found: No such file or directory (os error 2)"));
  EXPECT_EQ(r["readFolder"], failed("error", "Is a directory (os error 21)"));
  EXPECT_EQ(r["readFifo"], failed("not_a_file", "not_a_file: that is not a regular file"));

  EXPECT_EQ(r["writeDoomed"], ok("(undefined)"));
  EXPECT_EQ(r["statDoomed"]["value"]["size"], 11);
  // Removing the same file again answers false, not an error.
  EXPECT_EQ(r["remove"], json::array({ok(true), ok(false)}));
  EXPECT_EQ(r["statRemoved"], ok(nullptr));
  EXPECT_FALSE(fs::exists(granted_ / "doomed.bin"));
  EXPECT_EQ(r["removeFolder"], failed("not_a_file", "not_a_file: that is a folder"));
  EXPECT_TRUE(fs::is_directory(granted_ / "listing"));
  EXPECT_TRUE(fs::is_directory(granted_ / "listing" / "beta"));

  // A single granted file reaches its own lock file, not its neighbours.
  EXPECT_EQ(r["single"]["read"], ok("plan"));
  EXPECT_EQ(r["single"]["lock"], ok(true));
  EXPECT_EQ(slurp(single_.string() + ".vtlock"), "mine");
  EXPECT_EQ(r["single"]["sibling"], failed("not_allowed", kNotAllowedText));

  for (const auto& [what, seen] : r["outside"].items()) EXPECT_EQ(seen, failed("not_allowed", kNotAllowedText)) << what;
  // The loop above passes on an empty object, so the count proves that all eight attempts were
  // made.
  EXPECT_EQ(r["outside"].size(), 8u);
  EXPECT_EQ(slurp(outside_ / "secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(outside_ / "leak.txt"));

  EXPECT_FALSE(any_temporary_left(granted_));
}

}  // namespace
