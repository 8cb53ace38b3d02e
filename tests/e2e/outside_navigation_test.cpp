// The main frame of a hub page never leaves the site, whatever starts its navigation: the
// address goes to the system's opener (a fake xdg-open that records it and when) once, at once,
// no request for it reaches the outside server (which records every request it gets), and the
// page stays with its JavaScript state and its shell calls. Outside frames still load in their
// frames, but cannot put a page of their own (about:, data:, javascript:, blob:) in the main
// frame, whichever way they set its address and however often they try, and reach the system's
// opener or the Save dialog only after a person's action in them; a stopped address leaves
// nothing behind, and the site's own pages of those kinds still work.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <optional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "fake_portal.h"
#include "harness.h"
#include "outside_hub.h"
#include "support/netns.h"
#include "support/test_scale.h"

using namespace vt::e2e;
using nlohmann::json;

namespace {

TEST(OutsideNavigation, TheMainFrameHandsOutBeforeAnyRequestAndThePageKeepsItsShell) {
  OutsideServer outside;
  ASSERT_NE(outside.port(), 0);
  Display display;
  ShellHome home;
  SessionBus bus;
  fs::path record = home.dir() / "opened.txt";
  fs::path bin = fake_opener(home, record);
  const std::vector<std::string> names = {"href",          "assign",         "replace",          "form-get",
                                          "form-post",     "meta-refresh",   "redirect-site",    "redirect-data",
                                          "redirect-blank", "redirect-outside", "redirect-mailto", "unauthorized",
                                          "silent",        "mailto",         "file",             "ftp",
                                          "toplink"};
  fs::path saves = home.dir() / "saves";
  fs::create_directories(saves);
  std::vector<std::string> answers;
  for (const auto& n : names) answers.push_back(json{{"paths", {(saves / (n + ".txt")).string()}}}.dump());
  FakePortal portal(home.dir(), bus, answers);
  ASSERT_TRUE(portal.ready()) << slurp(home.dir() / "portal-err.txt");

  fs::path site = copy_fixture("outside_navigation", home.dir() / "site") / "app";
  write_file(site / "index.html", filled_in(slurp(site / "index.html"), "@@WEB@@", outside.web()));
  install_report_script(site);
  auto env = home.env(display, site, &bus);
  env["PATH"] = bin.string() + ":/usr/bin:/bin";
  FakePortal::use_portal(env);
  // With portals on, GIO asks the portal for proxies and the network's state, which the fake
  // one does not answer: every web request would fail before it is sent.
  env["GIO_USE_PROXY_RESOLVER"] = "dummy";
  env["GIO_USE_NETWORK_MONITOR"] = "base";
  Process shell({VT_BINARY}, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");

  auto frame_clicked = [&] {
    for (const auto& t : display.window_titles())
      if (t.starts_with("CLICKED toplink") || t.starts_with(kReportPrefix)) return true;
    return false;
  };
  auto seen = [&] {
    std::string out = "titles:";
    for (const auto& t : display.window_titles()) out += " [" + t + "]";
    out += "\nopened:\n" + slurp(record) + "requests:\n";
    for (const auto& q : outside.requests()) out += q.method + " " + q.path + " " + q.dest + "\n";
    return out;
  };
  ASSERT_TRUE(click_when_asked(display, home, "CLICK toplink", frame_clicked)) << seen() << slurp(home.dir() / "err.txt");
  auto report = wait_for_report(display, vt::testing::scaled(90s));
  ASSERT_TRUE(report) << seen() << slurp(home.dir() / "err.txt");
  const json& r = *report;
  SCOPED_TRACE(r.dump(2));

  // Outside frames, unnamed and named, loaded in their frames and kept their pages.
  EXPECT_EQ(r["framesBefore"], true);
  EXPECT_EQ(r["framesAfter"], true);
  EXPECT_EQ(r["heading"], "Navigations");

  const auto hand_outs = hand_outs_in(record);
  const long long limit = vt::testing::scaled(1000ms).count();
  ASSERT_EQ(r["cases"].size(), names.size());
  std::size_t expected_hand_outs = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const json& c = r["cases"][i];
    const std::string name = c["name"];
    SCOPED_TRACE(name);
    EXPECT_EQ(name, names[i]);
    // The page stayed, its state with it, and the shell still answers it: a dialog, a write, a read.
    EXPECT_EQ(c["stayed"], true);
    EXPECT_EQ(c["marker"], true);
    EXPECT_EQ(c.value("error", ""), "");
    EXPECT_EQ(c.value("saved", ""), (saves / (name + ".txt")).string());
    EXPECT_EQ(c.value("io", ""), "case " + name);
    EXPECT_EQ(slurp(saves / (name + ".txt")), "case " + name);
    // The address as asked went to the opener once, within a second; file: and ftp: went nowhere.
    const std::string url = c["url"];
    auto [from, to] = hand_outs.equal_range(url);
    const auto count = std::distance(from, to);
    if (name == "file" || name == "ftp") {
      EXPECT_EQ(count, 0) << url;
      continue;
    }
    ++expected_hand_outs;
    ASSERT_EQ(count, 1) << url << "\n" << slurp(record);
    EXPECT_LE(from->second - c["t0"].get<long long>(), limit) << url;
  }
  // Nothing else went out: no redirect's later address, no second hand-out.
  EXPECT_EQ(hand_outs.size(), expected_hand_outs) << slurp(record);

  // No request of the main frame reached the outside server: nothing under /case/ (the first
  // hop of every redirect case never left), and no top-level document request at all.
  for (const auto& q : outside.requests()) {
    EXPECT_FALSE(q.path.starts_with("/case/")) << q.method << " " << q.path;
    EXPECT_NE(q.dest, "document") << q.method << " " << q.path;
  }
  shell.stop();
}

// An outside frame's blob: page linked into `_top` and clicked by the person does not take the
// main frame: the site's page stays with its state and its bridge, and the blob: page never
// runs there (it would say what it found of the shell in its title).
TEST(OutsideNavigation, ABlobPageOfAnOutsideFrameNeverTakesTheMainFrame) {
  OutsideServer outside;
  ASSERT_NE(outside.port(), 0);
  Display display;
  ShellHome home;
  fs::path record = home.dir() / "opened.txt";
  fs::path bin = fake_opener(home, record);
  fs::path site = copy_fixture("outside_navigation", home.dir() / "site") / "app";
  write_file(site / "index.html", filled_in(slurp(site / "blob.html"), "@@WEB@@", outside.web()));
  install_report_script(site);
  auto env = home.env(display, site);
  env["PATH"] = bin.string() + ":/usr/bin:/bin";
  Process shell({VT_BINARY}, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");

  bool blob_ran = false;
  auto clicked = [&] {
    for (const auto& t : display.window_titles()) {
      blob_ran = blob_ran || t.starts_with("BLOB ");
      if (t.starts_with("CLICKED blob") || t.starts_with(kReportPrefix)) return true;
    }
    return false;
  };
  // The site page had its bridge before the click.
  ASSERT_TRUE(click_when_asked(display, home, "CLICK blob object", clicked)) << slurp(home.dir() / "err.txt");
  auto report = wait_for_report(display, vt::testing::scaled(30s));
  ASSERT_TRUE(report) << slurp(home.dir() / "err.txt");
  const json& r = *report;
  SCOPED_TRACE(r.dump(2));
  EXPECT_EQ(r["stayed"], true);
  EXPECT_EQ(r["marker"], true);
  EXPECT_EQ(r.value("error", ""), "");
  EXPECT_GE(r.value("windows", 0), 1);
  EXPECT_FALSE(blob_ran);
  EXPECT_EQ(slurp(record), "");
  shell.stop();
}

// After the web process stopped a top navigation to an address, nothing of the stop is left:
// the site's own fetch of that address, a frame of it and an outside frame's three fetches all
// reach the outside server, and the address went to the opener once, from the stop. A frame's
// attempt by script, with no one acting, is refused before it is a navigation: nothing goes out.
TEST(OutsideNavigation, AStoppedAddressIsAnAddressLikeAnyOtherAfterwards) {
  OutsideHub hub;
  ASSERT_NE(hub.outside.port(), 0);
  hub.start("stops.html");
  ASSERT_TRUE(click_when_asked(hub.display, hub.home, "CLICK top", [&] { return hub.title_seen("CLICKED top"); }))
      << hub.seen();
  auto report = wait_for_report(hub.display, vt::testing::scaled(90s));
  ASSERT_TRUE(report) << hub.seen();
  const json& r = *report;
  SCOPED_TRACE(r.dump(2) + "\n" + hub.seen());
  const auto hand_outs = hand_outs_in(hub.record);
  for (const std::string name : {"sandboxed", "clicked"}) {
    SCOPED_TRACE(name);
    const json& c = r[name];
    EXPECT_EQ(c["stayed"], true);
    EXPECT_EQ(c["marker"], true);
    EXPECT_EQ(c["fetch"], "ok");
    EXPECT_EQ(c["frame"], true);
    EXPECT_EQ(c["outsideFetches"], "ok,ok,ok");
    EXPECT_EQ(c["stayedAfter"], true);
    const std::string path = "/case/stop-" + name;
    EXPECT_EQ(hand_outs.count(hub.outside.web() + path), name == "clicked" ? 1u : 0u);
    // The site's fetch, the frame and the outside frame's three fetches; no top-level document.
    auto asked = hub.asked(path);
    EXPECT_EQ(asked.size(), 5u);
    for (const auto& q : asked) EXPECT_NE(q.dest, "document");
  }
  EXPECT_EQ(hand_outs.size(), 1u);
  hub.shell->stop();
}

// document.open() runs the top-frame scripts again in the same window; the page's navigation
// listener stays one, so an outside navigation after one or two calls reaches the opener once.
TEST(OutsideNavigation, AfterDocumentOpenAnOutsideNavigationIsHandedOutOnce) {
  OutsideHub hub;
  ASSERT_NE(hub.outside.port(), 0);
  hub.start("reopened.html");
  auto report = wait_for_report(hub.display, vt::testing::scaled(60s));
  ASSERT_TRUE(report) << hub.seen();
  const json& r = *report;
  SCOPED_TRACE(r.dump(2) + "\n" + hub.seen());
  ASSERT_EQ(r["cases"].size(), 2u);
  const auto hand_outs = hand_outs_in(hub.record);
  for (const json& c : r["cases"]) {
    SCOPED_TRACE(c["opens"].dump());
    EXPECT_EQ(c["stayed"], true);
    EXPECT_EQ(c["marker"], true);
    EXPECT_EQ(c["io"], "object");
    EXPECT_EQ(hand_outs.count(c["url"].get<std::string>()), 1u);
  }
  EXPECT_EQ(hand_outs.size(), 2u);
  EXPECT_TRUE(hub.asked("/case/reopened-1").empty());
  EXPECT_TRUE(hub.asked("/case/reopened-2").empty());
  hub.shell->stop();
}

// A guarded main frame holds only the site's documents: outside content that sends it to an
// about:, data: or blob: page of its own, with no one clicking (a sandboxed frame allowed to
// navigate the top, an outside page in a pop-up the site opened), is stopped and the page stays
// with its JavaScript state and its bridge. Nothing goes to the opener.
TEST(OutsideNavigation, OutsideContentCannotBlankTheHub) {
  OutsideHub hub;
  ASSERT_NE(hub.outside.port(), 0);
  hub.start("blanked.html");
  auto report = wait_for_report(hub.display, vt::testing::scaled(60s));
  ASSERT_TRUE(report) << hub.seen();
  const json& r = *report;
  SCOPED_TRACE(r.dump(2) + "\n" + hub.seen());
  for (const std::string name : {"frame-blank", "frame-srcdoc", "frame-data", "popup-blank"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(r.contains(name));
    EXPECT_EQ(r[name]["stayed"], true);
    EXPECT_EQ(r[name]["marker"], true);
    EXPECT_EQ(r[name].value("error", ""), "");
    EXPECT_GE(r[name].value("windows", 0), 1);
  }
  EXPECT_EQ(slurp(hub.record), "");
  hub.shell->stop();
}

// An outside frame acts on the person's programs and files only when the person acts in it: its
// mailto: navigations and its attachment bring nothing on their own (no hand-out, no Save
// dialog); after a click in the frame, the address goes out once and the Save dialog shows.
TEST(OutsideNavigation, AnOutsideFrameHandsOutAndSavesOnlyAfterAClickInIt) {
  OutsideHub hub;
  ASSERT_NE(hub.outside.port(), 0);
  SessionBus bus;
  fs::path saved = hub.home.dir() / "saves" / "outside.txt";
  fs::create_directories(saved.parent_path());
  FakePortal portal(hub.home.dir(), bus, {json{{"paths", {saved.string()}}}.dump()});
  ASSERT_TRUE(portal.ready()) << slurp(hub.home.dir() / "portal-err.txt");
  hub.start("handouts.html", &bus);

  ASSERT_TRUE(wait_until([&] { return hub.title_seen("QUIET"); }, vt::testing::scaled(60s))) << hub.seen();
  // On their own: the frame sent itself to mailto: three times, and the attachment was answered.
  EXPECT_EQ(hub.asked("/attachment-unasked").size(), 1u);
  EXPECT_EQ(slurp(hub.record), "");
  EXPECT_TRUE(portal.requests().empty());

  ASSERT_TRUE(hub.click_in("mail")) << hub.seen();
  ASSERT_TRUE(hub.click_in("save")) << hub.seen();
  auto report = wait_for_report(hub.display, vt::testing::scaled(60s));
  ASSERT_TRUE(report) << hub.seen();
  const json& r = *report;
  SCOPED_TRACE(r.dump(2) + "\n" + hub.seen());
  EXPECT_EQ(r["mailed"], true);
  EXPECT_EQ(r["stayed"], true);
  const auto hand_outs = hand_outs_in(hub.record);
  EXPECT_EQ(hand_outs.size(), 1u);
  EXPECT_EQ(hand_outs.count("mailto:clicked@outside.invalid"), 1u);
  ASSERT_TRUE(wait_until([&] { return slurp(saved) == "outside bytes"; }, vt::testing::scaled(20s)))
      << slurp(portal.log());
  auto q = portal.requests();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]["method"], "SaveFile");
  EXPECT_EQ(q[0]["current_name"], "outside.txt");
  hub.shell->stop();
}

}  // namespace

