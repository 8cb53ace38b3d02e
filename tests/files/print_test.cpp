/*
 * Checks printing from the incoming call down to the printing system. The small parsers for names,
 * job headers, PNG headers and folder names are tested directly. The command tests then send calls
 * through vt_print and vt_printers_list with a FakePrinting backend, which records orders and
 * looks into the job's folder while the order is being handled. The last tests drive the real CUPS
 * layer against loopback sockets that refuse, stay silent or hang up.
 */
#include "files/print.h"
#include "common/unicode_alnum.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include "common/unique_fd.h"
#include "platform/cups.h"
#include "support/percent_encode.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace vt::files;
using vt::Bytes;
using vt::platform::cups::Destination;
using vt::platform::cups::PrintOrder;
using vt::shell::Call;
using vt::shell::Json;
using vt::files::testing::slurp;
using vt::files::testing::spit;
using vt::files::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

// These are complete error texts and the tests compare them exactly, so a change of wording in the
// command has to be made here too.
constexpr const char* kMissingJob = "invalid: missing job";
constexpr const char* kExpectedBytes = "invalid: expected bytes";
constexpr const char* kSizeRefused = "invalid: nothing to print, or too big";
constexpr const char* kNotPng = "invalid: this system prints a PNG";
constexpr const char* kNoPrinter = "no_printer: that printer is not on this computer's list";
constexpr const char* kBadCopies = "invalid: copies must be 1 to 99";
constexpr const char* kBadPaper = "invalid: the paper name has characters a printer name does not";

using vt::testing::percent_encode;

// A PNG header of the given size (signature and IHDR; nothing here decodes the rest).
Bytes png(std::uint32_t width = 4, std::uint32_t height = 3, std::size_t tail = 20) {
  // The 8 signature bytes are followed by the chunk length 13 and the type IHDR, so the width
  // starts at offset 16 and the height at offset 20.
  Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  // PNG stores numbers with the most significant byte first: a width of 640 is written as 00 00 02
  // 80.
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
  // These five bytes complete the 13 bytes of IHDR data, so the header ends after 29 bytes. The
  // filler that follows stands where a checksum and further chunks would be.
  b.insert(b.end(), {8, 2, 0, 0, 0});
  b.insert(b.end(), tail, 0x5A);
  return b;
}

// The header value goes in exactly as given, so a test can send broken escapes. With nullopt the
// header is absent, which is a different case from an empty one.
Call print_call(std::optional<std::string> raw_header, Bytes body) {
  Call c;
  c.command = "vt_print";
  c.raw = true;
  c.body = std::move(body);
  if (raw_header) c.headers["x-vt-print"] = *raw_header;
  return c;
}

// Builds a well-formed header from the job, so that a refusal comes from the job's values or from
// the body.
Call job_call(const Json& job, Bytes body = png()) { return print_call(percent_encode(job.dump()), std::move(body)); }

// A printing system that records what it was asked, and what the job's folder held meanwhile.
class FakePrinting {
 public:
  // The folder is not created here. The command has to make it, and a test can check that nothing
  // appeared.
  explicit FakePrinting(fs::path temp_root) : temp_root_(std::move(temp_root)) {}

  // Tests may replace this list before a call. The second printer has a slash in its name and
  // lists no papers.
  std::vector<Destination> printers = {
      {"Plotter", true, {"iso_a4_210x297mm", "na_letter_8.5x11in"}},
      {"Draft/draft", false, {}},
  };
  // When set, the matching callback fails with this text. Both are read at the time of the call,
  // so they also affect a backend made earlier.
  std::optional<std::string> list_error, print_error;
  // Left empty unless a test needs predictable folder names.
  std::function<std::uint64_t()> clock;

  int list_calls = 0;
  std::vector<PrintOrder> orders;
  // What was on disk during the print call. It has to be copied then, because the folder is gone
  // by the time vt_print returns.
  struct Seen {
    bool file_there = false;
    std::string content;
    unsigned folder_mode = 0;
  };
  std::vector<Seen> seen;

