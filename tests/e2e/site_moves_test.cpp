// The site's own moves of the hub always arrive (moves-table.js): every way a page moves itself
// (into the name the site gave the hub too),
// to a page of the site, about:blank, about:blank#x, a blob: page of the site and javascript:,
// on a hub the person uses and on one no one touches, alone, right after outside content tried
// to replace the hub and was refused, and beside a frame of the site sent to about:blank and
// data: pages every 10 ms. After each, the page's loads work: the bridge, its own file by fetch
// and by XHR, the loopback server, an event stream and a WebSocket. Nothing goes to the opener.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "harness.h"
#include "outside_hub.h"
#include "support/test_scale.h"

using namespace vt::e2e;
using nlohmann::json;

namespace {

struct MovesWay {
  const char* name;
  bool used, attempt, beside;
};

void PrintTo(const MovesWay& way, std::ostream* os) { *os << way.name; }

class SiteMoves : public ::testing::TestWithParam<MovesWay> {};

TEST_P(SiteMoves, EveryMoveArrivesAndThePageLoadsAfterIt) {
  const MovesWay& way = GetParam();
  OutsideHub hub;
  ASSERT_NE(hub.outside.port(), 0);
  const auto flag = [](bool on) { return std::string(on ? "true" : "false"); };
  hub.start("moves-table.html", nullptr,
            {{"@@WS@@", "ws://127.0.0.1:" + std::to_string(hub.outside.port()) + "/ws"},
             {"@@USED@@", flag(way.used)},
             {"@@ATTEMPT@@", flag(way.attempt)},
             {"@@BESIDE@@", flag(way.beside)}});
  std::optional<json> report;
  const auto give_up = std::chrono::steady_clock::now() + vt::testing::scaled(300s);
  while (!report && std::chrono::steady_clock::now() < give_up) {
    if (way.used && hub.title_seen("CLICK hub"))
      click_when_asked(hub.display, hub.home, "CLICK hub", [&] { return !hub.title_seen("CLICK hub"); });
    report = wait_for_report(hub.display, 200ms);
  }
  ASSERT_TRUE(report) << hub.seen();
  SCOPED_TRACE(report->dump(2) + "\n" + hub.seen());
  EXPECT_EQ((*report)["failed"], json::object());
  EXPECT_EQ((*report)["arrived"].size(), (*report)["cases"].get<std::size_t>());
  EXPECT_EQ(slurp(hub.record), "");
  hub.shell->stop();
}

INSTANTIATE_TEST_SUITE_P(OutsideNavigation, SiteMoves,
                         ::testing::Values(MovesWay{"UsedAlone", true, false, false},
                                           MovesWay{"UnusedAlone", false, false, false},
                                           MovesWay{"UsedAfterARefusedAttempt", true, true, false},
                                           MovesWay{"UnusedAfterARefusedAttempt", false, true, false},
                                           MovesWay{"UsedBesideABusyFrame", true, false, true},
                                           MovesWay{"UnusedBesideABusyFrame", false, false, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