namespace {

// The hub page's table of attempts to replace it (blanking.js): each way of setting an address
// (location, location.href, location.replace, a form) to each kind of page of the outside
// content's own (about:blank, data:, javascript:, a blob: page of its origin), each kind tried
// every way in a row; after each the hub beat on, kept its page and its state, and its bridge
// answered; its document still loaded its own file, the loopback server and an image of the
// site, and long polls opened before and after the attempt were answered. Before a person has
// used the hub, WebKit lets no page ask to stay, so a long poll open before an attempt whose load
// began (all but javascript:) ends with an error then: it is never left waiting. Nothing went to
// the opener.
const std::vector<std::string> kBlankTargets = {"blank", "data", "js", "blob"};
const std::vector<std::string> kBlankWays = {"location", "href", "replace", "form"};

enum class Hub { Used, Unused };

void expect_hub_kept(OutsideHub& hub, const json& r, std::vector<std::string> names = {},
                     const std::vector<std::string>& more_ways = {}, Hub hub_was = Hub::Used) {
  std::vector<std::string> ways = kBlankWays;
  ways.insert(ways.end(), more_ways.begin(), more_ways.end());
  for (const auto& to : kBlankTargets)
    for (const auto& how : ways) names.push_back(how + "-" + to);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(r.contains(name));
    const json& c = r[name];
    EXPECT_NE(c["acted"], "no");  // the outside page ran its attempt
    EXPECT_GE(c.value("beats", 0), 5);
    EXPECT_EQ(c["stayed"], true);
    EXPECT_EQ(c["marker"], true);
    EXPECT_EQ(c["info"], "object");
    EXPECT_EQ(c["own"], 200);
    EXPECT_EQ(c["net"], "pong");
    EXPECT_EQ(c["img"], "loaded");
    EXPECT_EQ(c["laterPoll"], "held");
    if (hub_was == Hub::Used || name.ends_with("-js")) EXPECT_EQ(c["poll"], "held");
    else EXPECT_NE(c["poll"], "no answer");
  }
  EXPECT_EQ(slurp(hub.record), "");
}