  // The callbacks hold a pointer to this fake, so it must outlive the backend. The clock and the
  // folder are copied when the backend is made, so a clock set later does not reach it.
  PrintBackend backend() {
    PrintBackend b;
    b.list = [this]() -> vt::Result<std::vector<Destination>> {
      // Counted before the error is looked at, so a failing list still counts as a call.
      ++list_calls;
      if (list_error) return vt::err(*list_error);
      return printers;
    };
    b.print = [this](const PrintOrder& order) -> vt::Status {
      // Recorded before anything can fail, so an empty orders list proves that the print callback
      // was never reached.
      orders.push_back(order);
      Seen s;
      s.file_there = fs::is_regular_file(order.file);
      s.content = slurp(order.file);
      struct stat st {};
      // The mask drops the file type but keeps the setuid, setgid and sticky bits, so comparing
      // with 0700 rules those out as well. If stat fails the mode stays 0 and the comparison
      // fails.
      if (::stat(order.file.parent_path().c_str(), &st) == 0) s.folder_mode = st.st_mode & 07777;
      seen.push_back(s);
      // The error is returned after the recording, so a test of a failed print can still see that
      // the file was there.
      if (print_error) return vt::err(*print_error);
      return {};
    };
    b.temp_root = temp_root_;
    b.clock_ns = clock;
    return b;
  }

 private:
  fs::path temp_root_;
};

// A folder that does not exist gives an empty list, so the same check covers a folder that was
// never made and one that was cleaned up.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// A success becomes the text "(ok)", so an unexpected one shows up as a readable mismatch and
// error() is not called on a result without an error.
std::string print_error_of(const vt::shell::CommandResult& r) { return r.ok() ? std::string("(ok)") : r.error(); }

}  // namespace

// The limit counts code points, not bytes, and an empty name is refused. Bytes that are not valid
// UTF-8 fail the whole name.
TEST(PrintNames, LettersDigitsOfAnyScriptAndAFewSignsPassWithinTheLimit) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool ok;
  };
  const std::string a60(60, 'a');
  std::string e_acute_60;
  // Each round adds one two-byte letter, giving 60 characters in 120 bytes. A byte count would
  // refuse this at a limit of 60.
  for (int i = 0; i < 60; ++i) e_acute_60 += "\xc3\xa9";
  const Case cases[] = {
      {"A4", 60, true},
      {"iso_a4_210x297mm", 60, true},
      {"na_number-10_4.125x9.5in", 60, true},
      {"Letter (8.5 x 11) / US+", 60, true},
      {"420 \xc3\x97 594", 60, true},            // multiplication sign
      {"\xce\xa9mega \xd9\xa3", 60, true},         // Greek letter, Arabic-Indic digit three
      {"m\xc2\xb2 \xe2\x85\xab", 60, true},        // superscript two (No), roman numeral twelve (Nl)
      {"\xe0\xa4\x95\xe0\xa4\xbf", 60, true},      // Devanagari ka with vowel sign i (Alphabetic, Mc)
      {a60, 60, true},
      {a60 + "a", 60, false},
      {e_acute_60, 60, true},                      // characters, not bytes
      {e_acute_60 + "\xc3\xa9", 60, false},
      {std::string(80, 'T'), 80, true},
      {std::string(81, 'T'), 80, false},
      {"", 60, false},
      {"A4:", 60, false},
      {"Envelope #10", 60, false},
      {"tab\there", 60, false},
      {"e\xcc\x81", 60, false},                    // a combining accent is no letter
      {"\xf0\x9f\x96\xa8", 60, false},             // printer emoji
      {"\xff", 60, false},                         // not UTF-8
      {"\xc0\xaf", 60, false},                     // overlong "/"
  };
  for (const Case& c : cases) EXPECT_EQ(print_name_ok(c.text, c.limit), c.ok) << c.text << " / " << c.limit;
}

