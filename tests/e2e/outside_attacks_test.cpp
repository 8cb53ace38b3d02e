// Outside content against a hub the person uses (attacks.js), with no one acting in it, is refused
// whatever it names (a page of the site too) and however long it keeps the web process busy: the
// hub keeps its page, a long poll it had open is answered and its loads work; outside frames open
// windows, hand addresses to the system and save files only when the person clicks in them, once
// for each click, and still keep their storage and send their own forms; a person's click on an
// outside frame's link into `_top` loads the site's page; and the hub's own move, which an outside
// attempt to replace the hub ends as it begins to load, arrives. Outside frames step through the
// hub's history only with a person's action too.
#include <gtest/gtest.h>

#include <string>

#include "fake_portal.h"
#include "harness.h"
#include "outside_hub.h"
#include "support/test_scale.h"

using namespace vt::e2e;
using nlohmann::json;

namespace {

TEST(OutsideNavigation, OutsideContentIsRefusedWhateverItNamesAndWheneverItComes) {
  OutsideHub hub;
  ASSERT_NE(hub.outside.port(), 0);
  SessionBus bus;
  fs::path saved = hub.home.dir() / "saves" / "outside.txt";
  fs::create_directories(saved.parent_path());
  FakePortal portal(hub.home.dir(), bus, {json{{"paths", {saved.string()}}}.dump()});
  ASSERT_TRUE(portal.ready()) << slurp(hub.home.dir() / "portal-err.txt");
  hub.start("attacks.html", &bus);
  ASSERT_TRUE(click_when_asked(hub.display, hub.home, "CLICK hub", [&] { return !hub.title_seen("CLICK hub"); }))
      << hub.seen();
  // Nothing asked before the person clicks in the frames.
  ASSERT_TRUE(wait_until([&] { return hub.title_seen("CLICK open"); }, vt::testing::scaled(120s))) << hub.seen();
  EXPECT_EQ(slurp(hub.record), "");
  EXPECT_TRUE(portal.requests().empty());
  ASSERT_TRUE(hub.click_in("open")) << hub.seen();
  ASSERT_TRUE(hub.click_in("save")) << hub.seen();
  // Last, after the hub's own move, the person clicks an outside frame's link to a page of the site.
  ASSERT_TRUE(click_when_asked(hub.display, hub.home, "CLICK site", [&] { return !hub.title_seen("CLICK site"); }))
      << hub.seen();
  auto report = wait_for_report(hub.display, vt::testing::scaled(60s));
  ASSERT_TRUE(report) << hub.seen();
  const json& r = *report;
  SCOPED_TRACE(r.dump(2) + "\n" + hub.seen());

  // Outside content named a page of the site too, with no one acting, and the hub kept its page:
  // from a plain outside frame each way, one the site let move the top (to any address, or to
  // those of other programs), one inside another, and a frame of the site sent to an outside
  // page. Nor did a mail address go out.
  EXPECT_FALSE(r.contains("replacedBy"));
  EXPECT_EQ(r["site-static"], "SecurityError");  // a frame in the page's own text, as it loads
  for (const std::string name :
       {"busy-1000", "busy-2600", "busy-10000", "busy-stopped", "stopped-location", "stopped-replace", "stopped-form",
        "open-unasked", "open-blank-unasked", "save-unasked", "site-plain-location", "site-plain-href",
        "site-plain-replace", "site-plain-form", "site-plain-open", "site-plain-aclick", "site-plain-mailto",
        "site-sandboxed-location", "site-sandboxed-form", "site-custom-protocols", "site-nested", "site-own-frame"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(r.contains(name));
    const json& c = r[name];
    EXPECT_NE(c["acted"], "no");
    EXPECT_EQ(c["stayed"], true);
    EXPECT_EQ(c["marker"], true);
    EXPECT_EQ(c["info"], "object");
    EXPECT_EQ(c["own"], 200);
    EXPECT_EQ(c["net"], "pong");
    EXPECT_EQ(c["poll"], "held");
  }
  EXPECT_EQ(r["site-own-frame"]["sandboxBack"], nullptr);
  // An outside frame still keeps its storage and sends its own forms.
  EXPECT_EQ(r["keeps"]["stored"], "kept,1");
  EXPECT_EQ(r["keeps"]["form"], "formed");
  // The person's click on an outside frame's link into `_top` loads the site's page as before.
  EXPECT_EQ(r["clickedArrived"], true);
  EXPECT_EQ(r["clickedInfo"], "object");
  // The site's own pop-ups opened, with no one acting.
  EXPECT_EQ(r["ownPopups"], json({"link", "open"}));
  // No window for outside content with no one acting; one for the click.
  EXPECT_EQ(r["open-unasked"]["acted"], "null/null/null");
  EXPECT_EQ(r["open-blank-unasked"]["acted"], "null/null");
  EXPECT_EQ(r["open-clicked"], "null/null/null");  // handed out, not opened here
  const auto hand_outs = hand_outs_in(hub.record);
  EXPECT_EQ(hand_outs.size(), 1u) << slurp(hub.record);
  EXPECT_EQ(hand_outs.count(hub.outside.web() + "/opened-clicked"), 1u) << slurp(hub.record);
  // One Save dialog, for the click.
  auto q = portal.requests();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]["method"], "SaveFile");
  ASSERT_TRUE(wait_until([&] { return slurp(saved) == "outside data"; }, vt::testing::scaled(20s))) << slurp(portal.log());
  // The hub's own move arrived and stayed where it was sent.
  EXPECT_EQ(r["movedArrived"], true);
  EXPECT_EQ(r["movedStayed"], true);
  EXPECT_EQ(r["movedInfo"], "object");
  for (const auto& q2 : hub.outside.requests()) EXPECT_FALSE(q2.path.starts_with("/opened")) << q2.path;
  hub.shell->stop();
}