// The person clicks the hub once, as anyone using it has, before the attempts begin.
bool use_the_hub(OutsideHub& hub) {
  return click_when_asked(hub.display, hub.home, "CLICK hub", [&] { return !hub.title_seen("CLICK hub"); });
}

}  // namespace

// From a frame sandboxed with allow-top-navigation, by script with no one clicking it; on a hub
// the person has used, and on one no one has touched since it loaded (blank-unused.html), where a
// load in flight at an attempt ends with an error rather than waiting for ever. Then 300 tries at
// about:blank in a row: the hub stays, and afterwards the site's own about:blank frame loads again.
class FrameAllowedToNavigateTheTop : public ::testing::TestWithParam<Hub> {};

TEST_P(FrameAllowedToNavigateTheTop, CannotReplaceTheHub) {
  OutsideHub hub;
  ASSERT_NE(hub.outside.port(), 0);
  hub.start(GetParam() == Hub::Used ? "blank-sandboxed.html" : "blank-unused.html");
  if (GetParam() == Hub::Used) {
    ASSERT_TRUE(use_the_hub(hub)) << hub.seen();
  }
  auto report = wait_for_report(hub.display, vt::testing::scaled(90s));
  ASSERT_TRUE(report) << hub.seen();
  SCOPED_TRACE(report->dump(2) + "\n" + hub.seen());
  expect_hub_kept(hub, *report, {"many"}, {}, GetParam());
  EXPECT_EQ((*report)["ownBlankAfter"], true);
  hub.shell->stop();
}