// Probes both ends of the code point range, a letter outside the basic plane, and numbers that are
// not decimal digits.
TEST(PrintNames, AlphanumericTableEdges) {
  EXPECT_TRUE(vt::text::unicode_alnum(U'0'));
  EXPECT_TRUE(vt::text::unicode_alnum(U'z'));
  EXPECT_FALSE(vt::text::unicode_alnum(U'/'));
  EXPECT_FALSE(vt::text::unicode_alnum(U'\u00D7'));  // allowed by name, not as a letter
  EXPECT_TRUE(vt::text::unicode_alnum(U'\u00BD'));   // vulgar fraction one half (No)
  EXPECT_TRUE(vt::text::unicode_alnum(U'\u3007'));   // ideographic number zero (Nl)
  EXPECT_TRUE(vt::text::unicode_alnum(U'\U00020000'));
  EXPECT_FALSE(vt::text::unicode_alnum(U'\U0010FFFF'));
  EXPECT_FALSE(vt::text::unicode_alnum(U'\0'));
}

// One bad value under a known key refuses the whole header; there is no partly filled job.
TEST(PrintJobs, TheHeaderReadsAsAJobOrNotAtAll) {
  // The unknown key "extra" holds nested values and still does no harm.
  auto job = parse_print_job(
      R"({"printer":"Plotter","copies":3,"paper":"A4","landscape":true,"title":"Plan","extra":{"x":[1,2]}})");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->printer, "Plotter");
  EXPECT_EQ(job->copies, 3u);
  EXPECT_EQ(job->paper, "A4");
  EXPECT_TRUE(job->landscape);
  EXPECT_EQ(job->title, "Plan");

  // An empty object is a valid job at this stage. Its missing printer is refused later, when
  // vt_print looks it up in the printer list.
  auto defaults = parse_print_job("{}");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->printer, "");
  EXPECT_EQ(defaults->copies, 1u);
  EXPECT_FALSE(defaults->landscape);

  // This is 2^32 - 1, the largest value 32 bits can hold, and one more is refused below. The
  // parser checks just the type and the fit; the range 1 to 99 is checked by vt_print.
  auto biggest = parse_print_job(R"({"copies":4294967295})");
  ASSERT_TRUE(biggest);
  EXPECT_EQ(biggest->copies, 4294967295u);
  EXPECT_TRUE(parse_print_job(R"({"other":1,"other":2})"));  // unknown keys, even twice, are skipped

  // Copies must be written as a plain integer: 1.0 and 1e2 are refused although their values are
  // whole. A repeated key is refused when it is a known one, and nothing may follow the closing
  // brace.
  for (const char* bad : {
           R"({"copies":-1})",
           R"({"copies":1.5})",
           R"({"copies":1.0})",
           R"({"copies":1e2})",
           R"({"copies":4294967296})",
           R"({"copies":"2"})",
           R"({"copies":null})",
           R"({"printer":7})",
           R"({"paper":["A4"]})",
           R"({"title":null})",
           R"({"landscape":"true"})",
           R"({"landscape":1})",
           R"({"copies":1,"copies":2})",
           R"({"printer":"a","printer":"a"})",
           R"({} {})",
           R"({}x)",
           R"([])",
           R"(null)",
           R"("job")",
           "",
           "{",
       })
    EXPECT_FALSE(parse_print_job(bad)) << bad;
}

