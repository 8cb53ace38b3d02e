// The window layer end to end: a probe program drives it with a test handler.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "harness.h"

using namespace vt::e2e;

namespace {
std::optional<nlohmann::json> line_json(const std::string& out, const std::string& tag) {
  auto p = out.find(tag + " ");
  if (p == std::string::npos) return std::nullopt;
  auto e = out.find('\n', p);
  return nlohmann::json::parse(out.substr(p + tag.size() + 1, e - p - tag.size() - 1));
}
}  // namespace

TEST(WindowLayer, ScriptsInvokeEvalAndSchemeWorkAndStrangersAreRefused) {
  Display display;
  ShellHome home;
  auto env = home.env(display, {});
  env["VT_PROBE_MODE"] = "layer";
  Process probe({VT_PROBE_layer_probe}, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  auto status = probe.wait(60s);
  std::string out = slurp(home.dir() / "out.txt");
  ASSERT_TRUE(status.has_value()) << out << slurp(home.dir() / "err.txt");
  auto r = line_json(out, "RESULT");
  ASSERT_TRUE(r) << out << slurp(home.dir() / "err.txt");
  SCOPED_TRACE(r->dump(2));
  EXPECT_FALSE(r->contains("exception"));
  // Start-of-document scripts: the top frame has them, a cross-origin frame does not.
  EXPECT_EQ((*r)["initTop"], true);
  EXPECT_EQ((*r)["invokeObject"], "object");
  EXPECT_EQ((*r)["frame"]["initInFrame"], false);
  EXPECT_EQ((*r)["frame"]["invokeInFrame"], "undefined");
  // Round trips: JSON both ways, and 1 MiB of bytes each way, answered from another thread.
  EXPECT_EQ((*r)["json"], (nlohmann::json{{"a", 1}, {"s", "x\u00e9"}}));
  EXPECT_EQ((*r)["bytesRoundTrip"], true);
  EXPECT_EQ((*r)["error"], "not_allowed: refused on purpose");
  // Refused before any handler runs: no key, and the right key from another origin.
  EXPECT_EQ((*r)["noKeyStatus"], 403);
  EXPECT_NE((*r)["frame"]["crossOriginStatus"], 200);
  // echo, bytes, fail, calls: the refused ones never reached the handler.
  EXPECT_EQ((*r)["handlerCalls"], 4);
  EXPECT_EQ((*r)["evalled"], true);
  EXPECT_EQ((*r)["missingStatus"], 404);
  EXPECT_EQ((*r)["missingBody"], "Not found");
  EXPECT_EQ((*r)["missingType"], "text/plain; charset=utf-8");
}

TEST(WindowLayer, SecondStartHandsArgumentsAndFolderToTheRunningCopy) {
  Display display;
  ShellHome home;
  SessionBus bus;
  auto env = home.env(display, {}, &bus);
  env["VT_PROBE_MODE"] = "stay";
  Process first({VT_PROBE_layer_probe, "one"}, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  ASSERT_TRUE(wait_until([&] { return slurp(home.dir() / "out.txt").find("READY") != std::string::npos; }, 30s))
      << slurp(home.dir() / "err.txt");
  fs::path other = home.dir() / "elsewhere";
  fs::create_directories(other);
  Process second({VT_PROBE_layer_probe, "--app=oskelt", "relative.dwg"}, env, other, home.dir() / "out2.txt",
                 home.dir() / "err2.txt");
  auto st = second.wait(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0);
  EXPECT_EQ(slurp(home.dir() / "out2.txt").find("FIRST"), std::string::npos) << "the second start ran setup";
  ASSERT_TRUE(wait_until([&] { return slurp(home.dir() / "out.txt").find("SECOND") != std::string::npos; }, 10s));
  auto s = line_json(slurp(home.dir() / "out.txt"), "SECOND");
  ASSERT_TRUE(s);
  ASSERT_EQ((*s)["argv"].size(), 3u);
  EXPECT_EQ((*s)["argv"][1], "--app=oskelt");
  EXPECT_EQ((*s)["argv"][2], "relative.dwg");
  EXPECT_EQ((*s)["cwd"], other.string());
  auto f = line_json(slurp(home.dir() / "out.txt"), "FIRST");
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["args"], nlohmann::json::array({"one"}));
  first.stop();
}

TEST(WindowLayer, ATerminateOnAWorkerThreadLeavesAPanicStage) {
  Display display;
  ShellHome home;
  auto env = home.env(display, {});
  env["VT_PROBE_MODE"] = "crash-thread";
  Process probe({VT_PROBE_layer_probe}, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  auto st = probe.wait(30s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 128 + SIGABRT);
  // The panic's stage may run over two lines: the failure's text follows the first.
  std::string log = slurp(home.startup_log());
  auto at = log.find("] PANIC terminate called after throwing an instance of 'std::runtime_error'");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find("deliberate failure on a worker thread", at), std::string::npos) << log;
  EXPECT_NE(log.find("[vt-doomed] PANIC "), std::string::npos);
}