INSTANTIATE_TEST_SUITE_P(OutsideNavigation, FrameAllowedToNavigateTheTop, ::testing::Values(Hub::Used, Hub::Unused),
                         [](const auto& param_info) { return param_info.param == Hub::Used ? "Used" : "Unused"; });

// On a hub the person uses, the guard's ask to stay never holds the site's own moves (moves.html):
// each kind, made at once after the site's frame loaded a page whose frame the shell cannot tell
// (srcdoc, about:blank, data:, a blob: page of the site), arrives.
class OwnMoves : public ::testing::TestWithParam<std::string> {};

TEST_P(OwnMoves, RightAfterTheSitesOwnFramesArriveOnAUsedHub) {
  OutsideHub hub;
  ASSERT_NE(hub.outside.port(), 0);
  hub.start(GetParam());
  std::optional<json> report;
  const auto give_up = std::chrono::steady_clock::now() + vt::testing::scaled(240s);
  while (!report && std::chrono::steady_clock::now() < give_up) {
    if (hub.title_seen("CLICK hub")) use_the_hub(hub);
    report = wait_for_report(hub.display, 200ms);
  }
  ASSERT_TRUE(report) << hub.seen();
  SCOPED_TRACE(report->dump(2) + "\n" + hub.seen());
  EXPECT_EQ((*report)["stayed"], json::array());
  EXPECT_EQ((*report)["arrived"].size(), (*report)["cases"].get<std::size_t>());
  hub.shell->stop();
}