// Two texts are possible: a header that is broken or has impossible sizes is not a PNG, while a
// sound header with too many pixels is refused for its size.
TEST(PrintImages, OnlyAPngWhoseHeaderSizesAreSaneGetsThrough) {
  EXPECT_TRUE(check_png(png()).ok());
  // 16384 times 16384 is 268435456 pixels, or 2^28.
  EXPECT_TRUE(check_png(png(16384, 16384)).ok());  // exactly the pixel bound

  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0};
  Bytes four = {0x89, 'P', 'N', 'G'};
  Bytes no_ihdr = png();
  // Overwrites the chunk type at offsets 12 to 15, so the file starts with IDAT behind an intact
  // signature.
  no_ihdr[12] = 'I', no_ihdr[13] = 'D', no_ihdr[14] = 'A', no_ihdr[15] = 'T';
  Bytes bad_signature_tail = png();
  // The last of the eight signature bytes, so a check of the first four alone would miss it.
  bad_signature_tail[7] = 0x00;
  Bytes short_header = png();
  // One byte short of the 29 that the signature and the IHDR data take up.
  short_header.resize(28);
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
  };
  // 0x80000000 is 2^31, one past the largest size PNG allows. The last row claims 10000000000
  // pixels in a body of 49 bytes, so the bound has to be applied to the claimed size and not to
  // the length of the body.
  const Case cases[] = {
      {"three bytes", {0x89, 'P', 'N'}, kNotPng},
      {"jpeg", jpeg, kNotPng},
      {"signature only", four, kNotPng},
      {"first chunk not IHDR", no_ihdr, kNotPng},
      {"broken signature", bad_signature_tail, kNotPng},
      {"cut inside the header", short_header, kNotPng},
      {"zero width", png(0, 10), kNotPng},
      {"height past 2^31-1", png(10, 0x80000000u), kNotPng},
      {"one pixel past the bound", png(16384, 16385), kSizeRefused},
      {"decompression bomb", png(100000, 100000), kSizeRefused},
  };
  for (const Case& c : cases) {
    auto r = check_png(c.bytes);
    // Stops the test on a success, since the next line needs a result that carries an error.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

// Each byte becomes two hex digits starting from the low end, so 0x...CDEF begins with "efcd".
// Zeros are kept, which makes the number 16 digits long for any clock value.
TEST(PrintFolders, NamesCarryTheClockLeastSignificantByteFirst) {
  EXPECT_EQ(job_folder_name(0x0123456789ABCDEFull), "veltrane-print-efcdab8967452301");
  EXPECT_EQ(job_folder_name(0), "veltrane-print-0000000000000000");
  EXPECT_EQ(job_folder_name(~0ull), "veltrane-print-ffffffffffffffff");
}

// The members are built in the order they are declared, and each uses the one before it: the fake
// needs tmp_, and tmp_ needs dir_. Moving them around would read members that are not built yet.
class PrintCommand : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path tmp_ = dir_.path() / "tmp";
  FakePrinting fake_{tmp_};
};

