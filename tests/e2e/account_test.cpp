// Sign-in end to end: the real program in a network namespace of its own where the website's
// host names the website double on loopback, the token kept by gnome-keyring on a private bus.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "harness.h"
#include "site_namespace.h"
#include "support/netns.h"
#include "support/website_double.h"

using namespace vt::e2e;
using vt::testing::NetNamespace;
using vt::testing::TestCa;
using vt::testing::WebsiteDouble;
using Json = nlohmann::json;

namespace {

constexpr const char* kToken = "vtb_e2eSecretToken7Qx9";

struct ShellRun {
  std::optional<Json> report;
  std::string out, err, log;
};

// Each start gets a display of its own, so a window left from the one before cannot answer.
ShellRun run_shell(const NetNamespace& ns, const ShellHome& home, const fs::path& site, const TestCa& ca,
                   const std::map<std::string, std::string>& extra_env = {}) {
  Display display;
  auto env = home.env(display, site);
  for (const auto& [k, v] : extra_env) env[k] = v;
  env["SSL_CERT_FILE"] = ca.cert().string();
  fs::path runtime = home.dir() / "run";
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  env["XDG_RUNTIME_DIR"] = runtime.string();
  auto argv = ns.wrap();
  for (std::string a : {std::string("dbus-run-session"), std::string("--"), std::string("sh"), std::string("-c"),
                        std::string(kUnderKeyring), std::string("sh"), std::string(VT_BINARY)})
    argv.push_back(a);
  ShellRun run;
  {
    Process shell(argv, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
    run.report = wait_for_report(display, 90s);
    shell.stop();
  }
  run.out = slurp(home.dir() / "out.txt");
  run.err = slurp(home.dir() / "err.txt");
  run.log = slurp(home.startup_log());
  return run;
}

std::string sha256_of(const fs::path& p) {
  std::string out;
  const std::string cmd = "sha256sum '" + p.string() + "'";
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[128];
    if (fgets(buf, sizeof buf, f)) out = std::string(buf).substr(0, 64);
    pclose(f);
  }
  return out;
}

// Every file the program wrote under its home, apart from the keyring's own (encrypted) files.
std::string written_text(const fs::path& home) {
  std::string all;
  for (auto& e : fs::recursive_directory_iterator(home, fs::directory_options::skip_permission_denied)) {
    if (!e.is_regular_file() || e.path().string().find("/keyrings/") != std::string::npos) continue;
    all += slurp(e.path());
  }
  return all;
}

}  // namespace

