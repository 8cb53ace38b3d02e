/*
 * Tests that turn the raw output of a child engine into JobEvent values. One group feeds single
 * lines to line_event and fraction_in_text and compares kind, text and progress from tables. The
 * other sends bytes through a real pipe to read_output_lines, which splits them into lines and
 * hands each event to a callback that collects them in order. The pipe tests need a second thread,
 * because the reader returns only at end of input or when its stop descriptor is signalled.
 */
#include "engines/output_lines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

using namespace vt::engines;
using Kind = JobEvent::Kind;

namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

struct LineCase {
  std::string line;
  Kind kind;
  std::string text;  // Result, Error, Log
  // Compared only for Progress rows; the other rows leave it at 0 and are checked by text.
  float progress = 0;
};

// The kind's numeric value indexes the names, so their order must match the enumerators, and a new
// kind needs a name here.
std::string describe(const JobEvent& e) {
  const char* names[] = {"progress", "result", "error", "log"};
  return std::string(names[static_cast<int>(e.kind)]) + " " +
         (e.kind == Kind::Progress ? std::to_string(e.progress) : "[" + e.text + "]");
}

}  // namespace

TEST(OutputLinesTest, ProtocolLines) {
  const std::string fifty(50, 'a');
  const std::string thousand(1000, 'z');
  std::string accents;
  // Each character takes two bytes, so 500 of them make 1000 bytes, and a cut at 400 characters
  // leaves 800 bytes.
  for (int i = 0; i < 500; ++i) accents += "\xC3\xA9";
  const std::vector<LineCase> cases = {
      {"VTPROGRESS 0.5", Kind::Progress, "", 0.5f},
      {"VTPROGRESS 2", Kind::Progress, "", 1.0f},
      {"VTPROGRESS -3", Kind::Progress, "", 0.0f},
      {"VTPROGRESS -0", Kind::Progress, "", 0.0f},
      {"VTPROGRESS +0.5", Kind::Progress, "", 0.5f},
      {"VTPROGRESS  .25 \t", Kind::Progress, "", 0.25f},
      {"VTPROGRESS 5E-1", Kind::Progress, "", 0.5f},
      {"VTPROGRESS 1e-60", Kind::Progress, "", 0.0f},
      {"VTPROGRESS 0.25\r", Kind::Progress, "", 0.25f},
      {"VTPROGRESS nan", Kind::Log, "VTPROGRESS nan"},
      {"VTPROGRESS inf", Kind::Log, "VTPROGRESS inf"},
      {"VTPROGRESS -infinity", Kind::Log, "VTPROGRESS -infinity"},
      {"VTPROGRESS 1e60", Kind::Log, "VTPROGRESS 1e60"},
      {"VTPROGRESS 0x1p-1", Kind::Log, "VTPROGRESS 0x1p-1"},
      {"VTPROGRESS half", Kind::Log, "VTPROGRESS half"},
      {"VTPROGRESS 0.5.5", Kind::Log, "VTPROGRESS 0.5.5"},
      {"VTPROGRESS 1e", Kind::Log, "VTPROGRESS 1e"},
      {"VTPROGRESS ", Kind::Log, "VTPROGRESS "},
      {"VTPROGRESS", Kind::Log, "VTPROGRESS"},
      {"  VTPROGRESS 0.5", Kind::Log, "  VTPROGRESS 0.5"},
      {"vtprogress 0.5", Kind::Log, "vtprogress 0.5"},
      {"VTRESULT out/a.png", Kind::Result, "out/a.png"},
      {"VTRESULT   out/b.png \r\r", Kind::Result, "out/b.png"},
      {"VTRESULT ", Kind::Result, ""},
      {"VTERROR out of memory!", Kind::Error, "outofmemory"},
      {"VTERROR !!!", Kind::Error, "engine_failed"},
      {"VTERROR " + fifty, Kind::Error, fifty.substr(0, 40)},
      {"VTERROR bad\xFF_input", Kind::Error, "bad_input"},
      {"VTERROR", Kind::Log, "VTERROR"},
      {"Fra:1 | Sample 12/128", Kind::Progress, "", 0.09375f},
      {"| Sample 128/12", Kind::Log, "| Sample 128/12"},
      {"| Sample 7", Kind::Log, "| Sample 7"},
      {"| Rendering 5 / 10 samples", Kind::Progress, "", 0.5f},
      {"| Rendering 5 / 10 tiles", Kind::Log, "| Rendering 5 / 10 tiles"},
      {"", Kind::Log, ""},
      {"\r\n\r", Kind::Log, ""},
      {thousand, Kind::Log, thousand.substr(0, 400)},
      {accents, Kind::Log, accents.substr(0, 800)},  // 400 characters, not bytes
      // Invalid UTF-8: one U+FFFD per maximal subpart.
      {"a\xC3\x28", Kind::Log, "a" + kFFFD + "("},
      {"\xE2\x82\x41", Kind::Log, kFFFD + "A"},
      {"\xED\xA0\x80", Kind::Log, kFFFD + kFFFD + kFFFD},
      {"end \xF0\x9F\x98", Kind::Log, "end " + kFFFD},
      {"\xC0\xAF", Kind::Log, kFFFD + kFFFD},
  };
  for (const auto& c : cases) {
    JobEvent got = line_event(c.line);
    SCOPED_TRACE(c.line.substr(0, 60) + " -> " + describe(got).substr(0, 80));
    EXPECT_EQ(got.kind, c.kind);
    if (c.kind == Kind::Progress) {
      EXPECT_FLOAT_EQ(got.progress, c.progress);
      // EXPECT_FLOAT_EQ treats -0 and 0 as equal, so only the sign bit shows that "VTPROGRESS -0"
      // yields plain zero.
      EXPECT_FALSE(std::signbit(got.progress));
    } else {
      EXPECT_EQ(got.text, c.text);
    }
  }
}

