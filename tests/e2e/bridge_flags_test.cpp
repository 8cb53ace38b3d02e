// The bridge in the real web view: the API each edition's flags leave, its error objects, its
// byte rule, and frames that must not get it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <set>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "page_report_util.h"

using namespace vt::e2e;
using nlohmann::json;

namespace {

// This is the full API surface, and the "suite" case with the account on expects exactly this
// list, so a member added to or dropped from the API must be changed here too. The set sorts its
// entries, so their order in this list does not matter.
const std::set<std::string> kEveryMember = {
    "version", "openDialog", "saveDialog", "openFolderDialog", "readFile", "writeFile", "createFileExclusive",
    "removeFile", "deviceName", "stat", "listDir", "launchFiles", "onOpenFiles", "info", "account", "cloud",
    "machines", "ask", "plc", "liveNet", "links", "windows", "control", "connect", "live", "renderNodes",
    "engines", "startLog", "popups", "sync", "devices", "printers", "scanners", "updates"};

// Gone when the suite flag is off. The "live" member goes with them, although the page's flags
// object still reports live as true in every case below.
const std::set<std::string> kSuiteOnly = {"windows", "control", "links", "renderNodes", "devices", "live"};
const std::set<std::string> kAccountOnly = {"account", "cloud"};

// Drops a member if any of the given sets holds it, so overlapping sets do no harm. From the 34
// names, taking out kSuiteOnly leaves 28, and taking out kAccountOnly as well leaves 26. A name in
// a removed set that is not in kEveryMember has no effect.
json members_without(std::initializer_list<const std::set<std::string>*> removed) {
  std::vector<std::string> out;
  for (const auto& m : kEveryMember) {
    bool gone = std::any_of(removed.begin(), removed.end(), [&](auto* set) { return set->count(m) != 0; });
    if (!gone) out.push_back(m);
  }
  return out;  // in the set's byte order, which is the page's sort order for ASCII names
}

// One row holds both the input, shell_json, and what the page must then report. The name also
// becomes the test's name once its punctuation is stripped, so names must still differ without
// spaces and commas.
struct FlagCase {
  const char* name;
  std::optional<std::string> shell_json;  // none: no shell.json at all
  bool account;
  bool suite;
  const char* edition;
  json members;
};

// The rows pin the defaults: account on, suite off, edition "desktop". An account of null counts
// as not given, so "store only" expects account true and changes just the edition.
std::vector<FlagCase> flag_cases() {
  return {
      {"no shell.json", std::nullopt, true, false, "desktop", members_without({&kSuiteOnly})},
      {"suite", R"({"suite": true})", true, true, "desktop", members_without({})},
      {"suite without account, store", R"({"suite": true, "account": false, "store": true})", false, true,
       "ms_store", members_without({&kAccountOnly})},
      {"suite false, account false", R"({"suite": false, "account": false})", false, false, "desktop",
       members_without({&kSuiteOnly, &kAccountOnly})},
      {"store only", R"({"store": true, "account": null})", true, false, "ms_store",
       members_without({&kSuiteOnly})},
      // Not valid (suite given twice): every key takes its default.
      {"invalid file", R"({"suite": true, "suite": true, "store": true})", true, false, "desktop",
       members_without({&kSuiteOnly})},
  };
}

// Property descriptors as the page reads them. Neither kind can be reassigned, redefined or
// deleted by page script; they differ only in whether enumeration lists them.
const json kHidden = {{"configurable", false}, {"enumerable", false}, {"writable", false}};
const json kShown = {{"configurable", false}, {"enumerable", true}, {"writable", false}};

// The message is the whole text, with its code still in front. The result is compared as a whole
// object, so an extra or missing field fails too.
json refusal(const std::string& code, const std::string& message) {
  return {{"isError", true}, {"name", "Error"}, {"code", code}, {"message", message}};
}

// gtest prints a case by its name rather than its bytes.
void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

}  // namespace

class BridgeFlags : public testing::TestWithParam<FlagCase> {};