// The checks run in this order: job header, kind of body, body size, PNG header, printer, copies,
// paper. The printer list is fetched after the first four, so a malformed call costs no query to
// the printing system.
TEST_F(PrintCommand, RefusalsAnswerTheirTextsInOrderAndNeverReachThePrinter) {
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F'};
  // The job header is good here, so the refusal can come from nothing but the body being JSON
  // arguments instead of raw bytes.
  Call json_body = job_call({{"printer", "Plotter"}});
  json_body.raw = false;
  json_body.args = Json{{"b64", 12}};
  // "%7B" decodes to a lone "{", which is no complete JSON. The body is empty as well, and the
  // expected answer shows which fault is reported.
  Call empty_with_bad_header = print_call("%7B", {});
  struct Case {
    const char* name;
    Call call;
    const char* error;
    int list_calls;  // whether the check came after the printer list
  };
  // Rows with two faults fix the order of the checks. An unknown printer with 0 copies answers
  // with the printer's text, and 100 copies with a bad paper name answers with the text for
  // copies.
  const Case cases[] = {
      {"no header", print_call(std::nullopt, png()), kMissingJob, 0},
      {"raw non-ASCII byte", print_call("{\"title\":\"\xe9\"}", png()), kMissingJob, 0},
      {"control byte", print_call("%7B%7D\x01", png()), kMissingJob, 0},
      {"undecodable escape", print_call("%7B%zz", png()), kMissingJob, 0},
      {"escape of half a letter", print_call("%7B%22title%22%3A%22%C3%22%7D", png()), kMissingJob, 0},
      {"not JSON", print_call(percent_encode("{printer}"), png()), kMissingJob, 0},
      {"copies -1", job_call({{"printer", "Plotter"}, {"copies", -1}}), kMissingJob, 0},
      {"copies 1.5", job_call({{"printer", "Plotter"}, {"copies", 1.5}}), kMissingJob, 0},
      {"header before body", empty_with_bad_header, kMissingJob, 0},
      {"body not bytes", json_body, kExpectedBytes, 0},
      {"empty body", job_call({{"printer", "Plotter"}}, {}), kSizeRefused, 0},
      {"three bytes", job_call({{"printer", "Plotter"}}, {0x89, 'P', 'N'}), kNotPng, 0},
      {"jpeg", job_call({{"printer", "Plotter"}}, jpeg), kNotPng, 0},
      {"unknown printer before copies", job_call({{"printer", "Nowhere"}, {"copies", 0}}), kNoPrinter, 1},
      {"printer differs in case", job_call({{"printer", "plotter"}}), kNoPrinter, 1},
      {"no printer named", job_call(Json::object()), kNoPrinter, 1},
      {"copies 0", job_call({{"printer", "Plotter"}, {"copies", 0}}), kBadCopies, 1},
      {"copies 100 before paper", job_call({{"printer", "Plotter"}, {"copies", 100}, {"paper", "A4:"}}), kBadCopies, 1},
      {"paper with a colon", job_call({{"printer", "Plotter"}, {"paper", "A4:"}}), kBadPaper, 1},
      {"paper of 61 characters", job_call({{"printer", "Plotter"}, {"paper", std::string(61, 'p')}}), kBadPaper, 1},
  };
  for (const Case& c : cases) {
    // The fake is shared by the rows, so the counter starts again for each. The orders are not
    // cleared, which lets one check after the loop cover all rows.
    fake_.list_calls = 0;
    auto r = vt_print(fake_.backend(), c.call);
    EXPECT_EQ(print_error_of(r), c.error) << c.name;
    EXPECT_EQ(fake_.list_calls, c.list_calls) << c.name;
  }
  EXPECT_THAT(fake_.orders, IsEmpty());
  // No refusal may leave a job folder behind, nor make one early and forget it.
  EXPECT_THAT(leftovers(tmp_), IsEmpty());
}

TEST_F(PrintCommand, ABodyPastTheSizeBoundIsRefusedBeforeItsHeaderIsLookedAt) {
  // The header is a valid 4 by 3 one and takes 29 bytes, with kMaxPrintBytes of filler behind it.
  // The length alone is what gets this body refused.
  Bytes big = png(4, 3, kMaxPrintBytes);  // one header's worth past the bound
  auto r = vt_print(fake_.backend(), job_call({{"printer", "Plotter"}}, std::move(big)));
  EXPECT_EQ(print_error_of(r), kSizeRefused);
  EXPECT_EQ(fake_.list_calls, 0);
}