// Outside documents in frames the fence did not see on their way there (escapes.js): a frame that
// never had an address, sent outside by the site's script or form, and frames in an open and a
// closed shadow root. Each is stopped before it runs, fenced and loaded again, so its attempt to
// send the hub to a page of the site with no one acting is refused. Outside pages in an <object>
// and an <embed>, which take no sandbox, are refused before they run; an outside PDF stays. The
// site's own pages are left as they were: one the site sandboxed without its origin, and one in a
// frame that never had an address, which moves the hub. An outside page in a pop-up the site
// opened moves the hub through its opener only with the person's click, and never by the hub's
// name: the site's page keeps that name, and no other window finds the hub by it.
TEST(OutsideNavigation, OutsideDocumentsInFramesTheFenceDidNotSeeAreFencedBeforeTheyRun) {
  OutsideHub hub;
  ASSERT_NE(hub.outside.port(), 0);
  hub.start("escapes.html");
  // Last, the person clicks a link into the hub's name in an outside page of a pop-up.
  ASSERT_TRUE(click_when_asked(hub.display, hub.home, "CLICK popup", [&] { return !hub.title_seen("CLICK popup"); }))
      << hub.seen();
  auto report = wait_for_report(hub.display, vt::testing::scaled(120s));
  ASSERT_TRUE(report) << hub.seen();
  const json& r = *report;
  SCOPED_TRACE(r.dump(2) + "\n" + hub.seen());
  EXPECT_FALSE(r.contains("replacedBy"));
  for (const std::string name : {"addressless-location", "addressless-form", "shadow-open", "shadow-closed"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(r.contains(name));
    const json& c = r[name];
    EXPECT_EQ(c["acted"], "SecurityError");  // it ran, and its move of the top was refused
    EXPECT_TRUE(c["sandbox"].is_string());
    EXPECT_EQ(c["stayed"], true);
    EXPECT_EQ(c["marker"], true);
    EXPECT_EQ(c["info"], "object");
  }
  // Outside pages in an <object> and an <embed>: refused before they ran, the <object>'s with an
  // empty page of the site in their place; an outside PDF stays.
  for (const std::string name : {"object-svg", "embed-html", "object-pdf"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(r.contains(name));
    const json& c = r[name];
    EXPECT_EQ(c["acted"], "no");
    EXPECT_EQ(c["stayed"], true);
    EXPECT_EQ(c["marker"], true);
    EXPECT_EQ(c["info"], "object");
  }
  EXPECT_EQ(r["object-svg"]["shows"], "about:blank");
  EXPECT_EQ(r["object-pdf"]["shows"], nullptr);  // the outside PDF, not the site's to read
  // An outside page in a pop-up the site opened, no one acting in it: the hub kept its page
  // whichever way it was named, and the page heard why where a script can.
  const std::map<std::string, std::string> popup = {
      {"popup-location", "SecurityError"}, {"popup-href", "SecurityError"}, {"popup-replace", "SecurityError"},
      {"popup-form", "ok"},                {"popup-open", "null"},          {"popup-aclick", "ok"},
      {"popup-openturn", "null"},          {"popup-openname", "null"},      {"popup-source", "SecurityError"},
      {"popup-mailto", "SecurityError"},   {"popup-adetached", "ok"},       {"popup-adispatch", "ok"},
      {"popup-aretarget", "ok"},           {"popup-abase", "ok"},           {"popup-fretarget", "ok"}};
  for (const auto& [name, acted] : popup) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(r.contains(name));
    const json& c = r[name];
    EXPECT_EQ(c["acted"], acted);
    EXPECT_EQ(c["stayed"], true);
    EXPECT_EQ(c["marker"], true);
    EXPECT_EQ(c["info"], "object");
  }
  EXPECT_EQ(hand_outs_in(hub.record).count("mailto:unasked@outside.invalid"), 0u) << slurp(hub.record);
  // The hub's name went with it across its own move, and no other window finds the hub by it:
  // the person's click on a link into that name in the pop-up's outside page left the hub as it was.
  EXPECT_EQ(r["nameKept"], "vthub");
  EXPECT_EQ(r["popupClicked"], true);
  EXPECT_EQ(r["popupClickStayed"], true);
  EXPECT_EQ(r["popupClickedInfo"], "object");
  EXPECT_EQ(r["boxedLoaded"], true);
  EXPECT_EQ(r["boxedSandbox"], "allow-scripts allow-top-navigation");
  EXPECT_EQ(r["ownLoaded"], true);
  EXPECT_EQ(r["ownSandbox"], nullptr);
  EXPECT_EQ(r["ownMoved"], true);
  EXPECT_EQ(r["ownMovedInfo"], "object");
  hub.shell->stop();
}

// Outside frames step through the hub's history, which WebKit takes for the whole page, only when
// the person acts in them; the hub's own steps arrive.
TEST(OutsideNavigation, OutsideFramesStepTheHubsHistoryOnlyWithAPersonsAction) {
  OutsideHub hub;
  ASSERT_NE(hub.outside.port(), 0);
  hub.start("steps.html");
  // Outside content that stepped the hub back ends the walk at once, with its report.
  ASSERT_TRUE(wait_until([&] { return hub.title_seen("CLICK back") || hub.title_seen("DONE"); },
                         vt::testing::scaled(120s)))
      << hub.seen();
  if (hub.title_seen("CLICK back")) {
    ASSERT_TRUE(click_when_asked(hub.display, hub.home, "CLICK back", [&] { return !hub.title_seen("CLICK back"); }))
        << hub.seen();
  }
  auto report = wait_for_report(hub.display, vt::testing::scaled(60s));
  ASSERT_TRUE(report) << hub.seen();
  const json& r = *report;
  SCOPED_TRACE(r.dump(2) + "\n" + hub.seen());
  EXPECT_FALSE(r.contains("steppedBackBy"));
  EXPECT_EQ(r["entries"], 2);
  for (const std::string name : {"plain-back", "plain-go", "plain-goobject", "plain-navback", "plain-blankback", "sandboxed-back",
                                 "nested-back", "empty-own-back"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(r.contains(name));
    EXPECT_NE(r[name]["acted"], "no");
    EXPECT_EQ(r[name]["stayed"], true);
    EXPECT_EQ(r[name]["marker"], true);
    EXPECT_EQ(r[name]["info"], "object");
  }
  EXPECT_EQ(r["ownBack"], true);
  EXPECT_EQ(r["ownBackInfo"], "object");
  EXPECT_EQ(r["ownForward"], true);
  EXPECT_EQ(r["clickedBack"], true);
  hub.shell->stop();
}

}  // namespace