// Alone, and with a frame beside sent to about:blank and data: pages every 10 ms all along.
INSTANTIATE_TEST_SUITE_P(OutsideNavigation, OwnMoves, ::testing::Values("moves.html", "moves-beside.html"),
                         [](const auto& param_info) { return param_info.param == "moves.html" ? "Alone" : "BesideABusyFrame"; });

// The same from a frame allowed to navigate the top only after a person's click, clicked once for
// each attempt; and from a plain link of an outside frame into `_top`, clicked.
TEST(OutsideNavigation, AClickedFrameAllowedToNavigateTheTopCannotReplaceTheHub) {
  OutsideHub hub;
  ASSERT_NE(hub.outside.port(), 0);
  hub.start("blank-clicked.html");
  ASSERT_TRUE(use_the_hub(hub)) << hub.seen();
  std::vector<std::string> ways = kBlankWays;
  ways.push_back("link");
  for (const auto& to : kBlankTargets)
    for (const auto& how : ways) {
      const std::string name = how + "-" + to;
      ASSERT_TRUE(click_when_asked(hub.display, hub.home, "CLICK " + name,
                                   [&] { return hub.title_seen("CLICKED " + name) || hub.title_seen(kReportPrefix); }))
          << name << "\n" << hub.seen();
    }
  auto report = wait_for_report(hub.display, vt::testing::scaled(60s));
  ASSERT_TRUE(report) << hub.seen();
  SCOPED_TRACE(report->dump(2) + "\n" + hub.seen());
  expect_hub_kept(hub, *report, {}, {"link"});
  hub.shell->stop();
}