// Follows one job with every field set: the order must carry the fields unchanged, and the image
// must be complete on disk while the printer is being asked.
TEST_F(PrintCommand, AJobTravelsThroughAPrivateFolderThatIsGoneAfterwards) {
  const Bytes image = png(640, 480, 1000);
  auto r = vt_print(fake_.backend(), job_call({{"printer", "Draft/draft"},
                                               {"copies", 7},
                                               {"paper", "ISO_A4_210x297mm"},
                                               {"landscape", true},
                                               {"title", "Site plan 7 (rev. 2)"}},
                                              image));
  ASSERT_TRUE(r.ok()) << r.error();
  // The answer is JSON text, so the quotes are part of it.
  EXPECT_EQ(r->json_text(), "\"sent\"");

  ASSERT_EQ(fake_.orders.size(), 1u);
  const PrintOrder& o = fake_.orders[0];
  EXPECT_EQ(o.destination, "Draft/draft");
  EXPECT_EQ(o.copies, 7u);
  EXPECT_EQ(o.media, "ISO_A4_210x297mm");  // matched against the printer's media by the system layer
  EXPECT_TRUE(o.landscape);
  EXPECT_EQ(o.title, "Site plan 7 (rev. 2)");
  EXPECT_EQ(o.file.filename(), "plot.png");
  // The job folder lies directly below the temporary root, with the image directly inside it.
  EXPECT_EQ(o.file.parent_path().parent_path(), tmp_);
  std::string folder = o.file.parent_path().filename().string();
  EXPECT_THAT(folder, ::testing::MatchesRegex("veltrane-print-[0-9a-f]{16}"));

  ASSERT_EQ(fake_.seen.size(), 1u);
  EXPECT_TRUE(fake_.seen[0].file_there);
  EXPECT_EQ(fake_.seen[0].content, vt::to_string(image));
  // Only the owner may enter the folder, so other users of the computer cannot read the plan while
  // it waits there.
  EXPECT_EQ(fake_.seen[0].folder_mode, 0700u);
  EXPECT_THAT(leftovers(tmp_), IsEmpty());
}

// An unusable title does not stop a job, unlike an unusable paper name: it is replaced by a
// default title.
TEST_F(PrintCommand, AMissingCopiesPrintsOneAndABadTitleFallsBackToTheDefault) {
  struct Case {
    Json title;
    std::string printed;
  };
  // A colon is not among the allowed signs. 80 characters are still printed as given and 81 are
  // not; the last row has umlauts and a multiplication sign and stays as it is.
  const Case cases[] = {
      {"", "Veltrane plot"},
      {"Plan: level 2", "Veltrane plot"},
      {std::string(81, 't'), "Veltrane plot"},
      {std::string(80, 't'), std::string(80, 't')},
      {"Gr\xc3\xbcndung \xc3\x97 2", "Gr\xc3\xbcndung \xc3\x97 2"},
  };
  for (const Case& c : cases) {
    auto r = vt_print(fake_.backend(), job_call({{"printer", "Plotter"}, {"title", c.title}}));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_FALSE(fake_.orders.empty());
    // The orders pile up over the rows, so the newest one is at the back.
    EXPECT_EQ(fake_.orders.back().title, c.printed);
    EXPECT_EQ(fake_.orders.back().copies, 1u);
    EXPECT_FALSE(fake_.orders.back().landscape);
    EXPECT_EQ(fake_.orders.back().media, "");
  }
  // A paper that passes the check is handed on even when the printer lists no such paper.
  ASSERT_TRUE(vt_print(fake_.backend(), job_call({{"printer", "Plotter"}, {"paper", "B0"}})).ok());
  // The name "B0" is not among the two papers the Plotter lists.
  EXPECT_EQ(fake_.orders.back().media, "B0");
}

// The first part fails inside the print call, when the folder already holds the image. The second
// fails while listing, before there is anything to print.
TEST_F(PrintCommand, FailuresAfterTheFolderWasMadeStillRemoveIt) {
  fake_.print_error = "print_failed: the printer did not take the image: Gone";
  auto r = vt_print(fake_.backend(), job_call({{"printer", "Plotter"}}));
  EXPECT_EQ(print_error_of(r), "print_failed: the printer did not take the image: Gone");
  ASSERT_EQ(fake_.seen.size(), 1u);
  EXPECT_TRUE(fake_.seen[0].file_there);
  EXPECT_THAT(leftovers(tmp_), IsEmpty());

  // The print error is still set, but the list is asked first, so its text is the one that comes
  // back.
  fake_.list_error = "print_failed: the printing system cannot be reached: Connection refused";
  EXPECT_EQ(print_error_of(vt_print(fake_.backend(), job_call({{"printer", "Plotter"}}))),
            "print_failed: the printing system cannot be reached: Connection refused");
  // Still the single entry from the first part, so the second call did not get as far as printing.
  EXPECT_EQ(fake_.seen.size(), 1u);
}