TEST_P(BridgeFlags, TheEditionGetsTheApiItsFlagsLeaveAndFramesGetNone) {
  const FlagCase& c = GetParam();
  // Declared outside the block so that it outlives the shell process and the home folder.
  Display display;
  {
    ShellHome home;
    fs::path site = copy_fixture("bridge_flags", home.dir() / "site");
    // Written beside the app folder, not in it. An empty optional leaves the file absent, which is
    // a different case from a file that sets nothing.
    if (c.shell_json) write_file(site / "shell.json", *c.shell_json);
    install_report_file_script(site / "app");
    // The report's folder is the only grant.
    fs::path report = home.dir() / "report" / "report.json";
    // The folder has to exist before the shell starts, since it is named as a granted folder and
    // the report is written into it.
    fs::create_directories(report.parent_path());
    nlohmann::ordered_json grants;
    grants["files"] = json::array();
    // The braces make a one-element array, not a plain string.
    grants["dirs"] = {report.parent_path().string()};
    write_file(home.config_dir() / "grants.json", grants.dump());
    write_file(site / "app" / "paths.json", json{{"report", report.string()}}.dump());

    Process shell({VT_BINARY}, home.env(display, site / "app"), home.dir(), home.dir() / "out.txt",
                  home.dir() / "err.txt");
    auto r = wait_for_report_file(display, report, 60s);
    // Stopped before the first assertion, because a failed ASSERT leaves the function at once. The
    // logs printed below are then those of a finished run.
    shell.stop();
    ASSERT_TRUE(r) << slurp(home.startup_log()) << slurp(home.dir() / "err.txt");
    SCOPED_TRACE(r->dump(2));
    ASSERT_FALSE(r->contains("exception"));

    EXPECT_EQ((*r)["typeofApi"], "object");
    // An array comparison, so order counts as well as content.
    EXPECT_EQ((*r)["keys"], c.members);
    EXPECT_EQ((*r)["frozen"], true);
    EXPECT_EQ((*r)["version"], 1);
    EXPECT_EQ((*r)["apiProperty"], kShown);
    // The extra parentheses keep the commas inside the braces from being read as macro argument
    // separators.
    EXPECT_EQ((*r)["flags"], (json{{"account", c.account},
                                   {"suite", c.suite},
                                   {"live", true},
                                   {"mobile", false},
                                   {"nativeFullscreen", false}}));
    EXPECT_EQ((*r)["flagsFrozen"], true);
    EXPECT_EQ((*r)["edition"], c.edition);
    for (const auto& [hook, seen] : (*r)["hooks"].items()) {
      EXPECT_EQ(seen["type"], "function") << hook;
      EXPECT_EQ(seen["property"], kHidden) << hook;
    }

    if (c.suite) {
      EXPECT_EQ((*r)["bridge"], "object");
      EXPECT_EQ((*r)["bridgeKeys"], json::array({"hostFetch"}));
      EXPECT_EQ((*r)["bridgeFrozen"], true);
      EXPECT_EQ((*r)["bridgeProperty"], kShown);
      // Without sign-in the live namespace stays, but without its sign-in.
      EXPECT_EQ((*r)["liveSignIn"], c.account);
      EXPECT_EQ((*r)["liveFrozen"], true);
    } else {
      EXPECT_EQ((*r)["bridge"], "undefined");
      // The key must be absent, not false: without the suite there is no live namespace to look
      // in.
      EXPECT_FALSE(r->contains("liveSignIn"));
    }

    // Refusals reach the page as Error objects whose code is the text's leading code.
    const auto& refused = (*r)["refused"];
    // One text serves a path outside the grants, a relative path and the root listing alike.
    const std::string not_allowed =
        "not_allowed: the app can reach only files you opened or saved, or folders you chose";
    EXPECT_EQ(refused["readOutside"], refusal("not_allowed", not_allowed));
    EXPECT_EQ(refused["statRelative"], refusal("not_allowed", not_allowed));
    EXPECT_EQ(refused["listRoot"], refusal("not_allowed", not_allowed));
    EXPECT_EQ(refused["removeDoc"],
              refusal("unsupported", "unsupported: removing is not available for tablet documents"));
    EXPECT_EQ(refused["createDoc"],
              refusal("unsupported", "unsupported: exclusive create is not available for tablet documents"));
    // A wrong argument type is a TypeError with a null code, since its message carries no leading
    // code, unlike the refusals above.
    EXPECT_EQ((*r)["writeText"], (json{{"isError", true},
                                       {"name", "TypeError"},
                                       {"code", nullptr},
                                       {"message", "writeFile needs bytes (Uint8Array)"}}));

    // No frame gets the bridge, the flags or the invoke object: not a data: document, not a
    // sandboxed one, not even a frame of the site's own origin.
    const auto& frames = (*r)["frames"];
    // An exact count, so a frame added to the fixture fails here until the loop below covers it.
    ASSERT_EQ(frames.size(), 3u);
    for (const char* which : {"data", "sandboxed", "same"}) {
      SCOPED_TRACE(which);
      const auto& f = frames[which];
      EXPECT_EQ(f["veltraneDesktop"], "undefined");
      EXPECT_EQ(f["vtBrevanBridge"], "undefined");
      EXPECT_EQ(f["ipc"], "undefined");
      EXPECT_EQ(f["flags"], "undefined");
      EXPECT_EQ(f["hook"], "undefined");
    }
    // The string "null", which is how an opaque origin is written out, not a JSON null.
    EXPECT_EQ(frames["data"]["origin"], "null");
    EXPECT_EQ(frames["sandboxed"]["origin"], "null");
    // Shows that this frame really shares the site's origin, so its missing bridge is not
    // explained by a foreign origin.
    EXPECT_EQ(frames["same"]["origin"], "veltrane://localhost");
  }
}

// Test names may hold only letters, digits and underscores, and must be unique, so other
// characters are dropped: "suite without account, store" becomes "suitewithoutaccountstore".
INSTANTIATE_TEST_SUITE_P(Editions, BridgeFlags, testing::ValuesIn(flag_cases()),
                         [](const testing::TestParamInfo<FlagCase>& param) {
                           std::string n;
                           for (char ch : std::string(param.param.name))
                             if (std::isalnum(static_cast<unsigned char>(ch))) n += ch;
                           return n;
                         });