// The same from an outside page in a pop-up the site opened, 300 ms after it loaded, through
// its opener (a form sent to the hub's window name).
TEST(OutsideNavigation, AnOutsidePageInASitePopUpCannotReplaceItsOpener) {
  OutsideHub hub;
  ASSERT_NE(hub.outside.port(), 0);
  hub.start("blank-popup.html");
  ASSERT_TRUE(use_the_hub(hub)) << hub.seen();
  auto report = wait_for_report(hub.display, vt::testing::scaled(90s));
  ASSERT_TRUE(report) << hub.seen();
  SCOPED_TRACE(report->dump(2) + "\n" + hub.seen());
  expect_hub_kept(hub, *report);
  hub.shell->stop();
}

// Beside the guard, the site's own pages of every kind still work in the hub (own.html): what
// each gave back, and after each the hub kept its page, its state and its bridge. Its download
// is saved where the Save dialog says, its mail link goes to the opener, and the print dialog of
// its filled pop-up shows (and is closed here).
TEST(OutsideNavigation, TheSitesOwnPagesOfEveryKindStillWork) {
  OutsideHub hub;
  ASSERT_NE(hub.outside.port(), 0);
  SessionBus bus;
  fs::path saved = hub.home.dir() / "saves" / "own.txt";
  fs::create_directories(saved.parent_path());
  FakePortal portal(hub.home.dir(), bus, {json{{"paths", {saved.string()}}}.dump()});
  ASSERT_TRUE(portal.ready()) << slurp(hub.home.dir() / "portal-err.txt");
  hub.start("own.html", &bus);
  // The filled pop-up's print dialog, closed as a person closes it.
  ASSERT_TRUE(wait_until([&] { return hub.title_seen("PRINT"); }, vt::testing::scaled(60s))) << hub.seen();
  ASSERT_TRUE(wait_until(
      [&] {
        const fs::path h = hub.home.dir();
        Process close({VT_PROBE_x_close, "Print"}, {{"DISPLAY", hub.display.name()}}, h, h / "close.out", h / "close.err");
        return close.wait(5s) == 0;
      },
      vt::testing::scaled(30s)))
      << hub.seen();
  auto report = wait_for_report(hub.display, vt::testing::scaled(60s));
  ASSERT_TRUE(report) << hub.seen();
  const json& r = *report;
  SCOPED_TRACE(r.dump(2) + "\n" + hub.seen());
  const std::string site = "veltrane://localhost";
  const std::map<std::string, std::string> results = {
      {"blank-frame", "written"},          {"srcdoc", "srcdoc:from srcdoc"},
      {"blank-popup", "filled, printed"},  {"blob-frame", "blob-frame:" + site},
      {"blob-popup", "blob-popup:" + site}, {"download", "clicked"},
      {"mailto", "sent"},                  {"document-open", "rewritten"}};
  EXPECT_EQ(r.size(), results.size());
  for (const auto& [name, result] : results) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(r.contains(name));
    EXPECT_EQ(r[name]["result"], result);
    EXPECT_EQ(r[name]["stayed"], true);
    EXPECT_EQ(r[name]["marker"], true);
    EXPECT_EQ(r[name]["info"], "object");
  }
  ASSERT_TRUE(wait_until([&] { return slurp(saved) == "own blob bytes"; }, vt::testing::scaled(20s)))
      << slurp(portal.log());
  EXPECT_EQ(hand_outs_in(hub.record).count("mailto:own@site.invalid"), 1u) << slurp(hub.record);
  hub.shell->stop();
}