TEST_F(PrintCommand, ATemporaryFolderThatCannotBeMadeIsAPrintFailure) {
  // A plain file takes the place of the folder, so no job folder can be made below it. The rest of
  // the message depends on the system, so the test compares the beginning.
  spit(tmp_, "a file where the folder should be");
  auto r = vt_print(fake_.backend(), job_call({{"printer", "Plotter"}}));
  EXPECT_THAT(print_error_of(r), StartsWith("print_failed: "));
  EXPECT_THAT(fake_.orders, IsEmpty());
}

// A name that exists already is passed over for the next number, whatever it is: 42 is a folder
// and 43 a link, so the job ends up in 44.
TEST_F(PrintCommand, MissingParentsAreMadeAndATakenNameIsNeverReused) {
  fs::path deep = dir_.path() / "a" / "b";
  // A fake of its own, because the root is fixed when the fake is built.
  FakePrinting fake(deep);
  // The clock stands still, so a new name cannot come from asking it again; the command has to
  // count on from 42.
  fake.clock = [] { return std::uint64_t{42}; };
  // Someone else's folder (or link) under the name the clock gives first.
  fs::create_directories(deep / job_folder_name(42));
  spit(deep / job_folder_name(42) / "plot.png", "theirs");
  // The link leads to a real folder. Taking it as the job's own would put the image in a place
  // that someone else chose.
  fs::create_symlink(dir_.path(), deep / job_folder_name(43));

  ASSERT_TRUE(vt_print(fake.backend(), job_call({{"printer", "Plotter"}})).ok());
  ASSERT_EQ(fake.orders.size(), 1u);
  // The cleanup must remove folder 44 and nothing else. The folder and the link that were there
  // before have to survive, contents included.
  EXPECT_EQ(fake.orders[0].file.parent_path().filename(), job_folder_name(44));
  EXPECT_EQ(slurp(deep / job_folder_name(42) / "plot.png"), "theirs");
  EXPECT_TRUE(fs::is_symlink(deep / job_folder_name(43)));
  EXPECT_FALSE(fs::exists(deep / job_folder_name(44)));
}

// The whole JSON text is compared, so the order of the keys counts too. The printers stay in the
// order the system gave, with "Zeta" ahead of "alpha".
TEST_F(PrintCommand, TheListKeepsItsKeyOrderAndOnlyPaperNamesThatPass) {
  // Of the five papers, two pass: "A4" and the one with 60 characters. The others have a "#", a
  // quote or one character too many. A printer without papers stays in the list with an empty
  // array.
  fake_.printers = {
      {"Zeta", false, {"A4", "Envelope #10", std::string(61, 'p'), std::string(60, 'q'), "8.5 x 11 \""}},
      {"alpha", true, {}},
  };
  auto r = vt_printers_list(fake_.backend());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->json_text(), R"({"accepts":"png","printers":[{"name":"Zeta","default":false,"papers":["A4",")" +
                                std::string(60, 'q') +
                                R"("]},{"name":"alpha","default":true,"papers":[]}]})");

  // Having no printers is a normal answer, not an error.
  fake_.printers.clear();
  r = vt_printers_list(fake_.backend());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->json_text(), R"({"accepts":"png","printers":[]})");

  fake_.list_error = "print_failed: the printer list could not be read: Forbidden";
  EXPECT_EQ(print_error_of(vt_printers_list(fake_.backend())), "print_failed: the printer list could not be read: Forbidden");
}