// The first two numbers count, whatever stands between them: " a3b4c9" gives 3/4 = 0.75 and the 9
// is ignored. A zero total or a ratio above 1 gives no value.
TEST(OutputLinesTest, FractionInText) {
  struct Case {
    const char* text;
    std::optional<float> want;
  } cases[] = {
      {"12/128", 0.09375f}, {"128/12", std::nullopt}, {"7", std::nullopt},  {"", std::nullopt},
      {"5 of 5", 1.0f},     {"0/0", std::nullopt},    {" a3b4c9", 0.75f},    {"3/0", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = fraction_in_text(c.text);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got && c.want) {
      EXPECT_FLOAT_EQ(*got, *c.want) << c.text;
    }
  }
}

namespace {

// Runs the reader over bytes written into a pipe by another thread.
std::vector<JobEvent> read_all(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // A pipe holds a limited amount, so writing a long input before reading starts would block for
  // good. Closing the write end after the last byte is what lets the reader see end of input.
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(fds[1], bytes.data() + off, bytes.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  std::vector<JobEvent> events;
  read_output_lines(fds[0], [&](const JobEvent& e) { events.push_back(e); });
  // The writer uses bytes and fds by reference, so it must finish before this function returns.
  writer.join();
  ::close(fds[0]);
  return events;
}

}  // namespace

TEST(OutputLinesTest, SplitsLinesAndKeepsTheFinalOne) {
  // An empty line still produces a Log event, and "two" arrives without a newline. A closing
  // newline adds no extra event, as "x\n" shows below.
  auto events = read_all("one\r\n\nVTPROGRESS 0.25\r\ntwo");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].text, "one");
  EXPECT_EQ(events[1].text, "");
  EXPECT_EQ(events[1].kind, Kind::Log);
  EXPECT_EQ(events[2].kind, Kind::Progress);
  EXPECT_FLOAT_EQ(events[2].progress, 0.25f);
  EXPECT_EQ(events[3].text, "two");
  EXPECT_TRUE(read_all("").empty());
  EXPECT_EQ(read_all("x\n").size(), 1u);
}

TEST(OutputLinesTest, LongLinesAreCutAt64KiB) {
  // A 64 KiB + 1 line, then a result line far longer than 64 KiB, then a progress line.
  std::string bytes(64 * 1024 + 1, 'x');
  bytes += "\nVTRESULT " + std::string(100 * 1024, 'r') + "\nVTPROGRESS 0.5\n";
  auto events = read_all(bytes);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, Kind::Log);
  EXPECT_EQ(events[0].text, std::string(400, 'x'));
  EXPECT_EQ(events[1].kind, Kind::Result);
  // The prefix "VTRESULT " takes 9 of the 65536 bytes kept, leaving 65527 of the path. The
  // 400-character limit on Log text does not apply to results.
  EXPECT_EQ(events[1].text, std::string(64 * 1024 - 9, 'r'));  // the first 64 KiB of the line
  EXPECT_EQ(events[2].kind, Kind::Progress);
}

TEST(OutputLinesTest, StopsWhenToldEvenWhileThePipeStaysOpen) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  int stop = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(stop, 0);
  ASSERT_EQ(::write(fds[1], "partial", 7), 7);
  std::vector<JobEvent> events;
  std::thread reader([&] { read_output_lines(fds[0], [&](const JobEvent& e) { events.push_back(e); }, stop); });
  // An eventfd accepts only 8-byte integers; adding 1 makes it readable, which wakes the reader.
  std::uint64_t one = 1;
  ASSERT_EQ(::write(stop, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  reader.join();  // returns although the write end is still open
  ::close(fds[0]);
  ::close(fds[1]);
  ::close(stop);
  // Either outcome passes: the unfinished "partial" may be reported once or not at all. Reading
  // events here needs the join above.
  EXPECT_LE(events.size(), 1u);
}
