// A live session over the LAN server end to end: an app page hosts through the real shell, and
// the independent Python joiner reaches it on ws://127.0.0.1:<port>/live. Three wrong tries burn
// the invite and the page gets a new one; the joiner pairs with that one, is approved, edits,
// and the page sees each commit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "harness.h"

using namespace vt::e2e;
using nlohmann::json;

namespace {

int run_joiner(const ShellHome& home, const std::string& code, const std::string& scenario, const std::string& url,
               const std::string& tag) {
  Process p({VT_PYTHON, VT_LIVE_PEERS "/session_joiner.py", VT_LIVE_LABELS_FILE, code, scenario, url, "oskelt"}, {},
            home.dir(), home.dir() / ("joiner-" + tag + ".out"), home.dir() / ("joiner-" + tag + ".err"));
  return p.wait(60s).value_or(-1);
}

}  // namespace

TEST(LiveLanEndToEnd, AJoinerOnTheLanServerIsApprovedAndItsEditsReachThePage) {
  const fs::path msgpack = fs::path(VT_TEST_PACKAGES) / "@msgpack" / "msgpack" / "dist.umd" / "msgpack.min.js";
  ASSERT_TRUE(fs::exists(msgpack)) << "run `npm ci` in tests/ first";
  Display display;
  ShellHome home;
  fs::path site = copy_fixture("live_lan", home.dir() / "site");
  install_report_script(site / "app");
  fs::copy_file(msgpack, site / "app" / "msgpack.min.js");
  Process shell({VT_BINARY}, home.env(display, site / "app"), home.dir(), home.dir() / "out.txt",
                home.dir() / "err.txt");

  std::optional<std::vector<std::string>> invite;
  ASSERT_TRUE(wait_until([&] { return (invite = title_words(display, "INVITE ")) && invite->size() == 2; }, 120s))
      << slurp(home.startup_log()) << slurp(home.dir() / "err.txt");
  const std::string url = "ws://127.0.0.1:" + (*invite)[0] + "/live";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run_joiner(home, (*invite)[1], "wrong", url, "wrong" + std::to_string(i)), 0);

  std::optional<std::vector<std::string>> replaced;
  ASSERT_TRUE(wait_until([&] { return (replaced = title_words(display, "REPLACED ")) && replaced->size() == 2; }, 30s));
  EXPECT_NE((*replaced)[1], (*invite)[1]);
  EXPECT_EQ(run_joiner(home, (*replaced)[1], "edit", url, "edit"), 0) << slurp(home.dir() / "joiner-edit.err");

  auto r = wait_for_report(display, 60s);
  shell.stop();
  ASSERT_TRUE(r) << slurp(home.dir() / "err.txt");
  SCOPED_TRACE(r->dump(2));
  EXPECT_FALSE(r->contains("timedOut"));
  EXPECT_FALSE(r->contains("error"));
  const std::string first_code = (*r)["codes"][0];
  ASSERT_EQ((*r)["gone"].size(), 1u);
  EXPECT_EQ((*r)["gone"][0]["reason"], "wrong-tries");
  EXPECT_EQ((*r)["gone"][0]["kid"], first_code.substr(0, 2));
  EXPECT_EQ((*r)["replaces"], first_code.substr(0, 2));
  EXPECT_EQ((*r)["joined"]["name"], "Py");
  // The page saw the joiner's three edits committed, in the order the joiner saw them.
  std::istringstream out(slurp(home.dir() / "joiner-edit.out"));
  std::string word;
  out >> word;
  ASSERT_EQ(word, "commits");
  const json& commits = (*r)["commits"];
  ASSERT_EQ(commits.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    std::uint64_t q = 0;
    out >> q;
    EXPECT_EQ(commits[i]["q"].get<std::uint64_t>(), q);
    EXPECT_EQ(commits[i]["n"].get<int>(), static_cast<int>(i + 1));
    EXPECT_EQ(commits[i]["c"], (*r)["joined"]["c"]);
  }
}