// The site's own "leave site?" question still reaches the person on a hub they use (ask.html),
// whether the page cancels its beforeunload or gives it a text: WebKit's question shows in the
// window, the person stays once (the page stays) and leaves the next time (the move arrives).
TEST(OutsideNavigation, TheSitesOwnLeaveSiteQuestionStillReachesThePerson) {
  OutsideHub hub;
  ASSERT_NE(hub.outside.port(), 0);
  hub.start("ask.html");
  ASSERT_TRUE(use_the_hub(hub)) << hub.seen();
  // WebKit's question sits in the middle of the hub's view (1440 x 900 at the screen's corner):
  // "Stay on Page" left of it, "Leave Page" right.
  const auto answer = [&](const std::string& asked, const char* x) {
    if (!wait_until([&] { return hub.title_seen(asked); }, vt::testing::scaled(30s))) return false;
    std::this_thread::sleep_for(1s);  // the question is drawn
    const fs::path h = hub.home.dir();
    Process click({VT_PROBE_x_click, x, "507"}, {{"DISPLAY", hub.display.name()}}, h, h / "answer.out", h / "answer.err");
    return click.wait(5s) == 0;
  };
  ASSERT_TRUE(answer("ASKED stay", "630")) << hub.seen();
  ASSERT_TRUE(answer("ASKED leave", "809")) << hub.seen();
  auto report = wait_for_report(hub.display, vt::testing::scaled(30s));
  ASSERT_TRUE(report) << hub.seen();
  EXPECT_EQ((*report)["stayed"], true);
  EXPECT_EQ((*report)["moved"], true);
  hub.shell->stop();
}

