// The site scheme and the command path as a real page sees them, in the real program.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>

#include "harness.h"

using namespace vt::e2e;
using nlohmann::json;

namespace {

// A start of the shell on the site_checks fixture costs seconds, so one start serves every
// check below; each check is a function of the page's report.
struct SiteRun {
  Display display;
  ShellHome home;
  json report;  // read with operator[], which gives null for a missing member
};

void TheHubLoadsThroughTheShellsOwnOrigin(SiteRun& run) {
  SCOPED_TRACE("TheHubLoadsThroughTheShellsOwnOrigin");
  json& rep = run.report;
  EXPECT_EQ(rep["href"], "veltrane://localhost/index.html");
  EXPECT_EQ(rep["bridge"], "object");
  // A folder's URL without a trailing slash is answered with its index.html directly.
  EXPECT_EQ(rep["folder"]["status"], 200);
  EXPECT_NE(rep["folder"]["body"].get<std::string>().find("sub index"), std::string::npos);
}

void AMissingFileAnswersPlainNotFound(SiteRun& run) {
  SCOPED_TRACE("AMissingFileAnswersPlainNotFound");
  json& rep = run.report;
  json& m = rep["missing"];
  EXPECT_EQ(m["status"], 404);
  EXPECT_EQ(m["body"], "Not found");
  EXPECT_EQ(m["headers"]["content-type"], "text/plain; charset=utf-8");
  // The site's own headers go with every answer, a 404 too.
  EXPECT_EQ(m["headers"]["x-vt-fixture"], "present; v=1");
}

void TraversalsAreAnsweredAsMissingAndReadNothingOutside(SiteRun& run) {
  SCOPED_TRACE("TraversalsAreAnsweredAsMissingAndReadNothingOutside");
  json& rep = run.report;
  // shell.json sits in the site's parent: reaching it would show its text instead.
  ASSERT_EQ(rep["traversal"].size(), 4u);
  for (const auto& [path, answer] : rep["traversal"].items()) EXPECT_EQ(answer, "404 Not found") << path;
}

// The shell answers the path of the URL the web view asked for, as written: a bad escape is
// no file (never the hub's index.html), and dot segments were already resolved by the web
// view's own URL parser before the request left the page.
void PathsAsThePageWroteThem(SiteRun& run) {
  SCOPED_TRACE("PathsAsThePageWroteThem");
  json& p = run.report["rawPaths"];
  SCOPED_TRACE(p.dump(2));
  for (const char* bad : {"/%zz", "/abc%4"}) {
    EXPECT_EQ(p[bad]["status"], 404) << bad;
    EXPECT_EQ(p[bad]["body"], "Not found") << bad;
    EXPECT_EQ(p[bad]["url"], std::string("veltrane://localhost") + bad) << bad;
  }
  EXPECT_EQ(p["/%2e%2e/x"]["url"], "veltrane://localhost/x");
  EXPECT_EQ(p["/%2e%2e/x"]["body"], "root x\n");
  EXPECT_EQ(p["/a/../b"]["url"], "veltrane://localhost/b");
  EXPECT_EQ(p["/a/../b"]["body"], "root b\n");
  EXPECT_EQ(p["/a/b"]["status"], 200);
  EXPECT_EQ(p["/a/b"]["body"], "a b\n");
}

void SiteFilesCarryTheConfiguredHeadersAndSkipInvalidOnes(SiteRun& run) {
  SCOPED_TRACE("SiteFilesCarryTheConfiguredHeadersAndSkipInvalidOnes");
  json& rep = run.report;
  json& d = rep["data"];
  EXPECT_EQ(d["status"], 200);
  EXPECT_EQ(d["body"], "fixture data\n");
  json& h = d["headers"];
  EXPECT_EQ(h["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(h["x-content-type-options"], "nosniff");
  EXPECT_EQ(h["cache-control"], "no-cache");
  EXPECT_EQ(h["x-vt-fixture"], "present; v=1");
  EXPECT_EQ(h["x-frame-options"], "SAMEORIGIN");
  // A header that is not valid HTTP is dropped at setup; the answer still arrives.
  EXPECT_FALSE(h.contains("x-bad-value")) << h.dump();
  EXPECT_FALSE(h.contains("bad name")) << h.dump();
  for (const auto& [name, value] : h.items()) EXPECT_EQ(name.find(' '), std::string::npos) << name;

  json& head = rep["head"];
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(head["length"], 0);
  EXPECT_EQ(head["headers"]["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(head["headers"]["x-vt-fixture"], "present; v=1");
}

void TheBuiltInTranslationScriptIsServedWhateverTheQuery(SiteRun& run) {
  SCOPED_TRACE("TheBuiltInTranslationScriptIsServedWhateverTheQuery");
  json& rep = run.report;
  std::string file = slurp(fs::path(VT_SOURCE_DIR) / "resources/builtin/i18n.js");
  ASSERT_FALSE(file.empty());
  json& i = rep["i18n"];
  EXPECT_EQ(i["status"], 200);
  EXPECT_EQ(i["type"], "text/javascript; charset=utf-8");
  EXPECT_EQ(i["length"], file.size());
  EXPECT_TRUE(file.starts_with(i["start"].get<std::string>())) << i["start"];
  EXPECT_TRUE(i["cache"].is_null()) << "built-in files carry no cache header";
}

void InfoAnswersSortedKeysAndTheCallingWindow(SiteRun& run) {
  SCOPED_TRACE("InfoAnswersSortedKeysAndTheCallingWindow");
  json& rep = run.report;
  json& info = rep["info"];
  EXPECT_EQ(rep["infoKeys"], json({"app", "mobile", "name", "platform", "portable", "shell", "store", "suite",
                                   "version", "windowId"}));
  EXPECT_EQ(info["platform"], "linux");
  EXPECT_EQ(info["shell"], "0.11.0");
  EXPECT_EQ(info["windowId"], "main");
  EXPECT_EQ(info["app"], "checks");
  EXPECT_EQ(info["name"], "Site Checks");
  EXPECT_EQ(info["version"], "2026.5");
  EXPECT_EQ(info["suite"], true);
  EXPECT_EQ(info["mobile"], false);
  EXPECT_EQ(info["portable"], false);
  EXPECT_EQ(info["store"], false);
  EXPECT_EQ(rep["bridgeInfo"], info);
  EXPECT_EQ(rep["deviceName"], "e2ebox-07.lab");
}

void ABytesPayloadForAJsonCommandIsRefusedWithCodeError(SiteRun& run) {
  SCOPED_TRACE("ABytesPayloadForAJsonCommandIsRefusedWithCodeError");
  json& rep = run.report;
  const std::string text =
      "command vt_read_file expected a value for key path but the IPC call used a bytes payload";
  EXPECT_EQ(rep["rawBytesError"], text);
  // The framework's text has no "code: " of its own, so the bridge calls it "error".
  EXPECT_EQ(rep["bridgeBytesError"], json({{"code", "error"}, {"message", text}, {"isError", true}}));
  EXPECT_EQ(rep["notFound"], "command vt_no_such_command not found");
}

void TheFirstRequestIsLoggedOnceByARequestThread(SiteRun& run) {
  SCOPED_TRACE("TheFirstRequestIsLoggedOnceByARequestThread");
  std::string log = slurp(run.home.startup_log());
  const std::regex line(R"(\n\+ *[0-9]+ ms \[worker\] first page request served\n)");
  auto n = std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator());
  EXPECT_EQ(n, 1) << log;
  auto stages = log_stages(log);
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "first page request served"), 1);
}

}  // namespace

TEST(SiteScheme, APageSeesTheSiteAndTheCommandsAsTheShellServesThem) {
  SiteRun run;
  fs::path root = copy_fixture("site_checks", run.home.dir() / "site") / "app";
  install_report_script(root);
  auto env = run.home.env(run.display, root);
  env["COMPUTERNAME"] = "  e2e_box-07.lab  ";
  Process shell({VT_BINARY}, env, run.home.dir(), run.home.dir() / "out.txt", run.home.dir() / "err.txt");
  auto report = wait_for_report(run.display, 60s);
  ASSERT_TRUE(report) << "no report; titles: " << json(run.display.window_titles()).dump() << "\nlog:\n"
                      << slurp(run.home.startup_log()) << "\nerr:\n" << slurp(run.home.dir() / "err.txt");
  ASSERT_FALSE(report->contains("exception")) << report->dump(2);
  run.report = std::move(*report);

  TheHubLoadsThroughTheShellsOwnOrigin(run);
  AMissingFileAnswersPlainNotFound(run);
  TraversalsAreAnsweredAsMissingAndReadNothingOutside(run);
  PathsAsThePageWroteThem(run);
  SiteFilesCarryTheConfiguredHeadersAndSkipInvalidOnes(run);
  TheBuiltInTranslationScriptIsServedWhateverTheQuery(run);
  InfoAnswersSortedKeysAndTheCallingWindow(run);
  ABytesPayloadForAJsonCommandIsRefusedWithCodeError(run);
  TheFirstRequestIsLoggedOnceByARequestThread(run);
  EXPECT_TRUE(shell.running());
  shell.stop();
}
