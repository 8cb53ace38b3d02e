// The bridge's live and render transports over the real window layer, against stand-in
// commands (tests/e2e/probes/transports_probe.cpp).
#include <gtest/gtest.h>

#include "harness.h"

using namespace vt::e2e;
using nlohmann::json;

TEST(Transports, BatchingInboxAndCloseRecordsAgainstStandIns) {
  Display display;
  ShellHome home;
  Process probe({VT_PROBE_transports_probe}, home.env(display, {}), home.dir(), home.dir() / "out.txt",
                home.dir() / "err.txt");
  auto status = probe.wait(90s);
  std::string out = slurp(home.dir() / "out.txt");
  ASSERT_TRUE(status.has_value()) << out << slurp(home.dir() / "err.txt");
  auto at = out.find("RESULT ");
  ASSERT_NE(at, std::string::npos) << out << slurp(home.dir() / "err.txt");
  json r = json::parse(out.substr(at + 7, out.find('\n', at) - at - 7));
  SCOPED_TRACE(r.dump(2));
  const json& page = r["page"];
  EXPECT_FALSE(page.contains("exception"));

  // Live: connecting until the open record; one batch of the three early sends; the close
  // record's reason and code reach the page, and the shell is told to close the id.
  EXPECT_EQ(page["connectingAtFirst"], true);
  EXPECT_EQ(page["live"], json({"open", "message hello", "close done 1000"}));
  std::vector<json> sends, closes;
  for (const auto& e : r["seen"]) {
    if (e["cmd"] == "vt_live_send") sends.push_back(e);
    if (e["cmd"] == "vt_live_close") closes.push_back(e);
  }
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0]["live"], "7");
  EXPECT_EQ(sends[0]["messages"], json({"one", "two", "three"}));
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["args"], json({{"id", 7}}));
  EXPECT_EQ(r["seen"][0]["args"], json::parse(R"({"args":{"kind":"lan","url":"ws://peer","app":"oskelt","schema":3}})"));

  // Render: what came before onmessage waited, in order; onclose once, after the last one.
  EXPECT_EQ(page["render"], json({"m1", "m2", "m3", "closed"}));
  bool render_closed = false;
  for (const auto& e : r["seen"])
    if (e["cmd"] == "vt_render_close") render_closed = e["args"] == json({{"id", 5}});
  EXPECT_TRUE(render_closed);
}