// The real printing-system layer against servers that are not there or never answer.
namespace {

// A TCP socket on the loopback address that plays a broken print server. Holding it keeps the port
// taken for the length of a test.
struct LoopbackListener {
  vt::UniqueFd fd;
  int port = 0;
  explicit LoopbackListener(bool listen_too) {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays 0, which makes the kernel pick a free one, so tests running side by side do
    // not collide. getsockname then reads back which port it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // With listening on, the kernel completes connections by itself, so a client sees a server
    // even though nothing here accepts.
    if (listen_too) ::listen(fd.get(), 8);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

}  // namespace

TEST(CupsLayer, AServerThatIsNotThereIsAPrintFailure) {
  LoopbackListener closed(false);  // bound, never listening: connections are refused
  // The limit is generous because a refused connection reports itself at once.
  vt::platform::cups::Server server{closed.address(), std::chrono::milliseconds(5000)};
  auto listed = vt::platform::cups::list_destinations(server);
  ASSERT_FALSE(listed.ok());
  EXPECT_THAT(listed.error(), StartsWith("print_failed: the printing system cannot be reached: "));

  TempDir dir;
  spit(dir.path() / "plot.png", vt::to_string(png()));
  // The file exists, so the failure must come from the server and not from reading the image.
  PrintOrder order{"Plotter", dir.path() / "plot.png", 1, "", false, "Plan"};
  auto printed = vt::platform::cups::print_file(order, server);
  ASSERT_FALSE(printed.ok());
  EXPECT_THAT(printed.error(), StartsWith("print_failed: the printing system cannot be reached: "));
}

TEST(CupsLayer, AServerThatNeverAnswersIsGivenUpAtTheLimit) {
  LoopbackListener silent(true);  // takes connections into its backlog and says nothing
  // The limit appears in the message, with 2000 milliseconds written as "2 seconds". Both calls
  // wait it out, so this test takes some four seconds.
  vt::platform::cups::Server server{silent.address(), std::chrono::milliseconds(2000)};
  auto listed = vt::platform::cups::list_destinations(server);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), "print_failed: the printing system did not answer within 2 seconds");

  TempDir dir;
  spit(dir.path() / "plot.png", vt::to_string(png()));
  PrintOrder order{"Plotter", dir.path() / "plot.png", 2, "iso_a4_210x297mm", true, "Plan"};
  auto printed = vt::platform::cups::print_file(order, server);
  ASSERT_FALSE(printed.ok());
  EXPECT_EQ(printed.error(), "print_failed: the printing system did not answer within 2 seconds");
}

// Writing to a socket whose other end is closed raises SIGPIPE, which ends the process by default.
// The test therefore also proves that the process lives on.
TEST(CupsLayer, AServerThatHangsUpIsAFailureNotABrokenPipe) {
  // Accepts each connection and closes it at once, so the library writes into a closed socket.
  LoopbackListener rude(true);
  std::atomic<bool> stop{false};
  std::thread closer([&] {
    while (!stop) {
      // The flag here applies to the accepted connection. The listener gets its own from the fcntl
      // call below, so that this loop can come back to look at the stop flag.
      int c = ::accept4(rude.fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) {
        ::close(c);
      } else {
        // Nothing is waiting, so a short pause keeps the loop from using up a processor.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  });
  ::fcntl(rude.fd.get(), F_SETFL, O_NONBLOCK);
  vt::platform::cups::Server server{rude.address(), std::chrono::milliseconds(3000)};
  auto listed = vt::platform::cups::list_destinations(server);
  TempDir dir;
  // 4 MiB is more than a socket normally buffers, so the sender cannot hand over everything before
  // it notices the closed end.
  spit(dir.path() / "plot.png", std::string(4 << 20, 'x'));
  PrintOrder order{"Plotter", dir.path() / "plot.png", 1, "", false, "Plan"};
  auto printed = vt::platform::cups::print_file(order, server);
  // The thread is joined before the assertions. A failing ASSERT leaves the function, and
  // destroying a thread that is still joinable terminates the program.
  stop = true;
  closer.join();
  ASSERT_FALSE(listed.ok());
  // The hang-up may be noticed while connecting, writing or reading, so just the common beginning
  // of the text is fixed.
  EXPECT_THAT(listed.error(), StartsWith("print_failed: "));
  ASSERT_FALSE(printed.ok());
  EXPECT_THAT(printed.error(), StartsWith("print_failed: "));
}