namespace {

// A socket listening on every address of a network namespace, on a port of the system's choice.
vt::UniqueFd listening_in_namespace(const std::string& ns, std::uint16_t& port) {
  vt::UniqueFd out;
  std::thread t([&] {
    vt::UniqueFd nsfd(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    if (!nsfd || ::setns(nsfd.get(), CLONE_NEWNET) != 0) return;
    vt::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    if (!s || ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.get(), 64) != 0 ||
        ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
    out = std::move(s);
  });
  t.join();
  return out;
}

}  // namespace

// A plain-http address of a host other than loopback carries no fetch metadata, so the web
// process knows the main frame's request only by its load's start. Three outside frames, one after
// the other, set it as the hub's address with no one acting: each is refused, and nothing goes to
// the opener. A person's click on a link to it is stopped before its request leaves and hands it
// out, once.
TEST(OutsideNavigation, APlainHttpAddressElsewhereRepeatedByFramesSendsNothingAndIsHandedOutOnce) {
  std::unique_ptr<vt::testing::NetNamespace> ns;
  try {
    ns = std::make_unique<vt::testing::NetNamespace>(std::map<std::string, std::string>{});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "network namespaces cannot be made here: " << e.what();
  }
  const std::string far_ip = "10.231.75.1";
  ASSERT_EQ(ns->run({ns->ip_path(), "addr", "add", far_ip + "/32", "dev", "lo"}), 0);
  std::uint16_t port = 0;
  vt::UniqueFd listener = listening_in_namespace(ns->name(), port);
  ASSERT_TRUE(listener);
  OutsideServer outside(std::move(listener), port, "http://127.0.0.1:" + std::to_string(port));
  const std::string far = "http://" + far_ip + ":" + std::to_string(port);

  Display display;
  ShellHome home;
  fs::path record = home.dir() / "opened.txt";
  fs::path bin = fake_opener(home, record);
  fs::path site = copy_fixture("outside_navigation", home.dir() / "site") / "app";
  write_file(site / "index.html",
             filled_in(filled_in(slurp(site / "repeat.html"), "@@WEB@@", outside.web()), "@@FAR@@", far));
  install_report_script(site);
  auto env = home.env(display, site);
  env["PATH"] = bin.string() + ":/usr/bin:/bin";
  auto argv = ns->wrap();
  argv.push_back(VT_BINARY);
  Process shell(argv, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  auto seen = [&] {
    std::string out = "opened:\n" + slurp(record) + "requests:\n";
    for (const auto& q : outside.requests()) out += q.method + " " + q.path + " " + q.dest + "\n";
    return out + slurp(home.dir() / "err.txt");
  };
  auto far_clicked = [&] {
    for (const auto& t : display.window_titles())
      if (t.starts_with("CLICKED far") || t.starts_with(kReportPrefix)) return true;
    return false;
  };
  // The three frames' tries come first; the hand-outs so far are read before the click.
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& t : display.window_titles())
          if (t.starts_with("CLICK far")) return true;
        return false;
      },
      vt::testing::scaled(90s)))
      << seen();
  const auto unasked = hand_outs_in(record);
  ASSERT_TRUE(click_when_asked(display, home, "CLICK far", far_clicked)) << seen();
  auto report = wait_for_report(display, vt::testing::scaled(90s));
  ASSERT_TRUE(report) << seen();
  const json& r = *report;
  SCOPED_TRACE(r.dump(2) + "\n" + seen());
  EXPECT_EQ(unasked.size(), 0u) << slurp(record);
  EXPECT_EQ(r["clicked"]["stayed"], true);
  EXPECT_EQ(r["clicked"]["marker"], true);
  ASSERT_EQ(r["tries"].size(), 3u);
  for (const json& t : r["tries"]) {
    EXPECT_EQ(t["stayed"], true);
    EXPECT_EQ(t["marker"], true);
  }
  EXPECT_EQ(r["own"], 200);
  EXPECT_EQ(r["info"], "object");
  // The frames' pages were served; the far address was never asked for.
  const auto requests = outside.requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const auto& q) { return q.path.starts_with("/sandtop"); }),
            3);
  for (const auto& q : requests) EXPECT_NE(q.path, "/leak-h1") << q.method << " " << q.dest;
  const auto hand_outs = hand_outs_in(record);
  EXPECT_EQ(hand_outs.count(far + "/leak-h1"), 1u) << slurp(record);
  EXPECT_EQ(hand_outs.size(), 1u) << slurp(record);
  shell.stop();
}