TEST(AccountE2e, SignsInThroughTheWebsiteDoubleInANamespace) {
  auto site_at = built_site();
  std::unique_ptr<NetNamespace> ns;
  try {
    ns = std::make_unique<NetNamespace>(std::map<std::string, std::string>{{site_at.host, "127.0.0.1"}});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "network namespaces cannot be made here: " << e.what();
  }
  if (std::system("command -v gnome-keyring-daemon >/dev/null && command -v dbus-run-session >/dev/null") != 0)
    GTEST_SKIP() << "gnome-keyring-daemon or dbus-run-session is missing";

  ShellHome home;
  TestCa ca(home.dir() / "ca");
  WebsiteDouble site(home.dir() / "double", ca.issue("site", site_at.host), site_at.port, ns->wrap());
  const Json user = {{"email", "ada@example.test"}, {"name", "Ada"}};
  site.script({
      {"/api/v1/device/code",
       {{"status", 200},
        {"body",
         {{"data",
           {{"device_code", "dev-1"},
            {"user_code", "WXYZ-1234"},
            {"verification_uri", VT_SITE_URL "/device"},
            {"expires_in", 600},
            {"interval", 1}}}}}}},
      {"/api/v1/device/token", {{"status", 400}, {"body", {{"code", "authorization_pending"}}}}},
      {"/api/v1/me", {{"status", 200}, {"body", {{"data", {{"user", user}}}}}}},
  });

  fs::path root = copy_fixture("account_signin", home.dir() / "site");
  fs::path app = root / "app";
  install_report_script(app);

  // First start: signed out, then a sign-in that the website approves after a pending poll.
  std::optional<ShellRun> first;
  std::thread approve([&] {
    if (!site.wait_requests("/api/v1/device/token", 1)) return;
    Json s = {
        {"/api/v1/device/token", {{"status", 200}, {"body", {{"data", {{"access_token", kToken}}}}}}},
        {"/api/v1/me", {{"status", 200}, {"body", {{"data", {{"user", user}}}}}}},
    };
    site.script(s);
  });
  first = run_shell(*ns, home, app, ca);
  approve.join();
  ASSERT_TRUE(first->report) << first->log << first->err;
  const Json& r1 = *first->report;
  EXPECT_EQ(r1["status"]["state"], "signed_out") << r1.dump();
  EXPECT_EQ(r1["signIn"]["state"], "waiting") << r1.dump();
  EXPECT_EQ(r1["signIn"]["code"], "WXYZ-1234");
  ASSERT_GE(r1["changes"].size(), 2u) << r1.dump();
  EXPECT_EQ(r1["changes"][0]["state"], "waiting") << r1.dump();
  EXPECT_EQ(r1["changes"].back()["state"], "signed_in") << r1.dump();
  EXPECT_EQ(r1["changes"].back()["user"], user) << r1.dump();
  EXPECT_EQ(r1["after"]["state"], "signed_in") << r1.dump();
  auto code_requests = site.requests_to("/api/v1/device/code");
  ASSERT_EQ(code_requests.size(), 1u);
  EXPECT_GE(site.requests_to("/api/v1/device/token").size(), 2u);

  // A new start finds the token in the keyring and asks the website who it belongs to; its page
  // then fetches through the proxy bodies the website announces the length of and not, a small
  // answer and a missing path. Each body reaches the page whole, as its own buffer.
  fs::path bodies = home.dir() / "bodies";
  fs::create_directories(bodies);
  std::mt19937 gen(11);
  for (auto [name, size] : {std::pair{"told.bin", (3u << 20) + 5}, std::pair{"untold.bin", (3u << 20) + 7}}) {
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(gen());
    write_file(bodies / name, data);
  }
  site.script({
      {"/api/v1/me", {{"status", 200}, {"body", {{"data", {{"user", user}}}}}}},
      {"/api/v1/sync/told.bin", {{"file", (bodies / "told.bin").string()}}},
      {"/api/v1/sync/untold.bin", {{"file", (bodies / "untold.bin").string()}, {"no_length", true}}},
      {"/api/v1/sync/small", {{"status", 201}, {"raw", "tiny"}, {"headers", {{"X-Veltrane-Version", "9"}}}}},
  });
  std::ofstream(app / "phase.js")
      << "window.vtPhase = 2;\nwindow.vtCloudPaths = [\"/api/v1/sync/told.bin\", \"/api/v1/sync/untold.bin\", "
         "\"/api/v1/sync/small\", \"/api/v1/sync/missing\"];\n";
  auto second = run_shell(*ns, home, app, ca, {{"G_MESSAGES_DEBUG", "vt-fast"}});
  ASSERT_TRUE(second.report) << second.log << second.err;
  EXPECT_EQ((*second.report)["status"]["state"], "signed_in") << second.report->dump();
  EXPECT_EQ((*second.report)["status"]["user"], user) << second.report->dump();
  const Json& cloud = (*second.report)["cloud"];
  for (const char* name : {"told.bin", "untold.bin"}) {
    SCOPED_TRACE(name);
    const Json& got = cloud[std::string("/api/v1/sync/") + name];
    EXPECT_EQ(got, Json({{"status", 200},
                         {"headers", {{"content-type", "application/octet-stream"}}},
                         {"length", fs::file_size(bodies / name)},
                         {"sha", sha256_of(bodies / name)},
                         {"own", true}}));
    // The body went into room of its own, made before the answer came.
    EXPECT_NE(second.out.find("made room ahead for a body of " + std::to_string(fs::file_size(bodies / name)) +
                              " bytes after a head of "),
              std::string::npos)
        << second.out;
  }
  EXPECT_EQ(cloud["/api/v1/sync/small"]["status"], 201) << cloud.dump();
  EXPECT_EQ(cloud["/api/v1/sync/small"]["headers"], Json({{"content-type", "text/plain"}, {"x-veltrane-version", "9"}}));
  EXPECT_EQ(cloud["/api/v1/sync/small"]["length"], 4);
  EXPECT_EQ(cloud["/api/v1/sync/missing"]["status"], 404) << cloud.dump();
  EXPECT_EQ(cloud["/api/v1/sync/missing"]["own"], true);
  auto me = site.requests_to("/api/v1/me");
  ASSERT_FALSE(me.empty());
  EXPECT_EQ(me.back()["headers"]["authorization"], std::string("Bearer ") + kToken);

  // A build whose shell.json turns the account off.
  std::ofstream(root / "shell.json") << R"({"suite": true, "account": false})";
  std::size_t requests_before = site.requests().size();
  auto off = run_shell(*ns, home, app, ca);
  ASSERT_TRUE(off.report) << off.log << off.err;
  const Json& r3 = *off.report;
  EXPECT_EQ(r3["hasAccount"], false) << r3.dump();
  // The commands themselves, reached without the API.
  ASSERT_TRUE(r3.contains("status")) << r3.dump();
  EXPECT_EQ(r3["status"]["state"], "off") << r3.dump();
  EXPECT_EQ(r3.value("signInError", ""), "off: this build has no sign-in") << r3.dump();
  EXPECT_EQ(site.requests().size(), requests_before);

  // The token is in no log, output, answer or pushed status.
  for (const ShellRun* run : {&*first, &second, &off}) {
    EXPECT_EQ(run->report->dump().find(kToken), std::string::npos);
    EXPECT_EQ(run->out.find(kToken), std::string::npos);
    EXPECT_EQ(run->err.find(kToken), std::string::npos);
    EXPECT_EQ(run->log.find(kToken), std::string::npos);
  }
  EXPECT_EQ(written_text(home.dir() / "config").find(kToken), std::string::npos);
  EXPECT_EQ(written_text(home.dir() / "cache").find(kToken), std::string::npos);
}
