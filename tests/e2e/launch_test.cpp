// Launch arguments end to end: the first start's file waits for the hub page, and a second
// start from another folder hands its join link, app shortcut and file to the running copy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"

using namespace vt::e2e;
using nlohmann::json;

namespace {

const std::string kKey = "Ab3_-efghijklmnopqrstu";  // 22 characters
const std::string kLink = "vtbrevan://join/ABCD2345#" + kKey;

// The report of the given stage, once the page shows it.
std::optional<json> wait_stage(const Display& display, int stage, std::chrono::milliseconds timeout) {
  // Carries the answer out of the polling lambda, since the result of wait_until is dropped; it
  // stays empty on time-out.
  std::optional<json> found;
  wait_until(
      [&] {
        // Each poll takes whatever report is in the title now. While stage 1 still shows, a wait
        // for stage 2 reads it, finds the wrong number and polls again.
        auto r = wait_for_report(display, 1s);
        if (r && r->value("stage", 0) == stage) found = r;
        return found.has_value();
      },
      timeout);
  return found;
}

struct Edition {
  bool suite;
};

class Launch : public ::testing::TestWithParam<Edition> {};

}  // namespace

TEST_P(Launch, FirstStartFileThenASecondStartFromAnotherFolder) {
  const bool suite = GetParam().suite;
  Display display;
  ShellHome home;
  SessionBus bus;
  fs::path site_dir = copy_fixture("launch", home.dir() / "site");
  // Replaces the fixture's shell.json, so it has to be written before the shell starts; this is
  // the only difference between the two editions' setups.
  write_file(site_dir / "shell.json", suite ? R"({"suite": true})" : R"({"suite": false})");
  fs::path site = site_dir / "app";
  install_report_script(site);
  write_file(home.dir() / "first.dwg", "first");
  fs::path other = home.dir() / "other";
  write_file(other / "notes.dwg", "notes");
  auto env = home.env(display, site, &bus);

  // The file is given relative to the working folder, home.dir(), yet the page must receive the
  // absolute path.
  Process shell({VT_BINARY, "first.dwg"}, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  auto first = wait_stage(display, 1, 60s);
  ASSERT_TRUE(first) << slurp(home.dir() / "err.txt") << slurp(home.startup_log());
  EXPECT_EQ((*first)["files1"], json({(home.dir() / "first.dwg").string()}));
  EXPECT_EQ((*first)["files2"], json::array());
  if (suite) {
    EXPECT_EQ((*first)["links"], json::array());
    EXPECT_EQ((*first)["apps"], json::array());
  }

  // Shares env, and so the display and bus, with the running copy, but starts in `other`, where
  // notes.dwg must resolve. The first four links are malformed: codes of 7 and 9 characters, a
  // code with the letter O, and a key of 21 characters. Only kLink and the lower-case oskelt may
  // come through.
  Process second({VT_BINARY, "--app=oskelt", "vtbrevan://join/ABCD234#" + kKey, "vtbrevan://join/ABCD23456#" + kKey,
                  "vtbrevan://join/ABCD234O#" + kKey, "vtbrevan://join/ABCD2345#" + kKey.substr(0, 21), kLink,
                  "--app=OSKELT", "notes.dwg"},
                 env, other, home.dir() / "out2.txt", home.dir() / "err2.txt");
  auto status = second.wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);

  auto after = wait_stage(display, 2, 30s);
  ASSERT_TRUE(after) << slurp(home.startup_log());
  SCOPED_TRACE(after->dump(2));
  const std::string notes = (other / "notes.dwg").string();
  if (suite) {
    // Exact equality also proves that the malformed links and OSKELT raised no event. The link
    // comes before the app here, although --app=oskelt came first on the command line.
    EXPECT_EQ((*after)["events"], json::parse(R"([["link",")" + kLink + R"("],["app","oskelt"],["files",[")" +
                                              notes + R"("]]])"));
  } else {
    // Outside the suite the same arguments yield the file alone.
    EXPECT_EQ((*after)["events"], json::parse(R"([["files",[")" + notes + R"("]]])"));
    EXPECT_EQ((*after)["linksAfter"], json::array());
    EXPECT_EQ((*after)["appsAfter"], json::array());
  }
  // The search for 21 characters of the key below matches both the whole key and the cut-short
  // one.
  std::string log = slurp(home.startup_log());
  EXPECT_NE(log.find("] a second start was handed to this running copy; main window present: true"),
            std::string::npos);
  // Join links are the session's key: never in the log.
  EXPECT_EQ(log.find(kKey.substr(0, 21)), std::string::npos);
  shell.stop();
}

INSTANTIATE_TEST_SUITE_P(Editions, Launch, ::testing::Values(Edition{true}, Edition{false}),
                         [](const auto& p) { return p.param.suite ? "Suite" : "NotSuite"; });
